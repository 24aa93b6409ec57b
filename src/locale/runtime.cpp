// The formatting runtime: each catalogue parsed by the first format that needs it (en-US by the
// first of the process, another locale's by the first in that locale), one ICU formatter per
// locale, one shared cache of compiled patterns.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <unicode/fmtable.h>
#include <unicode/locid.h>
#include <unicode/msgfmt.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include "core/log.h"
#include "locale/catalogs.h"
#include "locale/locale.h"

namespace parlino::locale {

namespace {

constexpr std::string_view kTarget = "parlino_client::locale";

// Together with `std::equal_to<>`, `is_transparent` lets `find` take a string_view without
// building a std::string for each lookup.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Catalog = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

// The pointer refers into the catalogue and stays valid as long as that entry does; null means the
// id is missing.
const std::string* find_pattern(const Catalog& catalog, std::string_view id) {
  auto it = catalog.find(id);
  return it == catalog.end() ? nullptr : &it->second;
}

// Parallel lists: `names[i]` belongs to `values[i]`. ICU receives both arrays with a single count,
// so their lengths must stay equal.
struct Arguments {
  std::vector<icu::UnicodeString> names;
  std::vector<icu::Formattable> values;
};

// A count beyond the signed range goes to ICU as its exact decimal text.
icu::Formattable count_formattable(std::uint64_t v) {
  // 9223372036854775807 is the last count passed as a signed integer; 9223372036854775808 already
  // takes the text route below.
  if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return icu::Formattable(static_cast<std::int64_t>(v));
  UErrorCode status = U_ZERO_ERROR;
  const std::string digits = std::to_string(v);
  icu::Formattable out(icu::StringPiece(digits), status);
  // If ICU rejects the text, the count goes in as a double, which can round large numbers.
  return U_FAILURE(status) ? icu::Formattable(static_cast<double>(v)) : out;
}

Arguments to_arguments(const LocalizedMessage::Pairs& pairs) {
  Arguments args;
  for (const auto& [name, value] : pairs) {
    args.names.push_back(icu::UnicodeString::fromUTF8(name));
    // Each branch adds exactly one value, to match the name added above. The last branch takes
    // whatever the others don't, so a new alternative in `MessageValue` needs a branch of its own
    // before it.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>)
            args.values.emplace_back(icu::UnicodeString::fromUTF8(v));
          else if constexpr (std::is_same_v<T, double>)
            args.values.emplace_back(v);
          else if constexpr (std::is_same_v<T, std::uint64_t>)
            args.values.push_back(count_formattable(v));
          else  // a select picks its "true" case or "other"
            args.values.emplace_back(icu::UnicodeString(v ? u"true" : u"false"));
        },
        value.value());
  }
  return args;
}

// Compiled patterns by locale and pattern text, shared by every formatter.
class PatternCache {
 public:
  Result<std::string> format(std::string_view tag, const icu::Locale& locale, const std::string& pattern,
                             const Arguments& args) {
    // The shared pointer keeps the entry alive without the cache's lock, so formatting holds up
    // only threads that use the same pattern in the same locale.
    auto entry = get(tag, locale, pattern);
    // Read without the entry's lock: both fields are set before `get` hands the entry out and
    // don't change afterwards.
    if (!entry->compiled) return fail(entry->compile_error);
    icu::UnicodeString out;
    UErrorCode status = U_ZERO_ERROR;
    {
      // ICU formatters are not documented as safe for concurrent use of one instance.
      std::lock_guard lock(entry->mutex);
      entry->compiled->format(args.names.data(), args.values.data(), static_cast<int32_t>(args.values.size()),
                              out, status);
    }
    if (U_FAILURE(status)) return fail(std::string(u_errorName(status)));
    std::string text;
    out.toUTF8String(text);
    return text;
  }

 private:
  // Holds either `compiled` or a `compile_error`. `mutex` guards the use of `compiled`, not the
  // choice between the two.
  struct Entry {
    std::mutex mutex;
    std::unique_ptr<icu::MessageFormat> compiled;
    std::string compile_error;
  };

