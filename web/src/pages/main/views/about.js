// The About view: its header, the version and build lines of the state snapshot, the update row
// (the updater's message, loaded when the view is shown and kept by its events, a check, and the
// install of an update that waits for the person), the update mode's switch (#modern-update-mode,
// written through the settings writer of the settings panel's About tab), and the diagnostics row:
// the local log's state, loaded each time the view is shown, and the export of the last 30
// minutes.
import { invokeCommand, shellInterface } from "../../../kit/bridge/channel.js";
import { errorDescriptor } from "../../../kit/bridge/errors.js";
import { bindMessageAttribute, createMessageDescriptor, currentLocale, formatMessage, setMessageText } from "../../../kit/i18n.js";
import { showToast } from "../../../kit/toast.js";
import { iconMarkup } from "../../../kit/ui-icons.js";
import { dateTimeFormat, numberFormat } from "../../../lib/intl.js";

const MIB = 1048576;

let versionLine = null;
let buildLine = null;
let diagnostics = null; // the row's elements
let request = 0; // every load takes the next number; only the current one changes the row
let loadedOnce = false;
let exporting = false;
let enabled = false;
let build = null;

let update = null; // the update row's status line, check and install buttons, and the mode switch
let checking = false;
let writeSettings = null; // (patch, control) => Promise<boolean>, from the settings panel

// The settings panel's writer for the update mode; without one the switch stays disabled.
export function bindUpdateMode(write) {
  writeSettings = typeof write === "function" ? write : null;
  if (update) update.mode.disabled = !writeSettings;
}

function modeRow() {
  const row = document.createElement("label");
  row.className = "settings-row";
  row.setAttribute("data-setting-row", "");
  const copy = document.createElement("div");
  copy.className = "modern-setting-copy";
  const label = document.createElement("span");
  label.setAttribute("data-message-id", "app.downloadUpdatesAutomatically");
  copy.append(label);
  const input = document.createElement("input");
  input.type = "checkbox";
  input.id = "modern-update-mode";
  input.className = "native-toggle";
  input.setAttribute("role", "switch");
  input.disabled = !writeSettings;
  input.addEventListener("change", saveMode);
  const track = document.createElement("span");
  track.className = "switch-track";
  track.append(document.createElement("span"));
  // The checkbox lies unseen over the track, which draws it.
  const toggle = document.createElement("span");
  toggle.className = "settings-switch";
  toggle.append(input, track);
  row.append(copy, toggle);
  return { row, input };
}

async function saveMode() {
  const input = update.mode;
  if (!writeSettings) return;
  const wanted = input.checked;
  const saved = await writeSettings({ update_mode: wanted ? "automatic" : "manual" }, input);
  if (saved !== true && input.checked === wanted) input.checked = !wanted;
}

async function installUpdate() {
  if (!update) return;
  update.install.disabled = true;
  try {
    await invokeCommand("app_update_start");
  } catch (err) {
    update.install.disabled = false;
    setMessageText(update.status, errorDescriptor(err, "native.app.action_failed"));
  }
}

function updateRows() {
  const row = document.createElement("div");
  row.className = "settings-row";
  row.setAttribute("data-setting-row", "");
  row.setAttribute("data-update-check-row", "");
  const copy = document.createElement("div");
  copy.className = "modern-setting-copy";
  const label = document.createElement("span");
  label.setAttribute("data-message-id", "app.checkForUpdates");
  const status = document.createElement("small");
  status.setAttribute("data-update-status", "");
  status.setAttribute("role", "status");
  setMessageText(status, createMessageDescriptor("native.update.not_checked"));
  copy.append(label, status);
  const button = document.createElement("button");
  button.type = "button";
  button.className = "btn btn-secondary";
  button.setAttribute("data-update-check", "");
  button.setAttribute("data-message-id", "app.checkForUpdates");
  button.disabled = !shellInterface();
  button.addEventListener("click", checkForUpdates);
  const install = document.createElement("button");
  install.type = "button";
  install.className = "btn btn-primary";
  install.setAttribute("data-update-install", "");
  install.setAttribute("data-message-id", "native.update.required.action");
  install.hidden = true;
  install.addEventListener("click", installUpdate);
  const actions = document.createElement("div");
  actions.className = "modern-update-actions";
  actions.append(install, button);
  row.append(copy, actions);
  const mode = modeRow();
  update = { status, button, install, mode: mode.input };
  return [row, mode.row];
}

