// Entry of the main window: language, appearance, kit wiring and the page's own reports.
import "./i18n.js";
import "./appearance.js";
import {
  createPlatformStatusMonitor,
  installPageErrorReports,
  installTypableFocusReports,
  installAltKeyDiagnostics,
  shellInterface,
} from "./bridge.js";
import { applyMarkupIcons } from "./ui-icons.js";
import { watchMotion } from "./motion.js";
import { bindSegmentedControls } from "./segmented.js";
import { applyDesktopPlatform, bindWindowControls, requestMainDecorations } from "./window-chrome.js";
import { bindAppearanceControl } from "./appearance-control.js";
import { bindLanguageControl } from "./language-control.js";
import "./account-sign-in.js";

applyMarkupIcons(document);
bindSegmentedControls();
bindAppearanceControl();
bindLanguageControl();
applyDesktopPlatform();
bindWindowControls(document);
watchMotion(document);
if (shellInterface()) {
  installPageErrorReports();
  installTypableFocusReports();
  installAltKeyDiagnostics();
  requestMainDecorations();
  createPlatformStatusMonitor({ onStatus: (status) => applyDesktopPlatform(status.platform) });
}
