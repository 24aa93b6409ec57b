// The `style` view: the message style and cleanup mode of the writing toolkit, and the custom
// cleanup styles kept on this device.
import { invokeCommand } from "../../../kit/bridge/channel.js";
import { readStorage, removeStorage, writeStorage } from "../../../kit/bridge/storage.js";
import { confirmAction } from "../../../kit/dialogs.js";
import { formatMessage, setMessageText } from "../../../kit/i18n.js";
import { randomUuid, toolkit } from "../productivity/controller.js";
import { codePoints } from "../productivity/csv.js";
import { element, message, openEditor, renderFrame, textButton, textNode } from "../productivity/parts.js";

export const CUSTOM_RULES_KEY = "parlino-style-custom-rules";
export const ACTIVE_CUSTOM_KEY = "parlino-style-active-custom-id";
export const MAX_CUSTOM = 8;
const NAME_LIMIT = 128;
const SUBTITLE_LIMIT = 128;
const PROMPT_LIMIT = 8000;

const MESSAGE_STYLES = [
  { value: "formal", mark: "Aa.", name: "productivity.formal", detail: "productivity.formalDetail", example: "productivity.formalExample", period: "productivity.styleRetainedPeriod" },
  { value: "casual", mark: "Aa", name: "productivity.casual", detail: "productivity.casualDetail", example: "productivity.casualExample", period: "productivity.styleRemovedPeriod" },
  { value: "very_casual", mark: "aa", name: "productivity.veryCasual", detail: "productivity.veryCasualDetail", example: "productivity.veryCasualExample", period: "productivity.styleRemovedPeriod" },
];
const MODES = [
  { value: "raw", name: "productivity.original", detail: "productivity.originalDetail" },
  { value: "cleanup", name: "productivity.cleanup", detail: "productivity.cleanupDetail" },
];

let panel = null;
let controller = null;
let tab = "message";
const generating = new Set(); // custom style ids whose example is being made

// ---- device-local custom styles

export function readCustomStyles() {
  let list;
  try {
    list = JSON.parse(readStorage(CUSTOM_RULES_KEY, "[]"));
  } catch {
    return [];
  }
  if (!Array.isArray(list)) return [];
  return list
    .filter((s) => s !== null && typeof s === "object" && !Array.isArray(s) && typeof s.id === "string" && s.id !== "")
    .map((s) => ({
      id: s.id,
      name: String(s.name ?? ""),
      subtitle: String(s.subtitle ?? ""),
      prompt: String(s.prompt ?? ""),
      exampleOutput: String(s.exampleOutput ?? ""),
    }));
}

const writeCustomStyles = (list) => writeStorage(CUSTOM_RULES_KEY, JSON.stringify(list.slice(0, MAX_CUSTOM)));
const activeCustomId = () => readStorage(ACTIVE_CUSTOM_KEY, null);
function setActiveCustomId(id) {
  if (id) writeStorage(ACTIVE_CUSTOM_KEY, id);
  else removeStorage(ACTIVE_CUSTOM_KEY);
}

// ---- changes

async function chooseMessageStyle(value) {
  await controller.run(() => controller.changeSettings({ message_style: value }));
}

async function chooseMode(value) {
  const done = await controller.run(async () => {
    await controller.changeSettings({ cleanup_mode: value });
    return true;
  });
  if (done) {
    setActiveCustomId(null);
    controller.emit();
  }
}

async function useCustom(style) {
  const done = await controller.run(async () => {
    await controller.changeSettings({ cleanup_mode: "custom", custom_cleanup_prompt: style.prompt });
    return true;
  });
  if (done) {
    setActiveCustomId(style.id);
    controller.emit();
  }
}

async function requestExample(style) {
  const state = controller.page.state;
  if (!state) return;
  const still = controller.stamp();
  generating.add(style.id);
  controller.emit();
  let output = "";
  try {
    const answer = await invokeCommand("productivity_preview_style_example", {
      request: {
        text: formatMessage("productivity.cleanupExampleInput"),
        custom_cleanup_prompt: style.prompt,
        message_style: controller.settings().message_style,
        account_revision: state.account_revision,
        request_id: randomUuid(),
      },
    });
    output = typeof answer === "string" ? answer.trim() : "";
  } catch {
    output = "";
  }
  generating.delete(style.id);
  const list = readCustomStyles();
  const entry = list.find((s) => s.id === style.id);
  if (entry && entry.prompt === style.prompt) {
    entry.exampleOutput = output;
    writeCustomStyles(list);
  }
  if (still()) controller.emit();
}

