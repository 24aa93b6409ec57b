// The interface icons: stroke artwork in a 24 × 24 box that takes its colour from the text and
// its size from the font size. Markup comes only from this constant table.
const dot = (cx, cy, r = 1.1) => `<circle cx="${cx}" cy="${cy}" r="${r}" fill="currentColor" stroke="none"/>`;
const path = (d, extra = "") => `<path d="${d}"${extra}/>`;

const ICONS = Object.freeze({
  cornersOut: path("M9 4.75H4.75V9M15 4.75h4.25V9M19.25 15v4.25H15M9 19.25H4.75V15"),
  cornersIn: path("M4.75 9H9V4.75M19.25 9H15V4.75M15 19.25V15h4.25M4.75 15H9v4.25"),
  chevron: path("m9 5.75 6.25 6.25L9 18.25"),
  search: path("M10.75 17.25a6.5 6.5 0 1 0 0-13 6.5 6.5 0 0 0 0 13Zm4.75-1.75 3.75 3.75"),
  star: path("m12 4.25 2.35 4.9 5.4.7-3.95 3.75 1 5.35L12 16.35l-4.8 2.6 1-5.35L4.25 9.85l5.4-.7L12 4.25Z"),
  check: path("m4.75 12.25 4.5 4.5L19.25 6.75"),
  trash: path("M4.75 7h14.5M10 4.75h4M6.75 7l.8 11.1a1.25 1.25 0 0 0 1.25 1.15h6.4a1.25 1.25 0 0 0 1.25-1.15L17.25 7M10 10.75v5M14 10.75v5"),
  copy: path("M8.75 8.75h9.5v10.5h-9.5zM15.25 8.75v-4h-10.5v10.5h4"),
  download: path("M12 4.75v10m-4.25-4.25L12 14.75l4.25-4.25M5 19.25h14"),
  refresh: path("M19.25 12a7.25 7.25 0 1 1-2.1-5.1M19.25 4.75v4.5h-4.5"),
  link: path("M10 14a3.5 3.5 0 0 0 5 0l3-3a3.54 3.54 0 0 0-5-5l-1 1M14 10a3.5 3.5 0 0 0-5 0l-3 3a3.54 3.54 0 0 0 5 5l1-1"),
  keyboard: path("M4.75 6.75h14.5v10.5H4.75zM8 10h.01M12 10h.01M16 10h.01M8.5 14h7"),
  user: path("M12 11.25a3.5 3.5 0 1 0 0-7 3.5 3.5 0 0 0 0 7ZM5.75 19.25a6.25 6.25 0 0 1 12.5 0"),
  archive: path("M4.75 5.75h14.5v3.5H4.75zM5.75 9.25v10h12.5v-10M10 12.75h4"),
  file: path("M13.25 4.75H7.75a1 1 0 0 0-1 1v12.5a1 1 0 0 0 1 1h8.5a1 1 0 0 0 1-1V8.75l-4-4Zm0 0v4h4"),
  warning: path("M12 5.25 3.75 19.25h16.5L12 5.25ZM12 10.25v4M12 16.75v.01"),
  error: path("M12 19.25a7.25 7.25 0 1 0 0-14.5 7.25 7.25 0 0 0 0 14.5ZM12 8.25v4.5M12 15.5v.01"),
  info: path("M12 19.25a7.25 7.25 0 1 0 0-14.5 7.25 7.25 0 0 0 0 14.5ZM12 11v5") + dot(12, 8.1),
  plus: path("M12 5.25v13.5M5.25 12h13.5"),
  x: path("m6.4 6.4 11.2 11.2m0-11.2L6.4 17.6"),
  arrowRight: path("M4.75 12h14.5m-5.5-5.5 5.5 5.5-5.5 5.5"),
  arrowLeft: path("M19.25 12H4.75m5.5-5.5L4.75 12l5.5 5.5"),
  down: path("m6.75 9.5 5.25 5.25 5.25-5.25"),
  up: path("m6.75 14.5 5.25-5.25 5.25 5.25"),
  more: path("M6 12h.01M12 12h.01M18 12h.01", ' stroke-width="3.1"'),
  undo: path("M9.25 8.75H15a4.25 4.25 0 0 1 0 8.5h-4M9.25 8.75 12 6M9.25 8.75 12 11.5"),
  play: path("M12 19.25a7.25 7.25 0 1 0 0-14.5 7.25 7.25 0 0 0 0 14.5Z") + path("m10.5 9 4.25 3-4.25 3V9Z", ' fill="currentColor" stroke="none"'),
  pencil: path("M14.75 5.75 18.25 9.25M4.75 19.25l1-4.25L15.5 5.25a1.77 1.77 0 0 1 2.5 0l.75.75a1.77 1.77 0 0 1 0 2.5L9 18.25l-4.25 1Z"),
  flag: path("M5.75 19.25V5.25M5.75 5.25h11l-2 3.75 2 3.75h-11"),
  message: path("M4.75 6.75a2 2 0 0 1 2-2h10.5a2 2 0 0 1 2 2v7.5a2 2 0 0 1-2 2H11l-4.25 3v-3h0a2 2 0 0 1-2-2v-7.5Z") +
    path("M8.5 10.5h.01M12 10.5h.01M15.5 10.5h.01", ' stroke-width="2.3"'),
  answer: path("M4.75 6.75a2 2 0 0 1 2-2h10.5a2 2 0 0 1 2 2v7.5a2 2 0 0 1-2 2H11l-4.25 3v-3a2 2 0 0 1-2-2v-7.5ZM8.75 9.25h6.5M8.75 12.25h4"),
  external: path("M13.75 4.75h5.5v5.5M19.25 4.75l-8 8M17.25 13.75v4.5a1 1 0 0 1-1 1h-10.5a1 1 0 0 1-1-1V7.75a1 1 0 0 1 1-1h4.5"),
  mic: path("M12 14.25a3 3 0 0 0 3-3v-3.5a3 3 0 0 0-6 0v3.5a3 3 0 0 0 3 3ZM6.75 11.25a5.25 5.25 0 0 0 10.5 0M12 16.5v2.75"),
  language: path("M4.75 6.75h8.5M9 4.75v2c0 4-2 7-4.25 8.5M6.5 10c1.25 2.25 3.25 3.75 5.5 4.5M12.25 19.25l3.5-8.5 3.5 8.5M13.5 16.25h4.5"),
  gear: path("M12 14.5a2.5 2.5 0 1 0 0-5 2.5 2.5 0 0 0 0 5ZM12 3.75l1.4 2.2 2.55-.6.6 2.55 2.2 1.4-1.25 2.3 1.25 2.3-2.2 1.4-.6 2.55-2.55-.6-1.4 2.2-1.4-2.2-2.55.6-.6-2.55-2.2-1.4L6.5 12 5.25 9.7l2.2-1.4.6-2.55 2.55.6L12 3.75Z", ' transform="translate(0 -0.2)"'),
  eye: path("M3.75 12S6.75 6.25 12 6.25 20.25 12 20.25 12 17.25 17.75 12 17.75 3.75 12 3.75 12ZM12 14.25a2.25 2.25 0 1 0 0-4.5 2.25 2.25 0 0 0 0 4.5Z"),
  eyeOff: path("M4.75 4.75l14.5 14.5M10.4 6.4A7.7 7.7 0 0 1 12 6.25c5.25 0 8.25 5.75 8.25 5.75a14.6 14.6 0 0 1-2.5 3.1M14 14.1a2.25 2.25 0 0 1-3.1-3.1M7.1 7.9C5 9.35 3.75 12 3.75 12s3 5.75 8.25 5.75a7.9 7.9 0 0 0 3.6-.85"),
  reset: path("M4.75 12a7.25 7.25 0 1 0 2.1-5.1M4.75 4.75v4.5h4.5"),
  folder: path("M4.75 7.25a1.5 1.5 0 0 1 1.5-1.5h3.5l2 2h6a1.5 1.5 0 0 1 1.5 1.5v8a1.5 1.5 0 0 1-1.5 1.5H6.25a1.5 1.5 0 0 1-1.5-1.5v-10Z"),
  restoreWord: path("M4.75 16.25 8.5 6.75l3.75 9.5M6.1 13h4.8M15 9.75h4.25v4.5M19.25 9.75l-4.5 4.5"),
  signOut: path("M13.75 4.75h-7a1 1 0 0 0-1 1v12.5a1 1 0 0 0 1 1h7M10.75 12h8.5m-3-3 3 3-3 3"),
  min: path("M5.75 12h12.5"),
  max: path("M6.25 6.25h11.5v11.5H6.25z"),
  restore: path("M8.25 8.25h9.5v9.5h-9.5zM6.25 15.75v-9.5h9.5"),
  dot: dot(12, 12, 2.5),
  circle: path("M12 19.25a7.25 7.25 0 1 0 0-14.5 7.25 7.25 0 0 0 0 14.5Z") + dot(12, 12, 3),
  sun: path("M12 15.5a3.5 3.5 0 1 0 0-7 3.5 3.5 0 0 0 0 7ZM12 3.75v1.5M12 18.75v1.5M3.75 12h1.5M18.75 12h1.5M6.15 6.15l1.05 1.05M16.8 16.8l1.05 1.05M6.15 17.85l1.05-1.05M16.8 7.2l1.05-1.05"),
  moon: path("M18.75 14.5A7.25 7.25 0 0 1 9.5 5.25a7.25 7.25 0 1 0 9.25 9.25Z"),
  monitor: path("M4.75 5.75h14.5v9.5H4.75zM9.25 19.25h5.5M12 15.25v4"),
  house: path("M4.75 10.5 12 4.75l7.25 5.75v8.75h-4.75v-5.5h-5v5.5H4.75V10.5Z"),
  history: path("M4.75 12a7.25 7.25 0 1 0 2.1-5.1M4.75 4.75v4.5h4.5M12 8.25V12l2.75 2"),
  "book-open": path("M12 6.75c-1.75-1.25-4.25-2-7.25-2v12.5c3 0 5.5.75 7.25 2 1.75-1.25 4.25-2 7.25-2V4.75c-3 0-5.5.75-7.25 2Zm0 0v12.5"),
  scissors: path("M7.25 9.75a2.5 2.5 0 1 0 0-5 2.5 2.5 0 0 0 0 5ZM7.25 19.25a2.5 2.5 0 1 0 0-5 2.5 2.5 0 0 0 0 5ZM9.25 8.5l10 8.75M9.25 15.5l10-8.75"),
  type: path("M5.75 7.25v-2.5h12.5v2.5M12 4.75v14.5M9.25 19.25h5.5"),
  palette: path("M12 4.75a7.25 7.25 0 0 0 0 14.5c1.25 0 1.75-.75 1.75-1.5 0-1.25-1-1.5-1-2.5s.75-1.5 1.75-1.5h1.75a3 3 0 0 0 3-3c0-3.25-3.25-6-7.25-6Z") + dot(8.5, 11) + dot(10, 8) + dot(14, 8),
  "shield-check": path("M12 4.25 5.25 7v5c0 4 3 6.75 6.75 7.75 3.75-1 6.75-3.75 6.75-7.75V7L12 4.25ZM9.25 12l2 2 3.5-3.75"),
  "circle-help": path("M12 19.25a7.25 7.25 0 1 0 0-14.5 7.25 7.25 0 0 0 0 14.5ZM9.9 9.75a2.2 2.2 0 0 1 4.25.75c0 1.5-2.15 1.9-2.15 3.25") + dot(12, 16.25),
});

