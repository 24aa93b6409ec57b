import { displayNames } from "./intl.js";

// The speech languages the pages offer for recognition; an empty choice means automatic detection.
export const INPUT_LANGUAGES = ["en", "es", "fr", "de", "it", "pt", "nl", "pl", "ru", "ja", "ko", "zh", "ar", "hi"];

// A language code's name in the interface language, or the code itself.
export function languageName(code, locale) {
  try {
    return displayNames([locale || "en-US"], { type: "language" }).of(code) ?? code;
  } catch {
    return code;
  }
}
