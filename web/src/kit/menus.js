// Disclosure menus: `details` elements whose panels open as animated popovers placed inside the
// visible area, flipping upwards when there is more room above.
import { motionEnter, motionExit, cancelMotion } from "./motion.js";
import { onLanguageRefresh } from "./i18n.js";
import { placePanel, GAP } from "../lib/placement.js";

const EDGE = 8;
const SAVED = ["position", "top", "left", "right", "bottom", "width", "max-width", "max-height", "box-sizing", "overflow-x", "overflow-y"];

// Whether an inset is set (not auto). Typed OM keeps the keyword; the resolved value of a
// positioned element's inset is always a length.
function insetIsSet(el, side) {
  const typed = el.computedStyleMap?.().get(side);
  if (typed) return String(typed) !== "auto";
  return el.style.getPropertyValue(side) !== "" && el.style.getPropertyValue(side) !== "auto";
}

const panelsOf = (menu) => [...menu.children].filter((c) => c.localName !== "summary");

function visibleBox(summary) {
  const box = { top: EDGE, left: EDGE, right: innerWidth - EDGE, bottom: innerHeight - EDGE };
  for (let el = summary.parentElement; el && el !== document.documentElement; el = el.parentElement) {
    const s = getComputedStyle(el);
    if (!/(auto|scroll|hidden|clip)/.test(s.overflowX + s.overflowY)) continue;
    const r = el.getBoundingClientRect();
    const top = r.top + el.clientTop + GAP;
    const left = r.left + el.clientLeft + GAP;
    box.top = Math.max(box.top, top);
    box.left = Math.max(box.left, left);
    box.right = Math.min(box.right, left - GAP + el.clientWidth - GAP);
    box.bottom = Math.min(box.bottom, top - GAP + el.clientHeight - GAP);
  }
  return box;
}

