// The desktop request router: the REST-like paths some views address native data by, mapped to
// commands.
import { invokeCommand } from "./channel.js";

const BASE = "http://desktop.invalid";
const HISTORY_ACTION = /^\/v1\/ui\/history\/(\d+)(?:\/(retry|open))?$/;

function jsonBody(body) {
  if (body === undefined || body === null || body === "") return undefined;
  return typeof body === "string" ? JSON.parse(body) : body;
}

export function routeDesktopRequest(requestPath, options = {}, invoke = invokeCommand) {
  const method = (options.method ?? "GET").toUpperCase();
  const url = new URL(requestPath, BASE);
  const path = url.pathname;
  const q = url.searchParams;
  const num = (name, fallback) => (q.has(name) ? Number(q.get(name)) : fallback);
  const history = HISTORY_ACTION.exec(path);
  if (path === "/v1/ui/account-statistics") return invoke("ui_account_statistics");
  if (path.startsWith("/v1/ui/state")) {
    const args = { limit: num("limit", 50), offset: num("offset", 0) };
    if (q.has("known")) args.knownTag = q.get("known");
    return invoke("ui_state", args);
  }
  if (path.startsWith("/v1/ui/history-retention-impact")) return invoke("ui_history_retention_impact", { limit: num("limit") });
  if (path === "/v1/ui/settings" && method === "PUT") return invoke("ui_update_settings", { payload: jsonBody(options.body) ?? {} });
  if (path === "/v1/ui/history" && method === "DELETE") return invoke("ui_clear_history");
  if (history && history[2] === "retry" && method === "POST") return invoke("ui_retry_history", { id: Number(history[1]) });
  if (history && history[2] === "open" && method === "POST") return invoke("ui_open_history_audio", { id: Number(history[1]) });
  if (history && !history[2] && method === "DELETE") return invoke("ui_delete_history", { id: Number(history[1]) });
  if (path === "/v1/ui/audio-devices") return invoke("audio_input_devices");
  if (path === "/v1/ui/autostart" && method === "PUT") {
    return invoke("set_autostart", { enabled: Boolean(jsonBody(options.body)?.enabled) });
  }
  if (path === "/v1/ui/autostart") return invoke("autostart_status");
  if (path === "/v1/ui/microphone-test/start" && method === "POST") return invoke("microphone_test_start");
  if (path === "/v1/ui/microphone-test/stop" && method === "POST") return invoke("microphone_test_stop");
  if (path === "/v1/ui/microphone-test/status") return invoke("microphone_test_status");
  throw new Error(`Unsupported desktop request: ${method} ${requestPath}`);
}
