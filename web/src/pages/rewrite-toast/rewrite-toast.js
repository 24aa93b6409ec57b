// The rewrite toast's page: one card that grows out of the voice-bar capsule, reports a rewrite's
// outcome, counts down on its close button and offers Undo for a done rewrite.
import { formatMessage, observeMessages, onLanguageRefresh } from "../../kit/i18n.js";
import { createEventSubscriber, invokeCommand, shellInterface } from "../../kit/bridge/channel.js";
import { currentPlatform, scopedListen } from "../../kit/bridge/platform.js";
import { applyMarkupIcons } from "../../kit/ui-icons.js";
import { capsuleOrigin, morphCardIn, morphCardOut, resetCardMorph } from "../../kit/capsule-morph.js";
import { createCountdown } from "../../lib/countdown.js";

const LABEL = "rewrite-toast";
export const FALLBACK_DURATION = 5000;

export function startRewriteToast({ doc = document, invoke = invokeCommand, listen } = {}) {
  const card = doc.querySelector("[data-rewrite-card]");
  const label = doc.querySelector("[data-rewrite-label]");
  const ring = doc.querySelector("[data-rewrite-ring]");
  const undo = doc.querySelector("[data-rewrite-undo]");
  const close = doc.querySelector("[data-rewrite-close]");

  let current = null;
  let origin = null;
  let countdown = null;
  let hovering = false;
  let motion = 0;  // the latest show or hide; older ones stop at their next step

  const ignore = () => {};
  const setProgress = (p) => ring.style.setProperty("stroke-dashoffset", String(p));

  function render() {
    if (!current) return;
    const notice = current.kind !== "done";
    card.classList.toggle("notice", notice);
    undo.hidden = notice;
    const id = current.message_id ?? (notice ? "rewriteToast.failed" : "rewriteToast.done");
    const text = formatMessage(id);
    label.textContent = text;
    label.title = text;
  }

  async function show(handoffSession) {
    const mine = ++motion;
    const from = await capsuleOrigin(invoke);
    if (mine !== motion) return;
    origin = from;
    card.classList.add("shown");
    if (handoffSession !== null)
      requestAnimationFrame(() => invoke("rewrite_capsule_handoff", { sessionId: handoffSession }).catch(ignore));
    await morphCardIn(card, origin);
  }

  async function hide() {
    const mine = ++motion;
    await morphCardOut(card, origin);
    if (mine !== motion) return;
    card.classList.remove("shown");
    resetCardMorph(card);
    card.style.removeProperty("opacity");
  }

  function stopCountdown() {
    countdown?.cancel();
    countdown = null;
  }

  function present(payload) {
    if (!payload || typeof payload !== "object") return;
    current = payload;
    render();
    stopCountdown();
    const duration = Number(payload.duration_ms) > 0 ? Number(payload.duration_ms) : FALLBACK_DURATION;
    const session = payload.session_id;
    setProgress(0);
    countdown = createCountdown(duration, {
      onProgress: setProgress,
      onEnd: () => {
        if (current?.session_id === session) invoke("rewrite_toast_expire", { sessionId: session }).catch(ignore);
      },
    });
    void show(payload.from_capsule === true ? session : null);
    if (!hovering) countdown.resume();
  }

  function suspend() {
    hovering = false;
    countdown?.pause();
    ++motion;
    card.classList.remove("shown");
    resetCardMorph(card);
  }

  function resume() {
    if (!current) return;
    void show(null);
    if (!hovering) countdown?.resume();
  }

  function collapse() {
    stopCountdown();
    void hide();
  }

  card.addEventListener("pointerenter", () => {
    hovering = true;
    countdown?.pause();
  });
  card.addEventListener("pointerleave", () => {
    hovering = false;
    countdown?.resume();
  });
  undo.addEventListener("click", () => {
    if (!current || current.kind !== "done") return;
    const session = current.session_id;
    stopCountdown();
    void hide();
    invoke("rewrite_undo", { sessionId: session }).catch(ignore);
    current = null;
  });
  close.addEventListener("click", () => {
    if (!current) return;
    stopCountdown();
    invoke("rewrite_toast_expire", { sessionId: current.session_id }).catch(ignore);
  });
  onLanguageRefresh(render);

  const subscriber = createEventSubscriber(listen);
  subscriber.subscribe("parlino:rewrite-toast", (e) => present(e?.payload));
  subscriber.subscribe("parlino:rewrite-toast-suspend", suspend);
  subscriber.subscribe("parlino:rewrite-toast-resume", resume);
  subscriber.subscribe("parlino:rewrite-toast-collapse", collapse);
  return { present, suspend, resume, collapse, dispose: subscriber.dispose };
}

const api = shellInterface();
if (api && globalThis.document?.querySelector("[data-rewrite-card]")) {
  observeMessages(document);
  applyMarkupIcons(document);
  startRewriteToast({ listen: scopedListen((e, h, o) => api.listen(e, h, o), currentPlatform(), LABEL) });
}