export function bindDisclosureMenus(root, selector) {
  const states = new Map();
  const stateOf = (menu) => {
    let s = states.get(menu);
    if (!s) states.set(menu, (s = { generation: 0, closing: false, revealed: false, saved: new Map() }));
    return s;
  };
  const menus = () => [...root.querySelectorAll(selector)].filter((m) => m.localName === "details");

  function restore(menu) {
    const s = stateOf(menu);
    for (const [panel, saved] of s.saved) {
      for (const [p, v] of saved) (v ? panel.style.setProperty(p, v) : panel.style.removeProperty(p));
      panel.inert = false;
      cancelMotion(panel);
    }
    s.saved.clear();
    s.revealed = false;
    s.closing = false;
    menu.removeAttribute("data-motion-closing");
  }

  function position(menu) {
    if (menu.matches("details.more, details.audio-more")) return;
    const summary = menu.querySelector(":scope > summary");
    if (!summary) return;
    const box = visibleBox(summary);
    const sr = summary.getBoundingClientRect();
    if (sr.bottom < box.top || sr.top > box.bottom || sr.right < box.left || sr.left > box.right) {
      close(menu);
      return;
    }
    const s = stateOf(menu);
    for (const panel of panelsOf(menu)) {
      if (getComputedStyle(panel).position !== "absolute") continue;
      if (!s.saved.has(panel)) s.saved.set(panel, SAVED.map((p) => [p, panel.style.getPropertyValue(p)]));
      const alignLeft = insetIsSet(panel, "left") && !insetIsSet(panel, "right");
      const scroll = panel.scrollTop;
      panel.style.boxSizing = "border-box";
      panel.style.maxHeight = "none";
      // Layout sizes: a running scale or translate must not count.
      const natural = { width: panel.offsetWidth, height: panel.offsetHeight };
      const place = placePanel(sr, natural, box, alignLeft);
      const parent = panel.offsetParent ?? document.documentElement;
      const pr = parent.getBoundingClientRect();
      const zoom = parent.offsetWidth ? pr.width / parent.offsetWidth : 1;
      panel.style.width = `${place.width / zoom}px`;
      panel.style.maxWidth = `${place.width / zoom}px`;
      panel.style.maxHeight = `${place.maxHeight / zoom}px`;
      panel.style.overflowX = "hidden";
      panel.style.overflowY = "auto";
      panel.style.right = "auto";
      panel.style.bottom = "auto";
      panel.style.left = `${(place.left - pr.left - parent.clientLeft) / zoom + parent.scrollLeft}px`;
      panel.style.top = `${(place.top - pr.top - parent.clientTop) / zoom + parent.scrollTop}px`;
      panel.toggleAttribute("data-menu-up", place.up);
      panel.scrollTop = scroll;
    }
  }

  function reveal(menu) {
    const s = stateOf(menu);
    s.generation += 1;
    s.closing = false;
    s.revealed = true;
    menu.removeAttribute("data-motion-closing");
    for (const panel of panelsOf(menu)) panel.inert = false;
    position(menu);
    for (const panel of panelsOf(menu)) motionEnter(panel, { kind: "popover" });
  }

  async function close(menu) {
    const s = stateOf(menu);
    if (!menu.open || s.closing) return;
    const gen = ++s.generation;
    s.closing = true;
    menu.setAttribute("data-motion-closing", "true");
    const panels = panelsOf(menu);
    for (const p of panels) p.inert = true;
    const done = await Promise.all(panels.map((p) => motionExit(p, { kind: "popover" })));
    if (s.generation !== gen || !done.every(Boolean)) return;
    s.closing = false;
    s.generation += 1;
    menu.open = false;
    restore(menu);
  }

  const onClick = (e) => {
    const summary = e.target.closest?.("summary");
    const menu = summary?.parentElement;
    if (!menu || !menus().includes(menu) || summary !== menu.querySelector(":scope > summary")) return;
    e.preventDefault();
    const s = stateOf(menu);
    if (!menu.open) {
      menu.open = true;
      reveal(menu);
    } else if (s.closing) {
      reveal(menu);
    } else {
      close(menu);
    }
  };
  const onToggle = (e) => {
    const menu = e.target;
    if (!menus().includes(menu)) return;
    const s = stateOf(menu);
    if (menu.open && !s.revealed) reveal(menu);
    else if (!menu.open && s.revealed) {
      s.generation += 1;
      restore(menu);
    }
  };
  const onPointer = (e) => {
    for (const m of menus()) if (m.open && !m.contains(e.target)) close(m);
  };
  const onKey = (e) => {
    if (e.key !== "Escape" || e.isComposing) return;
    let consumed = false;
    for (const m of menus()) {
      if (!m.open) continue;
      if (m.contains(e.target)) {
        consumed = true;
        m.querySelector(":scope > summary")?.focus({ preventScroll: true });
      }
      close(m);
    }
    if (consumed) {
      e.preventDefault();
      e.stopPropagation();
    }
  };
  let frame = 0;
  const reposition = () => {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      for (const m of menus()) if (m.open && !stateOf(m).closing) position(m);
    });
  };
  const onScroll = (e) => {
    if (menus().some((m) => m.open && e.target.contains?.(m))) reposition();
  };
  root.addEventListener("click", onClick);
  root.addEventListener("toggle", onToggle, true);
  document.addEventListener("pointerdown", onPointer, true);
  document.addEventListener("keydown", onKey, true);
  document.addEventListener("scroll", onScroll, true);
  addEventListener("resize", reposition);
  const unrefresh = onLanguageRefresh(reposition);
  return () => {
    root.removeEventListener("click", onClick);
    root.removeEventListener("toggle", onToggle, true);
    document.removeEventListener("pointerdown", onPointer, true);
    document.removeEventListener("keydown", onKey, true);
    document.removeEventListener("scroll", onScroll, true);
    removeEventListener("resize", reposition);
    unrefresh();
    if (frame) cancelAnimationFrame(frame);
    for (const m of states.keys()) restore(m);
    states.clear();
  };
}
