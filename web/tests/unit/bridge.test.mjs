import test, { mock } from "node:test";
import assert from "node:assert/strict";
import { createEventSubscriber, RETRY_DELAYS, finishSurfaceRequest } from "../../src/kit/bridge/channel.js";
import { inPageShortcuts, scopedListen } from "../../src/kit/bridge/platform.js";
import { routeDesktopRequest } from "../../src/kit/bridge/routing.js";
import { classifyAccountError, errorDescriptor } from "../../src/kit/bridge/errors.js";
import { installPageErrorReports } from "../../src/kit/bridge/reports.js";

const recordInvoke = () => {
  const calls = [];
  const invoke = (command, args) => {
    calls.push(args === undefined ? [command] : [command, args]);
    return Promise.resolve(null);
  };
  return { calls, invoke };
};

test("desktop requests route to commands in table order", () => {
  const cases = [
    ["/v1/ui/account-statistics", {}, ["ui_account_statistics"]],
    ["/v1/ui/state?limit=20&offset=40", {}, ["ui_state", { limit: 20, offset: 40 }]],
    ["/v1/ui/state", {}, ["ui_state", { limit: 50, offset: 0 }]],
    ["/v1/ui/state?limit=50&offset=0&known=ab12", {}, ["ui_state", { limit: 50, offset: 0, knownTag: "ab12" }]],
    ["/v1/ui/history-retention-impact?limit=7", {}, ["ui_history_retention_impact", { limit: 7 }]],
    ["/v1/ui/settings", { method: "PUT", body: '{"appearance":"dark"}' }, ["ui_update_settings", { payload: { appearance: "dark" } }]],
    ["/v1/ui/settings", { method: "PUT" }, ["ui_update_settings", { payload: {} }]],
    ["/v1/ui/history", { method: "DELETE" }, ["ui_clear_history"]],
    ["/v1/ui/history/12/retry", { method: "POST" }, ["ui_retry_history", { id: 12 }]],
    ["/v1/ui/history/12/open", { method: "post" }, ["ui_open_history_audio", { id: 12 }]],
    ["/v1/ui/history/12", { method: "DELETE" }, ["ui_delete_history", { id: 12 }]],
    ["/v1/ui/audio-devices", {}, ["audio_input_devices"]],
    ["/v1/ui/autostart", { method: "PUT", body: { enabled: 1 } }, ["set_autostart", { enabled: true }]],
    ["/v1/ui/autostart", {}, ["autostart_status"]],
    ["/v1/ui/microphone-test/start", { method: "POST" }, ["microphone_test_start"]],
    ["/v1/ui/microphone-test/stop", { method: "POST" }, ["microphone_test_stop"]],
    ["/v1/ui/microphone-test/status", {}, ["microphone_test_status"]],
  ];
  for (const [p, options, want] of cases) {
    const { calls, invoke } = recordInvoke();
    routeDesktopRequest(p, options, invoke);
    assert.deepEqual(calls, [want], p);
  }
  for (const [p, options, text] of [
    ["/v1/ui/history/12", {}, "Unsupported desktop request: GET /v1/ui/history/12"],
    ["/v1/ui/history/abc/retry", { method: "POST" }, "Unsupported desktop request: POST /v1/ui/history/abc/retry"],
    ["/v1/ui/microphone-test/start", {}, "Unsupported desktop request: GET /v1/ui/microphone-test/start"],
  ]) {
    assert.throws(() => routeDesktopRequest(p, options, recordInvoke().invoke), { message: text });
  }
});

test("a failing subscription retries at 1, 2, 5, 10, 30, 30 s and then recovers", async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    let failures = 6;
    const attempts = [];
    const ready = [];
    let now = 0;
    const listen = async () => {
      attempts.push(now);
      if (failures-- > 0) throw new Error("not yet");
      return () => {};
    };
    const log = { warn() {} };
    const sub = createEventSubscriber(listen, { timers: { setTimeout, clearTimeout }, log });
    await sub.subscribe("parlino:x", () => {}, { onReady: (s) => ready.push(s) });
    for (const d of [...RETRY_DELAYS, 30000]) {
      now += d;
      mock.timers.tick(d);
      for (let i = 0; i < 5; i++) await Promise.resolve();
    }
    assert.deepEqual(attempts, [0, 1000, 3000, 8000, 18000, 48000, 78000]);
    assert.deepEqual(ready, [{ recovered: true }]);
    sub.dispose();
  } finally {
    mock.timers.reset();
  }
});

