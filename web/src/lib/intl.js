// Intl formatters, each built once per kind, locales and options and kept for the page's life:
// building one loads the locale's ICU data, which costs far more than a use, and the views
// format again on every state poll. A constructor's error (an unknown locale) is thrown as it is.
const built = new Map();

function formatter(name, locales, options) {
  const key = `${name}|${JSON.stringify(locales ?? null)}|${JSON.stringify(options ?? null)}`;
  let made = built.get(key);
  if (!made) {
    made = new Intl[name](locales, options);
    built.set(key, made);
  }
  return made;
}

export const numberFormat = (locales, options) => formatter("NumberFormat", locales, options);
export const dateTimeFormat = (locales, options) => formatter("DateTimeFormat", locales, options);
export const displayNames = (locales, options) => formatter("DisplayNames", locales, options);
export const collator = (locales, options) => formatter("Collator", locales, options);
