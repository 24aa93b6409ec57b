// Element motion with springs, panel cross-fades and scroll-edge fades. Only opacity, translate,
// scale and clip are animated; reduced motion and hidden documents stop everything.
import { kindPreset, springProgress, interruptedDuration } from "../lib/spring.js";

export { springState, springProgress } from "../lib/spring.js";

const EXIT_EASING = "cubic-bezier(.32,.72,0,1)";
const ENTER_EASING = "cubic-bezier(.16,1,.3,1)";
const REDUCED = "(prefers-reduced-motion: reduce)";

const records = new Map();
const generations = new WeakMap();

const reducedMotion = () => globalThis.matchMedia?.(REDUCED).matches === true;
const bump = (el) => {
  const g = (generations.get(el) ?? 0) + 1;
  generations.set(el, g);
  return g;
};
const generation = (el) => generations.get(el) ?? 0;

export function isVisible(el) {
  if (!el?.isConnected || el.hidden) return false;
  if (el.getClientRects().length === 0) return false;
  const v = getComputedStyle(el).visibility;
  return v !== "hidden" && v !== "collapse";
}

function appearance(el) {
  const s = getComputedStyle(el);
  return { opacity: Number(s.opacity), translate: s.translate, scale: s.scale };
}

export function moveTranslate(translate, distance, axis) {
  const parts = !translate || translate === "none" ? ["0px", "0px"] : translate.split(" ");
  const x = parts[0] ?? "0px";
  const y = parts[1] ?? "0px";
  if (distance === 0) return `${x} ${y}`;
  return axis === "x" ? `calc(${x} + ${distance}px) ${y}` : `${x} calc(${y} + ${distance}px)`;
}

export function multiplyScale(scale, factor) {
  const parts = !scale || scale === "none" ? ["1", "1"] : scale.split(" ");
  const x = Number.parseFloat(parts[0]);
  const y = parts[1] === undefined ? x : Number.parseFloat(parts[1]);
  return `${x * factor} ${y * factor}`;
}

function stopRecord(record) {
  record.stop?.();
  record.stop = null;
}

export function cancelMotion(el) {
  if (!el) return;
  const record = records.get(el);
  if (record) {
    stopRecord(record);
    record.animation?.cancel();
    records.delete(el);
  }
  el.removeAttribute?.("data-motion-phase");
  bump(el);
}

function run(el, options = {}, exit) {
  if (!el || typeof el.animate !== "function") {
    if (el) cancelMotion(el);
    return { animation: null, gen: el ? generation(el) : 0 };
  }
  if (el.localName === "dialog") el.setAttribute("data-motion-owned", "true");
  const preset = kindPreset(options.kind);
  const running = records.get(el);
  const current = running ? appearance(el) : null;
  const baseline = running ? running.baseline : appearance(el);
  cancelMotion(el);
  const gen = generation(el);
  if (document.visibilityState === "hidden" || !isVisible(el) || reducedMotion()) return { animation: null, gen };

  let duration = options.duration ?? (exit ? preset.exit : preset.enter);
  if (running && options.duration === undefined) {
    duration = interruptedDuration(duration, { exit, currentOpacity: current.opacity, baselineOpacity: baseline.opacity });
  }
  if (!(duration > 0)) return { animation: null, gen };
  const distance = options.distance ?? (exit ? preset.exitDistance : preset.enterDistance);
  const factor = options.scale ?? (exit ? preset.exitScale : preset.enterScale);
  const hidden = {
    opacity: 0,
    translate: moveTranslate(baseline.translate, distance, options.axis),
    scale: multiplyScale(baseline.scale, factor),
  };
  const rest = {
    opacity: baseline.opacity,
    translate: moveTranslate(baseline.translate, 0, options.axis),
    scale: multiplyScale(baseline.scale, 1),
  };
  let keyframes;
  let easing;
  if (exit) {
    keyframes = [current ?? rest, hidden];
    easing = EXIT_EASING;
  } else if (running) {
    keyframes = [current, rest];
    easing = ENTER_EASING;
  } else {
    keyframes = [];
    const fadeSpan = Math.min(duration, 150);
    for (let k = 0; k <= 30; k++) {
      const offset = k / 30;
      const r = springProgress(options.kind, offset);
      const q = Math.min(1, (duration * offset) / fadeSpan);
      keyframes.push({
        offset,
        opacity: baseline.opacity * (1 - (1 - q) ** 3),
        translate: moveTranslate(baseline.translate, distance * (1 - r), options.axis),
        scale: multiplyScale(baseline.scale, factor + (1 - factor) * r),
      });
    }
    easing = "linear";
  }
  const animation = el.animate(keyframes, { duration, delay: Math.max(0, options.delay ?? 0), fill: "both", easing });
  el.setAttribute("data-motion-phase", exit ? "exit" : "enter");
  const record = { el, animation, baseline, exit, root: el.getRootNode(), stop: null };
  const finishNow = () => {
    try {
      animation.finish();
    } catch {
      // an animation that cannot finish is cancelled with its record
    }
  };
  const media = globalThis.matchMedia?.(REDUCED);
  const onMedia = () => media.matches && finishNow();
  const onVisibility = () => document.visibilityState === "hidden" && finishNow();
  media?.addEventListener("change", onMedia);
  document.addEventListener("visibilitychange", onVisibility);
  record.stop = () => {
    media?.removeEventListener("change", onMedia);
    document.removeEventListener("visibilitychange", onVisibility);
  };
  record.done = animation.finished.then(
    () => {
      if (records.get(el) !== record || generation(el) !== gen) return false;
      stopRecord(record);
      if (!exit) {
        animation.cancel();
        records.delete(el);
        el.removeAttribute("data-motion-phase");
      }
      return true;
    },
    () => false,
  );
  records.set(el, record);
  return { animation, gen, record };
}

