// The permissions tab: the accessibility and microphone rows over the platform status, with their
// request and settings buttons and the microphone list; and the launch-at-login switch, whose
// changes one writer loop sends in order, the newest last.
import { createMessageDescriptor, formatMessage, onLanguageRefresh, setMessageText } from "../../../kit/i18n.js";
import { shellInterface } from "../../../kit/bridge/channel.js";
import { usesNativeChrome } from "../../../kit/bridge/platform.js";
import { routeDesktopRequest } from "../../../kit/bridge/routing.js";

const ROWS = Object.freeze([
  { id: "accessibility", nameId: "desktopPermission.accessibility" },
  { id: "microphone", nameId: "index.microphone" },
]);
const MICROPHONE_STATES = Object.freeze({
  authorized: "allowed",
  not_determined: "notRequested",
  denied: "denied",
  restricted: "restricted",
  unavailable: "unknown",
  not_required: "systemManaged",
});

// The rows as the status shows them: visibility, state and which buttons are offered.
export function permissionRows(status) {
  const platform = status?.platform ?? null;
  const native = usesNativeChrome(platform);
  const accessibility = status?.permissions?.accessibility;
  return ROWS.map(({ id, nameId }) => {
    let state;
    if (!status) state = null;
    else if (id === "microphone") state = Object.hasOwn(MICROPHONE_STATES, status.microphone_authorization) ? MICROPHONE_STATES[status.microphone_authorization] : "unknown";
    else state = accessibility?.authorized === true ? "allowed" : accessibility?.authorized === false ? "denied" : "unknown";
    const supported = id === "microphone" || native || accessibility?.supported === true;
    const request = native && (id === "microphone" ? state === "notRequested" : state !== "allowed");
    const settings = native || (platform === "windows" && id === "microphone");
    return { id, nameId, supported, state, request, settings };
  });
}

const element = (tag, className, attributes = {}) => {
  const el = document.createElement(tag);
  if (className) el.className = className;
  for (const [k, v] of Object.entries(attributes)) el.setAttribute(k, v);
  return el;
};

const label = (el, id) => setMessageText(el, createMessageDescriptor(id));

export function mountPermissionsPanel(page, { invoke, target = globalThis, capturing = () => false } = {}) {
  const tabButton = document.querySelector('[data-preview-settings-tab="permissions"]');
  const panel = element("section", "desktop-permissions", { id: "desktop-permissions" });
  page.append(panel);
  if (!shellInterface() || typeof invoke !== "function") {
    panel.hidden = true;
    if (tabButton) tabButton.hidden = true;
    return null;
  }

  const intro = element("p", "desktop-permissions-intro");
  label(intro, "desktopPermission.intro");
  const list = element("div", "desktop-permission-rows");
  const error = element("p", "desktop-permission-error", { role: "alert" });
  error.hidden = true;
  label(error, "desktopPermission.actionFailed");
  const refreshButton = element("button", "btn btn-secondary btn-small", { type: "button", "data-permission-refresh": "" });
  label(refreshButton, "desktopPermission.refresh");
  // The text-delivery line: shown while the platform can post keys but may not yet.
  const delivery = element("div", "settings-row desktop-text-delivery", { id: "desktop-text-delivery-permission-status", role: "status" });
  const deliveryText = element("span", "modern-setting-copy");
  label(deliveryText, "app.textDeliveryPermissionUnavailable");
  const deliveryRetry = element("button", "btn btn-secondary btn-small", { type: "button", "data-text-delivery-retry": "" });
  label(deliveryRetry, "app.retry");
  delivery.append(deliveryText, deliveryRetry);
  delivery.hidden = true;
  panel.append(intro, list, delivery, error, refreshButton);

  const rows = new Map();
  for (const { id, nameId } of ROWS) {
    const row = element("div", "settings-row desktop-permission-row", { "data-permission-row": id });
    const copy = element("div", "modern-setting-copy");
    const name = element("span", "desktop-permission-name");
    label(name, nameId);
    const purpose = element("small", "desktop-permission-purpose");
    label(purpose, `desktopPermission.${id}Purpose`);
    const state = element("span", "desktop-permission-state", { role: "status" });
    copy.append(name, purpose);
    let devices = null;
    if (id === "microphone") {
      devices = element("small", "desktop-permission-devices");
      copy.append(devices);
    }
    const actions = element("div", "desktop-permission-actions");
    const request = element("button", "btn btn-primary btn-small", { type: "button", "data-permission-request": id });
    label(request, "desktopPermission.request");
    const settings = element("button", "btn btn-secondary btn-small", { type: "button", "data-permission-settings": id });
    label(settings, "desktopPermission.openSettings");
    actions.append(request, settings);
    row.append(copy, state, actions);
    list.append(row);
    rows.set(id, { row, nameId, state, request, settings, devices });
  }

  let status = null;
  let devices = { phase: "loading", names: [] };
  let acting = false;

  function render() {
    for (const r of permissionRows(status)) {
      const parts = rows.get(r.id);
      parts.row.hidden = !r.supported;
      label(parts.state, r.state === null ? "app.loading" : `desktopPermission.${r.state}`);
      parts.request.hidden = !r.request;
      parts.settings.hidden = !r.settings;
      const name = formatMessage(r.nameId);
      parts.request.setAttribute("aria-label", `${name}: ${formatMessage("desktopPermission.request")}`);
      parts.settings.setAttribute("aria-label", `${name}: ${formatMessage("desktopPermission.openSettings")}`);
    }
    const posting = status?.permissions?.event_posting;
    delivery.hidden = !(posting?.supported === true && posting.authorized === false);
    const line = rows.get("microphone").devices;
    if (devices.phase === "loaded" && devices.names.length) {
      line.removeAttribute("data-message-id");
      line.textContent = `${formatMessage("desktopPermission.devices")}: ${devices.names.join(" · ")}`;
    } else {
      label(line, devices.phase === "loading" ? "app.loadingMicrophones" : devices.phase === "failed" ? "app.unableToReadMicrophoneStatus" : "microphonePicker.noDevices");
    }
  }

  // One refresh at a time: a refresh asked for while one runs joins it; the newest result wins.
  let running = null;
  let generation = 0;
  function refresh() {
    if (running) return running;
    const mine = ++generation;
    running = Promise.allSettled([invoke("desktop_platform_status"), invoke("audio_input_devices")]).then(([s, d]) => {
      if (mine !== generation) return;
      if (s.status === "fulfilled" && s.value && typeof s.value === "object") status = s.value;
      if (d.status === "fulfilled") {
        const names = Array.isArray(d.value) ? d.value.filter((n) => typeof n === "string") : [];
        devices = { phase: names.length ? "loaded" : "empty", names };
      } else {
        devices = { ...devices, phase: "failed" };
      }
      render();
    });
    running = running.finally(() => {
      running = null;
    });
    return running;
  }

  const buttons = () => panel.querySelectorAll("button");
  async function act(button, call) {
    if (acting) return;
    acting = true;
    const rowId = button.getAttribute("data-permission-request") ?? button.getAttribute("data-permission-settings");
    button.setAttribute("aria-busy", "true");
    for (const b of buttons()) b.disabled = true;
    error.hidden = true;
    let failed = false;
    try {
      if (call) await call();
      if (running) await running;
      await refresh();
    } catch {
      failed = true;
    }
    button.removeAttribute("aria-busy");
    for (const b of buttons()) b.disabled = false;
    error.hidden = !failed;
    acting = false;
    const settings = rowId ? rows.get(rowId)?.settings : null;
    const focus = !button.hidden ? button : settings && !settings.hidden && !settings.closest("[hidden]") ? settings : refreshButton;
    focus.focus();
  }

  deliveryRetry.addEventListener("click", async (e) => {
    e.stopPropagation();
    if (deliveryRetry.disabled || capturing()) return;
    deliveryRetry.disabled = true;
    try {
      await invoke("desktop_request_text_delivery_permission");
    } catch {
      // the refreshed status shows what holds now
    }
    await refresh();
    deliveryRetry.disabled = false;
  });

  panel.addEventListener("click", (e) => {
    const button = e.target.closest?.("button");
    if (button === deliveryRetry) return;
    if (!button || !panel.contains(button)) return;
    const request = button.getAttribute("data-permission-request");
    const settings = button.getAttribute("data-permission-settings");
    if (settings) act(button, () => invoke("desktop_open_permission_settings", { permission: settings }));
    else if (request === "microphone") act(button, () => invoke("desktop_request_microphone_permission"));
    else if (request === "accessibility") act(button, () => invoke("desktop_request_accessibility_permission"));
    else if (button.hasAttribute("data-permission-refresh")) act(button, null);
  });

  target.addEventListener("focus", () => {
    if (!panel.hidden && !page.hidden) refresh();
  });
  target.addEventListener("parlino:settings-opened", () => refresh());
  target.addEventListener("parlino:preview-account-panel-changed", (e) => {
    if (e?.detail?.panel === "permissions") refresh();
  });
  onLanguageRefresh(render);
  render();
  refresh();
  return { refresh };
}

