// The settings panel of the main window: tabs, opening and closing with their animations and
// supersession, the remembered last tab, the settings writes of its controls with their row save
// indicators and the pending-application notice, and the dedicated settings-window mode.
import { readStorage, writeStorage } from "../../kit/bridge/storage.js";
import { createMessageDescriptor, formatMessage, setMessageText, translateTree } from "../../kit/i18n.js";
import { motionEnter, motionExit, cancelMotion, swapPanels } from "../../kit/motion.js";
import { showToast } from "../../kit/toast.js";

export const SETTINGS_TABS = Object.freeze(["general", "voice", "appearance", "permissions", "account", "help", "about"]);
export const LAST_SECTION_KEY = "parlino.settings.last-section";
export const SAVE_STATUS_DELAY_MS = 250;
const ALIASES = Object.freeze({ "account-details": "account", feedback: "help" });
// Controls of the other subsystems' rows and the setting each writes.
export const CONTROL_SETTINGS = Object.freeze({
  "modern-translation-cleanup-toggle": "translation_shortcut_cleanup_enabled",
  "cleanup-context-enabled": "cleanup_context_enabled",
  "modern-recording-sounds-toggle": "recording_sounds_enabled",
  "modern-recording-sounds-volume": "recording_sounds_volume",
  "modern-mute-other-audio-toggle": "mute_other_audio_while_recording",
  "modern-quick-dock-toggle": "quick_dock_enabled",
  "modern-microphone-device": "microphone_device",
  "modern-update-mode": "update_mode",
});

export function resolveTab(tab) {
  const id = Object.hasOwn(ALIASES, tab) ? ALIASES[tab] : tab;
  return SETTINGS_TABS.includes(id) ? id : null;
}

export function lastSection() {
  return resolveTab(readStorage(LAST_SECTION_KEY)) ?? "general";
}

// The tab the sidebar's settings button opens: the last one, but not the account or help tab.
export function settingsButtonTab() {
  const tab = lastSection();
  return tab === "account" || tab === "help" ? "general" : tab;
}