export function motionEnter(el, options) {
  return run(el, options, false).animation;
}

export function motionExit(el, options) {
  const { animation, gen, record } = run(el, options, true);
  if (!animation) return Promise.resolve().then(() => generation(el) === gen);
  return record.done.then((ok) => ok && generation(el) === gen);
}

// ---- watcher of data-motion elements

const watchers = new Map();

export function watchMotion(root = document) {
  const existing = watchers.get(root);
  if (existing) return existing;
  const shown = new WeakMap();
  const pending = new Set();
  let frame = 0;
  const process = () => {
    frame = 0;
    for (const el of pending) {
      const visible = isVisible(el);
      const was = shown.get(el) ?? false;
      shown.set(el, visible);
      if (visible && !was) motionEnter(el, { kind: el.getAttribute("data-motion") || undefined });
      else if (!visible && was) cancelMotion(el);
    }
    pending.clear();
    for (const [el, record] of records) {
      if (record.root === (root.getRootNode?.() ?? root) && !isVisible(el) && !record.exit) cancelMotion(el);
    }
  };
  const collect = (node) => {
    if (node.nodeType !== 1) return;
    if (node.hasAttribute("data-motion")) pending.add(node);
    for (const el of node.querySelectorAll("[data-motion]")) pending.add(el);
  };
  const observer = new MutationObserver((list) => {
    for (const r of list) {
      collect(r.target);
      for (const n of r.addedNodes) collect(n);
    }
    if (!frame) frame = requestAnimationFrame(process);
  });
  observer.observe(root, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ["hidden", "open", "aria-hidden", "class", "style", "data-motion"],
  });
  for (const el of root.querySelectorAll("[data-motion]")) shown.set(el, isVisible(el));
  const stop = () => {
    if (watchers.get(root) !== stop) return;
    watchers.delete(root);
    observer.disconnect();
    if (frame) cancelAnimationFrame(frame);
    removeEventListener("pagehide", stop);
    for (const el of [...records.keys()]) if (root.contains?.(el)) cancelMotion(el);
  };
  addEventListener("pagehide", stop);
  watchers.set(root, stop);
  return stop;
}

// ---- panel swap

const INLINE = [
  "display", "position", "top", "right", "bottom", "left", "inset", "width", "height", "min-width", "min-height",
  "max-width", "max-height", "box-sizing", "margin", "padding", "overflow", "z-index", "opacity", "translate", "scale",
  "background-color", "will-change",
];
const swaps = new Map();

function snapshotInline(el) {
  const out = {};
  for (const p of INLINE) out[p] = [el.style.getPropertyValue(p), el.style.getPropertyPriority(p)];
  return out;
}
function restoreInline(el, snap) {
  for (const p of INLINE) {
    const [v, prio] = snap[p];
    if (v) el.style.setProperty(p, v, prio);
    else el.style.removeProperty(p);
  }
}

function endSwap(container) {
  const swap = swaps.get(container);
  if (!swap) return;
  swaps.delete(container);
  swap.stop();
  for (const layer of swap.layers) {
    for (const a of layer.el.getAnimations()) a.cancel();
    restoreInline(layer.el, layer.inline);
    for (const [name, value] of layer.attrs) {
      if (value === null) layer.el.removeAttribute(name);
      else layer.el.setAttribute(name, value);
    }
    layer.el.inert = layer.inert;
  }
  container.style.position = swap.container.position;
  container.style.minHeight = swap.container.minHeight;
  container.style.overflow = swap.container.overflow;
  container.removeAttribute("data-panel-transition");
}

