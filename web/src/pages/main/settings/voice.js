// The voice tab: the microphone picker with its test and level meter, the spoken languages the
// voice service offers, the recording sounds with their volume (a change plays the preview at the
// new volume), muting other audio, the style summary, context awareness, the translation targets
// with translation cleanup, and the dictionary's two learning switches. Every setting is written
// through the panel's `updateUiSettings` with the row's save indicator.
import translationCatalog from "../../../../../i18n/translation_languages.json";
import { routeDesktopRequest } from "../../../kit/bridge/routing.js";
import { errorDescriptor } from "../../../kit/bridge/errors.js";
import { bindMessageAttribute, createMessageDescriptor, currentLocale, formatMessage, onLanguageRefresh, setMessageText } from "../../../kit/i18n.js";
import { languageName } from "../../../lib/input-languages.js";
import { microphoneChoices } from "../../../lib/microphone-options.js";
import { loadSettings, onSettingsChange, setCloudLearning, setNotifications, settingsState } from "../views/dictionary.js";

const d = createMessageDescriptor;
export const MIC_POLL_MS = 120;
export const METER_BARS = 16;
const MAX_FAVORITES = 3;

const element = (tag, className, attributes = {}) => {
  const el = document.createElement(tag);
  if (className) el.className = className;
  for (const [k, v] of Object.entries(attributes)) el.setAttribute(k, v);
  return el;
};
const text = (tag, className, id, values) => {
  const el = element(tag, className);
  setMessageText(el, d(id, values));
  return el;
};

// A settings row: its copy (label and optional description) and its control.
function row(labelId, descriptionId, control) {
  const r = element("div", "settings-row", { "data-setting-row": "" });
  const input = control?.matches?.("input") ? control : control?.querySelector?.("input[role=switch]");
  if (input) bindMessageAttribute(input, "aria-label", d(labelId));
  const copy = element("div", "modern-setting-copy");
  copy.append(text("span", null, labelId));
  if (descriptionId) copy.append(text("small", null, descriptionId));
  r.append(copy);
  if (control) r.append(control);
  return r;
}

// A switch: the checkbox lies unseen over its track, which draws the state.
function switchControl(id) {
  const wrap = element("label", "settings-switch");
  const input = element("input", "native-toggle", { type: "checkbox", role: "switch" });
  if (id) input.id = id;
  const track = element("span", "switch-track");
  track.append(element("span"));
  wrap.append(input, track);
  return { wrap, input };
}

// Names of the translation catalogue's languages, in the interface language where it has one.
function targetName(code) {
  const entry = translationCatalog.languages.find((l) => l.code === code);
  const name = languageName(code, currentLocale());
  return name && name !== code ? name : entry?.native_name ?? entry?.name_en ?? code;
}

