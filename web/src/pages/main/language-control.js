// The display language control of the settings: the select the language runtime fills, kept on
// the current preference, with its "system" option naming the language that "system" resolves to.
import {
  LOCALES,
  createMessageDescriptor,
  currentLanguagePreference,
  currentLocale,
  onLanguageRefresh,
  setInterfaceLanguage,
  setMessageText,
} from "../../kit/i18n.js";
import { showToast } from "../../kit/toast.js";
import { displayNames } from "../../lib/intl.js";

// The locale's name in its own language.
function ownName(locale) {
  try {
    const name = displayNames([locale], { type: "language" }).of(locale);
    if (name && name !== locale) return name;
  } catch {
    // an engine without display names for this locale
  }
  return LOCALES.find((l) => l.tag === locale)?.nativeName ?? locale;
}

function systemLabel() {
  return currentLanguagePreference() === "system"
    ? createMessageDescriptor("uiSimplify.systemLanguage", { language: ownName(currentLocale()) })
    : createMessageDescriptor("uiSimplify.system");
}

// `beginSave(control)` shows the row's save status and returns its end (see the settings panel).
export function bindLanguageControl({ select = document.getElementById("modern-interface-language"), beginSave = () => () => {} } = {}) {
  if (!select) return;
  const refresh = () => {
    const system = [...select.options].find((o) => o.value === "system");
    if (system) setMessageText(system, systemLabel);
    if (!select.disabled) select.value = currentLanguagePreference();
  };
  addEventListener("parlino:language-ready", refresh);
  onLanguageRefresh(refresh);
  select.addEventListener("change", async () => {
    const value = select.value;
    select.disabled = true;
    const end = beginSave(select);
    let failure = null;
    try {
      await setInterfaceLanguage(value);
    } catch {
      failure = "app.languageCouldNotBeSavedPleaseTryAgain";
      showToast(createMessageDescriptor(failure), { tone: "error" });
    } finally {
      end(failure);
      select.disabled = false;
      refresh();
    }
  });
  refresh();
}
