// The main window's page: shared modules first, then the boot of the shell in its fixed order.
import "../../kit/i18n.js";
import { themeStateRequested } from "./appearance.js";
import { invokeCommand, shellInterface } from "../../kit/bridge/channel.js";
import { createPlatformStatusMonitor } from "../../kit/bridge/platform.js";
import { routeDesktopRequest } from "../../kit/bridge/routing.js";
import { errorDescriptor } from "../../kit/bridge/errors.js";
import { installPageErrorReports, installTypableFocusReports, installAltKeyDiagnostics } from "../../kit/bridge/reports.js";
import { applyMarkupIcons } from "../../kit/ui-icons.js";
import { watchMotion } from "../../kit/motion.js";
import { bindSegmentedControls } from "../../kit/segmented.js";
import { applyDesktopPlatform, bindWindowControls, requestMainDecorations } from "./window-chrome.js";
import { formatMessage, setInterfaceLanguage } from "../../kit/i18n.js";
import { createSettingsWriter } from "../../kit/settings-writer.js";
import { startAuthGate } from "./auth-gate.js";
import { startOnboarding } from "./onboarding.js";
import { startPermOnboarding } from "./perm-onboarding.js";
import { startUpdateNotice } from "./update-notice.js";
import { createShell, viewForParameter } from "./shell.js";
import { createQuitGuard } from "./quit-guard.js";
import { createSettingsPanel } from "./settings-panel.js";
import { updateInertness } from "../../lib/inertness.js";
import { bindBrandLinks } from "./brand-links.js";
import { createHotkeys, shortcutText } from "./hotkeys.js";
import "./account-sign-in.js";
import home from "./views/home.js";
import history from "./views/history.js";
import dictionary from "./views/dictionary.js";
import snippets from "./views/snippets.js";
import style from "./views/style.js";
import about from "./views/about.js";
import { accountView, startAccountArea } from "./account-area.js";
import appearanceTab from "./settings/appearance.js";
import helpTab from "./settings/help.js";
import generalTab from "./settings/general.js";
import accountTab from "./settings/account.js";
import aboutTab from "./settings/about.js";
import voiceTab from "./settings/voice.js";
import permissionsTab from "./settings/permissions.js";
import historySettings from "./settings/history.js";
import feedbackGuide from "./settings/feedback-guide.js";

const VIEWS = [home, history, dictionary, snippets, style, about, accountView];
// The tabs whose subsystems are not built yet show the kit's empty state; their owners replace them.
const SETTINGS_TABS = [
  accountTab,
  generalTab,
  voiceTab,
  appearanceTab,
  historySettings,
  permissionsTab,
  helpTab,
  feedbackGuide,
];

const api = shellInterface();
const params = new URLSearchParams(location.search);
const settingsWindow = params.get("settingsWindow") === "1" && api !== null;
const label = settingsWindow ? "settings" : api?.currentWindow?.label ?? "main";
const body = document.body;

// 1. Appearance: its module follows the system and storage and asks for the theme state first.
await themeStateRequested;
// 2. Page error reports.
if (api) installPageErrorReports();

let shell = null;
let panel = null;
const microphones = { list: [], loading: false, error: null };
const writer = createSettingsWriter({
  invoke: invokeCommand,
  onChange: ({ pendingApplication, fromSnapshot }) => {
    if (shell?.state.snapshot) shell.state.snapshot = { ...shell.state.snapshot, settings: writer.settings, settings_revision: writer.revision };
    if (!pendingApplication) panel?.hidePendingNotice();
    if (!fromSnapshot && shell?.state.snapshot) for (const tab of SETTINGS_TABS) tab.stateLoaded?.(shell.state.snapshot);
    announceOnboarding();
  },
  onIssue: () => panel?.showPendingNotice(),
});

const viewServices = {};
shell = createShell({ views: VIEWS, settingsTabs: SETTINGS_TABS, writer, settingsWindow, label, services: viewServices });

// The shortcut keycaps and recording that the shortcuts tab, the course and the home hint share.
const hotkeys = createHotkeys({
  invoke: invokeCommand,
  subscribe: shell.subscriber.subscribe,
  settings: () => writer.settings,
  save: (patch, control) => panel.updateUiSettings(patch, { control }),
  onChange: () => announceOnboarding(),
});
viewServices.hotkeys = hotkeys;

