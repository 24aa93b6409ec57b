// The permission page's illustrations: schematic system dialogs drawn as SVG, one set per theme.
const PALETTES = {
  light: { bg: "#f4f5f7", card: "#ffffff", rim: "#e4e7ed", ink: "#161618", soft: "#9a9ea6", accent: "#2f6fed", on: "#34c759" },
  dark: { bg: "#15171a", card: "#202328", rim: "#33363c", ink: "#ececf0", soft: "#7c808a", accent: "#5b8ef5", on: "#30d158" },
};

const frame = (p, inner) =>
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 320 200" width="320" height="200">` +
  `<rect width="320" height="200" rx="14" fill="${p.bg}"/>` +
  `<rect x="40" y="28" width="240" height="144" rx="12" fill="${p.card}" stroke="${p.rim}"/>` +
  `<circle cx="58" cy="44" r="4" fill="${p.rim}"/><circle cx="70" cy="44" r="4" fill="${p.rim}"/><circle cx="82" cy="44" r="4" fill="${p.rim}"/>` +
  inner +
  `</svg>`;

const line = (p, x, y, w, tone = "soft") => `<rect x="${x}" y="${y}" width="${w}" height="8" rx="4" fill="${p[tone]}" opacity="${tone === "soft" ? 0.55 : 1}"/>`;
const toggle = (p, x, y, on) =>
  `<rect x="${x}" y="${y}" width="34" height="20" rx="10" fill="${on ? p.on : p.rim}"/><circle cx="${on ? x + 24 : x + 10}" cy="${y + 10}" r="8" fill="#ffffff"/>`;
const mic = (p, x, y) =>
  `<rect x="${x - 7}" y="${y - 14}" width="14" height="22" rx="7" fill="${p.accent}"/>` +
  `<path d="M${x - 12} ${y} a12 12 0 0 0 24 0 M${x} ${y + 12} v8" stroke="${p.accent}" stroke-width="3" fill="none" stroke-linecap="round"/>`;
const person = (p, x, y) =>
  `<circle cx="${x}" cy="${y - 8}" r="6" fill="${p.accent}"/><path d="M${x - 12} ${y} h24 M${x} ${y} v14 l-8 10 M${x} ${y + 14} l8 10" stroke="${p.accent}" stroke-width="3" fill="none" stroke-linecap="round"/>`;

const DRAWINGS = {
  microphone: [(p) => frame(p, mic(p, 100, 100) + line(p, 130, 84, 110, "ink") + line(p, 130, 100, 90) + toggle(p, 206, 128, true))],
  "microphone-windows": [(p) => frame(p, mic(p, 80, 110) + line(p, 110, 70, 120, "ink") + line(p, 110, 96, 60) + toggle(p, 200, 90, true) + line(p, 110, 126, 60) + toggle(p, 200, 120, true))],
  accessibility: [
    (p) => frame(p, person(p, 100, 96) + line(p, 130, 80, 110, "ink") + line(p, 130, 96, 80) + `<rect x="130" y="126" width="74" height="22" rx="6" fill="${p.accent}"/>`),
    (p) => frame(p, line(p, 60, 70, 90, "ink") + line(p, 60, 98, 120) + toggle(p, 226, 92, true) + line(p, 60, 128, 100) + toggle(p, 226, 122, false)),
  ],
};

// The image addresses for a kind, platform and theme.
export function illustrationSources(kind, platform, theme) {
  const p = PALETTES[theme === "dark" ? "dark" : "light"];
  const key = kind === "microphone" && platform === "windows" ? "microphone-windows" : kind;
  return (DRAWINGS[key] ?? DRAWINGS.microphone).map((draw) => `data:image/svg+xml,${encodeURIComponent(draw(p))}`);
}
