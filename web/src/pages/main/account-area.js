// The account area of the main window: the sidebar account button, the `account` view (identity,
// the account website, the security card, sign-out), and the e-mail sign-in dialog (password or
// e-mail code) opened by "parlino:open-sign-in". It follows "accountchange" and
// "parlino:account-refresh" and announces a known account with "parlino:account-ready".
import { invokeCommand } from "../../kit/bridge/channel.js";
import { errorDescriptor } from "../../kit/bridge/errors.js";
import { readStorage, writeStorage } from "../../kit/bridge/storage.js";
import { confirmAction, installPopupClose } from "../../kit/dialogs.js";
import { createMessageDescriptor, setMessageText } from "../../kit/i18n.js";

const d = createMessageDescriptor;
export const LOGIN_METHOD_KEY = "parlino.auth.login-method";

// "password" when that was the last method, else "otp".
export const storedLoginMethod = (read = readStorage) => (read(LOGIN_METHOD_KEY, "otp") === "password" ? "password" : "otp");

// The security answer as the card shows it: null when no password field is usable.
export function securitySummary(answer) {
  if (!answer || typeof answer !== "object") return null;
  const set = ["has_password", "password_set", "password_enabled"].map((k) => answer[k]).find((v) => v !== undefined);
  if (typeof set !== "boolean") return null;
  const updatedAt = answer.password_updated_at ?? answer.password_changed_at ?? null;
  return { passwordSet: set, updatedAt: typeof updatedAt === "string" ? updatedAt : null };
}

function button(label, className, attribute) {
  const b = document.createElement("button");
  b.type = "button";
  b.className = className;
  if (attribute) b.setAttribute(attribute, "");
  setMessageText(b, label);
  return b;
}

function field(label, type, autocomplete) {
  const wrap = document.createElement("label");
  wrap.className = "ui-field";
  const text = document.createElement("span");
  setMessageText(text, label);
  const input = document.createElement("input");
  input.type = type;
  input.autocomplete = autocomplete;
  input.required = true;
  wrap.append(text, input);
  return { wrap, input };
}

