// The `dashboard-home` view: its header, the onboarding course's resume section, the shortcut
// rows, the usage overview card, which shows the account statistics of `ui_account_statistics`,
// and the recent assistant answers.
import { invokeCommand } from "../../../kit/bridge/channel.js";
import { currentLocale, formatMessage, onLanguageRefresh, setAttributeText, setText } from "../../../kit/i18n.js";
import { resumeSection } from "../onboarding.js";
import { createSavedAnswers } from "./saved-answers.js";
import { renderKeycaps } from "../hotkeys.js";
import { createHomeShortcuts } from "./home-shortcuts.js";
import { numberFormat } from "../../../lib/intl.js";

export const REFRESH_DEBOUNCE_MS = 200;
const TYPING_WORDS_PER_MINUTE = 19;

const EMPTY = Object.freeze({ account_id: null, data: null, stale: true });

// The latest answer for the whole page, guarded by a generation that every reset raises.
export function createStatisticsHolder() {
  return {
    generation: 0,
    transitioning: false,
    snapshot: { ...EMPTY },
    reset(transition) {
      this.transitioning = transition === true;
      this.generation += 1;
      this.snapshot = { ...EMPTY };
    },
    accept(answer, generation) {
      if (this.transitioning || generation !== this.generation) return false;
      const data = answer?.data ?? null;
      const shown = this.snapshot;
      if ((answer?.account_id ?? null) === shown.account_id && data && shown.data && Number(data.version) < Number(shown.data.version))
        return false;
      this.snapshot = { account_id: answer?.account_id ?? null, data, stale: answer?.stale === true };
      return true;
    },
    fail(generation) {
      if (this.transitioning || generation !== this.generation) return false;
      this.snapshot = { ...this.snapshot, stale: true };
      return true;
    },
  };
}

// A member read as a number: missing, non-numeric and negative ones count as 0.
const amount = (data, key) => {
  const value = Number(data?.[key]);
  return Number.isFinite(value) && value > 0 ? value : 0;
};
const roundHalfUp = (x) => Math.floor(x + 0.5);

// The five values of the card; all none without data.
export function statisticsValues(data) {
  if (!data) return { characters: null, recordings: null, questions: null, speed: null, saved: null };
  const characters = amount(data, "total_characters");
  const minutes = amount(data, "total_duration_ms") / 60000;
  return {
    characters,
    recordings: amount(data, "total_voice_count"),
    questions: amount(data, "total_question_count"),
    speed: minutes > 0 ? roundHalfUp(characters / minutes) : null,
    saved: Math.max(0, roundHalfUp(characters / TYPING_WORDS_PER_MINUTE - minutes)),
  };
}

// Minutes saved in the unit that fits their size: [value, unit id].
export function savedTimeUnit(minutes) {
  if (minutes < 60) return [minutes, "dashboard.unit.minutes"];
  if (minutes < 1440) return [minutes / 60, "dashboard.unit.hours"];
  return [minutes / 1440, "dashboard.unit.days"];
}

const compact = (value, locale) =>
  numberFormat(locale, { notation: "compact", maximumFractionDigits: 1 }).format(value);
const full = (value, locale) => numberFormat(locale).format(value);

const CARDS = [
  { id: "dashboard-voice-characters", label: "index.totalWords", unit: "app.words", tip: "index.totalDictatedTextAndVoiceQuestionsForThisAccount", value: "characters" },
  { id: "dashboard-question-count", label: "index.questions", unit: "app.times", tip: "index.numberOfAssistantQuestions", value: "questions" },
  { id: "dashboard-voice-count", label: "index.recordings", unit: "app.times", tip: "index.recordingsThatProducedValidTextIncludingVoiceQuestions", value: "recordings" },
  { id: "dashboard-voice-speed", label: "index.dictationSpeed", unit: "app.wordsMin", tip: "index.totalValidDictatedWordsDividedByTotalRecordingMinutes", value: "speed", fixedUnit: "index.wPM" },
  { id: "dashboard-saved-time", label: "index.timeSaved", unit: "dashboard.unit.minutes", tip: "index.estimatedUsingACHI1999StudyBaselineOfAbout", value: "saved" },
];

// What each card shows: its value text, its unit text and its accessible label.
export function cardTexts(values, locale, t = formatMessage) {
  return CARDS.map((card) => {
    const raw = values[card.value] ?? 0;
    let shown;
    let unit = card.fixedUnit ? t(card.fixedUnit) : "";
    if (card.value === "speed") shown = full(raw, locale);
    else if (card.value === "saved") {
      const [scaled, unitId] = savedTimeUnit(raw);
      shown = compact(scaled, locale);
      unit = t(unitId);
    } else shown = compact(raw, locale);
    const label = `${t(card.label)}：${full(raw, locale)} ${t(card.unit)}`;
    return { id: card.id, value: shown, unit, label, tooltip: `${label}\n${t(card.tip)}` };
  });
}

function cardElement(card) {
  const item = document.createElement("div");
  item.className = "dashboard-metric";
  item.id = card.id;
  const label = document.createElement("span");
  label.className = "dashboard-metric-label";
  label.setAttribute("data-message-id", card.label);
  const value = document.createElement("strong");
  value.className = "dashboard-metric-value";
  const unit = document.createElement("small");
  unit.className = "dashboard-metric-unit";
  item.append(label, value, unit);
  return item;
}

