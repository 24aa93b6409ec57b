// In-page window controls, the platform attribute and the decorations request of the main window.
import { invokeCommand } from "../../kit/bridge/channel.js";
import { currentPlatform } from "../../kit/bridge/platform.js";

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

// The root's platform, which hides the page's own window chrome where the window keeps a native
// frame: from the shell's global object until the platform status answers.
export function applyDesktopPlatform(platform = currentPlatform()) {
  const root = document.documentElement;
  if (typeof platform === "string" && platform && root.getAttribute("data-desktop-platform") !== platform) {
    root.setAttribute("data-desktop-platform", platform);
  }
}