// The update line shows the updater's current message; an available update (the manual mode's
// offer) can be installed from it; the switch follows the updater's mode.
function showUpdate(snapshot) {
  const descriptor = snapshot?.message_descriptor;
  if (!update || typeof descriptor?.id !== "string") return;
  setMessageText(update.status, createMessageDescriptor(descriptor.id, descriptor.values ?? {}));
  update.install.hidden = snapshot.phase !== "available";
  update.install.disabled = false;
  if (snapshot.mode === "automatic" || snapshot.mode === "manual") update.mode.checked = snapshot.mode === "automatic";
}

async function loadUpdate() {
  if (!update || !shellInterface()) return;
  try {
    showUpdate(await invokeCommand("app_update_state"));
  } catch (err) {
    console.warn("Unable to load the update state", err);
  }
}

async function checkForUpdates() {
  if (!update || checking) return;
  checking = true;
  update.button.disabled = true;
  update.button.setAttribute("aria-busy", "true");
  setMessageText(update.status, createMessageDescriptor("native.update.checking"));
  try {
    showUpdate(await invokeCommand("app_update_check"));
  } catch (err) {
    setMessageText(update.status, errorDescriptor(err, "native.app.action_failed"));
  }
  checking = false;
  update.button.disabled = false;
  update.button.removeAttribute("aria-busy");
}

const element = (tag, attributes = {}) => {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attributes)) el.setAttribute(k, v);
  return el;
};

function diagnosticsRow() {
  const row = element("div", { class: "settings-row modern-diagnostics-row", "data-setting-row": "" });
  const copy = element("div", { class: "modern-setting-copy" });
  const title = element("span", { "data-message-id": "uiSimplify.diagnostics" });
  const status = element("small", { id: "modern-diagnostics-availability", role: "status", "aria-live": "polite" });
  status.hidden = true;
  copy.append(title, status);
  const controls = element("div", { class: "modern-diagnostics-controls" });
  const exportButton = element("button", { type: "button", class: "btn btn-secondary", id: "modern-diagnostics-export", "data-message-id": "index.exportDiagnostics" });
  exportButton.disabled = true;
  exportButton.addEventListener("click", exportDiagnostics);
  const toggle = element("button", { type: "button", class: "btn btn-subtle btn-icon", id: "modern-diagnostics-details", "aria-controls": "modern-diagnostics-detail" });
  toggle.addEventListener("click", () => showDetails(diagnostics.detail.hidden));
  controls.append(toggle, exportButton);
  row.append(copy, controls);

  const detail = element("div", { id: "modern-diagnostics-detail", class: "modern-diagnostics-detail view-detail" });
  const fixed = element("p", { "data-message-id": "index.exportTheLast30MinutesOfLogsToShare" });
  const description = element("p", { id: "modern-diagnostics-description" });
  const coverage = element("p", { id: "modern-diagnostics-coverage" });
  const dropped = element("p", { id: "modern-diagnostics-dropped" });
  const buildDetail = element("p", { class: "modern-diagnostics-build" });
  buildDetail.hidden = true;
  detail.append(fixed, description, coverage, dropped, buildDetail);
  diagnostics = { status, exportButton, toggle, detail, description, coverage, dropped, buildDetail };
  showDetails(false);
  return [row, detail];
}

