// The update offer in the main window: the corner notice (#update-corner) and the sidebar's
// update button (#sidebar-update-control). Both follow "parlino:update-status" and, until the
// first event, ask `in_app_update_state` once. The corner shows a ready update, and an available
// one that waits for the person (the updater's "parlino:update-changed" phase "available", the
// manual mode), unless it was postponed earlier in this page's life; its install button asks for
// the update either way. The sidebar button shows the download's progress and, once ready, asks
// whether to restart now.
import { invokeCommand } from "../../kit/bridge/channel.js";
import { confirmAction } from "../../kit/dialogs.js";
import { bindMessageAttribute, createMessageDescriptor, setMessageText } from "../../kit/i18n.js";
import { iconMarkup } from "../../kit/ui-icons.js";

const d = createMessageDescriptor;
const STATES = new Set(["hidden", "downloading", "ready"]);

// A status document as the page uses it: an unknown state hides the offer; the percent is an
// integer from 0 to 100.
export function readStatus(payload) {
  const state = STATES.has(payload?.state) ? payload.state : "hidden";
  const raw = Number(payload?.percent);
  const percent = Number.isFinite(raw) ? Math.min(Math.max(Math.round(raw), 0), 100) : 0;
  return { state, percent };
}

const button = (className, attrs = {}) => {
  const b = document.createElement("button");
  b.type = "button";
  b.className = className;
  for (const [k, v] of Object.entries(attrs)) b.setAttribute(k, v);
  return b;
};

export function startUpdateNotice({ invoke = invokeCommand, subscribe, doc = document, win = window } = {}) {
  const corner = doc.getElementById("update-corner");
  const control = doc.getElementById("sidebar-update-control");
  let status = { state: "hidden", percent: 0 };
  let available = false; // the updater's phase is "available"
  let heard = false;
  let postponed = false;
  let confirming = false;

  function install() {
    win.dispatchEvent(new CustomEvent("parlino:update-restart-requested"));
    return invoke("in_app_update_install", {}).catch((err) => console.warn("The update could not be started", err));
  }
  function postpone() {
    postponed = true;
    render();
    win.dispatchEvent(new CustomEvent("parlino:update-deferred"));
    return invoke("in_app_update_defer", {}).catch((err) => console.warn("The update could not be postponed", err));
  }

  let cornerParts = null;
  function buildCorner() {
    if (!corner || cornerParts) return cornerParts;
    corner.classList.add("update-corner");
    corner.setAttribute("role", "status");
    const text = doc.createElement("p");
    text.className = "update-corner-text";
    setMessageText(text, d("sidebarUpdate.ready"));
    const close = button("btn btn-subtle btn-icon update-corner-close", { "data-update-corner-close": "" });
    close.innerHTML = iconMarkup("x");
    bindMessageAttribute(close, "aria-label", d("app.dismissNotification"));
    bindMessageAttribute(close, "title", d("app.dismissNotification"));
    const later = button("btn btn-secondary", { "data-update-corner-later": "" });
    setMessageText(later, d("sidebarUpdate.later"));
    const restart = button("btn btn-primary", { "data-update-corner-install": "" });
    setMessageText(restart, d("sidebarUpdate.restartNow"));
    const actions = doc.createElement("div");
    actions.className = "update-corner-actions";
    actions.append(later, restart);
    corner.replaceChildren(close, text, actions);
    close.addEventListener("click", postpone);
    later.addEventListener("click", postpone);
    restart.addEventListener("click", install);
    cornerParts = { text, restart };
    return cornerParts;
  }

  let sidebarButton = null;
  function buildControl() {
    if (!control || sidebarButton) return sidebarButton;
    sidebarButton = button("sidebar-update-button", { "data-sidebar-update": "" });
    sidebarButton.addEventListener("click", onControlClick);
    control.replaceChildren(sidebarButton);
    return sidebarButton;
  }

  async function onControlClick() {
    if (status.state !== "ready" || confirming) return;
    confirming = true;
    try {
      const confirmed = await confirmAction({
        title: d("sidebarUpdate.confirmTitle"),
        description: d("sidebarUpdate.confirmDescription"),
        confirmLabel: d("sidebarUpdate.restartNow"),
        cancelLabel: d("sidebarUpdate.later"),
      });
      if (confirmed === true) await install();
      else await postpone();
    } finally {
      confirming = false;
    }
  }

  function render() {
    const ready = status.state === "ready";
    const cornerShown = (ready || (available && status.state === "hidden")) && !postponed;
    if (corner) {
      if (cornerShown) {
        const parts = buildCorner();
        setMessageText(parts.text, d(ready ? "sidebarUpdate.ready" : "native.capsule.updateAvailable"));
        setMessageText(parts.restart, d(ready ? "sidebarUpdate.restartNow" : "native.update.required.action"));
      }
      corner.hidden = !cornerShown;
    }
    if (control) {
      const b = buildControl();
      control.hidden = status.state === "hidden";
      b.dataset.state = status.state;
      if (status.state === "downloading") {
        setMessageText(b, d("sidebarUpdate.downloading", { percent: status.percent }));
        b.style.setProperty("--update-progress", `${status.percent}%`);
        b.setAttribute("aria-disabled", "true");
      } else {
        setMessageText(b, d("sidebarUpdate.ready"));
        b.style.removeProperty("--update-progress");
        b.removeAttribute("aria-disabled");
      }
    }
  }

  function apply(payload) {
    status = readStatus(payload);
    render();
  }

  render();
  subscribe?.("parlino:update-status", (e) => {
    heard = true;
    apply(e?.payload);
  });
  subscribe?.("parlino:update-changed", (e) => {
    available = e?.payload?.phase === "available";
    render();
  });
  invoke("in_app_update_state", {})
    .then((answer) => {
      if (!heard) apply(answer);
    })
    .catch((err) => console.warn("The update state could not be read", err));
  return { status: () => ({ ...status }), postponed: () => postponed };
}