async function saveCustom(editor) {
  const name = String(editor.draft.name ?? "").trim();
  const subtitle = String(editor.draft.subtitle ?? "").trim();
  const prompt = String(editor.draft.prompt ?? "");
  for (const f of ["name", "subtitle", "prompt"]) editor.setFieldError(f, null);
  let missing = false;
  if (!name) {
    editor.setFieldError("name", message("productivity.fieldRequired"));
    missing = true;
  }
  if (!prompt.trim()) {
    editor.setFieldError("prompt", message("productivity.fieldRequired"));
    missing = true;
  }
  if (missing) return false;
  const over = [
    ["name", name, NAME_LIMIT],
    ["subtitle", subtitle, SUBTITLE_LIMIT],
    ["prompt", prompt, PROMPT_LIMIT],
  ].find(([, text, limit]) => codePoints(text) > limit);
  if (over) {
    editor.setFieldError(over[0], message("productivity.tooLong", { count: over[2] }));
    return false;
  }
  await controller.changeSettings({ cleanup_mode: "custom", custom_cleanup_prompt: prompt });
  const list = readCustomStyles();
  const old = list.find((s) => s.id === editor.id);
  const needsExample = !old || old.prompt !== prompt || !old.exampleOutput;
  const style = { id: editor.id, name, subtitle, prompt, exampleOutput: needsExample ? "" : old.exampleOutput };
  if (old) list[list.indexOf(old)] = style;
  else list.push(style);
  writeCustomStyles(list);
  setActiveCustomId(style.id);
  if (needsExample && controller.settings().custom_cleanup_prompt === prompt) requestExample(style);
  controller.emit();
  return true;
}

export function openCustomEditor(style = null) {
  if (controller.busy()) return null;
  if (!style && readCustomStyles().length >= MAX_CUSTOM) {
    confirmAction({
      title: message("productivity.customSlotsFullTitle"),
      description: message("productivity.customSlotsFullDetail"),
      confirmLabel: message("productivity.close"),
    });
    return null;
  }
  return openEditor(controller, {
    kind: "style-custom",
    id: style?.id ?? randomUuid(),
    existing: style !== null,
    titleId: style ? "productivity.styleEditCustom" : "productivity.styleNewCustom",
    draft: { name: style?.name ?? "", subtitle: style?.subtitle ?? "", prompt: style?.prompt ?? "" },
    fields: [
      { name: "name", type: "input", labelId: "productivity.styleCustomName", placeholderId: "productivity.styleCustomNamePlaceholder" },
      { name: "subtitle", type: "input", labelId: "productivity.styleCustomSubtitle", placeholderId: "productivity.styleCustomSubtitlePlaceholder" },
      { name: "prompt", type: "textarea", labelId: "productivity.styleCustomPrompt", placeholderId: "productivity.styleCustomPromptPlaceholder" },
    ],
    actions: [{ id: "app.done", run: saveCustom, action: "done" }],
  });
}

async function deleteCustom(style) {
  const confirmed = await confirmAction({
    title: message("productivity.styleDeleteCustomTitle"),
    description: message("productivity.styleDeleteCustomDetail"),
    confirmLabel: message("productivity.remove"),
    tone: "danger",
  });
  if (!confirmed) return;
  const list = readCustomStyles().filter((s) => s.id !== style.id);
  writeCustomStyles(list);
  if (activeCustomId() === style.id) setActiveCustomId(null);
  const active = activeCustomId();
  controller.emit();
  if (controller.settings().cleanup_mode === "custom" && !list.some((s) => s.id === active)) {
    await controller.run(() => controller.changeSettings({ cleanup_mode: "cleanup" }));
  }
}

// ---- keyboard

