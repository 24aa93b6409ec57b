// Message formatting over the catalogues: the en-US fallback ladder, value resolution and the
// once-per-key console reports. No DOM here; the page module wires it to the document.
import { IntlMessageFormat } from "intl-messageformat";
import { DEFAULT_LOCALE, localeEntry } from "./locales.js";
import { isMessageDescriptor, carriedDescriptor } from "./descriptor.js";

export { isMessageDescriptor, createMessageDescriptor, carriedDescriptor } from "./descriptor.js";

// First strong isolate and pop directional isolate: a value set into right-to-left text keeps its own
// direction, so an English fragment keeps its punctuation on its own side.
const FSI = "\u2068";
const PDI = "\u2069";
const CHOICE_TYPES = new Set([5, 6]); // select, plural
const PATTERN_SYNTAX = /[{}']/;

// The names a pattern uses as select or plural arguments: their values must reach it unchanged.
function choiceNames(elements, out = new Set()) {
  for (const el of elements ?? []) {
    if (CHOICE_TYPES.has(el.type)) {
      out.add(el.value);
      for (const option of Object.values(el.options ?? {})) choiceNames(option.value, out);
    } else if (Array.isArray(el.children)) choiceNames(el.children, out);
  }
  return out;
}

// catalogs: { "en-US": {id: pattern}, ... }; console: where reports go (once per key).
export function createMessageRuntime(catalogs, { console: out = globalThis.console, locale = () => DEFAULT_LOCALE } = {}) {
  const english = catalogs[DEFAULT_LOCALE] ?? {};
  const reported = new Set();
  const formatters = new Map();

  const once = (key, report) => {
    if (reported.has(key)) return;
    reported.add(key);
    report();
  };
  const problem = (tag, code, id) => {
    const key = `${tag}:${code}:${id}`;
    once(`fmt:${key}`, () => out.warn("Interface message could not be formatted", key));
  };

  // One formatter per locale; compiled patterns cached by text inside it.
  function formatterFor(tag) {
    let f = formatters.get(tag);
    if (f) return f;
    const messages = catalogs[tag] ?? english;
    const compiled = new Map(); // locale -> pattern -> compiled message
    const compile = (pattern, inLocale) => {
      let byPattern = compiled.get(inLocale);
      if (!byPattern) compiled.set(inLocale, (byPattern = new Map()));
      let m = byPattern.get(pattern);
      if (!m) {
        const message = new IntlMessageFormat(pattern, inLocale, undefined, { ignoreTag: true });
        m = { message, choices: choiceNames(message.getAst()) };
        byPattern.set(pattern, m);
      }
      return m;
    };
    f = { tag, messages, compile };
    // A locale whose catalogue is not (yet) there formats in en-US and is looked up again next time.
    if (Object.hasOwn(catalogs, tag)) formatters.set(tag, f);
    return f;
  }

  function unavailable() {
    if (!Object.hasOwn(english, "i18n.messageUnavailable")) return "";
    return formatPattern("i18n.messageUnavailable", {}, null);
  }

  function resolveValues(values, chain) {
    const out = {};
    for (const name in values) if (Object.hasOwn(values, name)) out[name] = resolveValue(values[name], chain);
    return out;
  }

  function resolveValue(v, chain) {
    if (v === null || v === undefined) return "";
    const t = typeof v;
    if (t === "string" || t === "number" || t === "boolean" || t === "bigint" || v instanceof Date) return v;
    const d = carriedDescriptor(v);
    if (d && Object.hasOwn(english, d.id) && !chain?.has(d)) {
      const next = new Set(chain ?? []);
      next.add(d);
      return formatPattern(d.id, d.values, next);
    }
    return unavailable();
  }

  // In right-to-left text every text value but a choice's is isolated.
  function isolated(values, choices) {
    const out = {};
    for (const [name, v] of Object.entries(values)) out[name] = typeof v === "string" && v !== "" && !choices.has(name) ? `${FSI}${v}${PDI}` : v;
    return out;
  }

  function tryFormat(f, pattern, inLocale, values) {
    // Without braces or apostrophes a pattern has no argument or quote: it formats as itself.
    if (!PATTERN_SYNTAX.test(pattern)) return { ok: true, text: pattern };
    try {
      const { message, choices } = f.compile(pattern, inLocale);
      const rtl = localeEntry(f.tag)?.direction === "rtl";
      const text = message.format(rtl ? isolated(values, choices) : values);
      return { ok: true, text: Array.isArray(text) ? text.join("") : String(text) };
    } catch {
      return { ok: false };
    }
  }

  function formatPattern(id, values, chain) {
    const tag = locale();
    const f = formatterFor(tag);
    const resolved = resolveValues(values, chain);
    const base = english[id];
    const own = Object.hasOwn(f.messages, id) ? f.messages[id] : undefined;
    if (typeof own !== "string" || own === "") {
      if (tag !== DEFAULT_LOCALE) problem(tag, "MISSING_TRANSLATION", id);
      const r = tryFormat(f, base, DEFAULT_LOCALE, resolved);
      return r.ok ? r.text : base;
    }
    const r = tryFormat(f, own, tag, resolved);
    if (r.ok) return r.text;
    problem(tag, "FORMAT_ERROR", id);
    const fallback = tryFormat(f, base, DEFAULT_LOCALE, resolved);
    return fallback.ok ? fallback.text : own;
  }

  function formatMessage(id, values = {}) {
    if (typeof id !== "string" || !Object.hasOwn(english, id)) {
      once(`unknown:${id}`, () => out.error("Unknown interface message ID", id));
      return unavailable();
    }
    return formatPattern(id, values, null);
  }

  function formatDescriptor(descriptor) {
    if (descriptor === null || descriptor === undefined) return "";
    if (!isMessageDescriptor(descriptor)) throw new TypeError("Expected a message descriptor; keep user text separate");
    const chain = new Set([descriptor]);
    if (!Object.hasOwn(english, descriptor.id)) return formatMessage(descriptor.id, descriptor.values);
    return formatPattern(descriptor.id, descriptor.values, chain);
  }

  return { formatMessage, formatDescriptor, hasMessage: (id) => Object.hasOwn(english, id) };
}