function statisticsCard() {
  const card = document.createElement("section");
  card.className = "dashboard-statistics ui-card";
  card.setAttribute("data-message-aria-label", "index.usageOverview");
  const metrics = document.createElement("div");
  metrics.className = "dashboard-metrics";
  metrics.append(...CARDS.map(cardElement));
  const empty = document.createElement("div");
  empty.id = "dashboard-stats-empty";
  empty.hidden = true;
  const title = document.createElement("strong");
  title.id = "dashboard-stats-empty-title";
  const body = document.createElement("p");
  body.id = "dashboard-stats-empty-body";
  const keys = document.createElement("p");
  keys.id = "dashboard-stats-empty-keys";
  empty.append(title, body, keys);
  const status = document.createElement("p");
  status.id = "dashboard-statistics-status";
  status.className = "dashboard-statistics-status";
  card.append(metrics, empty, status);
  return card;
}

// Draws the card for the holder's snapshot.
export function drawStatistics(card, snapshot, { locale = currentLocale(), voiceHotkey = "", t = formatMessage } = {}) {
  const values = statisticsValues(snapshot.data);
  const metrics = card.querySelector(".dashboard-metrics");
  const empty = card.querySelector("#dashboard-stats-empty");
  const title = card.querySelector("#dashboard-stats-empty-title");
  const body = card.querySelector("#dashboard-stats-empty-body");
  const keys = card.querySelector("#dashboard-stats-empty-keys");
  const anything = snapshot.data && Object.values(values).some((v) => v !== null && v > 0);
  metrics.hidden = !anything;
  empty.hidden = anything;
  if (anything) {
    for (const text of cardTexts(values, locale, t)) {
      const item = card.querySelector(`#${text.id}`);
      const label = item.querySelector(".dashboard-metric-label");
      setText(label, t(label.getAttribute("data-message-id")));
      setText(item.querySelector(".dashboard-metric-value"), text.value);
      setText(item.querySelector(".dashboard-metric-unit"), text.unit);
      setAttributeText(item, "aria-label", text.label);
      setAttributeText(item, "title", text.tooltip);
    }
  } else if (snapshot.data) {
    setText(title, t("home.statsEmptyTitle"));
    setText(body, t("home.statsEmptyBody"));
    body.hidden = false;
    keys.hidden = !voiceHotkey;
    if (voiceHotkey) renderKeycaps(keys, voiceHotkey);
    else keys.replaceChildren();
  } else {
    setText(title, t(snapshot.stale ? "app.usageStatsUnavailable" : "app.signInToViewYourAccountStatistics"));
    body.hidden = true;
    keys.hidden = true;
  }
  setText(card.querySelector("#dashboard-statistics-status"),
    snapshot.stale && snapshot.data ? t("app.notSyncedYetShowingTheLastSyncedData") : "");
}

// The refresh control: a 200 ms debounce and one request per generation, with `again` collapsing
// the triggers that arrive meanwhile into one more request.
export function createStatisticsRefresher(holder, { request, redraw, later = setTimeout, cancel = clearTimeout }) {
  let timer = null;
  let inFlight = null; // { generation, again }
  const refresher = {
    schedule() {
      if (holder.transitioning) return;
      if (timer !== null) cancel(timer);
      timer = later(() => {
        timer = null;
        refresher.refresh();
      }, REFRESH_DEBOUNCE_MS);
    },
    cancel() {
      if (timer !== null) cancel(timer);
      timer = null;
    },
    async refresh() {
      if (holder.transitioning) return;
      const generation = holder.generation;
      if (inFlight && inFlight.generation === generation) {
        inFlight.again = true;
        return;
      }
      const mine = { generation, again: false };
      inFlight = mine;
      try {
        const answer = await request();
        if (holder.accept(answer, generation)) redraw();
      } catch {
        if (holder.fail(generation)) redraw();
      } finally {
        if (inFlight === mine) inFlight = null;
      }
      if (mine.again && holder.generation === generation) refresher.schedule();
    },
  };
  return refresher;
}

const holder = createStatisticsHolder();
let card = null;
let voiceHotkey = "";
const redraw = () => {
  if (!card || document.body.getAttribute("data-view") !== "dashboard-home" || document.body.classList.contains("settings-open")) return;
  drawStatistics(card, holder.snapshot, { voiceHotkey });
};
onLanguageRefresh(() => redraw());
const refresher = createStatisticsRefresher(holder, { request: () => invokeCommand("ui_account_statistics"), redraw });
const answers = createSavedAnswers();
let shortcuts = null;

export default {
  id: "dashboard-home",
  mount(panel, { hotkeys, openSettings } = {}) {
    const header = document.createElement("header");
    header.className = "view-header";
    const title = document.createElement("h1");
    title.setAttribute("data-message-id", "index.home");
    header.append(title);
    card = statisticsCard();
    shortcuts = hotkeys ? createHomeShortcuts({ hotkeys, openSettings }) : null;
    panel.replaceChildren(...[header, resumeSection(), shortcuts?.element, card, answers.build()].filter(Boolean));
    drawStatistics(card, holder.snapshot, { voiceHotkey });
  },
  // Leaving the view ends a shortcut recording started on its rows.
  beforeSwitch(view) {
    if (view !== "dashboard-home") shortcuts?.endCapture();
  },
  open() {
    shortcuts?.render();
    redraw();
    answers.load();
  },
  // The native "parlino:assistant-recorded": an answer was saved.
  assistantRecorded: () => answers.load(),
  stateLoaded(snapshot) {
    voiceHotkey = typeof snapshot?.settings?.voice_hotkey === "string" ? snapshot.settings.voice_hotkey : "";
    shortcuts?.render();
    redraw();
  },
  scheduleStatistics: () => refresher.schedule(),
  refreshStatistics: () => refresher.refresh(),
  statisticsLoaded(answer) {
    if (holder.accept(answer, holder.generation)) redraw();
  },
  accountChange(payload) {
    refresher.cancel();
    holder.reset(payload?.transition === true);
    redraw();
    answers.accountChange(payload);
    if (payload?.transition !== true) refresher.schedule();
  },
};