  // Compiles while holding `mutex_`, so each pair of tag and pattern is compiled once and other
  // lookups wait meanwhile. A failed compile is kept too, and later calls get the same error
  // without another attempt. Entries are not evicted, so the cache grows with the number of
  // distinct patterns used.
  std::shared_ptr<Entry> get(std::string_view tag, const icu::Locale& locale, const std::string& pattern) {
    std::string key;
    // The zero byte marks where the tag ends; without it, different splits of the same characters
    // between tag and pattern would share a key.
    key.append(tag).push_back('\0');
    key.append(pattern);
    std::lock_guard lock(mutex_);
    auto& slot = entries_[key];
    if (!slot) {
      slot = std::make_shared<Entry>();
      UErrorCode status = U_ZERO_ERROR;
      UParseError parse_error{};
      auto compiled = std::make_unique<icu::MessageFormat>(icu::UnicodeString::fromUTF8(pattern), locale,
                                                           parse_error, status);
      if (U_FAILURE(status))
        slot->compile_error = std::string(u_errorName(status)) + " at offset " + std::to_string(parse_error.offset);
      else
        slot->compiled = std::move(compiled);
    }
    return slot;
  }

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
};

using ErrorCallback = void (*)(std::string_view id, std::string_view locale, std::string_view error);

void log_fallback(std::string_view id, std::string_view locale, std::string_view error) {
  log::warn(kTarget, "localized message used a fallback",
            {{"message_id", id}, {"locale", locale}, {"error", error}});
}

icu::Locale icu_locale(std::string_view tag) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(icu::StringPiece(tag.data(), static_cast<int32_t>(tag.size())),
                                                   status);
  if (U_FAILURE(status) || locale.isBogus()) fatal("bundled locale must be valid");
  return locale;
}

// Formats in one locale; the candidates are the locale's own pattern, the en-US pattern, then the
// default message, and the first that formats wins.
class Formatter {
 public:
  // Keeps `tag` as a view and the catalogues and cache as references, so all of them must outlive
  // the formatter.
  Formatter(std::string_view tag, const Catalog& own, const Catalog& en_us, PatternCache& cache, ErrorCallback on_error)
      : tag_(tag), locale_(icu_locale(tag)), default_locale_(icu_locale(DEFAULT_LOCALE)), own_(own), en_us_(en_us),
        cache_(cache), on_error_(on_error) {}

  // For de-DE, a missing or failing German pattern is reported through `on_error_`, then the en-US
  // pattern is tried, then `default_message`. Each failed attempt is reported, and only the last
  // one's error reaches the caller.
  Result<std::string> format(std::string_view id, const Arguments& args, const std::string& default_message) const {
    if (const auto* pattern = find_pattern(own_, id)) {
      auto text = cache_.format(tag_, locale_, *pattern, args);
      if (text) return text;
      on_error_(id, tag_, text.error().message());
    } else {
      on_error_(id, tag_, "message missing from the locale's catalog");
    }
    // For en-US, `own_` and `en_us_` are the same catalogue, so a second lookup would only repeat
    // the first.
    if (tag_ != DEFAULT_LOCALE) {
      // A miss here isn't reported; `Runtime::format` has already made sure that the en-US
      // catalogue holds the id.
      if (const auto* pattern = find_pattern(en_us_, id)) {
        auto text = cache_.format(DEFAULT_LOCALE, default_locale_, *pattern, args);
        if (text) return text;
        on_error_(id, DEFAULT_LOCALE, text.error().message());
      }
    }
    auto text = cache_.format(DEFAULT_LOCALE, default_locale_, default_message, args);
    if (!text) on_error_(id, DEFAULT_LOCALE, text.error().message());
    return text;
  }

 private:
  std::string_view tag_;
  icu::Locale locale_;
  icu::Locale default_locale_;
  const Catalog& own_;
  const Catalog& en_us_;
  PatternCache& cache_;
  ErrorCallback on_error_;
};

Catalog parse_catalog(std::string_view json) {
  // With exceptions off, malformed JSON gives a discarded value, which isn't an object, so the
  // next check covers both bad syntax and a wrong top-level type.
  auto parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) fatal("bundled message catalogs must be valid JSON string maps");
  Catalog catalog;
  for (auto& [id, pattern] : parsed.items()) {
    if (!pattern.is_string()) fatal("bundled message catalogs must be valid JSON string maps");
    catalog.emplace(id, pattern.get<std::string>());
  }
  return catalog;
}

