// The appearance control of the settings: a hidden select mirrored by a segmented group.
import { currentAppearance, setAppearance } from "./appearance.js";
import { syncSegmentedControls } from "./segmented.js";
import { showToast } from "./toast.js";
import { createMessageDescriptor } from "./i18n.js";

export function bindAppearanceControl(select = document.getElementById("modern-appearance")) {
  if (!select) return;
  const row = select.closest("[data-setting-row], .settings-row");
  const sync = () => {
    if (!select.disabled) select.value = currentAppearance();
    syncSegmentedControls();
  };
  addEventListener("parlino:appearance-updated", sync);
  select.addEventListener("change", async () => {
    const value = select.value;
    select.disabled = true;
    row?.setAttribute("aria-busy", "true");
    try {
      await setAppearance(value);
    } catch {
      showToast(createMessageDescriptor("app.appearanceCouldNotBeSavedTryAgain"), { tone: "error" });
    } finally {
      row?.removeAttribute("aria-busy");
      select.disabled = false;
      sync();
    }
  });
  sync();
}