export function cancelPanelSwap(container) {
  endSwap(container);
}

function layerOf(el, reversalOf) {
  const s = getComputedStyle(el);
  return {
    el,
    rect: el.getBoundingClientRect(),
    opacity: Number(s.opacity),
    padding: s.padding,
    scrollTop: el.scrollTop,
    scrollLeft: el.scrollLeft,
    inline: reversalOf?.inline ?? snapshotInline(el),
    attrs: reversalOf?.attrs ?? ["inert", "aria-hidden", "data-panel-transition-layer"].map((a) => [a, el.getAttribute(a)]),
    inert: reversalOf?.inert ?? el.inert,
  };
}

export function swapPanels(container, outgoing, incoming, update, options = {}) {
  const duration = options.duration ?? 220;
  const distance = options.distance ?? 4;
  const viewport = options.viewport ?? container;
  if (outgoing === incoming) return update();
  const running = swaps.get(container);
  const usable =
    outgoing && incoming && outgoing.parentElement === container && incoming.parentElement === container &&
    typeof incoming.animate === "function" && isVisible(outgoing) && document.visibilityState !== "hidden" &&
    !reducedMotion() && duration > 0;
  if (!usable) {
    endSwap(container);
    return update();
  }
  const containerRect = container.getBoundingClientRect();
  const minHeight = running?.minHeight ?? Math.min(containerRect.height, viewport.clientHeight);
  let layers = running ? running.layers.filter((l) => l.role === "outgoing" || l.el === outgoing) : [];
  let reversal = false;
  if (running) {
    for (const l of running.layers) {
      const a = appearance(l.el);
      for (const anim of l.el.getAnimations()) anim.cancel();
      l.el.style.opacity = String(a.opacity);
    }
    const back = layers.find((l) => l.el === incoming);
    if (back) {
      reversal = true;
      restoreInline(incoming, back.inline);
      for (const [name, value] of back.attrs) value === null ? incoming.removeAttribute(name) : incoming.setAttribute(name, value);
      incoming.inert = back.inert;
      layers = layers.filter((l) => l !== back);
    }
    running.stop();
    swaps.delete(container);
  }
  const outgoingLayers = [
    ...layers.filter((l) => l.el !== outgoing).map((l) => ({ ...layerOf(l.el, l), rect: l.el.getBoundingClientRect() })),
  ];
  if (!layers.some((l) => l.el === outgoing)) outgoingLayers.push(layerOf(outgoing));
  else outgoingLayers.push(layerOf(outgoing, layers.find((l) => l.el === outgoing)));
  const incomingLayer = layerOf(incoming, running?.layers.find((l) => l.el === incoming && l.role === "incoming"));
  const containerSnap = running?.container ?? {
    position: container.style.position,
    minHeight: container.style.minHeight,
    overflow: container.style.overflow,
  };

  const token = {};
  swaps.set(container, token);
  const result = (() => {
    try {
      return update();
    } catch (e) {
      token.failed = true;
      throw e;
    } finally {
      if (token.failed) {
        Object.assign(token, { layers: [...outgoingLayers, incomingLayer], container: containerSnap, stop() {} });
        endSwap(container);
      }
    }
  })();
  if (swaps.get(container) !== token) return result;
  cancelMotion(outgoing);
  cancelMotion(incoming);
  const all = [...outgoingLayers.map((l) => ({ ...l, role: "outgoing" })), { ...incomingLayer, role: "incoming" }];
  const finish = () => swaps.get(container) === token && endSwap(container);
  const onResize = () => finish();
  const onVisibility = () => document.visibilityState === "hidden" && finish();
  Object.assign(token, {
    layers: all,
    minHeight,
    container: containerSnap,
    stop() {
      removeEventListener("resize", onResize);
      removeEventListener("pagehide", onResize);
      document.removeEventListener("visibilitychange", onVisibility);
    },
  });
  if (!isVisible(incoming)) {
    finish();
    return result;
  }
  incoming.setAttribute("data-panel-transition-layer", "incoming");
  if (getComputedStyle(container).position === "static") container.style.position = "relative";
  container.style.minHeight = `${minHeight}px`;
  container.style.overflow = "clip";
  container.setAttribute("data-panel-transition", "");
  const base = container.getBoundingClientRect();
  const animations = [];
  outgoingLayers.forEach((l, i) => {
    const el = l.el;
    el.inert = true;
    el.setAttribute("aria-hidden", "true");
    el.setAttribute("data-panel-transition-layer", "outgoing");
    const set = (p, v) => el.style.setProperty(p, v, "important");
    set("position", "absolute");
    set("top", `${l.rect.top - base.top - container.clientTop + container.scrollTop}px`);
    set("left", `${l.rect.left - base.left - container.clientLeft + container.scrollLeft}px`);
    set("width", `${l.rect.width}px`);
    set("height", `${l.rect.height}px`);
    set("box-sizing", "border-box");
    set("margin", "0");
    set("padding", l.padding);
    set("z-index", String(i + 1));
    set("translate", "none");
    set("opacity", String(l.opacity));
    el.scrollTop = l.scrollTop;
    el.scrollLeft = l.scrollLeft;
    animations.push(
      el.animate([{ opacity: l.opacity }, { opacity: 0 }], {
        duration: reversal ? duration : duration * 0.8,
        delay: reversal ? 0 : duration * 0.2,
        easing: ENTER_EASING,
        fill: "both",
      }),
    );
  });
  if (getComputedStyle(incoming).position === "static") incoming.style.position = "relative";
  if (reversal) {
    incoming.style.zIndex = "0";
  } else {
    incoming.style.zIndex = String(outgoingLayers.length + 1);
    incoming.style.willChange = "opacity, translate";
    const rest = getComputedStyle(incoming).translate;
    animations.push(
      incoming.animate(
        [{ opacity: 0, translate: moveTranslate(rest, distance) }, { opacity: 1, translate: moveTranslate(rest, 0) }],
        { duration, easing: ENTER_EASING, fill: "both" },
      ),
    );
  }
  addEventListener("resize", onResize);
  addEventListener("pagehide", onResize);
  document.addEventListener("visibilitychange", onVisibility);
  Promise.all(animations.map((a) => a.finished)).then(finish, finish);
  return result;
}

