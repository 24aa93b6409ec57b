// What the local history keeps: the account-wide retention, applied through the settings writer
// after the user confirms what it deletes, and clearing the account's whole history. The History
// view's per-type control and the settings' history rows both go through here.
import { errorDescriptor } from "../../kit/bridge/errors.js";
import { confirmAction } from "../../kit/dialogs.js";
import { createMessageDescriptor } from "../../kit/i18n.js";
import { showToast } from "../../kit/toast.js";

export const MAX_RETENTION = 100000;

export function validImpact(impact) {
  const count = (v) => Number.isSafeInteger(v) && v >= 0;
  return count(impact?.records) && count(impact?.recordings) && impact.recordings <= impact.records && typeof impact?.signature === "string";
}

export function historyChangedError(err) {
  const text = [err?.code, err?.id, err?.message, err?.message?.id, String(err ?? "")].filter(Boolean).join(" ");
  return text.includes("history_retention_changed") || text.includes("native.customer.history_changed");
}

// The stored retention as the settings control shows it: "forever" or a count text.
export function retentionValue(setting) {
  const text = String(setting ?? "50");
  if (text === "forever") return text;
  return /^\d+$/.test(text) && Number(text) <= MAX_RETENTION ? String(Number(text)) : "50";
}

async function readImpact(invoke, limit) {
  try {
    const impact = await invoke("ui_history_retention_impact", { limit });
    if (validImpact(impact)) return impact;
  } catch (err) {
    console.warn("The retention impact could not be read", err);
  }
  showToast(createMessageDescriptor("app.unableToConfirmWhichRecordsWouldBeDeletedSettings"), { tone: "error" });
  return null;
}

// Applies the account-wide retention (a count or "forever") through the settings writer,
// confirming what a count removes; true once stored. A history that changed between the preview
// and the write starts the flow over with a fresh preview.
export async function applyRetention(value, { invoke, writer }) {
  if (!writer) return false;
  for (;;) {
    const payload = { retention: value };
    if (value !== "forever") {
      const impact = await readImpact(invoke, value);
      if (!impact) return false;
      if (impact.records > 0) {
        const confirmed = await confirmAction({
          title: createMessageDescriptor("app.changeHistoryRetention"),
          description: createMessageDescriptor("history.retention.confirm", {
            records: impact.records,
            recordings: impact.recordings,
            keep: value === 0 ? "none" : "other",
            limit: value,
          }),
          confirmLabel: createMessageDescriptor("app.deleteAndApply"),
          cancelLabel: createMessageDescriptor("confirmDialog.cancel"),
          tone: "danger",
        });
        if (!confirmed) return false;
      }
      payload.retention_expected_signature = impact.signature;
    }
    try {
      const outcome = await writer.update(payload);
      if (outcome?.persisted) return true;
      showToast(createMessageDescriptor("app.settingsCouldNotBeSaved"), { tone: "error" });
      return false;
    } catch (err) {
      if (!historyChangedError(err)) {
        showToast(createMessageDescriptor("app.settingsCouldNotBeSaved"), { tone: "error" });
        return false;
      }
      showToast(createMessageDescriptor("app.historyHasChangedSelectTheRetentionLimitAgainTo"), { tone: "error" });
    }
  }
}

// Clears the signed-in account's history after a confirmation that names what goes; true once
// cleared. The clearing itself tells every page through "parlino:history-changed".
export async function clearHistory({ invoke }) {
  const impact = await readImpact(invoke, 0);
  if (!impact) return false;
  const confirmed = await confirmAction({
    title: createMessageDescriptor("history.clear.confirmTitle"),
    description: createMessageDescriptor("history.clear.confirm", { records: impact.records, recordings: impact.recordings }),
    confirmLabel: createMessageDescriptor("history.clear.action"),
    cancelLabel: createMessageDescriptor("confirmDialog.cancel"),
    tone: "danger",
  });
  if (!confirmed) return false;
  try {
    await invoke("ui_clear_history");
  } catch (err) {
    showToast(errorDescriptor(err, "history.clear.failed"), { tone: "error" });
    return false;
  }
  showToast(createMessageDescriptor("history.clear.done"), { tone: "success" });
  return true;
}