// The e-mail sign-in dialog. `invoke` runs the commands; the method last used is remembered.
export function createSignInDialog({ invoke = invokeCommand, read = readStorage, write = writeStorage, doc = document } = {}) {
  let dialog = null;
  let method = storedLoginMethod(read);
  let challenge = null;
  let busy = false;
  let parts = null;

  function build() {
    dialog = doc.createElement("dialog");
    dialog.className = "ui-dialog account-sign-in-dialog";
    dialog.setAttribute("aria-labelledby", "account-sign-in-title");
    const shell = doc.createElement("form");
    shell.className = "ui-dialog-shell";
    shell.method = "dialog";
    const title = doc.createElement("h2");
    title.className = "ui-dialog-title";
    title.id = "account-sign-in-title";
    setMessageText(title, d("authUi.signIn"));
    const email = field(d("authUi.email"), "email", "email");
    const password = field(d("authUi.password"), "password", "current-password");
    const code = field(d("authUi.code"), "text", "one-time-code");
    code.input.inputMode = "numeric";
    const error = doc.createElement("p");
    error.className = "ui-dialog-error";
    error.setAttribute("role", "alert");
    error.hidden = true;
    const status = doc.createElement("p");
    status.className = "ui-sr-only";
    status.setAttribute("role", "status");
    const swap = button("", "btn btn-ghost", "data-sign-in-swap");
    const actions = doc.createElement("div");
    actions.className = "ui-dialog-actions";
    const cancel = button(d("authUi.cancel"), "btn btn-secondary", "data-sign-in-cancel");
    const submit = button(d("authUi.signIn"), "btn btn-primary", "data-sign-in-submit");
    submit.type = "submit";
    actions.append(cancel, submit);
    shell.append(title, email.wrap, password.wrap, code.wrap, error, status, swap, actions);
    dialog.append(shell);
    doc.body.append(dialog);
    parts = { email, password, code, error, status, swap, cancel, submit };
    installPopupClose(dialog, { parent: shell, onClose: () => close() });
    swap.addEventListener("click", () => {
      if (busy) return;
      setMethod(method === "password" ? "otp" : "password");
    });
    cancel.addEventListener("click", () => close());
    dialog.addEventListener("cancel", (e) => {
      e.preventDefault();
      close();
    });
    shell.addEventListener("submit", (e) => {
      e.preventDefault();
      submitForm();
    });
  }

  function render() {
    const { password, code, swap, submit } = parts;
    password.wrap.hidden = method !== "password";
    password.input.required = method === "password";
    code.wrap.hidden = method !== "otp" || challenge === null;
    code.input.required = !code.wrap.hidden;
    setMessageText(swap, d(method === "password" ? "authUi.useEmailCode" : "authUi.usePassword"));
    setMessageText(submit, d(method === "otp" && challenge === null ? "authUi.continue" : "authUi.signIn"));
    for (const el of [parts.email.input, password.input, code.input, swap, parts.cancel, submit]) el.disabled = busy;
    if (busy) submit.setAttribute("aria-busy", "true");
    else submit.removeAttribute("aria-busy");
  }

  function showError(error) {
    parts.error.hidden = error === null;
    setMessageText(parts.error, error === null ? "" : errorDescriptor(error, "authUi.requestFailed", { account: true }));
  }

  function setMethod(next) {
    method = next;
    challenge = null;
    write(LOGIN_METHOD_KEY, method);
    showError(null);
    render();
    (method === "password" ? parts.password.input : parts.email.input).focus();
  }

  async function submitForm() {
    if (busy) return;
    const email = parts.email.input.value;
    busy = true;
    showError(null);
    setMessageText(parts.status, d(method === "otp" && challenge === null ? "authUi.sending" : "authUi.signingIn"));
    render();
    try {
      if (method === "password") {
        await invoke("auth_password_login", { email, password: parts.password.input.value });
      } else if (challenge === null) {
        const answer = await invoke("auth_request_code", { email });
        if (typeof answer?.challenge_id !== "string") throw d("authUi.requestFailed");
        challenge = answer.challenge_id;
        busy = false;
        render();
        parts.code.input.focus();
        return;
      } else {
        await invoke("auth_verify_code", { challengeId: challenge, code: parts.code.input.value.trim() });
      }
      busy = false;
      close();
      return;
    } catch (error) {
      showError(error);
    } finally {
      busy = false;
      setMessageText(parts.status, "");
      if (dialog?.open) render();
    }
  }

  function open({ method: asked } = {}) {
    if (!dialog) build();
    if (asked === "password" || asked === "otp") method = asked;
    challenge = null;
    parts.password.input.value = parts.code.input.value = "";
    showError(null);
    render();
    // Inside the gate while it covers the page, so that its focus trap keeps the dialog usable.
    const gate = doc.getElementById("auth-gate");
    const host = gate && !gate.hidden ? gate : doc.body;
    if (dialog.parentElement !== host) host.append(dialog);
    if (!dialog.open) dialog.showModal();
    parts.email.input.focus();
  }

  function close() {
    if (busy || !dialog?.open) return;
    dialog.close();
  }

  return { open, close, isOpen: () => Boolean(dialog?.open) };
}

// The account content of a container (the `account` view, the settings tab `account`);
// startAccountArea fills and wires every one.
export function mountAccountContent(panel) {
  const header = document.createElement("header");
  header.className = "view-header";
  const title = document.createElement("h1");
  setMessageText(title, d("authUi.parlinoAccount"));
  header.append(title);
  const identity = document.createElement("p");
  identity.className = "account-identity";
  identity.setAttribute("data-account-identity", "");
  const actions = document.createElement("div");
  actions.className = "account-actions";
  actions.setAttribute("data-account-actions", "");
  actions.append(
    button(d("authUi.viewAccount"), "btn btn-secondary", "data-account-open-overview"),
    button(d("authUi.signOutOfThisDevice"), "btn btn-secondary", "data-account-sign-out"),
    button(d("authUi.signOutEverywhere"), "btn btn-danger", "data-account-sign-out-everywhere"),
  );
  const security = document.createElement("section");
  security.className = "account-security-card";
  const securityTitle = document.createElement("h2");
  setMessageText(securityTitle, d("authUi.accountDetails"));
  const securityText = document.createElement("p");
  securityText.setAttribute("data-account-security-text", "");
  const securityUpdated = document.createElement("p");
  securityUpdated.setAttribute("data-account-security-updated", "");
  security.append(securityTitle, securityText, securityUpdated,
    button(d("authUi.passwordAndDeviceSettingsOpenInYourBrowser"), "btn btn-ghost", "data-account-open-security"),
    button(d("authUi.reloadAccountSecurity"), "btn btn-ghost", "data-account-reload-security"));
  const message = document.createElement("p");
  message.className = "ui-field-error";
  message.setAttribute("data-tone", "status");
  message.setAttribute("role", "status");
  message.setAttribute("data-account-message", "");
  panel.setAttribute("data-account-area", "");
  panel.replaceChildren(header, identity, actions, security, message);
  paintMounted?.();
}