function showDetails(shown) {
  const { toggle, detail } = diagnostics;
  detail.hidden = !shown;
  toggle.setAttribute("aria-expanded", shown ? "true" : "false");
  toggle.innerHTML = `<span class="fluent-icon modern-diagnostics-chevron" data-direction="${shown ? "up" : "down"}">${iconMarkup("chevron")}</span>`;
  const label = createMessageDescriptor(shown ? "uiSimplify.collapseDiagnosticDetails" : "uiSimplify.expandDiagnosticDetails");
  bindMessageAttribute(toggle, "aria-label", label);
  bindMessageAttribute(toggle, "title", label);
}

function skeleton(width) {
  const s = element("span", { class: `ui-skeleton ${width}`, "aria-hidden": "true" });
  return s;
}

function setStatus(id, { success = false, hidden = false } = {}) {
  const { status } = diagnostics;
  status.hidden = hidden;
  status.classList.toggle("is-success", success);
  if (id) setMessageText(status, createMessageDescriptor(id));
}

const finite = (v) => typeof v === "number" && Number.isFinite(v);

function dateTime(text) {
  if (typeof text !== "string") return null;
  const at = new Date(text);
  if (Number.isNaN(at.getTime())) return null;
  return dateTimeFormat(currentLocale(), { dateStyle: "medium", timeStyle: "short", hourCycle: "h23" }).format(at);
}