// The launch-at-login switch: the desired state shows while a change runs, else the last known one.
export function mountAutostartSwitch(page, { request = routeDesktopRequest, log = console } = {}) {
  const row = element("label", "settings-row voice-switch-row desktop-autostart-row");
  const caption = element("span", "voice-switch-label");
  label(caption, "index.launchAtStartup");
  const input = element("input", "native-toggle", { type: "checkbox", role: "switch", id: "modern-autostart-toggle" });
  const track = element("span", "switch-track");
  track.append(element("span"));
  const failure = element("p", "desktop-permission-error desktop-autostart-error", { role: "alert" });
  failure.hidden = true;
  label(failure, "app.couldNotSaveStartupSettingsTryAgainLater");
  row.append(caption, input, track);
  page.append(row, failure);

  let known = null;
  let desired = null;
  let changes = 0;  // counts the user's changes, so the loop sees one made while it sent
  let writing = null;
  const show = () => {
    input.checked = (desired ?? known) === true;
  };
  const readStatus = async () => (await request("/v1/ui/autostart")) === true;

  async function writeLoop() {
    while (desired !== null) {
      const sending = desired;
      const change = changes;
      try {
        known = (await request("/v1/ui/autostart", { method: "PUT", body: JSON.stringify({ enabled: sending }) })) === true;
        failure.hidden = true;
      } catch (err) {
        log.warn?.("Unable to save the launch-at-login setting", err);
        try {
          known = await readStatus();
        } catch {
          // the old state stays
        }
        failure.hidden = false;
      }
      if (changes === change) desired = null;
      show();
    }
  }

  input.addEventListener("change", () => {
    desired = input.checked;
    changes += 1;
    show();
    if (!writing) writing = writeLoop().finally(() => (writing = null));
  });

  return {
    // The state read after the first load of the local data (a failed read counts as off).
    loaded(enabled) {
      known = enabled === true;
      show();
    },
    settled: () => writing ?? Promise.resolve(),
  };
}

let autostart = null;

export default {
  id: "permissions",
  mount(page, { invoke, hotkeys } = {}) {
    page.replaceChildren();
    mountPermissionsPanel(page, { invoke, capturing: () => hotkeys?.capturing() === true });
    autostart = mountAutostartSwitch(page);
  },
  autostartLoaded(enabled) {
    autostart?.loaded(enabled);
  },
};