// The position of a supported tag in SUPPORTED_LOCALES, which MESSAGE_CATALOGS follows.
std::size_t rank(std::string_view tag) {
  const auto at = static_cast<std::size_t>(std::ranges::find(SUPPORTED_LOCALES, tag) - SUPPORTED_LOCALES.begin());
  // The order of the tests matters: an unknown tag gives `at == size()`, and the bounds checks
  // must stop it before `MESSAGE_CATALOGS[at]` is read.
  if (at == SUPPORTED_LOCALES.size() || at >= MESSAGE_CATALOGS.size() || MESSAGE_CATALOGS[at].tag != tag)
    fatal("every registered locale has an offline catalog");
  return at;
}

// One const instance serves all threads. The mutable members bring their own synchronisation: a
// mutex in the cache and a once_flag in each slot.
class Runtime {
 public:
  // The en-US catalogue is parsed here: every format reads its default message from it.
  Runtime() : en_us_(parse_catalog(MESSAGE_CATALOGS[rank(DEFAULT_LOCALE)].json)) {}

  std::string format(std::string_view id, const LocalizedMessage::Pairs& values, std::string_view locale) const {
    const auto* unavailable = find_pattern(en_us_, UNAVAILABLE_MESSAGE_ID);
    std::string unavailable_text = unavailable ? *unavailable : std::string(UNAVAILABLE_TEXT);
    // The en-US catalogue decides whether an id exists: one found only in another locale's
    // catalogue still ends in the unavailable text.
    const auto* default_message = find_pattern(en_us_, id);
    if (!default_message) {
      log::warn(kTarget, "missing bundled message", {{"message_id", id}});
      return unavailable_text;
    }
    auto text = formatter(locale).format(id, to_arguments(values), *default_message);
    if (!text) {
      log::warn(kTarget, "could not format localized message", {{"message_id", id}, {"error", text.error().message()}});
      return unavailable_text;
    }
    return *std::move(text);
  }

 private:
  // One locale's catalogue and formatter, built once by the first format in that locale; threads
  // that format in it meanwhile wait for it.
  struct Slot {
    // A once_flag can't be copied or moved, which keeps the slot in place, as the formatter's
    // reference to `catalog` requires.
    std::once_flag built;
    Catalog catalog;
    std::optional<Formatter> formatter;
  };

  const Formatter& formatter(std::string_view tag) const {
    const std::size_t at = rank(tag);
    Slot& slot = slots_[at];
    std::call_once(slot.built, [&] {
      const bool default_locale = tag == DEFAULT_LOCALE;
      // The en-US slot leaves its own catalogue empty and uses `en_us_`, which the constructor has
      // already parsed.
      if (!default_locale) slot.catalog = parse_catalog(MESSAGE_CATALOGS[at].json);
      // Passes the array's element rather than `tag`, because the formatter keeps the view while
      // `tag` may point at the caller's storage.
      slot.formatter.emplace(SUPPORTED_LOCALES[at], default_locale ? en_us_ : slot.catalog, en_us_, cache_,
                             &log_fallback);
    });
    return *slot.formatter;
  }

  // Declared before the cache and the slots, and so destroyed after them; the formatters in the
  // slots refer to both this and the cache.
  const Catalog en_us_;
  mutable PatternCache cache_;
  mutable std::array<Slot, SUPPORTED_LOCALES.size()> slots_;
};

const Runtime& runtime() {
  static const Runtime instance;  // built by the first caller; the others wait for it
  return instance;
}

}  // namespace

// Parses only the en-US catalogue. The formatter of each locale and the compiled patterns are
// still made by the first format that needs them.
void prepare_messages() { (void)runtime(); }

std::string format(std::string_view id, const LocalizedMessage::Pairs& values) {
  const Runtime& r = runtime();
  // The locale is read on each call, so a language change takes effect with the next message.
  return r.format(id, values, current_locale());
}

}  // namespace parlino::locale
