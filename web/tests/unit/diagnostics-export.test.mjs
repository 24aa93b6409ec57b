import test from "node:test";
import assert from "node:assert/strict";
import { createDiagnosticsExportRunner } from "../../src/pages/main/diagnostics-export.js";

// An invoke whose answers the test settles one by one.
function heldInvoke() {
  const pending = [];
  const invoke = (command, args) => new Promise((resolve, reject) => pending.push({ command, args, resolve, reject }));
  return { pending, invoke };
}
const tick = () => new Promise((r) => setImmediate(r));

test("one export per entry, its outcome as the entry's notice", async () => {
  const { pending, invoke } = heldInvoke();
  const runner = createDiagnosticsExportRunner({ invoke });
  for (const id of [0, -1, 1.5, Number.MAX_SAFE_INTEGER + 2, "7"]) runner.run(id);
  assert.equal(pending.length, 0, "ids that are not safe integers above 0 are ignored");
  runner.run(7);
  runner.run(7);
  runner.run(8);
  assert.deepEqual(pending.map((p) => p.args), [{ recordingId: 7 }, { recordingId: 8 }]);
  assert.equal(pending[0].command, "ui_export_diagnostics");
  assert.equal(runner.isRunning(7), true);
  pending[0].resolve({ saved: true });
  pending[1].reject({ id: "native.diagnostics.choose_zip", values: {}, code: "diagnostic_invalid_destination" });
  await tick();
  assert.equal(runner.isRunning(7), false);
  assert.equal(runner.notice(7).id, "historyDemo.diagnosticPackageSaved");
  assert.equal(runner.notice(8).id, "native.diagnostics.choose_zip");
  runner.run(7);
  pending[2].resolve({ saved: false });
  await tick();
  assert.equal(runner.notice(7).id, "historyDemo.exportCancelled");
});

test("an account change clears the marks and a later result changes nothing", async () => {
  const { pending, invoke } = heldInvoke();
  let changes = 0;
  const runner = createDiagnosticsExportRunner({ invoke, onChange: () => (changes += 1) });
  runner.run(3);
  assert.equal(changes, 1);
  runner.reset();
  assert.equal(runner.isRunning(3), false);
  pending[0].resolve({ saved: true });
  await tick();
  assert.equal(runner.notice(3), null);
  assert.equal(changes, 1);
});