export function createSettingsPanel({ writer, hooks = {}, settingsWindow = false, onNavigation = () => {}, onInertness = () => {} } = {}) {
  const overlay = document.getElementById("modern-settings-overlay");
  const panel = document.getElementById("modern-settings-panel");
  const content = panel?.querySelector(".modern-settings-content");
  const title = document.getElementById("modern-settings-title");
  const notice = document.getElementById("modern-settings-notice");
  let generation = 0;
  let tabGeneration = 0;
  let closing = false;
  let focusBefore = null;
  let windowController = null;

  const visible = () => overlay && !overlay.hidden;
  const dispatch = (name, detail) => dispatchEvent(detail === undefined ? new Event(name) : new CustomEvent(name, { detail }));
  const pageOf = (tab) => panel?.querySelector(`.modern-settings-page[data-modern-settings-panel="${tab}"]`) ?? null;
  const currentTab = () => panel?.getAttribute("data-preview-tab") ?? "general";

  function selectSettingsTab(requested) {
    let tab = resolveTab(requested) ?? "general";
    if (!pageOf(tab)) tab = "general";
    tabGeneration += 1;
    const previous = currentTab();
    if (tab !== "help") overlay?.classList.remove("settings-feedback-anchored");
    if (tab !== previous) hooks.endShortcutCapture?.();
    if (tab !== "voice") {
      hooks.stopSoundPreview?.();
      hooks.closeMicrophonePicker?.();
    }
    const step = () => {
      panel.setAttribute("data-preview-tab", tab);
      writeStorage(LAST_SECTION_KEY, tab);
      for (const page of panel.querySelectorAll(".modern-settings-page")) page.hidden = page.getAttribute("data-modern-settings-panel") !== tab;
      let label = null;
      for (const button of panel.querySelectorAll("[data-preview-settings-tab]")) {
        const on = button.getAttribute("data-preview-settings-tab") === tab;
        button.classList.toggle("active", on);
        if (on) {
          button.setAttribute("aria-current", "page");
          label = button.querySelector("[data-message-id]")?.getAttribute("data-message-id") ?? null;
        } else {
          button.removeAttribute("aria-current");
        }
      }
      // The title carries the tab label's id, so every language refresh translates it again.
      if (title && label) {
        title.setAttribute("data-message-id", label);
        translateTree(title);
      }
      onNavigation();
      if (visible()) dispatch("parlino:preview-account-panel-changed", { panel: tab });
      if (content) content.scrollTop = 0;
    };
    if (visible() && tab !== previous && content && pageOf(previous)) {
      swapPanels(content, pageOf(previous), pageOf(tab), step, { duration: 200, distance: 4 });
    } else {
      step();
    }
  }

  function scrollToFeedback() {
    const guide = document.getElementById("settings-feedback-guide");
    if (!guide || !content) return;
    const started = performance.now();
    const correct = () => {
      const offset = guide.getBoundingClientRect().top - content.getBoundingClientRect().top - 20;
      if (Math.abs(offset) > 2) content.scrollTop += offset;
      if (Math.abs(offset) > 2 && performance.now() - started < 800) requestAnimationFrame(correct);
    };
    correct();
  }

  function showPendingNotice() {
    if (!notice || !writer?.pendingApplication) return;
    if (!notice.hidden && notice.firstChild) return;
    const text = document.createElement("span");
    setMessageText(text, createMessageDescriptor("cx.settingsSavedPendingApplication"));
    const retry = document.createElement("button");
    retry.type = "button";
    retry.className = "btn btn-secondary btn-small";
    setMessageText(retry, createMessageDescriptor("app.retry"));
    retry.addEventListener("click", async () => {
      retry.disabled = true;
      try {
        if (await writer.reapply()) hidePendingNotice();
      } catch (err) {
        console.warn("The settings could not be applied again", err);
      } finally {
        retry.disabled = false;
      }
    });
    notice.replaceChildren(text, retry);
    notice.hidden = false;
  }
  function hidePendingNotice() {
    if (!notice) return;
    notice.hidden = true;
    notice.replaceChildren();
  }

  function openSettings(requested, anchor) {
    const tab = resolveTab(requested) ?? lastSection();
    if (hooks.dictionaryDialogOpen?.()) {
      hooks.deferNavigation?.({ tab, anchor });
      return false;
    }
    if (tab === "voice") hooks.reloadAudioDevices?.({ force: true });
    hooks.reloadDictionarySilently?.();
    const opening = ++generation;
    closing = false;
    overlay.removeAttribute("data-closing");
    overlay.inert = false;
    onInertness();
    overlay.classList.toggle("settings-feedback-anchored", anchor === "feedback" && tab === "help");
    if (visible()) {
      const wasClosing = overlay.hasAttribute("data-was-closing");
      overlay.removeAttribute("data-was-closing");
      selectSettingsTab(tab);
      if (wasClosing) motionEnter(panel, { duration: 160, distance: 0, scale: 1 });
      if (anchor === "feedback" && tab === "help") scrollToFeedback();
      return true;
    }
    hooks.endShortcutCapture?.();
    focusBefore = document.activeElement;
    selectSettingsTab(tab);
    document.body.classList.add("settings-open");
    onInertness();
    onNavigation();
    dispatch("parlino:settings-opened");
    overlay.hidden = false;
    dispatch("parlino:preview-account-panel-changed", { panel: currentTab() });
    if (content) content.scrollTop = 0;
    motionEnter(panel, { duration: 160 });
    showPendingNotice();
    requestAnimationFrame(() => {
      if (generation === opening && visible()) panel.focus({ preventScroll: true });
    });
    if (anchor === "feedback" && tab === "help") scrollToFeedback();
    return true;
  }

  async function closeSettings() {
    if (settingsWindow) return windowController ? windowController.close() : false;
    if (!visible()) return true;
    const mine = ++generation;
    closing = true;
    overlay.setAttribute("data-closing", "");
    overlay.setAttribute("data-was-closing", "");
    overlay.inert = true;
    hooks.closeMicrophonePicker?.();
    hooks.stopSoundPreview?.();
    await hooks.endShortcutCapture?.();
    const finished = await motionExit(panel, { duration: 120 });
    if (!finished || generation !== mine) return false;
    overlay.hidden = true;
    overlay.removeAttribute("data-closing");
    overlay.removeAttribute("data-was-closing");
    cancelMotion(panel);
    closing = false;
    document.body.classList.remove("settings-open");
    onInertness();
    onNavigation();
    dispatch("parlino:settings-closed");
    document.getElementById("sidebar-settings-button")?.setAttribute("aria-expanded", "false");
    hidePendingNotice();
    if (focusBefore?.isConnected) focusBefore.focus({ preventScroll: true });
    focusBefore = null;
    requestAnimationFrame(() => {
      if (!visible()) hooks.renderHome?.();
    });
    await hooks.stopMicrophoneTest?.({ silent: true });
    return generation === mine && !visible();
  }

  // ---- settings writes

  const saving = new Map(); // row -> { count, timer, status }

  // Marks `control`'s row as saving: `aria-busy` at once, the row's status line with "Saving…" once
  // the save has run 250 ms. The returned end takes the id of the failure text the row keeps, or
  // nothing when the save went through.
  function beginSave(control) {
    if (!control) return () => {};
    for (const old of control.closest("[data-setting-row], .settings-row")?.querySelectorAll(".modern-setting-save-status") ?? []) {
      if (!saving.has(old.parentElement)) old.remove();
    }
    control.setAttribute("aria-busy", "true");
    const copy = control.closest("[data-setting-row], .settings-row, .modern-setting-row")?.querySelector(".modern-setting-copy");
    if (!copy) return () => control.removeAttribute("aria-busy");
    let entry = saving.get(copy);
    if (!entry) {
      const status = document.createElement("span");
      status.className = "modern-setting-save-status";
      status.setAttribute("role", "status");
      if (control.localName === "button") status.classList.add("visually-hidden");
      else status.classList.add("is-busy-mark");
      copy.append(status);
      entry = { count: 0, status, timer: setTimeout(() => setMessageText(status, createMessageDescriptor("app.saving")), SAVE_STATUS_DELAY_MS) };
      saving.set(copy, entry);
    }
    entry.count += 1;
    return (failureId = null) => {
      entry.count -= 1;
      if (entry.count > 0) return;
      clearTimeout(entry.timer);
      saving.delete(copy);
      control.removeAttribute("aria-busy");
      if (failureId) {
        entry.status.classList.remove("is-busy-mark", "visually-hidden");
        setMessageText(entry.status, createMessageDescriptor(failureId));
      } else {
        entry.status.remove();
      }
    };
  }

  async function updateUiSettings(patch, { successMessage, silent = false, control } = {}) {
    const key = control ? CONTROL_SETTINGS[control.id] : null;
    const end = beginSave(control);
    const failed = () => (key !== null && writer.failedSetting(key) ? "app.settingsCouldNotBeSaved" : null);
    try {
      const outcome = await writer.update(patch);
      if (outcome.superseded) {
        end();
        return true;
      }
      if (!outcome.persisted) {
        end(failed());
        if (!silent) showToast(createMessageDescriptor("app.settingsCouldNotBeSaved"), { tone: "error" });
        return false;
      }
      end();
      if (!outcome.applied) showPendingNotice();
      if (successMessage && !silent) showToast(successMessage, { tone: "success" });
      return true;
    } catch (error) {
      end(failed());
      console.warn("Settings could not be saved", error);
      if (!silent) {
        const text = String(error?.message ?? error?.id ?? error ?? "");
        const id = text.includes("history_retention_changed") ? "app.historyHasChangedSelectTheRetentionLimitAgainTo" : "app.settingsCouldNotBeSaved";
        showToast(createMessageDescriptor(id), { tone: "error" });
      }
      return false;
    }
  }

  async function flushBeforeQuit() {
    hooks.closeMicrophonePicker?.();
    hooks.stopSoundPreview?.();
    await hooks.endShortcutCapture?.();
    await hooks.pendingSaves?.();
    const { saved } = await writer.flush();
    let stopped = true;
    try {
      await hooks.stopMicrophoneTest?.({ silent: true });
    } catch {
      stopped = false;
    }
    if (!saved || !stopped) throw new Error(formatMessage("app.settingsCouldNotBeSaved"));
  }

  // ---- settings-window mode

  function startWindowController({ invoke, subscribe, reloadState }) {
    let lastRevision = -1;
    let disposed = false;
    let closingRun = null;
    const applyOpen = (request) => {
      if (!request || !Number.isSafeInteger(request.revision) || request.revision <= lastRevision) return false;
      lastRevision = request.revision;
      overlay.removeAttribute("data-closing");
      overlay.inert = false;
      openSettings(resolveTab(request.section) ?? lastSection());
      reloadState?.();
      return true;
    };
    const close = () => {
      if (closingRun) return closingRun;
      const revisionAtStart = lastRevision;
      overlay.setAttribute("data-closing", "");
      overlay.inert = true;
      closingRun = (async () => {
        try {
          await flushBeforeQuit();
          if (disposed || lastRevision !== revisionAtStart) return false;
          await invoke("macos_settings_hide");
          return true;
        } catch (err) {
          console.warn("The settings window could not close", err);
          showToast(createMessageDescriptor("app.settingsCouldNotBeSaved"), { tone: "error" });
          overlay.removeAttribute("data-closing");
          overlay.inert = false;
          return false;
        } finally {
          closingRun = null;
        }
      })();
      return closingRun;
    };
    windowController = { close, applyOpen, dispose: () => (disposed = true) };
    subscribe("parlino:settings-window-open", (e) => applyOpen(e?.payload));
    subscribe("parlino:settings-window-close-requested", () => close());
    (async () => {
      try {
        applyOpen(await invoke("macos_settings_ready"));
        await invoke("macos_settings_present");
      } catch (err) {
        console.warn("The settings window could not start", err);
      }
    })();
    addEventListener("pagehide", () => (disposed = true), { once: true });
    return windowController;
  }

  // ---- wiring

  overlay?.addEventListener("click", (e) => {
    if (e.target === overlay && !settingsWindow) closeSettings();
  });
  document.getElementById("preview-settings-close")?.addEventListener("click", () => closeSettings());
  panel?.querySelector("#preview-settings-navigation")?.addEventListener("click", (e) => {
    const button = e.target.closest?.("[data-preview-settings-tab]");
    if (button) selectSettingsTab(button.getAttribute("data-preview-settings-tab"));
  });
  selectSettingsTab(lastSection());

  return {
    openSettings,
    closeSettings,
    selectSettingsTab,
    flushBeforeQuit,
    updateUiSettings,
    beginSave,
    startWindowController,
    showPendingNotice,
    hidePendingNotice,
    visible,
    isClosing: () => closing,
    currentTab,
    lastSection,
    settingsButtonTab,
  };
}