// The coverage line's text in the current language, from the pieces that apply.
function coverageText(s) {
  const parts = [];
  const days = finite(s.retention_days) ? Math.trunc(s.retention_days) : 0;
  parts.push(days > 0 ? formatMessage("app.upToDaysRetained", { days }) : formatMessage("app.retentionPeriodUnknown"));
  if (finite(s.capacity_bytes) && s.capacity_bytes > 0) {
    parts.push(formatMessage("app.capacityApproximatelyMB", { value: Math.max(1, Math.round(s.capacity_bytes / MIB)) }));
  }
  const start = dateTime(s.oldest_retained_at);
  const end = dateTime(s.newest_retained_at);
  if (start !== null && end !== null) parts.push(formatMessage("app.onDiskRecordsFromTo", { start, end }));
  else if ((s.oldest_retained_at == null || s.newest_retained_at == null) && s.actual_bytes === 0) parts.push(formatMessage("app.noNewLogs"));
  if (finite(s.actual_bytes)) {
    const value = numberFormat(currentLocale(), { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(s.actual_bytes / MIB);
    parts.push(formatMessage("app.approximatelyMBUsed", { value }));
  }
  if (finite(s.write_failures) && s.write_failures > 0) parts.push(formatMessage("app.writeFailures", { failures: s.write_failures }));
  return parts.join("");
}

function showState(s) {
  const { description, coverage, dropped } = diagnostics;
  enabled = s?.enabled === true;
  const incomplete = s?.dropped_entries > 0 || s?.write_failures > 0;
  const abnormal = s?.previous_exit_abnormal === true;
  if (enabled && incomplete) setStatus("app.incomplete");
  else if (enabled && abnormal) setStatus("app.thePreviousSessionEndedUnexpectedly");
  else if (enabled) setStatus("app.available", { success: true, hidden: true });
  else setStatus("app.unavailable");
  const base = enabled ? "app.logsAreStoredOnThisDeviceYouCanExport" : "app.logsAreUnavailableAndCannotBeExported";
  setMessageText(description, () => formatMessage(base) + (abnormal ? formatMessage("app.thePreviousSessionEndedUnexpectedly") : ""));
  setMessageText(coverage, () => coverageText(s));
  if (finite(s?.dropped_entries) && s.dropped_entries >= 0) setMessageText(dropped, createMessageDescriptor("app.entriesDropped", { discarded: s.dropped_entries }));
  else setMessageText(dropped, createMessageDescriptor("app.droppedEntryCountUnknown"));
}

function showUnavailable(descriptionId) {
  enabled = false;
  setStatus("app.unavailable");
  setMessageText(diagnostics.description, createMessageDescriptor(descriptionId));
  setMessageText(diagnostics.coverage, createMessageDescriptor("app.retentionDetailsUnavailable"));
  setMessageText(diagnostics.dropped, null);
}

export async function loadDiagnostics() {
  if (!diagnostics) return;
  const mine = ++request;
  const { status, exportButton, description, coverage } = diagnostics;
  if (!loadedOnce) {
    setStatus("app.loadingLogStatus");
    status.classList.add("ui-sr-only");
    setMessageText(description, null);
    description.replaceChildren(skeleton("is-medium"));
    setMessageText(coverage, null);
    coverage.replaceChildren(skeleton("is-short"));
  } else if (!exporting) {
    exportButton.setAttribute("aria-busy", "true");
  }
  exportButton.disabled = true;
  if (!shellInterface()) {
    showUnavailable("app.openTheDesktopAppToViewLocalLogs");
  } else {
    try {
      const s = await invokeCommand("ui_diagnostics_state");
      if (mine !== request) return;
      loadedOnce = true;
      showState(s);
    } catch (err) {
      if (mine !== request) return;
      console.warn("Unable to load About diagnostics state", err);
      showUnavailable("app.unableToLoadLogStatusRightNow");
    }
  }
  if (mine !== request) return;
  status.classList.remove("ui-sr-only");
  for (const s of diagnostics.detail.querySelectorAll(".ui-skeleton")) s.remove();
  if (!exporting) exportButton.removeAttribute("aria-busy");
  exportButton.disabled = !enabled || exporting;
}

async function exportDiagnostics() {
  const { exportButton } = diagnostics;
  if (exporting || !enabled) return;
  exporting = true;
  exportButton.setAttribute("aria-busy", "true");
  exportButton.disabled = true;
  try {
    const result = await invokeCommand("ui_export_diagnostics", { recordingId: null });
    if (result?.saved === true) showToast(createMessageDescriptor("app.diagnosticPackageSaved"), { tone: "success" });
    else showToast(createMessageDescriptor("app.exportCanceled"), { tone: "info" });
  } catch (err) {
    showToast(errorDescriptor(err, "native.app.action_failed"), { tone: "error" });
  }
  exporting = false;
  exportButton.removeAttribute("aria-busy");
  await loadDiagnostics();
}

function showBuild() {
  buildLine.hidden = !build;
  diagnostics.buildDetail.hidden = !build;
  if (!build) return;
  setMessageText(buildLine, createMessageDescriptor("app.build", { buildId: build }));
  setMessageText(diagnostics.buildDetail, createMessageDescriptor("app.build", { buildId: build }));
}

export default {
  id: "about",
  mount(panel) {
    const header = document.createElement("header");
    header.className = "view-header";
    const title = document.createElement("h1");
    title.setAttribute("data-message-id", "index.about");
    header.append(title);
    versionLine = document.createElement("p");
    versionLine.setAttribute("data-app-version", "");
    buildLine = document.createElement("p");
    buildLine.setAttribute("data-app-build", "");
    buildLine.className = "view-detail";
    panel.replaceChildren(header, versionLine, buildLine, ...updateRows(), ...diagnosticsRow());
    showBuild();
    // In the desktop layout the view is the settings panel's About tab.
    addEventListener("parlino:preview-account-panel-changed", (e) => {
      if (e.detail?.panel !== "about") return;
      loadDiagnostics();
      loadUpdate();
    });
  },
  open() {
    loadDiagnostics();
    loadUpdate();
  },
  updateChanged(snapshot) {
    showUpdate(snapshot);
  },
  stateLoaded(snapshot) {
    const version = snapshot?.appVersion ?? snapshot?.app_version;
    setMessageText(versionLine, version ? createMessageDescriptor("app.version", { appVersion: version }) : createMessageDescriptor("app.currentVersionUnknown"));
    build = snapshot?.buildId ?? snapshot?.build_id ?? null;
    showBuild();
  },
};
