// The interface locales, in the order of the language selects and of the native locale list.
export const DEFAULT_LOCALE = "en-US";

const row = (tag, nativeName, aliases, direction = "ltr") => Object.freeze({ tag, nativeName, direction, aliases: Object.freeze(aliases) });

export const LOCALES = Object.freeze([
  row("en-US", "English", ["en"]),
  row("zh-CN", "简体中文", ["zh", "zh-Hans", "zh-SG", "zh-Hans-CN", "zh-Hans-SG"]),
  row("zh-TW", "繁體中文（台灣）", ["zh-Hant", "zh-HK", "zh-MO", "zh-Hant-TW", "zh-Hant-HK", "zh-Hant-MO"]),
  row("ja-JP", "日本語", ["ja"]),
  row("ko-KR", "한국어", ["ko"]),
  row("de-DE", "Deutsch", ["de"]),
  row("fr-FR", "Français", ["fr"]),
  row("es-ES", "Español", ["es"]),
  row("it-IT", "Italiano", ["it"]),
  row("pt-BR", "Português (Brasil)", ["pt"]),
  row("pt-PT", "Português (Portugal)", ["pt-AO", "pt-MZ", "pt-CV", "pt-GW", "pt-ST", "pt-TL"]),
  row("nl-NL", "Nederlands", ["nl"]),
  row("sv-SE", "Svenska", ["sv"]),
  row("da-DK", "Dansk", ["da"]),
  row("nb-NO", "Norsk bokmål", ["nb", "no", "no-NO"]),
  row("fi-FI", "Suomi", ["fi"]),
  row("ar-SA", "العربية", ["ar"], "rtl"),
  row("vi-VN", "Tiếng Việt", ["vi"]),
  row("th-TH", "ไทย", ["th"]),
  row("id-ID", "Bahasa Indonesia", ["id"]),
  row("ms-MY", "Bahasa Melayu", ["ms"]),
  row("fil-PH", "Filipino", ["fil", "tl"]),
  row("hi-IN", "हिन्दी", ["hi"]),
  row("ru-RU", "Русский", ["ru"]),
  row("el-GR", "Ελληνικά", ["el"]),
  row("pl-PL", "Polski", ["pl"]),
  row("cs-CZ", "Čeština", ["cs"]),
  row("hu-HU", "Magyar", ["hu"]),
  row("ro-RO", "Română", ["ro"]),
  row("bg-BG", "Български", ["bg"]),
  row("hr-HR", "Hrvatski", ["hr"]),
  row("sk-SK", "Slovenčina", ["sk"]),
]);

const byTag = new Map(LOCALES.map((l) => [l.tag.toLowerCase(), l]));
const byAlias = new Map(LOCALES.flatMap((l) => l.aliases.map((a) => [a.toLowerCase(), l])));

export function localeEntry(tag) {
  return typeof tag === "string" ? byTag.get(tag.toLowerCase()) ?? null : null;
}

// The tag as the table writes it, or null.
export function tableTag(value) {
  return localeEntry(value)?.tag ?? null;
}

// "system" stays; a table tag in any letter case becomes the table's spelling; else null.
export function normalizePreference(value) {
  if (value === "system") return "system";
  return tableTag(value);
}

function parseTag(text) {
  try {
    const loc = new Intl.Locale(text);
    // Extensions dropped: language, script, region and variants are kept.
    const base = loc.baseName;
    return { base, language: loc.language, script: loc.script, region: loc.region };
  } catch {
    return null;
  }
}

const PT_PT_REGIONS = new Set(["PT", "AO", "MZ", "CV", "GW", "ST", "TL"]);

// The supported locale a language tag selects, or null.
export function matchLocale(value) {
  if (typeof value !== "string") return null;
  const trimmed = value.trim();
  if (!trimmed) return null;
  const parsed = parseTag(trimmed.replaceAll("_", "-"));
  if (!parsed) return null;
  const lower = parsed.base.toLowerCase();
  const direct = byTag.get(lower) ?? byAlias.get(lower);
  if (direct) return direct.tag;
  if (parsed.language === "zh") {
    if (parsed.script === "Hant") return "zh-TW";
    if (parsed.script === "Hans") return "zh-CN";
    return ["TW", "HK", "MO"].includes(parsed.region) ? "zh-TW" : "zh-CN";
  }
  if (parsed.language === "pt") return PT_PT_REGIONS.has(parsed.region) ? "pt-PT" : "pt-BR";
  return byAlias.get(parsed.language)?.tag ?? null;
}

// The first of the browser's languages that matches, else en-US.
export function browserLocale(languages, language) {
  for (const l of [...(languages ?? []), language]) {
    const m = matchLocale(l);
    if (m) return m;
  }
  return DEFAULT_LOCALE;
}