// Arrow keys move through a group and act on what receives focus; Home and End go to the ends.
function roving(group, items, onSelect) {
  group.addEventListener("keydown", (e) => {
    const i = items.indexOf(document.activeElement);
    if (i < 0) return;
    const rtl = getComputedStyle(group).direction === "rtl";
    const forward = e.key === "ArrowDown" || e.key === (rtl ? "ArrowLeft" : "ArrowRight");
    const back = e.key === "ArrowUp" || e.key === (rtl ? "ArrowRight" : "ArrowLeft");
    let j = null;
    if (forward) j = (i + 1) % items.length;
    else if (back) j = (i - 1 + items.length) % items.length;
    else if (e.key === "Home") j = 0;
    else if (e.key === "End") j = items.length - 1;
    if (j === null) return;
    e.preventDefault();
    items[j].focus();
    onSelect(items[j]);
  });
}

// ---- drawing

function card({ key, checked, mark, name, nameText, detail, extra = [], disabled, onChoose }) {
  const c = element("div", "productivity-card", { role: "radio", "aria-checked": checked ? "true" : "false", tabindex: checked ? "0" : "-1", "data-key": key, "data-value": key });
  if (disabled) c.setAttribute("aria-disabled", "true");
  const head = element("div", "productivity-card-head");
  if (mark) head.append(textNode("span", "productivity-card-mark", mark));
  const title = element("strong", "productivity-card-name");
  if (name) setMessageText(title, message(name));
  else title.textContent = nameText;
  head.append(title);
  c.append(head);
  if (detail) c.append(detail);
  c.append(...extra);
  c.addEventListener("click", (e) => {
    if (e.target.closest("button") || c.getAttribute("aria-disabled") === "true") return;
    onChoose();
  });
  c._choose = onChoose;
  return c;
}

function radioGroup(labelId, cards) {
  const group = element("div", "productivity-cards", { role: "radiogroup" });
  group.setAttribute("data-message-aria-label", labelId);
  group.append(...cards);
  if (!cards.some((c) => c.tabIndex === 0) && cards[0]) cards[0].tabIndex = 0;
  roving(group, cards, (c) => {
    if (c.getAttribute("aria-disabled") !== "true") c._choose();
  });
  return group;
}

const para = (id, className) => {
  const p = element("p", className);
  setMessageText(p, message(id));
  return p;
};

function messagePanel(settings, disabled) {
  const box = element("div", "productivity-tab-panel", { role: "tabpanel" });
  const example = element("div", "productivity-example-input");
  example.append(para("productivity.textExampleInput", "productivity-example-text"));
  const cards = MESSAGE_STYLES.map((s) =>
    card({
      key: s.value,
      checked: settings.message_style === s.value,
      mark: s.mark,
      name: s.name,
      detail: para(s.detail, "productivity-card-detail"),
      extra: [para(s.example, "productivity-card-example"), para(s.period, "productivity-card-note")],
      disabled,
      onChoose: () => chooseMessageStyle(s.value),
    }),
  );
  box.append(example, radioGroup("productivity.messageTab", cards));
  return box;
}

function customCard(style, inUse, disabled) {
  const example = element("p", "productivity-card-example");
  if (generating.has(style.id)) setMessageText(example, message("productivity.styleExampleGenerating"));
  else if (style.exampleOutput) example.textContent = style.exampleOutput;
  else setMessageText(example, message("productivity.styleExampleUnavailable"));
  const extra = [];
  if (style.subtitle) extra.push(textNode("p", "productivity-card-detail", style.subtitle));
  extra.push(example);
  const actions = element("div", "productivity-card-actions");
  if (inUse) {
    const tag = element("span", "ui-tag productivity-active");
    setMessageText(tag, message("productivity.styleActiveTag"));
    actions.append(tag);
  } else {
    const use = textButton("productivity.styleUseStyle", "btn btn-secondary btn-sm", () => useCustom(style), { "data-action": "use-style" });
    use.disabled = disabled;
    actions.append(use);
  }
  const edit = textButton("productivity.edit", "btn btn-secondary btn-sm", () => openCustomEditor(style), { "data-action": "edit-style" });
  const remove = textButton("productivity.remove", "btn btn-secondary btn-sm", () => deleteCustom(style), { "data-action": "delete-style" });
  edit.disabled = remove.disabled = disabled;
  actions.append(edit, remove);
  extra.push(actions);
  return card({ key: `custom:${style.id}`, checked: inUse, nameText: style.name, extra, disabled, onChoose: () => useCustom(style) });
}