// The onboarding course and the permission page, which the gate hands a new account to (not in the
// settings-window mode).
if (!settingsWindow) {
  startOnboarding({ invoke: invokeCommand, subscribe: shell.subscriber.subscribe });
  startPermOnboarding({ invoke: invokeCommand });
}
// 3. The sign-in gate.
startAuthGate({ invoke: invokeCommand, subscribe: shell.subscriber.subscribe });
// 4. Typable-focus reports.
if (api) installTypableFocusReports();
// 5. The desktop layout.
if (api) body.setAttribute("data-navigation-preview", "sidebar-settings");
if (settingsWindow) body.setAttribute("data-settings-window", "true");
// 6. Account readiness and the Alt-key diagnostic.
addEventListener("parlino:account-ready", () => shell.scheduleStatistics());
if (api) installAltKeyDiagnostics();

// 7. The settings panel over the writer.
panel = createSettingsPanel({
  writer,
  settingsWindow,
  onNavigation: () => shell.updateNavigation(),
  onInertness: () => updateInertness(),
  hooks: {
    dictionaryDialogOpen: () => shell.dictionaryDialogOpen(),
    deferNavigation: (pending) => shell.deferNavigation(pending),
    endShortcutCapture: () => Promise.all(SETTINGS_TABS.map((t) => t.endCapture?.())),
    stopMicrophoneTest: (options) => Promise.all(SETTINGS_TABS.map((t) => t.stopMicrophoneTest?.(options))),
    stopSoundPreview: () => SETTINGS_TABS.forEach((t) => t.stopSoundPreview?.()),
    closeMicrophonePicker: () => SETTINGS_TABS.forEach((t) => t.closeMicrophonePicker?.()),
    reloadAudioDevices: () => SETTINGS_TABS.forEach((t) => t.loadAudioDevices?.()),
    pendingSaves: () => Promise.all(SETTINGS_TABS.map((t) => t.pendingSave?.())),
    renderHome: () => VIEWS[0].open?.({ snapshot: shell.state.snapshot }),
  },
});
shell.attachPanel(panel);
// The quit guard: frozen while a quit waits for the saves.
createQuitGuard({ flush: () => panel.flushBeforeQuit() });

// 8. Appearance updates sync the appearance control (bound by its tab); nothing else here yet.
// 9. The onboarding interface: the snapshot's settings and shortcuts, the shell's microphones and
// the shortcut recording.
const displayOf = (shortcut) => shortcutText(shortcut ?? "");
function onboardingState() {
  const settings = shell?.state.snapshot?.settings ?? writer.settings;
  return {
    settings,
    devices: microphones.list,
    devices_loading: microphones.loading,
    devices_error: microphones.error,
    voice_hotkey: settings?.voice_hotkey ?? null,
    translation_hotkey: settings?.translation_hotkey ?? null,
    assistant_hotkey: settings?.assistant_hotkey ?? null,
    voice_display: displayOf(settings?.voice_hotkey),
    translation_display: displayOf(settings?.translation_hotkey),
    assistant_display: displayOf(settings?.assistant_hotkey),
    capturing: hotkeys.capturing(),
    feedback: hotkeys.feedback(),
  };
}
function announceOnboarding() {
  dispatchEvent(new CustomEvent("parlino:onboarding-settings", { detail: onboardingState() }));
}
let microphoneLoad = null;
function refreshDevices() {
  microphoneLoad ??= (async () => {
    microphones.loading = true;
    microphones.error = null;
    announceOnboarding();
    try {
      const names = await routeDesktopRequest("/v1/ui/audio-devices");
      microphones.list = Array.isArray(names) ? names.filter((n) => typeof n === "string") : [];
    } catch (err) {
      console.warn("Unable to list the microphones", err);
      microphones.error = errorDescriptor(err, "native.app.action_failed");
    } finally {
      microphones.loading = false;
      microphoneLoad = null;
      announceOnboarding();
    }
  })();
  return microphoneLoad;
}
window.parlinoOnboardingSettings = Object.freeze({
  getState: onboardingState,
  notify: (message) => shell.showToast(message, "error"),
  refreshDevices,
  updateUiSettings: (patch) => panel.updateUiSettings(patch, { silent: true }),
  saveMicrophone: (name) => panel.updateUiSettings({ microphone_device: name }, { silent: true }),
  renderHotkeys: (element) => hotkeys.renderHotkeys(element),
  renderKeycaps: (element, shortcut) => hotkeys.renderKeycaps(element, shortcut),
  changeHotkey: (element, family) => hotkeys.changeHotkey(element, family),
  resetHotkey: (element, family) => hotkeys.resetHotkey(element, family),
  cancelHotkey: () => hotkeys.cancelHotkey(),
  preventShortcutDefault: (event) => hotkeys.preventShortcutDefault(event),
  prepare: async () => {
    try {
      await panel.closeSettings();
      await Promise.all(SETTINGS_TABS.map((t) => t.endCapture?.()));
      await Promise.all(SETTINGS_TABS.map((t) => t.stopMicrophoneTest?.({ silent: true })));
      return true;
    } catch {
      return false;
    }
  },
});