// ---- scroll fade

const fades = new Map();

export function fadeMetrics({ clientHeight, scrollHeight, scrollTop }, size = 28) {
  const max = Math.max(0, scrollHeight - clientHeight);
  const pos = Math.min(Math.max(scrollTop, 0), max);
  const fade = Math.min(size, clientHeight / 2);
  return { top: pos > 2 ? fade : 0, bottom: max - pos > 2 ? fade : 0, fade, max, pos };
}

export function scrollFade(el, options = {}) {
  const existing = fades.get(el);
  if (existing) return existing;
  const size = options.size ?? 28;
  let frame = 0;
  let last = { top: null, bottom: null };
  const update = () => {
    frame = 0;
    const m = fadeMetrics(el, size);
    if (m.top !== last.top) el.style.setProperty("--scroll-fade-top", `${m.top}px`);
    if (m.bottom !== last.bottom) el.style.setProperty("--scroll-fade-bottom", `${m.bottom}px`);
    last = m;
    if (m.top > 0 || m.bottom > 0) el.setAttribute("data-scroll-fade", "");
    else el.removeAttribute("data-scroll-fade");
  };
  const refresh = () => {
    if (!frame) frame = requestAnimationFrame(update);
  };
  const resize = new ResizeObserver(refresh);
  resize.observe(el);
  for (const c of el.children) resize.observe(c);
  const mutation = new MutationObserver(() => {
    for (const c of el.children) resize.observe(c);
    refresh();
  });
  mutation.observe(el, { childList: true, subtree: true, characterData: true });
  el.addEventListener("scroll", refresh, { passive: true });
  const reveal = (child) => {
    if (!child || !el.contains(child) || child.getClientRects().length === 0) return;
    const m = fadeMetrics(el, size);
    if (m.max <= 0) return;
    const box = el.getBoundingClientRect();
    const r = child.getBoundingClientRect();
    const topCut = box.top + el.clientTop + m.top - r.top;
    const bottomCut = r.bottom - (box.top + el.clientTop + el.clientHeight - m.bottom);
    let target = null;
    if (topCut > 0 && (bottomCut <= 0 || bottomCut >= topCut)) target = el.scrollTop - topCut;
    else if (bottomCut > 0) target = el.scrollTop + bottomCut;
    if (target === null) return;
    if (target <= 2) target = 0;
    else if (m.max - target <= 2) target = m.max;
    target = Math.min(Math.max(target, 0), m.max);
    if (target !== el.scrollTop) el.scrollTop = target;
  };
  const destroy = () => {
    if (fades.get(el) !== handle) return;
    fades.delete(el);
    if (frame) cancelAnimationFrame(frame);
    resize.disconnect();
    mutation.disconnect();
    el.removeEventListener("scroll", refresh);
    removeEventListener("pagehide", destroy);
    el.removeAttribute("data-scroll-fade");
    el.style.removeProperty("--scroll-fade-top");
    el.style.removeProperty("--scroll-fade-bottom");
  };
  addEventListener("pagehide", destroy);
  const handle = { refresh, reveal, destroy };
  fades.set(el, handle);
  update();
  return handle;
}