function cleanupPanel(settings, disabled) {
  const box = element("div", "productivity-tab-panel", { role: "tabpanel" });
  const active = activeCustomId();
  const styles = readCustomStyles();
  const cards = MODES.map((m) =>
    card({
      key: m.value,
      checked: settings.cleanup_mode === m.value,
      name: m.name,
      detail: para(m.detail, "productivity-card-detail"),
      disabled,
      onChoose: () => chooseMode(m.value),
    }),
  );
  for (const s of styles) cards.push(customCard(s, settings.cleanup_mode === "custom" && s.id === active, disabled));
  const add = textButton("productivity.styleNewCustom", "productivity-card productivity-card-new", () => openCustomEditor(), { "data-action": "new-style", "data-key": "new-style" });
  add.disabled = disabled;
  box.append(radioGroup("productivity.cleanupTab", cards), add);
  return box;
}

function tabs() {
  const bar = element("div", "productivity-tabs", { role: "tablist" });
  bar.setAttribute("data-message-aria-label", "productivity.styleTabs");
  const items = ["message", "cleanup"].map((t) => {
    const b = textButton(t === "message" ? "productivity.messageTab" : "productivity.cleanupTab", "productivity-tab", () => selectTab(t), {
      role: "tab",
      "aria-selected": tab === t ? "true" : "false",
      tabindex: tab === t ? "0" : "-1",
      "data-tab": t,
      "data-key": `tab:${t}`,
    });
    return b;
  });
  bar.append(...items);
  bar.addEventListener("keydown", (e) => {
    const i = ["message", "cleanup"].indexOf(tab);
    let next = null;
    if (e.key === "ArrowLeft" || e.key === "ArrowRight") next = i === 0 ? "cleanup" : "message";
    else if (e.key === "Home") next = "message";
    else if (e.key === "End") next = "cleanup";
    if (next === null) return;
    e.preventDefault();
    selectTab(next);
    panel.querySelector(`[data-tab="${next}"]`)?.focus();
  });
  return bar;
}

function selectTab(t) {
  tab = t;
  render();
}

// The shortcut that rewrites selected text: the assistant's, asked about the selection (the
// transforms shortcut has no effect outside the guide's practice).
const DEFAULT_ASSISTANT_SHORTCUT = "AltRight+Space";

// How a selection is rewritten, with the keys to hold.
function transformsCard() {
  const card = element("section", "ui-card productivity-transforms", { "aria-labelledby": "productivity-transforms-title" });
  const title = element("h2", "productivity-transforms-title", { id: "productivity-transforms-title" });
  setMessageText(title, message("productivity.transformsCardTitle"));
  const text = element("p", "productivity-transforms-text");
  setMessageText(text, message("productivity.transformsCardBody"));
  const settings = globalThis.parlinoOnboardingSettings;
  const shortcut = settings?.getState?.().assistant_hotkey || DEFAULT_ASSISTANT_SHORTCUT;
  const keys = element("p", "productivity-transforms-keys", { "data-shortcut": shortcut });
  if (settings?.renderKeycaps) settings.renderKeycaps(keys, shortcut);
  else for (const key of shortcut.split("+").filter(Boolean)) keys.append(textNode("kbd", "", key));
  card.append(title, text, keys);
  return card;
}

function body() {
  const settings = controller.settings();
  const disabled = controller.busy();
  const box = element("div", "productivity-style");
  box.append(tabs(), tab === "message" ? messagePanel(settings, disabled) : cleanupPanel(settings, disabled), transformsCard());
  return box;
}

function render() {
  if (!panel) return;
  renderFrame(panel, controller, { titleId: "productivity.styleTitle", subtitleId: "productivity.styleSubtitle", body });
}

export default {
  id: "style",
  mount(el) {
    panel = el;
    panel.classList.add("productivity-view");
  },
  open() {
    if (!controller) {
      controller = toolkit();
      controller.subscribe(() => render());
    }
    controller.opened();
  },
  select(t) {
    if (t === "message" || t === "cleanup") selectTab(t);
  },
};