export const accountView = { id: "account", mount: mountAccountContent };

// The account area's painter, for content mounted after it started (a settings tab opened later).
let paintMounted = null;

// The e-mail of the last signed-in account, by its account key, so that a start without the
// service still names the account whose session this device keeps.
const LAST_ACCOUNT_KEY = "parlino.auth.last-account";

function rememberAccount(write, answer) {
  const email = answer?.user?.email;
  if (typeof answer?.account_key !== "string" || typeof email !== "string") return;
  write(LAST_ACCOUNT_KEY, JSON.stringify({ account_key: answer.account_key, email }));
}

function forgetAccount(write) {
  write(LAST_ACCOUNT_KEY, "null");
}

function rememberedEmail(read, key) {
  if (key === null) return null;
  try {
    const stored = JSON.parse(read(LAST_ACCOUNT_KEY, "null"));
    return stored?.account_key === key && typeof stored.email === "string" ? stored.email : null;
  } catch {
    return null;
  }
}

// The sidebar button, the account view's behaviour and the sign-in dialog; `subscribe` follows
// native events.
export function startAccountArea({ invoke = invokeCommand, subscribe, doc = document, win = window, read = readStorage, write = writeStorage } = {}) {
  const signInDialog = createSignInDialog({ invoke, doc, read, write });
  const sidebar = doc.getElementById("sidebar-account-button");
  const sidebarLabel = sidebar?.querySelector("[data-sidebar-account-label]");
  let account = null; // the signed-in state answer
  let generation = 0;
  let signingOut = false;
  let changing = false; // between an account change's start and its end (or the next answer)

  const all = (attribute) => [...doc.querySelectorAll(`[${attribute}]`)];

  function showMessage(message) {
    for (const el of all("data-account-message")) setMessageText(el, message ?? "");
  }

  // A plain string releases the element's message binding, so that no translation pass (a window
  // focus re-reads the language) writes "Sign in" back over the e-mail.
  function render() {
    const email = typeof account?.user?.email === "string" ? account.user.email : null;
    setMessageText(sidebarLabel, email ?? d("index.signIn"));
    for (const el of all("data-account-identity")) setMessageText(el, email ?? d("authUi.signInToView"));
    for (const actions of all("data-account-actions"))
      for (const b of actions.querySelectorAll("button")) b.disabled = !email || signingOut || changing;
  }

  let security = [d("authUi.signInToManageAccountSecurity"), ""];
  const paintSecurity = () => {
    for (const el of all("data-account-security-text")) setMessageText(el, security[0]);
    for (const el of all("data-account-security-updated")) setMessageText(el, security[1]);
  };
  const showSecurity = (text, updated = "") => {
    security = [text, updated];
    paintSecurity();
  };

  async function loadSecurity() {
    const own = generation;
    const shown = account?.user?.email;
    if (!shown) {
      showSecurity(d("authUi.signInToManageAccountSecurity"));
      return;
    }
    showSecurity(d("authUi.loadingAccountSecurity"));
    try {
      const summary = securitySummary(await invoke("auth_security", {}));
      if (own !== generation || account?.user?.email !== shown) return;
      if (!summary) showSecurity(d("authUi.accountSecurityIsTemporarilyUnavailable"));
      else
        showSecurity(d(summary.passwordSet ? "authUi.passwordSet" : "authUi.noPasswordSet"),
          summary.updatedAt ? d("authUi.updated", { updatedAt: new Date(summary.updatedAt).toLocaleDateString() }) : "");
    } catch (error) {
      if (own !== generation) return;
      showSecurity(errorDescriptor(error, "authUi.accountSecurityIsTemporarilyUnavailable", { account: true }));
    }
  }

  // Takes an `auth_state` answer. An answer that cannot reach the service while this device keeps
  // its session (`offline`, `local_session_available`) leaves the account as it was, or names the
  // account remembered for that session; only a signed-out answer clears it.
  function adopt(answer) {
    changing = false;
    if (answer?.authenticated === true) {
      account = answer;
      rememberAccount(write, answer);
      return true;
    }
    if (answer?.offline === true || answer?.local_session_available === true) {
      const key = typeof answer.account_key === "string" ? answer.account_key : null;
      if (account && (key === null || account.account_key === undefined || account.account_key === key)) return false;
      const email = rememberedEmail(read, key);
      account = email ? { account_key: key, user: { email } } : null;
      return false;
    }
    account = null;
    forgetAccount(write);
    return false;
  }

  async function load() {
    const own = ++generation;
    let ready = false;
    try {
      const answer = await invoke("auth_state", {});
      if (own !== generation) return;
      ready = adopt(answer);
    } catch {
      // Not an answer about the account (a failed or timed-out command): the account stays as
      // known, and the next account event asks again.
      if (own !== generation) return;
    }
    render();
    if (ready) win.dispatchEvent(new Event("parlino:account-ready"));
    loadSecurity();
  }

  paintMounted = () => {
    render();
    paintSecurity();
  };

  // An account change started: answers asked before it are dropped, and the account stays as
  // known (its actions wait) until the change's end asks again, so that a change whose answer
  // never comes leaves no account unnamed.
  function changeStarted() {
    generation += 1;
    changing = true;
    showMessage(null);
    render();
  }

  function changeEnded() {
    changing = false;
    return load();
  }

  async function openWeb(destination) {
    showMessage(d("authUi.openingTheAccountCenter"));
    try {
      const answer = await invoke("account_open_web", { destination });
      showMessage(d(answer?.single_sign_on === true ? "authUi.theAccountCenterIsOpenInYourBrowser" : "authUi.theAccountCenterIsOpenSignInWithThe"));
    } catch {
      showMessage(d("authUi.couldNotOpenTheAccountCenterCheckYourConnection"));
    }
  }

  async function signOut() {
    const shown = account?.user?.email;
    if (signingOut || !shown) return;
    const confirmed = await confirmAction({
      title: d("authUi.signOutOfThisDeviceConfirmTitle"),
      description: d("authUi.signOutOfThisDeviceConfirmDescription"),
      confirmLabel: d("authUi.signOutOfThisDevice"),
      tone: "danger",
    });
    if (!confirmed || account?.user?.email !== shown) return;
    signingOut = true;
    render();
    win.parlinoAuthGate?.lock?.(d("authUi.youReSignedOutSignInToContinue"));
    try {
      await invoke("auth_logout", {});
    } catch (error) {
      win.parlinoAuthGate?.check?.();
      showMessage(errorDescriptor(error, "authUi.requestFailed", { account: true }));
    } finally {
      signingOut = false;
      await load();
    }
  }

  async function signOutEverywhere() {
    if (!account?.user?.email) {
      openSignIn();
      return;
    }
    const confirmed = await confirmAction({
      title: d("authUi.signOutEverywhereConfirmTitle"),
      description: d("authUi.thisWillSignYouOutOfEveryDeviceIncluding"),
      confirmLabel: d("authUi.signOutEverywhere"),
      tone: "danger",
    });
    if (!confirmed) return;
    try {
      await invoke("auth_logout_all", {});
    } catch (error) {
      showMessage(errorDescriptor(error, "authUi.couldNotSignOutOfAllDevicesTryAgain", { account: true }));
    }
    await load();
  }

  function openSignIn(detail) {
    signInDialog.open({ method: detail?.method });
  }

  doc.addEventListener("click", (e) => {
    const target = e.target.closest?.("button");
    if (!target?.closest("[data-account-area]")) return;
    if (target.hasAttribute("data-account-open-overview")) openWeb("overview");
    else if (target.hasAttribute("data-account-open-security")) openWeb("security");
    else if (target.hasAttribute("data-account-reload-security")) loadSecurity();
    else if (target.hasAttribute("data-account-sign-out")) signOut();
    else if (target.hasAttribute("data-account-sign-out-everywhere")) signOutEverywhere();
  });
  // While no account is known the sidebar button signs in instead of opening the account tab.
  sidebar?.addEventListener(
    "click",
    (e) => {
      if (account) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      openSignIn();
    },
    true,
  );
  win.addEventListener("parlino:open-sign-in", (e) => openSignIn(e.detail));
  subscribe?.("accountchange", (e) => (e?.payload?.transition === true ? changeStarted() : changeEnded()), { onReady: load });
  subscribe?.("parlino:account-refresh", () => load());
  // The gate's checks (its reconnection after the service comes back, a window focus) answer for
  // the account too.
  win.addEventListener("parlino:auth-state", (e) => {
    generation += 1;
    const shown = account?.user?.email;
    adopt(e.detail);
    render();
    if (account?.user?.email !== shown) loadSecurity();
  });
  subscribe?.("parlino:open-sign-in", (e) => openSignIn(e?.payload));
  load();
  return { load, openSignIn, dialog: signInDialog };
}
