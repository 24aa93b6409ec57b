// Runs in the head of the main window before the style sheets: paints the first frame in the
// stored appearance and hides the body until the page's text is in its language.
(function () {
  var root = document.documentElement;
  var preference = "system";
  try {
    var stored = localStorage.getItem("parlino-appearance");
    if (stored === "system" || stored === "light" || stored === "dark") preference = stored;
    var palette = localStorage.getItem("parlino-appearance-palette");
    if (palette !== null && palette !== "neutral") localStorage.setItem("parlino-appearance-palette", "neutral");
  } catch (e) {
    // storage unavailable: follow the system
  }
  var resolved = preference;
  if (preference === "system") {
    resolved = window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
  }
  root.setAttribute("data-theme-preference", preference);
  root.setAttribute("data-theme", resolved);
  root.setAttribute("data-palette", "neutral");
  root.style.colorScheme = resolved;
  var path = location.pathname;
  if (path === "/" || /index\.html$/.test(path)) {
    root.style.backgroundColor = "var(--sidebar-surface, " + (resolved === "dark" ? "#0E0E0E" : "#F5F5F5") + ")";
  }

  var state = window.__PARLINO_LANGUAGE_STATE__;
  if (state && typeof state.resolvedLocale === "string") root.lang = state.resolvedLocale;
  // Arabic is the one right-to-left interface language (the locale table's direction).
  root.dir = /^ar(-|$)/i.test(root.lang) ? "rtl" : "ltr";
  root.setAttribute("data-language-loading", "true");
  var gate = document.createElement("style");
  gate.textContent = 'html[data-language-loading="true"] body{visibility:hidden}';
  document.head.appendChild(gate);
  var lifted = false;
  function lift() {
    if (lifted) return;
    lifted = true;
    root.removeAttribute("data-language-loading");
    if (gate.parentNode) gate.parentNode.removeChild(gate);
    window.removeEventListener("parlino:language-ready", lift);
  }
  window.addEventListener("parlino:language-ready", lift);
  setTimeout(lift, 5000);
})();
