import test, { mock } from "node:test";
import assert from "node:assert/strict";
import { toastIdentity, resolveTone, createCountdown, TONES } from "../../src/lib/toast-identity.js";

test("tones: times, error forcing and unknown tones", () => {
  assert.deepEqual(Object.fromEntries(Object.entries(TONES).map(([k, v]) => [k, v.time])), {
    success: 3000, error: 6000, warning: 5000, info: 3000,
  });
  assert.equal(resolveTone({ tone: "success", error: true }), "error");
  assert.equal(resolveTone({ tone: "loud" }), "info");
  assert.equal(resolveTone(), "info");
});

test("identity: equal descriptors in any key order are one toast; text has none", () => {
  const a = toastIdentity("info", { id: "x.y", values: { b: 2, a: 1n } });
  const b = toastIdentity("info", { id: "x.y", values: { a: 1n, b: 2 } });
  assert.equal(a, b);
  assert.equal(a, JSON.stringify(["info", "x.y", [["a", "1"], ["b", 2]]]));
  assert.notEqual(toastIdentity("error", { id: "x.y", values: { a: 1n, b: 2 } }), a);
  assert.equal(toastIdentity("info", "plain text"), null);
  assert.equal(toastIdentity("info", () => ({ id: "x" })), null);
});

test("a paused countdown keeps its remaining time: hover at 5 s, leave at 20 s, gone 1 s later", () => {
  mock.timers.enable({ apis: ["setTimeout", "Date"] });
  try {
    let done = 0;
    const c = createCountdown(6000, () => done++, { timers: { setTimeout, clearTimeout }, now: () => Date.now() });
    c.start();
    mock.timers.tick(5000);
    c.pause();
    mock.timers.tick(15000);
    assert.equal(done, 0);
    assert.equal(c.remaining, 1000);
    c.start();
    mock.timers.tick(999);
    assert.equal(done, 0);
    mock.timers.tick(1);
    assert.equal(done, 1);
    c.restart(3000);
    mock.timers.tick(2999);
    assert.equal(done, 1);
    mock.timers.tick(1);
    assert.equal(done, 2);
  } finally {
    mock.timers.reset();
  }
});
