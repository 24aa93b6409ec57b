// Pieces both toolkit views draw: the frame around their content (sync status, conflict and error
// banners, sign-in prompt, skeleton) and the one editor dialog.
import { confirmAction, installPopupClose } from "../../../kit/dialogs.js";
import { createMessageDescriptor, setMessageText } from "../../../kit/i18n.js";
import { showAccountSignInState } from "../account-sign-in.js";
import { STALE, commandError } from "./controller.js";

export const message = (id, values) => createMessageDescriptor(id, values);

export function element(tag, className, attributes = {}) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  for (const [k, v] of Object.entries(attributes)) el.setAttribute(k, v);
  return el;
}

export function textButton(id, className, onClick, attributes = {}) {
  const b = element("button", className, { type: "button", ...attributes });
  setMessageText(b, message(id));
  b.addEventListener("click", onClick);
  return b;
}

// Service and user text, always as text.
export function textNode(tag, className, text) {
  const el = element(tag, className);
  el.textContent = String(text ?? "");
  return el;
}

const MAX_LABELS = 4;

// The labels of the first conflict's records: one per distinct kind and id.
export function conflictLabels(state) {
  const first = state?.conflicts?.[0];
  const seen = new Set();
  const labels = [];
  for (const m of Array.isArray(first?.mutations) ? first.mutations : []) {
    const key = m?.kind === "settings" ? "settings" : `${m?.kind}:${m?.id}`;
    if (seen.has(key)) continue;
    seen.add(key);
    if (m?.kind === "settings") labels.push(message("productivity.styleTitle"));
    else if (m?.kind === "snippet") {
      const current = state.snippets?.find((s) => s?.id === m.id);
      labels.push(m.value?.trigger ?? current?.trigger ?? message("productivity.snippetsTitle"));
    } else if (m?.kind === "transform") {
      const current = state.transforms?.find((t) => t?.id === m.id);
      labels.push(m.value?.name ?? current?.name ?? message("productivity.navTransforms"));
    }
  }
  const shown = labels.slice(0, MAX_LABELS);
  if (labels.length > MAX_LABELS) shown.push(`+${labels.length - MAX_LABELS}`);
  return shown;
}

// The trigger a trigger conflict is about, with the snippet of this device that uses it; null for
// any other conflict.
export function triggerClash(state) {
  const first = state?.conflicts?.[0];
  if (first?.error_code !== "productivity_trigger_conflict") return null;
  for (const m of Array.isArray(first.mutations) ? first.mutations : []) {
    if (m?.kind !== "snippet" || m.deleted === true) continue;
    const snippet = state.snippets?.find((s) => s?.id === m.id) ?? null;
    const trigger = m.value?.trigger ?? snippet?.trigger;
    if (typeof trigger === "string") return { trigger, snippet };
  }
  return null;
}

const inConflict = (state) => state?.sync?.status === "conflict" || (state?.conflicts?.length ?? 0) > 0;

function syncStatus(state) {
  const sync = state?.sync ?? {};
  const line = element("p", "productivity-sync", { role: "status" });
  const id = {
    synced: "productivity.synced",
    syncing: "productivity.syncing",
    offline: "productivity.offline",
    error: "productivity.syncError",
    conflict: "productivity.conflictTitle",
  }[sync.status];
  line.setAttribute("data-status", String(sync.status ?? "pending"));
  if (id) setMessageText(line, message(id));
  else if (Number.isSafeInteger(sync.pending_operations) && sync.pending_operations > 0) {
    setMessageText(line, message("productivity.pendingCount", { count: sync.pending_operations }));
  } else setMessageText(line, message("productivity.pending"));
  return line;
}

// A trigger conflict names the trigger and offers its ways out: change this snippet's trigger
// (`editSnippet`, where the view offers it), keep this device's, or use the cloud version.
function conflictBanner(controller, editSnippet) {
  const state = controller.page.state;
  const clash = triggerClash(state);
  const banner = element("div", "productivity-banner productivity-conflict", { role: "alert" });
  const title = element("strong");
  setMessageText(title, message("productivity.conflictTitle"));
  const detail = element("p");
  setMessageText(detail, clash ? message("productivity.triggerConflictDetail", { trigger: clash.trigger }) : message("productivity.conflictDetail"));
  const labels = element("ul", "productivity-conflict-labels");
  for (const label of conflictLabels(state)) {
    const li = element("li");
    setMessageText(li, label);
    labels.append(li);
  }
  const busy = controller.busy();
  const keep = textButton("productivity.keepLocal", "btn btn-primary", () => controller.resolveConflict("keep_local"), { "data-action": "keep-local" });
  const cloud = textButton(
    "productivity.useCloud",
    "btn btn-secondary",
    () =>
      controller.resolveConflict("use_server", () =>
        confirmAction({ title: message("productivity.useCloudTitle"), description: message("productivity.useCloudDetail"), confirmLabel: message("productivity.useCloud") }),
      ),
    { "data-action": "use-server" },
  );
  keep.disabled = cloud.disabled = busy;
  const actions = element("div", "productivity-banner-actions");
  if (clash?.snippet && editSnippet) {
    const rename = textButton("productivity.changeTrigger", "btn btn-secondary", () => editSnippet(clash.snippet), { "data-action": "change-trigger" });
    rename.disabled = busy;
    actions.append(rename);
  }
  actions.append(keep, cloud);
  banner.append(title, detail, labels, actions);
  return banner;
}

