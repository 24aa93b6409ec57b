// The voice-bar page: draws the last frame native code sent (the capsule pill, its waveform, the
// hint bubble, the translation strip and the cards), reports where it takes the mouse and turns
// clicks into the capsule's actions.
import { formatMessage, onLanguageRefresh, observeMessages, setAttributeText, setText } from "../../kit/i18n.js";
import { createEventSubscriber, invokeCommand, shellInterface } from "../../kit/bridge/channel.js";
import { currentPlatform, scopedListen } from "../../kit/bridge/platform.js";
import { applyMarkupIcons } from "../../kit/ui-icons.js";
import { createCountdown } from "../../lib/countdown.js";
import { CARD_MODES, DESTINATION_ACTIONS, MOVING_MODES, bubbleFor, cardFor, cardKey } from "../../lib/voice-bar-cards.js";

const LABEL = "voice-bar";
const MAX_HOST = [460, 218];
const BAR_HEIGHTS = [0.4, 0.62, 0.84, 1, 1, 0.84, 0.62, 0.4];
const LEAVE_MS = 200;
const BUBBLE_CLEAR_MS = 240;
const COUNTDOWN_MS = 5000;

const WAVE_LABELS = { dictation: "historyCategories.voice", translation: "historyCategories.translation", assistant: "historyCategories.assistant" };

const positiveFinite = (v) => typeof v === "number" && Number.isFinite(v) && v > 0;

// The level the waveform draws: clamp(level)^0.7, rising by 0.6 and falling by 0.2 of the gap.
export function smoothLevel(current, level) {
  const target = Math.pow(Math.min(1, Math.max(0, Number(level) || 0)), 0.7);
  return current + (target - current) * (target > current ? 0.6 : 0.2);
}

// A page rectangle in the host's coordinates (page anchored bottom centre), clipped; null when empty.
export function toHost(rect, page, host) {
  const dx = (host[0] - page[0]) / 2;
  const dy = host[1] - page[1];
  const x0 = Math.max(0, rect.x + dx);
  const y0 = Math.max(0, rect.y + dy);
  const x1 = Math.min(host[0], rect.x + rect.width + dx);
  const y1 = Math.min(host[1], rect.y + rect.height + dy);
  if (!(x1 > x0 && y1 > y0)) return null;
  return { x: x0, y: y0, width: x1 - x0, height: y1 - y0 };
}

