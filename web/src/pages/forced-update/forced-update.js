// The forced-update window: one card that says this version can no longer be used and offers to
// install the update. It renders the gate's state, follows the updater's phases and never closes.
import { formatMessage, observeMessages } from "../../kit/i18n.js";
import { createEventSubscriber, invokeCommand, shellInterface } from "../../kit/bridge/channel.js";
import { currentPlatform, scopedListen } from "../../kit/bridge/platform.js";

const LABEL = "forced-update";
const STATUS_IDS = new Set([
  "native.update.required.working",
  "native.update.required.failed",
  "native.update.microsoft_store",
  "native.update.store.open_failed",
]);
const ERROR_IDS = new Set(["native.update.required.failed", "native.update.store.open_failed"]);
const WORKING_PHASES = new Set(["checking", "downloading", "ready", "restarting"]);

export function startForcedUpdate({ doc = document, invoke = invokeCommand, listen } = {}) {
  const minimum = doc.getElementById("forced-update-minimum");
  const status = doc.getElementById("forced-update-status");
  const statusMessage = doc.getElementById("forced-update-status-message");
  const action = doc.getElementById("forced-update-action");
  let current = { blocked: false, busy: false, phase: "idle", message_id: "native.update.required.body", store: false };
  let clicking = false;

  function render(next) {
    if (next && typeof next === "object") current = next;
    if (current.min_version) {
      minimum.hidden = false;
      minimum.textContent = formatMessage("native.update.required.minimum", { version: current.min_version });
    } else {
      minimum.hidden = true;
      minimum.textContent = "";
    }
    const busy = clicking || current.phase === "working" || current.busy === true;
    let text = "";
    if (busy) text = formatMessage("native.update.required.working");
    else if (STATUS_IDS.has(current.message_id)) text = formatMessage(current.message_id);
    statusMessage.textContent = text;
    status.classList.toggle("visually-hidden", busy);
    status.classList.toggle("tone-error", !busy && ERROR_IDS.has(current.message_id) && text !== "");
    action.disabled = busy;
    action.setAttribute("aria-busy", busy ? "true" : "false");
    action.textContent = formatMessage(current.store ? "native.update.store.open" : "native.update.required.action");
  }

  async function click() {
    if (clicking || action.disabled) return;
    clicking = true;
    render();
    try {
      render(await invoke("forced_update_install"));
    } catch {
      render({
        ...current,
        blocked: true,
        phase: "error",
        busy: false,
        message_id: current.store ? "native.update.store.open_failed" : "native.update.required.failed",
      });
    } finally {
      clicking = false;
      render();
    }
  }

  function onUpdateChanged(snapshot) {
    if (current.store) return;
    const phase = snapshot?.phase;
    if (phase === "error") render({ ...current, blocked: true, phase: "error", busy: false, message_id: "native.update.required.failed" });
    else if (WORKING_PHASES.has(phase))
      render({ ...current, blocked: true, phase: "working", busy: true, message_id: "native.update.required.working" });
  }

  doc.addEventListener(
    "keydown",
    (e) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
    },
    true,
  );
  action.addEventListener("click", () => void click());
  const subscriber = createEventSubscriber(listen);
  subscriber.subscribe("parlino:client-upgrade-required", (e) => render(e?.payload));
  subscriber.subscribe("parlino:update-changed", (e) => onUpdateChanged(e?.payload));
  render();
  invoke("forced_update_state").then(render, () => {});
  return { render, click, onUpdateChanged, dispose: subscriber.dispose };
}

const api = shellInterface();
if (api && globalThis.document?.getElementById("forced-update-action")) {
  observeMessages(document);
  startForcedUpdate({ listen: scopedListen((e, h, o) => api.listen(e, h, o), currentPlatform(), LABEL) });
}