export function mountVoiceTab(page, { invoke, save, openView, settings: read }) {
  const settings = () => read?.() ?? {};
  page.replaceChildren();

  // ---- microphone
  const microphoneSection = element("section", "voice-microphone");
  // The picker: a button naming the chosen device, opening the list of choices.
  const picker = element("div", "settings-picker", { "data-microphone-picker": "" });
  const select = element("button", "settings-picker-button", { type: "button", id: "modern-microphone-device", "aria-expanded": "false" });
  const choices = element("div", "settings-picker-list", { role: "listbox", "data-microphone-options": "" });
  choices.hidden = true;
  picker.append(select, choices);
  const micRow = row("uiSimplify.microphone", "microphonePicker.description", picker);
  const micError = element("p", "settings-field-error", { role: "alert", "data-microphone-error": "" });
  micError.hidden = true;
  const testButton = text("button", "btn btn-secondary btn-small", "onboarding.microphone");
  testButton.type = "button";
  testButton.setAttribute("data-microphone-test", "");
  const meter = element("div", "settings-level-meter", { role: "meter", "aria-valuemin": "0", "aria-valuemax": "1", "aria-valuenow": "0", "data-level-meter": "" });
  for (let n = 0; n < METER_BARS; n++) meter.append(element("span"));
  const testStatus = element("span", "modern-setting-copy", { role: "status", "data-microphone-status": "" });
  const testControls = element("div", "settings-inline-controls");
  testControls.append(testButton, meter);
  const testRow = row("index.checkYourMicrophoneAndInputLevel", null, testControls);
  testRow.querySelector(".modern-setting-copy").append(testStatus);
  microphoneSection.append(micRow, micError, testRow);

  // ---- spoken languages
  const languagesSection = element("section", "voice-languages", { "data-spoken-languages": "" });
  const languagesTitle = element("h3", "settings-section-title", { "data-spoken-languages-title": "" });
  const languagesChips = element("div", "settings-chips", { role: "group" });
  const languagesStatus = element("p", "modern-setting-copy", { role: "status", "data-languages-status": "" });
  const languagesRetry = text("button", "btn btn-secondary btn-small", "inputLanguages.retry");
  languagesRetry.type = "button";
  languagesRetry.hidden = true;
  languagesSection.append(languagesTitle, languagesChips, languagesStatus, languagesRetry);

  // ---- sounds and muting
  const sounds = switchControl("modern-recording-sounds-toggle");
  const volume = element("input", "settings-range", { type: "range", min: "0", max: "100", step: "5", id: "modern-recording-sounds-volume" });
  const soundError = text("p", "settings-field-error", "app.unableToPreviewTheSoundCheckYourAudioOutput");
  soundError.setAttribute("role", "alert");
  soundError.hidden = true;
  const mute = switchControl("modern-mute-other-audio-toggle");
  const soundsRow = row("index.recordingSounds", null, sounds.wrap);
  const volumeRow = row("index.soundVolume", null, volume);
  const muteRow = row("recording.muteOtherAudio", "recording.muteOtherAudioDescription", mute.wrap);

  // ---- style, context, translation
  const styleButton = text("button", "btn btn-secondary btn-small", "productivity.navStyle");
  styleButton.type = "button";
  styleButton.id = "modern-open-writing-style";
  const styleRow = row("productivity.styleTitle", "productivity.styleSubtitle", styleButton);
  const context = switchControl("cleanup-context-enabled");
  const contextRow = row("cleanupContext.label", "cleanupContext.description", context.wrap);

  const translationSection = element("section", "voice-translation", { id: "settings-translation-targets" });
  const targetSelect = element("select", "settings-select", { id: "modern-translation-target" });
  const targetRow = row("index.translateTo", "outputRules.translationTargetHint", targetSelect);
  const favorites = element("div", "settings-chips", { "data-translation-favorites": "" });
  const addFavorite = text("button", "btn btn-ghost btn-small", "translationPicker.saveLanguage");
  addFavorite.type = "button";
  addFavorite.setAttribute("data-translation-favorite-add", "");
  const favoritesRow = element("div", "settings-row", { "data-setting-row": "" });
  favoritesRow.append(favorites, addFavorite);
  const cleanup = switchControl("modern-translation-cleanup-toggle");
  const cleanupRow = row("output.translationCleanup.label", null, cleanup.wrap);
  const targetError = text("p", "settings-field-error", "translationPicker.couldNotSavePleaseTryAgain");
  targetError.setAttribute("role", "alert");
  targetError.hidden = true;
  translationSection.append(targetRow, favoritesRow, targetError, cleanupRow);

  // ---- learning (the dictionary's switches)
  const learning = switchControl(null);
  const notify = switchControl(null);
  learning.input.setAttribute("data-dictionary-learning", "");
  notify.input.setAttribute("data-dictionary-notify", "");
  const learningRow = row("settings.autoLearning", null, learning.wrap);
  const notifyRow = row("settings.notifyNewWord", null, notify.wrap);
  const learningStatus = element("p", "voice-switch-status", { role: "status" });
  const learningRetry = text("button", "btn btn-secondary btn-small voice-switch-retry", "app.retry");
  learningRetry.type = "button";

  page.append(microphoneSection, languagesSection, soundsRow, volumeRow, soundError, muteRow, styleRow, contextRow, translationSection, learningRow, learningStatus, learningRetry, notifyRow);

  // ---- microphone: devices, choice, test

  // `shown`: the list the picker last drew after a listing; the same list again draws nothing.
  const devices = { list: null, loading: null, shown: null };
  function renderDevices() {
    const saved = settings().microphone_device ?? "";
    const list = microphoneChoices(devices.list ?? [], saved);
    const current = list.find((c) => c.value.toLowerCase() === String(saved).trim().toLowerCase()) ?? list[0];
    setMessageText(select, current.label);
    select.toggleAttribute("data-device-unavailable", current.unavailable === true);
    select.setAttribute("aria-label", `${formatMessage("uiSimplify.microphone")}: ${typeof current.label === "string" ? current.label : formatMessage(current.label.id, current.label.values)}`);
    choices.replaceChildren(
      ...list.map((choice) => {
        const b = element("button", "settings-picker-option", { type: "button", "data-device": choice.value });
        setMessageText(b, choice.label);
        if (choice === current) b.setAttribute("aria-current", "true");
        if (choice.unavailable) b.setAttribute("data-unavailable", "");
        return b;
      }),
    );
  }
  function closePicker() {
    choices.hidden = true;
    select.setAttribute("aria-expanded", "false");
  }
  select.addEventListener("click", () => {
    const open = choices.hidden;
    choices.hidden = !open;
    select.setAttribute("aria-expanded", open ? "true" : "false");
    if (open) loadAudioDevices();
  });
  function loadAudioDevices() {
    devices.loading ??= (async () => {
      try {
        const names = await routeDesktopRequest("/v1/ui/audio-devices", {}, invoke);
        devices.list = Array.isArray(names) ? names.filter((n) => typeof n === "string") : [];
        if (!micError.hidden) micError.hidden = true;
      } catch (err) {
        console.warn("Unable to list the microphones", err);
        setMessageText(micError, d("app.couldnTLoadMicrophonesYourSelectionIsUnchanged"));
        micError.hidden = false;
      } finally {
        devices.loading = null;
        const listed = JSON.stringify(devices.list);
        if (listed !== devices.shown) {
          devices.shown = listed;
          renderDevices();
        }
      }
    })();
    return devices.loading;
  }
  let microphoneSave = null;
  choices.addEventListener("click", (e) => {
    const option = e.target.closest?.("[data-device]");
    if (!option) return;
    closePicker();
    const name = option.getAttribute("data-device");
    if (name === (settings().microphone_device ?? "")) return;
    const restart = test.active;
    microphoneSave = (async () => {
      if (restart) await stopTest();
      const saved = await save({ microphone_device: name }, select);
      setMessageText(micError, d("microphonePicker.saveFailed"));
      micError.hidden = saved;
      if (!saved) renderDevices();
      if (restart && saved) startTest();
    })().finally(() => (microphoneSave = null));
  });

  const test = { active: false, starting: false, generation: 0, poll: null, detected: false };
  function renderMeter(level) {
    [...meter.children].forEach((bar, n) => bar.classList.toggle("is-active", level > n / METER_BARS));
    meter.setAttribute("aria-valuenow", String(level));
  }
  function showTest(message) {
    testButton.setAttribute("aria-pressed", test.active || test.starting ? "true" : "false");
    setMessageText(testStatus, message ?? "");
  }
  async function startTest() {
    if (test.active || test.starting) return;
    test.starting = true;
    test.detected = false;
    const mine = ++test.generation;
    showTest(d("microphonePicker.listening"));
    try {
      const answer = await invoke("microphone_test_start");
      if (mine !== test.generation) return;
      if (answer?.active !== true) throw answer?.error_descriptor ?? answer;
      test.active = true;
      test.poll = setInterval(async () => {
        let status;
        try {
          status = await invoke("microphone_test_status");
        } catch (err) {
          status = { active: false, error_descriptor: err };
        }
        if (mine !== test.generation) return;
        const level = Math.min(Math.max(Number(status?.level) || 0, 0), 1);
        renderMeter(level);
        if (level > 0) test.detected = true;
        if (status?.active !== true) {
          stopPolling();
          test.active = false;
          renderMeter(0);
          showTest(status?.error_descriptor ? errorDescriptor(status.error_descriptor, "app.unableToStartTheMicrophoneTest") : d("microphonePicker.stopped"));
          return;
        }
        showTest(d(test.detected ? "onboarding.soundDetected" : "microphonePicker.listening"));
      }, MIC_POLL_MS);
    } catch (err) {
      if (mine !== test.generation) return;
      test.active = false;
      showTest(errorDescriptor(err, "app.unableToStartTheMicrophoneTest"));
    } finally {
      if (mine === test.generation) test.starting = false;
      testButton.setAttribute("aria-pressed", test.active ? "true" : "false");
    }
  }
  function stopPolling() {
    clearInterval(test.poll);
    test.poll = null;
  }
  async function stopTest({ silent = true } = {}) {
    const running = test.active || test.starting;
    test.generation += 1;
    stopPolling();
    test.active = false;
    test.starting = false;
    renderMeter(0);
    showTest(null);
    if (!running) return;
    try {
      await invoke("microphone_test_stop");
    } catch (err) {
      if (!silent) throw err;
    }
  }
  testButton.addEventListener("click", () => (test.active || test.starting ? stopTest() : startTest()));

  // ---- spoken languages

  const languages = { offered: null, max: 1, failed: false, loading: null };
  function renderLanguages() {
    const chosen = Array.isArray(settings().input_languages) ? settings().input_languages : [];
    // With room for one language the chips choose it; a limit of one is no limit to state.
    setMessageText(languagesTitle, languages.max > 1 ? d("inputLanguages.recognitionLanguagesSelectUpTo", { count: languages.max }) : d("uiSimplify.spokenLanguages"));
    const chip = (code, label, pressed) => {
      const b = element("button", "settings-chip", { type: "button", "data-language": code, "aria-pressed": pressed ? "true" : "false" });
      setMessageText(b, label);
      return b;
    };
    const chips = [chip("", d("inputLanguages.detectAutomatically"), chosen.length === 0)];
    for (const code of languages.offered ?? []) chips.push(chip(code, languageName(code, currentLocale()), chosen.includes(code)));
    for (const code of chosen.filter((c) => languages.offered && !languages.offered.includes(c))) {
      const b = chip(code, languageName(code, currentLocale()), true);
      b.setAttribute("data-unsupported", "");
      b.title = formatMessage("inputLanguages.thisLanguageIsNotSupportedByTheCurrentService");
      chips.push(b);
    }
    languagesChips.replaceChildren(...chips);
    languagesChips.setAttribute("aria-label", formatMessage("uiSimplify.spokenLanguages"));
    languagesRetry.hidden = !languages.failed;
    if (languages.loading && !languages.offered) setMessageText(languagesStatus, d("inputLanguages.loadingLanguages"));
    else if (languages.failed) setMessageText(languagesStatus, d("inputLanguages.couldnTLoadLanguagesYourSelectionsAreUnchangedCheck"));
    else if (languagesStatus.getAttribute("data-tone") !== "error") setMessageText(languagesStatus, "");
  }
  function loadLanguages() {
    languages.loading ??= (async () => {
      try {
        const caps = await invoke("ui_voice_capabilities");
        languages.offered = Array.isArray(caps?.languages) ? caps.languages.filter((c) => typeof c === "string") : [];
        languages.max = Number.isSafeInteger(caps?.max_languages) && caps.max_languages > 0 ? caps.max_languages : 1;
        languages.failed = false;
      } catch (err) {
        console.warn("Unable to read the voice capabilities", err);
        languages.failed = true;
      } finally {
        languages.loading = null;
        renderLanguages();
      }
    })();
    renderLanguages();
    return languages.loading;
  }
  languagesRetry.addEventListener("click", () => loadLanguages());
  languagesChips.addEventListener("click", async (e) => {
    const b = e.target.closest?.("[data-language]");
    if (!b) return;
    const code = b.getAttribute("data-language");
    const chosen = Array.isArray(settings().input_languages) ? settings().input_languages : [];
    let next;
    if (code === "") next = [];
    else if (chosen.includes(code)) next = chosen.filter((c) => c !== code);
    else if (chosen.length >= languages.max && languages.max > 1) {
      languagesStatus.setAttribute("data-tone", "error");
      setMessageText(languagesStatus, d("inputLanguages.languagesSelectedDeselectOneBeforeAddingAnother", { count: chosen.length }));
      return;
    } else next = languages.max === 1 ? [code] : [...chosen, code];
    languagesStatus.removeAttribute("data-tone");
    const saved = await save({ input_languages: next }, b);
    if (!saved) {
      languagesStatus.setAttribute("data-tone", "error");
      setMessageText(languagesStatus, d("inputLanguages.unableToSavePleaseTryAgain"));
    }
    renderLanguages();
  });

  // ---- sounds

  let previewing = false;
  function stopPreview() {
    if (!previewing) return;
    previewing = false;
    invoke("preview_recording_sounds", {}).catch(() => {});
  }
  async function preview(level) {
    soundError.hidden = true;
    if (level <= 0) return stopPreview();
    try {
      await invoke("preview_recording_sounds", { volume: level });
      previewing = true;
    } catch (err) {
      console.warn("The recording sounds could not be previewed", err);
      soundError.hidden = false;
    }
  }
  sounds.input.addEventListener("change", async () => {
    const on = sounds.input.checked;
    if (!on) stopPreview();
    await save({ recording_sounds_enabled: on }, sounds.input);
    render();
    if (on) preview(Number(volume.value));
  });
  volume.addEventListener("change", async () => {
    const level = Number(volume.value);
    const saved = await save({ recording_sounds_volume: level }, volume);
    render();
    if (saved) preview(level);
  });
  mute.input.addEventListener("change", async () => {
    await save({ mute_other_audio_while_recording: mute.input.checked }, mute.input);
    render();
  });
  context.input.addEventListener("change", async () => {
    await save({ cleanup_context_enabled: context.input.checked }, context.input);
    render();
  });
  cleanup.input.addEventListener("change", async () => {
    await save({ translation_shortcut_cleanup_enabled: cleanup.input.checked }, cleanup.input);
    render();
  });
  styleButton.addEventListener("click", () => openView("style"));

  // ---- translation targets

  function renderTargets() {
    const s = settings();
    const current = typeof s.target_language === "string" ? s.target_language : "";
    if (document.activeElement !== targetSelect) {
      const none = element("option", null, { value: "" });
      setMessageText(none, d("translationPicker.noTargetLanguageSelected"));
      const options = translationCatalog.languages
        .map((l) => ({ code: l.code, name: targetName(l.code) }))
        .sort((a, b) => a.name.localeCompare(b.name, currentLocale()))
        .map(({ code, name }) => {
          const o = element("option", null, { value: code });
          o.textContent = name;
          return o;
        });
      targetSelect.replaceChildren(none, ...options);
      targetSelect.value = current;
    }
    const list = Array.isArray(s.target_language_favorites) ? s.target_language_favorites : [];
    favorites.replaceChildren(
      ...list.map((code) => {
        const chip = element("span", "settings-chip", { "data-favorite": code });
        const pick = element("button", "btn-link", { type: "button", "aria-pressed": code === current ? "true" : "false", "data-favorite-pick": code });
        pick.textContent = targetName(code);
        const remove = element("button", "btn-link", { type: "button", "data-favorite-remove": code, "aria-label": `${targetName(code)}: ${formatMessage("assistant.remove")}` });
        remove.textContent = "×";
        chip.append(pick, remove);
        return chip;
      }),
    );
    addFavorite.disabled = !current || list.includes(current) || list.length >= MAX_FAVORITES;
  }
  async function saveTargets(patch, control) {
    const saved = await save(patch, control);
    targetError.hidden = saved;
    renderTargets();
    return saved;
  }
  targetSelect.addEventListener("change", () => saveTargets({ target_language: targetSelect.value || null }, targetSelect));
  addFavorite.addEventListener("click", () => {
    const s = settings();
    const list = Array.isArray(s.target_language_favorites) ? s.target_language_favorites : [];
    if (s.target_language && !list.includes(s.target_language)) saveTargets({ target_language_favorites: [...list, s.target_language] }, addFavorite);
  });
  favorites.addEventListener("click", (e) => {
    const pick = e.target.closest?.("[data-favorite-pick]");
    const remove = e.target.closest?.("[data-favorite-remove]");
    const list = Array.isArray(settings().target_language_favorites) ? settings().target_language_favorites : [];
    if (pick) saveTargets({ target_language: pick.getAttribute("data-favorite-pick") }, pick);
    else if (remove) saveTargets({ target_language_favorites: list.filter((c) => c !== remove.getAttribute("data-favorite-remove")) }, remove);
  });

  // ---- learning

  learning.input.addEventListener("change", () => setCloudLearning(learning.input.checked));
  notify.input.addEventListener("change", () => setNotifications(notify.input.checked));
  learningRetry.addEventListener("click", () => setCloudLearning(false));
  const renderLearning = (s) => {
    learning.input.checked = s.cloudLearning;
    learning.input.disabled = !s.authenticated || s.saving.cloud;
    notify.input.checked = s.notifications;
    notify.input.disabled = !s.authenticated || s.saving.notify;
    learningStatus.hidden = s.status === null;
    if (s.status !== null) setMessageText(learningStatus, s.status);
    learningRetry.hidden = !s.retry;
  };
  onSettingsChange(renderLearning);
  renderLearning(settingsState());

  function render() {
    const s = settings();
    renderDevices();
    sounds.input.checked = s.recording_sounds_enabled !== false;
    volume.value = String(Number.isFinite(s.recording_sounds_volume) ? s.recording_sounds_volume : 50);
    volume.disabled = !sounds.input.checked;
    volume.setAttribute("aria-valuetext", `${volume.value} %`);
    mute.input.checked = s.mute_other_audio_while_recording !== false;
    context.input.checked = s.cleanup_context_enabled !== false;
    cleanup.input.checked = s.translation_shortcut_cleanup_enabled !== false;
    renderLanguages();
    renderTargets();
  }
  onLanguageRefresh(render);
  addEventListener("parlino:settings-opened", () => loadSettings());
  addEventListener("parlino:preview-account-panel-changed", (e) => {
    if (e?.detail?.panel === "voice") loadLanguages();
  });
  addEventListener("blur", () => stopTest());
  render();

  return {
    render,
    loadAudioDevices,
    stopTest,
    stopPreview,
    closePicker,
    pendingSave: () => microphoneSave ?? Promise.resolve(),
  };
}

export default {
  id: "voice",
  mount(page, context) {
    this.controls = mountVoiceTab(page, context);
  },
  stateLoaded() {
    this.controls?.render();
  },
  loadAudioDevices(options) {
    return this.controls?.loadAudioDevices(options);
  },
  stopMicrophoneTest(options) {
    return this.controls?.stopTest(options);
  },
  stopSoundPreview() {
    this.controls?.stopPreview();
  },
  closeMicrophonePicker() {
    this.controls?.closePicker();
  },
  pendingSave() {
    return this.controls?.pendingSave();
  },
};