export function startVoiceBar({ doc = document, invoke = invokeCommand, listen, now = () => performance.now(), timers = globalThis } = {}) {
  const $ = (id) => doc.getElementById(id);
  const capsule = $("capsule");
  const wave = $("wave");
  const strip = $("language-strip");
  const bubble = $("bubble");
  const bubbleCopy = $("bubble-copy");
  const bubbleSpinner = $("bubble-spinner");
  const card = $("card");
  const cardTitle = $("card-title");
  const cardBody = $("card-body");
  const cardCopyFailed = $("card-copy-failed");
  const cardKept = $("card-kept");
  const cardActions = $("card-actions");
  const ring = $("card-ring");
  const bars = [...wave.children];

  let lastGeneration = -1;
  let frame = null;
  let mode = "hidden";
  let phase = "hidden";
  let level = 0;
  let busy = false;
  let lastLayout = null;
  let viewport = [...MAX_HOST];
  let outputSettings = { target_language: null, target_language_favorites: [] };
  const remainingById = new Map();
  let shownKey = null;
  let shownCard = null;
  let countdown = null;
  let countdownId = null;
  let hovering = false;
  let leaveUntil = 0;
  let leaveTimer = 0;
  let bubbleTimer = 0;
  let collapsing = false;
  let animation = 0;

  const ignore = () => {};
  // Frames repeat about 30 times a second: a class or a hidden flag is written only when it
  // changes, since every write has the page's style (and the window's outline) looked at again.
  const setClass = (el, name, on) => el.classList.toggle(name, on);
  const setHidden = (el, hidden) => {
    if (el.hidden !== hidden) el.hidden = hidden;
  };
  const setData = (el, key, value) => {
    if (el.dataset[key] !== value) el.dataset[key] = value;
  };
  const log = (event, fields) => {
    const detail = JSON.stringify(fields).slice(0, 400);
    invoke("voice_bar_log", { event, detail }).catch(ignore);
  };

  // ---- the waveform
  // Drawn at the rate of the frames (about 30 a second), whatever the display's rate: while
  // recording by each frame itself, while processing by display frames, every 33 ms at most. Only
  // transforms change (see the sheet), and each only when its value does.
  const WAVE_FRAME_MS = 1000 / 30;
  let waveDrawnAt = -Infinity;
  const setTransform = (el, value) => {
    if (el.style.transform !== value) el.style.transform = value;
  };
  // A bar `h` px high: its caps (h - 4) / 2 px above and below the middle, its body (2 px) h - 4 px.
  function setBarHeight(bar, h) {
    const [top, body, bottom] = bar.children;
    const lift = (h - 4) / 2;
    setTransform(top, lift ? `translateY(${-lift}px)` : "");
    setTransform(body, lift ? `scaleY(${lift})` : "");
    setTransform(bottom, lift ? `translateY(${lift}px)` : "");
  }
  function drawWave(t) {
    waveDrawnAt = t * 1000;
    bars.forEach((bar, i) => {
      const extra = i >= BAR_HEIGHTS.length;
      if (mode === "recording" && !extra) {
        const wobble = i === 3 || i === 4 ? 1 : 0.75 + 0.25 * Math.sin(9 * t + 1.9 * i);
        setBarHeight(bar, Math.max(4, 2 * Math.round((20 * BAR_HEIGHTS[i] * level * wobble) / 2)));
        setTransform(bar, "");
      } else if (mode === "processing") {
        setBarHeight(bar, 4);
        setTransform(bar, `translateY(${(Math.sin(6 * t + i * 0.6) * 3).toFixed(2)}px)`);
      } else {
        setBarHeight(bar, 4);
        setTransform(bar, "");
      }
    });
  }
  function animate() {
    if (animation) return;
    const step = () => {
      animation = 0;
      // A display frame a little early still draws: at 60 Hz every second one does.
      if (now() - waveDrawnAt >= WAVE_FRAME_MS - 4) drawWave(now() / 1000);
      if (mode === "processing") animation = requestAnimationFrame(step);
    };
    animation = requestAnimationFrame(step);
  }

  // ---- the card
  // Frames repeat while a card shows; texts go through setText, since rewriting an unchanged text
  // would replace the text node under a held press, and WebKit then drops the click.
  function setProgress(p) {
    ring?.style.setProperty("stroke-dashoffset", String(p));
  }
  function stopCountdown(keep) {
    if (countdown && keep && countdownId !== null) remainingById.set(countdownId, countdown.remaining());
    countdown?.cancel();
    countdown = null;
    countdownId = null;
  }
  function renderActions(actions, copySucceeded) {
    const same = cardActions.dataset.actions === JSON.stringify(actions.map((a) => a.action));
    if (!same) {
      cardActions.replaceChildren();
      for (const a of [...actions].sort((x, y) => Number(x.primary) - Number(y.primary))) {
        const button = doc.createElement("button");
        button.type = "button";
        button.className = a.primary ? "card-action primary" : "card-action";
        button.dataset.action = a.action;
        cardActions.append(button);
      }
      cardActions.dataset.actions = JSON.stringify(actions.map((a) => a.action));
    }
    [...cardActions.children].forEach((button, i) => {
      const a = actions[i];
      if (!a) return;
      setText(button, formatMessage(a.label.id, a.label.values));
      if (a.icon) button.dataset.icon = a.icon;
      if (a.action === "copy-result") button.disabled = copySucceeded;
    });
  }
  function renderCard(c, f) {
    setText(cardTitle, formatMessage(c.title.id, c.title.values));
    setText(cardBody, c.resultText ?? (c.message ? formatMessage(c.message.id, c.message.values) : ""));
    setData(card, "layout", c.layout);
    setData(card, "tone", "neutral");
    setData(card, "size", "standard");
    setHidden(cardKept, !c.kept);
    setText(cardKept, c.kept ? formatMessage(c.kept.id, c.kept.values) : "");
    setHidden(cardCopyFailed, f.copy_failed !== true);
    setText(cardCopyFailed, f.copy_failed === true ? formatMessage("capsuleNotice.copyFailed") : "");
    renderActions(c.actions, f.copy_succeeded === true);
  }
  function showCard(f, previousMode) {
    const c = cardFor(f);
    if (!c) {
      if (shownCard) collapseCard();
      log("card_suppressed", { mode: f.mode, error: f.error ?? null, notice: f.notice_id ?? null });
      phase = "done";
      return;
    }
    phase = "card";
    const key = cardKey(f);
    const changed = key !== shownKey || card.hidden || collapsing;
    renderCard(c, f);
    collapsing = false;
    setHidden(card, false);
    setClass(card, "shown", true);
    shownCard = c;
    if (!changed) return;
    log("card_shown", { mode: f.mode, error: f.error ?? null, notice: f.notice_id ?? null, previousMode,
      viewport: [globalThis.innerWidth ?? 0, globalThis.innerHeight ?? 0] });
    stopCountdown(true);
    shownKey = key;
    const duration = positiveFinite(f.dismiss_after_ms) ? f.dismiss_after_ms : COUNTDOWN_MS;
    const id = Number.isSafeInteger(f.notice_id) && f.notice_id > 0 ? f.notice_id : null;
    setProgress(0);
    if (c.persistent || f.dismiss_after_ms === 0 || f.copy_succeeded === true) return;
    const left = id !== null && remainingById.has(id) ? Math.min(remainingById.get(id), duration) : duration;
    remainingById.delete(id);
    countdown = createCountdown(left, {
      onProgress: (p) => setProgress(((duration - left) / duration) * 100 + (p * left) / duration),
      onEnd: () => {
        if (id !== null) invoke("voice_bar_action", { action: "dismiss-popup", noticeId: id }).catch(ignore);
      },
    });
    countdownId = id;
    if (!hovering) countdown.resume();
  }
  function collapseCard() {
    if (!shownCard || collapsing) return;
    stopCountdown(mode !== "hidden");
    collapsing = true;
    card.classList.remove("shown");
    timers.setTimeout(() => {
      if (!collapsing) return;
      collapsing = false;
      card.hidden = true;
      shownCard = null;
      shownKey = null;
      lastLayout = null;
      reportLayout();
      if (mode === "hidden") invoke("voice_bar_card_collapsed").catch(ignore);
    }, LEAVE_MS);
  }

  // ---- the hint bubble
  function renderBubble(f) {
    const b = bubbleFor(f);
    const content = b ? (b.message ? formatMessage(b.message.id, b.message.values) : b.text) : "";
    if (!content) {
      setClass(bubble, "shown", false);
      // Cleared once, 240 ms after the first frame without a text (later frames do not put it off).
      if (bubbleCopy.textContent && !bubbleTimer)
        bubbleTimer = timers.setTimeout(() => {
          bubbleTimer = 0;
          bubbleCopy.textContent = "";
          reportLayout();
        }, BUBBLE_CLEAR_MS);
      return;
    }
    timers.clearTimeout(bubbleTimer);
    bubbleTimer = 0;
    setText(bubbleCopy, content);
    setHidden(bubbleSpinner, !b.spinner);
    setClass(bubble, "shown", true);
  }

  // ---- the translation strip
  function renderStrip(show) {
    setHidden(strip, !show);
    if (!show) return;
    const favourites = Array.isArray(outputSettings.target_language_favorites) ? outputSettings.target_language_favorites : [];
    const want = JSON.stringify([favourites, outputSettings.target_language]);
    if (strip.dataset.state === want) return;
    strip.dataset.state = want;
    strip.replaceChildren();
    for (const language of favourites) {
      const b = doc.createElement("button");
      b.type = "button";
      b.className = "strip-language";
      b.dataset.action = `select-target:${language}`;
      b.textContent = String(language);
      b.classList.toggle("selected", language === outputSettings.target_language);
      strip.append(b);
    }
    const add = doc.createElement("button");
    add.type = "button";
    add.className = "strip-add";
    add.dataset.action = "add-translation-target";
    add.textContent = "+";
    add.setAttribute("aria-label", formatMessage("capsuleNotice.chooseLanguage"));
    strip.append(add);
  }

  // ---- applying a frame
  function leave(delay) {
    capsule.classList.add("leaving");
    timers.clearTimeout(leaveTimer);
    leaveUntil = now() + delay;
    leaveTimer = timers.setTimeout(() => {
      if (mode === "hidden") capsule.classList.remove("leaving", "shown");
    }, delay);
  }

  function apply(f) {
    if (!f || typeof f !== "object") return;
    if (Number.isSafeInteger(f.generation)) {
      if (f.generation < lastGeneration) return;
      lastGeneration = f.generation;
    }
    frame = f;
    const previous = mode;
    mode = typeof f.mode === "string" ? f.mode : "hidden";
    if (doc.body.dataset.mode !== mode) doc.body.dataset.mode = mode;
    renderStrip(f.translation_strip === true && mode === "recording");
    const label = WAVE_LABELS[f.waveform_function];
    if (label) setAttributeText(wave, "aria-label", formatMessage(label));
    else wave.removeAttribute("aria-label");

    if (mode === "recording") level = smoothLevel(level, f.level);
    if (mode === "starting") level = 0;
    capsule.classList.toggle("small", mode === "starting");

    if (mode === "hidden") {
      stopCountdown(false);
      phase = "hidden";
      const leaving = capsule.classList.contains("leaving");
      if ((MOVING_MODES.has(previous) || leaving) && !CARD_MODES.has(previous)) {
        const delay = leaving ? Math.max(0, leaveUntil - now()) : previous === "hidden" ? 0 : LEAVE_MS;
        if (!leaving) leave(delay);
      } else {
        setClass(capsule, "shown", false);
      }
    } else if (mode === "starting" || mode === "recording") {
      setClass(capsule, "leaving", false);
      setClass(capsule, "shown", true);
      if (previous === "hidden" && shownCard) {
        log("card_snapped_away", { reason: `${previous}->${mode}`, notice: f.notice_id ?? null, mode });
        stopCountdown(false);
        card.hidden = true;
        card.classList.remove("shown");
        shownCard = null;
        shownKey = null;
      }
      if (previous === "starting" && mode === "recording") {
        capsule.classList.add("pressed");
        timers.setTimeout(() => capsule.classList.remove("pressed"), 120);
      }
      phase = mode;
    } else if (mode === "processing") {
      setClass(capsule, "leaving", false);
      setClass(capsule, "shown", true);
      phase = "processing";
    } else if (mode === "success") {
      phase = "processing";
      leave(LEAVE_MS);
    }
    if (CARD_MODES.has(mode)) {
      setClass(capsule, "shown", false);
      showCard(f, previous);
    } else if (shownCard) {
      collapseCard();
    }
    renderBubble(f);
    updateButtons();
    drawWave(now() / 1000);
    if (mode === "processing") animate();
    reportLayout();
  }

  function updateButtons() {
    for (const b of doc.querySelectorAll("button[data-action]")) {
      if (DESTINATION_ACTIONS.has(b.dataset.action)) continue;
      const copied = b.dataset.action === "copy-result" && frame?.copy_succeeded === true;
      b.disabled = busy || copied;
    }
  }

  // ---- the layout report
  function reportLayout() {
    if (!frame || mode === "hidden") return;
    const host = [Math.min(viewport[0], MAX_HOST[0]), Math.min(viewport[1], MAX_HOST[1])];
    const page = [globalThis.innerWidth || host[0], globalThis.innerHeight || host[1]];
    const rects = [];
    const add = (el) => {
      if (!el || el.hidden) return;
      const r = el.getBoundingClientRect();
      const h = toHost(r, page, host);
      if (h) rects.push(h);
    };
    if (shownCard && !card.hidden && !collapsing) add(card);
    if (mode === "recording" || mode === "processing")
      for (const b of capsule.querySelectorAll(".cbtn")) if (getComputedStyle(b).display !== "none") add(b);
    if (!strip.hidden) {
      const s = strip.getBoundingClientRect();
      const p = capsule.getBoundingClientRect();
      const x = Math.min(s.x, p.x);
      const y = Math.min(s.y, p.y);
      add({ getBoundingClientRect: () => ({ x, y, width: Math.max(s.right, p.right) - x, height: Math.max(s.bottom, p.bottom) - y }) });
    }
    const layout = {
      generation: frame.generation,
      mode,
      session_id: frame.session_id ?? null,
      width: host[0],
      height: host[1],
      interactive_bounds: rects,
      pointer_captured: false,
    };
    const json = JSON.stringify(layout);
    if (json === lastLayout) return;
    lastLayout = json;
    invoke("voice_bar_layout", { layout }).catch((e) => console.error("Voice Bar layout could not be applied", e));
  }

  // ---- clicks
  async function send(act, noticeId, failure) {
    try {
      await invoke("voice_bar_action", { action: act, noticeId });
    } catch (e) {
      console.error(failure, e);
    }
  }
  doc.addEventListener("mousedown", (e) => {
    if (e.target.closest?.("button[data-action]")) e.preventDefault();
  });
  doc.addEventListener("click", (e) => {
    const button = e.target.closest?.("button[data-action]");
    if (!button || button.disabled) return;
    let act = button.dataset.action;
    const inCard = card.contains(button);
    const id = inCard && Number.isSafeInteger(frame?.notice_id) && frame.notice_id > 0 ? frame.notice_id : null;
    if (act === "cancel" && mode === "processing" && !inCard && frame?.voice_finish_task)
      act = `cancel-voice-finish:${frame.voice_finish_task}`;
    if (DESTINATION_ACTIONS.has(act) && id !== null) {
      void send(act, id, "Voice Bar destination could not be opened");
      return;
    }
    if (busy) return;
    if (act.startsWith("select-target:")) {
      const language = act.slice("select-target:".length);
      if (outputSettings.target_language_favorites?.includes(language)) {
        outputSettings = { ...outputSettings, target_language: language };
        strip.dataset.state = "";
        renderStrip(!strip.hidden);
      }
      void send(act, id, "Voice Bar language was not saved");
      return;
    }
    if (act === "add-translation-target") {
      void send(act, id, "Translation languages could not be opened");
      return;
    }
    busy = true;
    updateButtons();
    void send(act, id, "Voice Bar action failed").finally(() => {
      busy = false;
      updateButtons();
    });
  });
  card.addEventListener("pointerenter", () => {
    hovering = true;
    countdown?.pause();
  });
  card.addEventListener("pointerleave", () => {
    hovering = false;
    countdown?.resume();
  });

  // ---- start
  const subscriber = createEventSubscriber(listen);
  subscriber.subscribe("parlino:output-settings-changed", (e) => {
    if (e?.payload && typeof e.payload === "object") outputSettings = e.payload;
    strip.dataset.state = "";
    if (frame) apply({ ...frame, generation: lastGeneration });
  });
  invoke("ui_output_settings")
    .then((s) => {
      if (s && typeof s === "object") outputSettings = s;
    })
    .catch((e) => console.error("Translation targets could not be loaded", e));
  subscriber.subscribe("voice-bar-viewport", (e) => {
    const p = e?.payload;
    if (!Array.isArray(p) || p.length !== 2 || !p.every(positiveFinite)) return;
    // Every relayout sends the viewport, also unchanged; reporting again on that would answer each
    // report with another relayout for as long as a card shows.
    if (p[0] === viewport[0] && p[1] === viewport[1]) return;
    viewport = p;
    lastLayout = null;
    if (frame) apply(frame);
  });
  subscriber.subscribe("voice-bar-frame", (e) => apply(e?.payload));
  onLanguageRefresh(() => {
    lastLayout = null;
    if (frame) {
      if (shownCard) renderCard(shownCard, frame);
      apply(frame);
    }
  });
  invoke("voice_bar_ready").catch(ignore);
  return { apply, state: () => ({ mode, phase, level, lastGeneration, busy, shownKey }), dispose: subscriber.dispose };
}

const api = shellInterface();
if (globalThis.document?.getElementById("capsule")) {
  if (!api) {
    document.body.dataset.mode = "hidden";
  } else {
    observeMessages(document);
    applyMarkupIcons(document);
    globalThis.parlinoVoiceBar = startVoiceBar({ listen: scopedListen((e, h, o) => api.listen(e, h, o), currentPlatform(), LABEL) });
  }
}