test("a first success does not call onReady; handler failures are logged and dispose unlistens", async () => {
  const warnings = [];
  let handler;
  let unlistened = 0;
  const listen = async (event, h) => {
    handler = h;
    return () => unlistened++;
  };
  const sub = createEventSubscriber(listen, { log: { warn: (...a) => warnings.push(a[0]) } });
  let ready = 0;
  await sub.subscribe("e", () => {
    throw new Error("boom");
  }, { onReady: () => ready++ });
  handler({ payload: 1 });
  assert.equal(ready, 0);
  assert.deepEqual(warnings, ["Desktop event handler failed"]);
  sub.dispose();
  sub.dispose();
  await Promise.resolve();
  assert.equal(unlistened, 1);
});

test("a surface request reports whether its destination opened, also when the action throws", async () => {
  for (const [action, opened, throws] of [
    [async () => true, true, false],
    [async () => "yes", false, false],
    [async () => {
      throw new Error("x");
    }, false, true],
  ]) {
    const { calls, invoke } = recordInvoke();
    const run = finishSurfaceRequest("7f7c1a7e-0000-4000-8000-000000000000", invoke, action);
    if (throws) await assert.rejects(run, { message: "x" });
    else await run;
    assert.deepEqual(calls, [["voice_bar_surface_finished", { requestId: "7f7c1a7e-0000-4000-8000-000000000000", opened }]]);
  }
});

test("errors become descriptors through the ladder", () => {
  const d = { id: "native.app.action_failed", values: {} };
  assert.equal(errorDescriptor(d, "app.fallback"), d);
  assert.equal(errorDescriptor({ message: d }, "x"), d);
  assert.equal(errorDescriptor({ code: "rate_limited" }, "authUi.requestFailed", { account: true }).id, "authUi.rateLimited");
  assert.deepEqual(errorDescriptor({ status: 503 }, "authUi.requestFailed", { account: true }).values, { status: 503 });
  assert.equal(errorDescriptor({ status: 503 }, "app.unableToStartTheMicrophoneTest").id, "app.unableToStartTheMicrophoneTest");
  assert.equal(classifyAccountError({ code: "auth.storage_unavailable" }), "storage_unavailable");
  assert.equal(classifyAccountError({ message_descriptor: { id: "native.auth.credentialUnavailable" } }), "storage_unavailable");
  assert.equal(classifyAccountError({ id: "native.voice_failure.sign_in_required.message" }), "sign_in_required");
  assert.equal(classifyAccountError(new Error("x")), null);
});

test("script errors: at most 10 reports in any 60 s", async () => {
  let now = 0;
  const { calls, invoke } = recordInvoke();
  const target = new EventTarget();
  installPageErrorReports(invoke, { now: () => now, target });
  const fire = () => target.dispatchEvent(Object.assign(new Event("error"), {}));
  for (let i = 0; i < 25; i++) fire();
  await new Promise((r) => setImmediate(r));
  assert.equal(calls.length, 10);
  now = 59999;
  fire();
  await new Promise((r) => setImmediate(r));
  assert.equal(calls.length, 10);
  now = 60000;
  fire();
  await new Promise((r) => setImmediate(r));
  assert.equal(calls.length, 11);
  assert.deepEqual(calls[0], ["ui_diagnostics_event", { event: "javascript_error" }]);
});

test("in-page shortcuts exist only while the global backend is unavailable", () => {
  const status = { platform: "linux", dom_shortcuts: true, global_shortcuts: { available: false }, shortcuts: ["ShiftLeft+KeyA", "KeyA+ShiftLeft", "Fn+KeyA", "KeyA+KeyB+KeyC+KeyD", "F24", "F25"] };
  assert.deepEqual([...inPageShortcuts(status)], ["KeyA+ShiftLeft", "F24"]);
  assert.equal(inPageShortcuts({ ...status, global_shortcuts: { available: true } }).size, 0);
  assert.equal(inPageShortcuts({ ...status, dom_shortcuts: false }).size, 0);
});

test("window-scoped listening on platforms with native chrome", () => {
  const seen = [];
  const listen = (...a) => seen.push(a);
  scopedListen(listen, "linux", "main")("e", null, { x: 1 });
  assert.deepEqual(seen[0][2], { x: 1, target: { kind: "WebviewWindow", label: "main" } });
  assert.equal(scopedListen(listen, "windows", "main"), listen);
});
