// Grows a card window's content out of the voice-bar capsule and shrinks it back into it.
import { CAPSULE_MOTION } from "./capsule-motion.js";

const REDUCED = "(prefers-reduced-motion: reduce)";
const morphs = new WeakMap();

const finite = (v) => typeof v === "number" && Number.isFinite(v);

export async function capsuleOrigin(invoke) {
  try {
    const r = await invoke("card_capsule_origin");
    if (r && finite(r.x) && finite(r.y) && finite(r.width) && finite(r.height)) {
      return { x: r.x, y: r.y, width: r.width, height: r.height, radius: finite(r.radius) ? r.radius : r.height / 2 };
    }
  } catch {
    // no origin: the card shows without a morph
  }
  return null;
}

// A duration property: "" keeps the default, "<n>ms" is milliseconds, another number seconds.
export function parseDuration(value, fallback) {
  const text = String(value ?? "").trim();
  if (text === "") return fallback;
  const n = Number.parseFloat(text);
  if (!Number.isFinite(n)) return fallback;
  return text.endsWith("ms") ? n : n * 1000;
}

function timing(card) {
  const s = getComputedStyle(card);
  const d = s.getPropertyValue("--voice-bar-morph-duration");
  const c = s.getPropertyValue("--voice-bar-morph-content-duration");
  const ease = s.getPropertyValue("--voice-bar-morph-ease").trim() || CAPSULE_MOTION.ease;
  return {
    grow: parseDuration(d, CAPSULE_MOTION.enter),
    shrink: parseDuration(d, CAPSULE_MOTION.exit),
    contentIn: parseDuration(c, CAPSULE_MOTION.fadeIn),
    contentOut: parseDuration(c, CAPSULE_MOTION.fadeOut),
    ease,
  };
}

function insetOf(card, origin) {
  const r = card.getBoundingClientRect();
  const top = origin.y - r.top;
  const right = r.right - (origin.x + origin.width);
  const bottom = r.bottom - (origin.y + origin.height);
  const left = origin.x - r.left;
  return `inset(${top}px ${right}px ${bottom}px ${left}px round ${origin.radius ?? origin.height / 2}px)`;
}

// The capsule's fill, where the opening morph's colour starts and the closing one ends.
function pillColour() {
  return getComputedStyle(document.documentElement).getPropertyValue("--capsule-fill").trim();
}

function clearInline(card) {
  card.style.removeProperty("clip-path");
  card.style.removeProperty("opacity");
  for (const child of card.children) child.style.removeProperty("opacity");
}

export function resetCardMorph(card) {
  const m = morphs.get(card);
  morphs.delete(card);
  for (const a of m?.animations ?? []) a.cancel();
  if (card) {
    card.style.removeProperty("clip-path");
    card.style.removeProperty("opacity");
    for (const child of card.children) child.style.removeProperty("opacity");
  }
}

function begin(card) {
  resetCardMorph(card);
  const m = { animations: [] };
  morphs.set(card, m);
  return m;
}
const current = (card, m) => morphs.get(card) === m;
const track = (m, a) => {
  m.animations.push(a);
  return a.finished.then(
    () => true,
    () => false,
  );
};

export async function morphCardIn(card, origin) {
  const m = begin(card);
  if (typeof card.animate !== "function" || !origin) {
    clearInline(card);
    return;
  }
  const t = timing(card);
  if (globalThis.matchMedia?.(REDUCED).matches) {
    card.style.removeProperty("clip-path");
    await track(m, card.animate([{ opacity: 0 }, { opacity: 1 }], { duration: 150 }));
    if (current(card, m)) card.style.removeProperty("opacity");
    return;
  }
  const children = [...card.children];
  for (const c of children) c.style.opacity = "0";
  const radius = getComputedStyle(card).borderTopLeftRadius || "0px";
  const from = { clipPath: insetOf(card, origin) };
  const to = { clipPath: `inset(0px 0px 0px 0px round ${radius})` };
  const pill = pillColour();
  if (pill) {
    from.backgroundColor = pill;
    to.backgroundColor = getComputedStyle(card).backgroundColor;
  }
  card.style.clipPath = from.clipPath;
  if (!(await track(m, card.animate([from, to], { duration: t.grow, easing: t.ease }))) || !current(card, m)) return;
  card.style.removeProperty("clip-path");
  await Promise.all(
    children.map((c) => track(m, c.animate([{ opacity: 0 }, { opacity: 1 }], { duration: t.contentIn, easing: t.ease }))),
  );
  if (!current(card, m)) return;
  for (const c of children) c.style.removeProperty("opacity");
  card.style.removeProperty("opacity");
  morphs.delete(card);
}

export async function morphCardOut(card, origin) {
  const m = begin(card);
  if (typeof card.animate !== "function" || !origin) return;
  const t = timing(card);
  if (globalThis.matchMedia?.(REDUCED).matches) {
    await track(m, card.animate([{ opacity: 1 }, { opacity: 0 }], { duration: 150, fill: "forwards" }));
    if (current(card, m)) card.style.opacity = "0";
    return;
  }
  const children = [...card.children];
  const faded = await Promise.all(
    children.map((c) =>
      track(m, c.animate([{ opacity: 1 }, { opacity: 0 }], { duration: t.contentOut, easing: t.ease, fill: "forwards" })),
    ),
  );
  if (!faded.every(Boolean) || !current(card, m)) return;
  for (const c of children) c.style.opacity = "0";
  const radius = getComputedStyle(card).borderTopLeftRadius || "0px";
  const from = { clipPath: `inset(0px 0px 0px 0px round ${radius})` };
  const to = { clipPath: insetOf(card, origin) };
  const pill = pillColour();
  if (pill) {
    from.backgroundColor = getComputedStyle(card).backgroundColor;
    to.backgroundColor = pill;
  }
  await track(m, card.animate([from, to], { duration: t.shrink, easing: t.ease, fill: "forwards" }));
}
