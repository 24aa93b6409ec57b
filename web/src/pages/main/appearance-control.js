// The appearance control of the settings: a hidden select mirrored by a segmented group.
import { currentAppearance, setAppearance } from "./appearance.js";
import { syncSegmentedControls } from "../../kit/segmented.js";
import { showToast } from "../../kit/toast.js";
import { createMessageDescriptor } from "../../kit/i18n.js";

// `beginSave(control)` shows the row's save status and returns its end (see the settings panel).
export function bindAppearanceControl({ select = document.getElementById("modern-appearance"), beginSave = () => () => {} } = {}) {
  if (!select) return;
  const sync = () => {
    if (!select.disabled) select.value = currentAppearance();
    syncSegmentedControls();
  };
  addEventListener("parlino:appearance-updated", sync);
  select.addEventListener("change", async () => {
    const value = select.value;
    select.disabled = true;
    const end = beginSave(select);
    let failure = null;
    try {
      await setAppearance(value);
    } catch {
      failure = "app.appearanceCouldNotBeSavedTryAgain";
      showToast(createMessageDescriptor(failure), { tone: "error" });
    } finally {
      end(failure);
      select.disabled = false;
      sync();
    }
  });
  sync();
}
