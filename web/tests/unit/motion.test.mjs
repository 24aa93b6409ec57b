import test from "node:test";
import assert from "node:assert/strict";
import { springState, springProgress, interruptedDuration, SPRINGS, KINDS } from "../../src/lib/spring.js";
import { capsuleEase, CAPSULE_MOTION } from "../../src/kit/capsule-motion.js";
import { parseDuration } from "../../src/kit/capsule-morph.js";

test("every kind's enter curve starts at 0 and ends exactly at 1", () => {
  for (const kind of Object.keys(KINDS)) {
    assert.equal(springProgress(kind, 0), 0, kind);
    assert.equal(springProgress(kind, 1), 1, kind);
  }
});

test("the feedback spring overshoots yet ends at 1; an unknown kind is a panel", () => {
  const peak = Math.max(...Array.from({ length: 31 }, (_, k) => springProgress("feedback", k / 30)));
  assert.ok(peak > 1.05, `peak ${peak}`);
  assert.equal(springProgress("nonsense", 0.4), springProgress("panel", 0.4));
});

test("spring states follow the three damping regimes", () => {
  const critical = { stiffness: 100, damping: 20, mass: 1 };
  const over = { stiffness: 100, damping: 50, mass: 1 };
  for (const s of [critical, over, SPRINGS.dialog, SPRINGS.panel]) {
    const start = springState(s, 0);
    assert.ok(Math.abs(start.position) < 1e-9 && Math.abs(start.velocity) < 1e-9);
    assert.ok(Math.abs(springState(s, 10).position - 1) < 1e-6);
  }
  assert.deepEqual(springState(SPRINGS.dialog, -1), springState(SPRINGS.dialog, 0));
  for (let t = 0; t < 2; t += 0.05) assert.ok(springState(over, t).position <= 1, "overdamped never overshoots");
});

test("interrupted motions scale their duration by the opacity reached", () => {
  assert.equal(interruptedDuration(KINDS.dialog.exit, { exit: true, currentOpacity: 0.5, baselineOpacity: 1 }), 75);
  assert.equal(interruptedDuration(KINDS.panel.enter, { exit: false, currentOpacity: 0.3, baselineOpacity: 1 }), 196);
  assert.equal(interruptedDuration(200, { exit: true, currentOpacity: 0.05, baselineOpacity: 1 }), 50);
  assert.equal(interruptedDuration(200, { exit: true, currentOpacity: 0.5, baselineOpacity: 0 }), 200);
});

test("the capsule ease is the cubic curve .4,0,.2,1", () => {
  assert.ok(Math.abs(capsuleEase(0)) < 1e-8);
  assert.ok(Math.abs(capsuleEase(1) - 1) < 1e-8);
  assert.ok(capsuleEase(0.5) > 0.7 && capsuleEase(0.5) < 0.85, String(capsuleEase(0.5)));
  assert.equal(capsuleEase(-3), capsuleEase(0));
  assert.equal(capsuleEase(7), capsuleEase(1));
  let last = -1;
  for (let t = 0; t <= 1; t += 0.01) {
    const v = capsuleEase(t);
    assert.ok(v >= last);
    last = v;
  }
  assert.deepEqual([CAPSULE_MOTION.enter, CAPSULE_MOTION.exit, CAPSULE_MOTION.fadeIn, CAPSULE_MOTION.fadeOut], [300, 420, 140, 150]);
});

test("morph duration overrides read ms, seconds, or keep the default", () => {
  for (const [value, want] of [["", 300], [" 200ms", 200], [".2s", 200], ["0.1", 100], ["fast", 300], [undefined, 300]]) {
    assert.equal(parseDuration(value, 300), want, String(value));
  }
});
