// The history view's diagnostic export: one export per entry at a time, its outcome shown as the
// entry's notice. An account change clears every mark and advances the generation, so an export
// that ends afterwards changes nothing on the page.
import { invokeCommand } from "../../kit/bridge/channel.js";
import { errorDescriptor } from "../../kit/bridge/errors.js";
import { createMessageDescriptor } from "../../lib/descriptor.js";

export function createDiagnosticsExportRunner({ invoke = invokeCommand, onChange = () => {} } = {}) {
  const running = new Set();
  const notices = new Map();
  let generation = 0;

  async function run(id) {
    if (!Number.isSafeInteger(id) || id <= 0 || running.has(id)) return;
    const mine = generation;
    running.add(id);
    notices.delete(id);
    onChange(id);
    let notice;
    try {
      const result = await invoke("ui_export_diagnostics", { recordingId: id });
      notice = createMessageDescriptor(result?.saved === true ? "historyDemo.diagnosticPackageSaved" : "historyDemo.exportCancelled");
    } catch (err) {
      notice = errorDescriptor(err, "native.app.action_failed");
    }
    if (mine !== generation) return;
    running.delete(id);
    notices.set(id, notice);
    onChange(id);
  }

  return {
    run,
    isRunning: (id) => running.has(id),
    notice: (id) => notices.get(id) ?? null,
    reset() {
      generation += 1;
      running.clear();
      notices.clear();
    },
    generation: () => generation,
  };
}