// 10. Decorations.
if (api) requestMainDecorations();
// 11. Platform status.
createPlatformStatusMonitor({
  isSuspended: () => SETTINGS_TABS.some((t) => t.captureRunning?.()),
  onStatus: (status) => {
    applyDesktopPlatform(status.platform);
    if (status.platform === "macos") {
      const button = document.getElementById("sidebar-settings-button");
      const text = formatMessage("index.settingsCtrl").replace(/\s*Ctrl\s*\+\s*/g, "⌘").replace(/Ctrl/g, "⌘");
      button?.setAttribute("title", text);
    }
  },
});
// 12. Icons and wiring.
applyMarkupIcons(document);
bindSegmentedControls();
applyDesktopPlatform();
bindWindowControls(document);
bindBrandLinks(document);
shell.wire();
for (const tab of SETTINGS_TABS) {
  const page = document.querySelector(`.modern-settings-page[data-modern-settings-panel="${tab.id}"]`);
  tab.mount?.(page, {
    invoke: api ? invokeCommand : null,
    writer,
    beginSave: (control) => panel.beginSave(control),
    hotkeys,
    settings: () => writer.settings,
    save: (patch, control) => panel.updateUiSettings(patch, { control }),
    openView: (view) => panel.closeSettings().then((closed) => closed && shell.showView(view)),
    openGuide: () => {
      if (settingsWindow) invokeCommand("macos_settings_show_main", { action: "onboarding" }).catch(() => {});
      else panel.closeSettings().then((closed) => closed && globalThis.parlinoOnboarding?.open?.({ replay: true }));
    },
    openHistory: () => {
      if (settingsWindow) invokeCommand("macos_settings_show_main", { action: "history" }).catch(() => {});
      else panel.closeSettings().then((closed) => closed && shell.showView("history-demo"));
    },
  });
}
// 13. Motion (the quit handshake is among the native subscriptions below).
watchMotion(document);
// 14. Native subscriptions; the settings-window controller.
shell.subscribeNativeEvents();
invokeCommand("forced_update_state")
  .then((s) => s?.blocked === true && shell.blockForUpdate())
  .catch(() => {});
if (settingsWindow) {
  const main = document.getElementById("modern-settings-panel");
  main.setAttribute("role", "main");
  main.removeAttribute("aria-modal");
  panel.startWindowController({ invoke: invokeCommand, subscribe: shell.subscriber.subscribe, reloadState: () => shell.loadState() });
}
// 15. The first view.
for (const view of VIEWS) shell.ensureMounted(view.id);
const [firstView, firstRoute] = viewForParameter(params.get("view") ?? "");
shell.showView(firstView, firstRoute);
// 16. The first load, statistics and the poll.
shell.loadState();
shell.scheduleStatistics();
shell.startPolling();
// 17. The permissions tab mounted with the others. 19. The update notice and the sidebar update button.
startUpdateNotice({ invoke: invokeCommand, subscribe: shell.subscriber.subscribe });
// 18. The account area.
startAccountArea({ invoke: invokeCommand, subscribe: shell.subscriber.subscribe });
// 20. A language from the URL.
if (params.has("lang")) setInterfaceLanguage(params.get("lang")).catch((err) => console.warn("Unable to set the language", err));
// 21. The desktop layout's arrangement.
if (api) {
  document.getElementById("preview-settings-navigation")?.removeAttribute("hidden");
  document.getElementById("preview-settings-close")?.removeAttribute("hidden");
  const about = document.getElementById("sidebar-about-button");
  if (about) about.hidden = true;
  document.getElementById("sidebar-account-button")?.setAttribute("data-message-title", "index.account");
  aboutTab.mount(document.querySelector('.modern-settings-page[data-modern-settings-panel="about"]'), {
    updateSettings: (patch, control) => panel.updateUiSettings(patch, { control }),
  });
  for (const controls of document.querySelectorAll(".topbar [data-window-controls]")) body.append(controls);
}
updateInertness();