function errorBanner(controller) {
  const banner = element("div", "productivity-banner productivity-error", { role: "alert" });
  const text = element("p");
  setMessageText(text, controller.page.error);
  const retry = textButton("productivity.retry", "btn btn-secondary", () => {
    controller.page.error = null;
    controller.refresh({ silent: false });
  }, { "data-action": "refresh" });
  retry.disabled = controller.page.busy !== "" || controller.page.loading;
  banner.append(text, retry);
  return banner;
}

function skeleton() {
  const box = element("div", "productivity-skeleton", { "aria-busy": "true" });
  for (let i = 0; i < 3; i++) box.append(element("div", "productivity-skeleton-row"));
  const label = element("span", "ui-sr-only");
  setMessageText(label, message("productivity.loading"));
  box.append(label);
  return box;
}

// Draws a view: header, then the status and banners, then the body (or the prompt, the
// skeleton or the desktop notice). Keeps the focused control, its selection and scroll positions.
export function renderFrame(panel, controller, { titleId, subtitleId, tools, body, editSnippet }) {
  const focused = document.activeElement;
  const focusKey = panel.contains(focused) ? focused.getAttribute("data-key") : null;
  const selection = focusKey && typeof focused.selectionStart === "number" ? [focused.selectionStart, focused.selectionEnd] : null;
  const scrolls = [...panel.querySelectorAll("[data-scroll-key]")].map((el) => [el.getAttribute("data-scroll-key"), el.scrollTop]);
  const panelScroll = panel.scrollTop;

  const page = controller.page;
  const header = element("header", "view-header productivity-header");
  const headings = element("div", "productivity-headings");
  const title = element("h1");
  setMessageText(title, message(titleId));
  const subtitle = element("p", "productivity-subtitle");
  setMessageText(subtitle, message(subtitleId));
  headings.append(title, subtitle);
  header.append(headings);
  const content = [header];
  if (!controller.desktop()) {
    const note = element("div", "ui-empty productivity-desktop");
    setMessageText(note, message("productivity.desktopRequired"));
    content.push(note);
  } else if (page.signIn) {
    const box = element("div", "productivity-sign-in");
    showAccountSignInState(box, page.signIn.error, message("app.signInToManageSettings"));
    content.push(box);
  } else {
    if (page.state) {
      header.append(syncStatus(page.state));
      if (tools) header.append(tools());
    }
    if (page.state && inConflict(page.state)) content.push(conflictBanner(controller, editSnippet));
    if (page.error) content.push(errorBanner(controller));
    if (page.state) content.push(body());
    else if (page.loading || page.firstLoad) content.push(skeleton());
  }
  panel.replaceChildren(...content);

  panel.scrollTop = panelScroll;
  for (const [key, top] of scrolls) {
    const el = panel.querySelector(`[data-scroll-key="${key}"]`);
    if (el) el.scrollTop = top;
  }
  if (focusKey) {
    const again = panel.querySelector(`[data-key="${focusKey}"]`);
    if (again && !again.disabled) {
      again.focus({ preventScroll: true });
      if (selection && typeof again.setSelectionRange === "function") {
        try {
          again.setSelectionRange(selection[0], selection[1]);
        } catch {
          // an input without a selection
        }
      }
    }
  }
}

// ---- the editor dialog

