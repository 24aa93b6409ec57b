// The formatting runtime: catalogues parsed on first use, one ICU formatter per locale, one shared
// cache of compiled patterns.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <unicode/fmtable.h>
#include <unicode/locid.h>
#include <unicode/msgfmt.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include "core/log.h"
#include "locale/catalogs.h"
#include "locale/locale.h"

namespace parlino::locale {

namespace {

constexpr std::string_view kTarget = "parlino_client::locale";

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Catalog = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;
using CatalogSet = std::unordered_map<std::string_view, Catalog, StringHash, std::equal_to<>>;

const std::string* find_pattern(const Catalog& catalog, std::string_view id) {
  auto it = catalog.find(id);
  return it == catalog.end() ? nullptr : &it->second;
}

struct Arguments {
  std::vector<icu::UnicodeString> names;
  std::vector<icu::Formattable> values;
};

Arguments to_arguments(const LocalizedMessage::Pairs& pairs) {
  Arguments args;
  for (const auto& [name, value] : pairs) {
    args.names.push_back(icu::UnicodeString::fromUTF8(name));
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>)
            args.values.emplace_back(icu::UnicodeString::fromUTF8(v));
          else if constexpr (std::is_same_v<T, double>)
            args.values.emplace_back(v);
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
    auto entry = get(tag, locale, pattern);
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
  struct Entry {
    std::mutex mutex;
    std::unique_ptr<icu::MessageFormat> compiled;
    std::string compile_error;
  };

  std::shared_ptr<Entry> get(std::string_view tag, const icu::Locale& locale, const std::string& pattern) {
    std::string key;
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
  Formatter(std::string_view tag, const CatalogSet& catalogs, PatternCache& cache, ErrorCallback on_error)
      : tag_(tag), locale_(icu_locale(tag)), default_locale_(icu_locale(DEFAULT_LOCALE)), catalogs_(catalogs),
        own_(catalogs.find(tag)), cache_(cache), on_error_(on_error) {
    if (own_ == catalogs.end()) fatal("every registered locale has an offline catalog");
  }

  Result<std::string> format(std::string_view id, const Arguments& args, const std::string& default_message) const {
    if (const auto* pattern = find_pattern(own_->second, id)) {
      auto text = cache_.format(tag_, locale_, *pattern, args);
      if (text) return text;
      on_error_(id, tag_, text.error().message());
    } else {
      on_error_(id, tag_, "message missing from the locale's catalog");
    }
    if (tag_ != DEFAULT_LOCALE) {
      if (const auto* pattern = find_pattern(catalogs_.find(DEFAULT_LOCALE)->second, id)) {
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
  const CatalogSet& catalogs_;
  CatalogSet::const_iterator own_;
  PatternCache& cache_;
  ErrorCallback on_error_;
};

class Runtime {
 public:
  Runtime() {
    for (const auto& entry : MESSAGE_CATALOGS) {
      auto parsed = nlohmann::json::parse(entry.json, nullptr, /*allow_exceptions=*/false);
      if (!parsed.is_object()) fatal("bundled message catalogs must be valid JSON string maps");
      Catalog catalog;
      for (auto& [id, pattern] : parsed.items()) {
        if (!pattern.is_string()) fatal("bundled message catalogs must be valid JSON string maps");
        catalog.emplace(id, pattern.get<std::string>());
      }
      if (entry.tag == DEFAULT_LOCALE) en_us_ = catalog;
      catalogs_.emplace(entry.tag, std::move(catalog));
    }
    for (auto tag : SUPPORTED_LOCALES)
      formatters_.emplace(tag, std::make_unique<Formatter>(tag, catalogs_, cache_, &log_fallback));
  }

  std::string format(std::string_view id, const LocalizedMessage::Pairs& values, std::string_view locale) const {
    const auto* unavailable = find_pattern(en_us_, UNAVAILABLE_MESSAGE_ID);
    std::string unavailable_text = unavailable ? *unavailable : std::string(UNAVAILABLE_TEXT);
    const auto* default_message = find_pattern(en_us_, id);
    if (!default_message) {
      log::warn(kTarget, "missing bundled message", {{"message_id", id}});
      return unavailable_text;
    }
    auto text = formatters_.find(locale)->second->format(id, to_arguments(values), *default_message);
    if (!text) {
      log::warn(kTarget, "could not format localized message", {{"message_id", id}, {"error", text.error().message()}});
      return unavailable_text;
    }
    return *std::move(text);
  }

 private:
  Catalog en_us_;
  CatalogSet catalogs_;
  mutable PatternCache cache_;
  std::unordered_map<std::string_view, std::unique_ptr<Formatter>, StringHash, std::equal_to<>> formatters_;
};

const Runtime& runtime() {
  static const Runtime instance;  // built by the first caller; the others wait for it
  return instance;
}

}  // namespace

std::string format(std::string_view id, const LocalizedMessage::Pairs& values) {
  const Runtime& r = runtime();
  return r.format(id, values, current_locale());
}

}  // namespace parlino::locale
