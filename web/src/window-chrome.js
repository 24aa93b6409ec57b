// In-page window controls and the decorations request of the main window.
import { invokeCommand } from "./bridge.js";

export function bindWindowControls(root = document) {
  root.addEventListener("click", (e) => {
    const button = e.target.closest?.("[data-window-action]");
    if (!button) return;
    const win = globalThis.__PARLINO__?.currentWindow;
    if (!win) return;
    const action = button.getAttribute("data-window-action");
    const run = action === "minimize" ? win.minimize : action === "maximize" ? win.toggleMaximize : action === "close" ? win.close : null;
    Promise.resolve()
      .then(() => run?.call(win))
      .catch((err) => console.warn("Window action failed", action, err));
  });
}

export function requestMainDecorations() {
  return invokeCommand("set_main_decorations", { decorated: false }).catch((err) =>
    console.warn("Unable to set the main window decorations", err),
  );
}