// One field of an editor: `input`, `textarea` or `checkbox`.
function field(editor, spec) {
  const wrap = element("label", `productivity-field productivity-field-${spec.type}`);
  const caption = element("span", "productivity-field-label");
  setMessageText(caption, message(spec.labelId));
  let control;
  if (spec.type === "checkbox") {
    control = element("input", "", { type: "checkbox", name: spec.name });
    control.checked = editor.draft[spec.name] === true;
    control.addEventListener("change", () => {
      editor.draft[spec.name] = control.checked;
    });
    wrap.append(control, caption);
  } else {
    control = element(spec.type === "textarea" ? "textarea" : "input", spec.type === "textarea" ? "ui-textarea" : "ui-input", { name: spec.name, autocomplete: "off" });
    if (spec.type !== "textarea") control.type = "text";
    if (spec.placeholderId) control.setAttribute("data-message-placeholder", spec.placeholderId);
    if (spec.readOnly) control.readOnly = true;
    control.value = String(editor.draft[spec.name] ?? "");
    // "change" too: assistive technology may set the whole text without input events.
    const take = () => {
      if (editor.draft[spec.name] === control.value) return;
      editor.draft[spec.name] = control.value;
      editor.setFieldError(spec.name, null);
    };
    control.addEventListener("input", take);
    control.addEventListener("change", take);
    wrap.append(caption, control);
  }
  const problem = element("span", "productivity-field-error", { role: "alert" });
  problem.hidden = true;
  wrap.append(problem);
  editor.fields.set(spec.name, { control, problem });
  return wrap;
}

// Opens the editor (closing any other). `save(editor)` resolves to true when the dialog may close;
// it throws to keep it open with the error shown.
export function openEditor(controller, { kind, id, existing = false, version = 0, titleId, draft, fields = [], content = [], actions = [], dismissId = "productivity.cancel", className = "" }) {
  controller.closeEditor();
  const el = element("dialog", `ui-dialog productivity-dialog ${className}`.trim(), { "data-editor": kind });
  const form = element("form", "productivity-form", { method: "dialog" });
  form.addEventListener("submit", (e) => e.preventDefault());
  const heading = element("h2", "ui-dialog-title");
  setMessageText(heading, message(titleId));
  const editor = {
    kind,
    id,
    existing,
    version,
    draft: { ...draft },
    initial: JSON.stringify(draft),
    fields: new Map(),
    pending: false,
    operation: null,
    element: el,
    form,
    changed: () => JSON.stringify(editor.draft) !== editor.initial,
    setFieldError(name, descriptor) {
      const f = editor.fields.get(name);
      if (!f) return;
      f.problem.hidden = descriptor === null;
      if (descriptor !== null) setMessageText(f.problem, descriptor);
      f.control.setAttribute("aria-invalid", descriptor === null ? "false" : "true");
    },
    setError(descriptor) {
      general.hidden = descriptor === null;
      if (descriptor !== null) setMessageText(general, descriptor);
    },
    setPending(on) {
      editor.pending = on;
      form.inert = on;
      el.toggleAttribute("data-busy", on);
    },
    // Runs a save: errors stay in the dialog, the dialog closes when it answers true.
    async attempt(save) {
      if (editor.pending) return;
      editor.setError(null);
      editor.setPending(true);
      try {
        if ((await save(editor)) === true && controller.page.editor === editor) controller.closeEditor();
      } catch (err) {
        if (err !== STALE && controller.page.editor === editor) editor.setError(commandError(err));
      } finally {
        editor.setPending(false);
      }
    },
    async requestClose() {
      if (editor.pending || controller.page.editor !== editor) return false;
      if (editor.changed()) {
        const discard = await confirmAction({
          title: message("productivity.discardTitle"),
          description: message("productivity.discardDetail"),
          confirmLabel: message("productivity.discard"),
          tone: "danger",
        });
        if (!discard || controller.page.editor !== editor) return false;
      }
      controller.closeEditor();
      return true;
    },
  };
  const general = element("p", "productivity-dialog-error", { role: "alert" });
  general.hidden = true;
  form.append(heading);
  for (const spec of fields) form.append(field(editor, spec));
  for (const part of typeof content === "function" ? content(editor) : content) form.append(part);
  const bar = element("div", "ui-dialog-actions");
  bar.append(textButton(dismissId, "btn btn-secondary", () => editor.requestClose(), { "data-action": "dismiss" }));
  for (const a of actions) {
    const b = textButton(a.id, a.className ?? "btn btn-primary", () => (a.plain ? a.run(editor) : editor.attempt(a.run)), { "data-action": a.action ?? "save" });
    bar.append(b);
  }
  form.append(general, bar);
  el.append(form);
  installPopupClose(el, { onClose: () => editor.requestClose() });
  el.addEventListener("cancel", (e) => {
    e.preventDefault();
    editor.requestClose();
  });
  document.body.append(el);
  el.showModal();
  controller.page.editor = editor;
  form.querySelector("input:not([type=checkbox]), textarea")?.focus();
  return editor;
}