const ALIASES = Object.freeze({
  add: "plus",
  close: "x",
  minimize: "min",
  maximize: "max",
  settings: "gear",
  microphone: "mic",
  edit: "pencil",
  chat: "answer",
  logout: "signOut",
});

// Icons that point along the line of text; right to left they are drawn mirrored.
const DIRECTIONAL = new Set(["chevron", "arrowRight", "arrowLeft", "signOut", "undo"]);

export const ICON_NAMES = Object.freeze(Object.keys(ICONS));
export const ICON_ALIASES = ALIASES;

export function iconMarkup(name) {
  const resolved = Object.hasOwn(ALIASES, name) ? ALIASES[name] : name;
  if (!Object.hasOwn(ICONS, resolved)) return "";
  return (
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" width="1em" height="1em" fill="none" ' +
    'stroke="currentColor" stroke-width="1.85" stroke-linecap="round" stroke-linejoin="round" ' +
    `aria-hidden="true" focusable="false"${DIRECTIONAL.has(resolved) ? ' class="ui-icon-directional"' : ""} ` +
    `style="display:block;fill:none">${ICONS[resolved]}</svg>`
  );
}

export function setIcon(element, name) {
  if (element) element.innerHTML = iconMarkup(name);
}

export function setIconButton(element, name, label) {
  if (!element) return;
  setIcon(element, name);
  element.setAttribute("aria-label", label);
  element.setAttribute("title", label);
}

// Every element of the markup that names an icon receives it.
export function applyMarkupIcons(root = document) {
  for (const el of root.querySelectorAll("[data-ui-icon]")) setIcon(el, el.getAttribute("data-ui-icon"));
}
