import test from "node:test";
import assert from "node:assert/strict";
import { normalizeShortcut, isSupportedKeyCode } from "../../src/lib/keys.js";
import { placePanel } from "../../src/lib/placement.js";
import { fadeMetrics } from "../../src/kit/motion.js";

test("shortcuts: one to three supported keys, deduplicated and sorted", () => {
  const cases = [
    ["ShiftLeft+KeyA", "KeyA+ShiftLeft"], ["KeyA+KeyA", "KeyA"], ["F24", "F24"], ["VirtualKey300", "VirtualKey300"],
    ["Numpad7+AltRight", "AltRight+Numpad7"], ["F25", null], ["Fn", null], ["", null], ["KeyA+KeyB+KeyC+KeyD", null], ["keya", null],
  ];
  for (const [text, want] of cases) assert.equal(normalizeShortcut(text), want, text);
  assert.ok(isSupportedKeyCode("Digit0") && !isSupportedKeyCode("VirtualKey512"));
});

test("a menu panel opens upwards only when it does not fit below and there is more room above", () => {
  const box = { top: 8, left: 8, right: 792, bottom: 592 };
  const low = { top: 500, bottom: 530, left: 100, right: 180 };
  const high = { top: 40, bottom: 70, left: 100, right: 180 };
  const up = placePanel(low, { width: 200, height: 200 }, box, true);
  assert.equal(up.up, true);
  assert.equal(up.top, 500 - 4 - 200);
  assert.equal(up.maxHeight, 500 - 8 - 4);
  const down = placePanel(high, { width: 200, height: 200 }, box, true);
  assert.deepEqual([down.up, down.top, down.maxHeight], [false, 74, 592 - 70 - 4]);
  const right = placePanel(high, { width: 2000, height: 10 }, box, false);
  assert.deepEqual([right.left, right.width], [8, 784]);
});

test("scroll fades: 40 px high with size 28 gives 20 px fades, none within 2 px of an end", () => {
  assert.deepEqual(fadeMetrics({ clientHeight: 40, scrollHeight: 200, scrollTop: 1 }, 28).top, 0);
  const m = fadeMetrics({ clientHeight: 40, scrollHeight: 200, scrollTop: 50 }, 28);
  assert.deepEqual([m.top, m.bottom, m.fade], [20, 20, 20]);
  assert.equal(fadeMetrics({ clientHeight: 40, scrollHeight: 200, scrollTop: 159 }, 28).bottom, 0);
  assert.equal(fadeMetrics({ clientHeight: 400, scrollHeight: 200, scrollTop: 0 }, 28).bottom, 0);
});

test("the right Alt key is named Alt Gr while the layout makes it AltGr, Right Alt otherwise", async () => {
  const { keyName, setRightAltIsAltGr } = await import("../../src/lib/hotkey-rules.js");
  assert.deepEqual(keyName("AltRight"), { id: "keyNames.altRight" });
  setRightAltIsAltGr(true);
  assert.deepEqual(keyName("AltRight"), { id: "keyNames.altGr" });
  assert.deepEqual(keyName("AltLeft"), { id: "keyNames.altLeft" });
  setRightAltIsAltGr(false);
  assert.deepEqual(keyName("AltRight"), { id: "keyNames.altRight" });
});
