// Checks of the catalogues as compiled into the program and as stored in i18n/locales.
#include "locale/catalogs.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unicode/messagepattern.h>
#include <unicode/msgfmt.h>

#include "locale/locale.h"

namespace parlino::locale {
namespace {

using Catalog = std::map<std::string, std::string>;

std::map<std::string, Catalog> compiled_catalogs() {
  std::map<std::string, Catalog> out;
  for (const auto& entry : MESSAGE_CATALOGS) {
    const auto parsed = nlohmann::json::parse(entry.json, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << entry.tag << " is not a JSON object";
    Catalog catalog;
    for (const auto& [id, pattern] : parsed.items()) {
      EXPECT_TRUE(pattern.is_string() && !pattern.get_ref<const std::string&>().empty())
          << entry.tag << " " << id << " must be a non-empty string";
      if (pattern.is_string()) catalog[id] = pattern.get<std::string>();
    }
    out.emplace(entry.tag, std::move(catalog));
  }
  return out;
}

// Argument names of a pattern, or the ICU error when it does not compile.
std::variant<std::set<std::string>, std::string> argument_names(const std::string& pattern, std::string_view tag) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error{};
  const auto text = icu::UnicodeString::fromUTF8(pattern);
  icu::MessageFormat format(text, icu::Locale::forLanguageTag(std::string(tag), status), parse_error, status);
  if (U_FAILURE(status)) return std::string(u_errorName(status));
  icu::MessagePattern parsed(text, &parse_error, status);
  if (U_FAILURE(status)) return std::string(u_errorName(status));
  std::set<std::string> names;
  for (int32_t i = 0; i < parsed.countParts(); ++i) {
    const auto& part = parsed.getPart(i);
    if (part.getType() != UMSGPAT_PART_TYPE_ARG_NAME) continue;
    std::string name;
    parsed.getSubstring(part).toUTF8String(name);
    names.insert(name);
  }
  return names;
}

TEST(Catalogs, OneCatalogPerSupportedLocale) {
  std::set<std::string_view> compiled;
  for (const auto& entry : MESSAGE_CATALOGS) EXPECT_TRUE(compiled.insert(entry.tag).second) << entry.tag;
  EXPECT_EQ(compiled, std::set<std::string_view>(SUPPORTED_LOCALES.begin(), SUPPORTED_LOCALES.end()));
}

TEST(Catalogs, PatternsCompileAndTranslationsKeepTheEnglishArguments) {
  const auto catalogs = compiled_catalogs();
  const Catalog& english = catalogs.at("en-US");
  std::map<std::string, std::set<std::string>> english_arguments;
  for (const auto& [id, pattern] : english) {
    auto names = argument_names(pattern, "en-US");
    if (auto* error = std::get_if<std::string>(&names)) {
      ADD_FAILURE() << "en-US " << id << ": " << *error;
      continue;
    }
    english_arguments[id] = std::get<std::set<std::string>>(names);
  }
  for (const auto& [tag, catalog] : catalogs) {
    if (tag == "en-US") continue;
    for (const auto& [id, pattern] : catalog) {
      if (!english.contains(id)) {
        ADD_FAILURE() << tag << " holds " << id << ", which en-US lacks";
        continue;
      }
      auto names = argument_names(pattern, tag);
      if (auto* error = std::get_if<std::string>(&names))
        ADD_FAILURE() << tag << " " << id << ": " << *error;
      else
        EXPECT_EQ(std::get<std::set<std::string>>(names), english_arguments[id]) << tag << " " << id;
    }
  }
}

TEST(Catalogs, StoredWithOneEntryPerLineAndTwoSpaceIndentation) {
  const std::filesystem::path dir = std::filesystem::path(PARLINO_TEST_SOURCE_DIR) / "i18n" / "locales";
  for (auto tag : SUPPORTED_LOCALES) {
    std::ifstream in(dir / (std::string(tag) + ".json"));
    ASSERT_TRUE(in) << tag;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 2u) << tag;
    EXPECT_EQ(lines.front(), "{") << tag;
    EXPECT_EQ(lines.back(), "}") << tag;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      const auto& line = lines[i];
      EXPECT_TRUE(line.starts_with("  \"") && line.find("\": \"") != std::string::npos)
          << tag << ".json line " << i + 1 << ": " << line;
      const bool last = i + 2 == lines.size();
      EXPECT_EQ(line.ends_with("\","), !last) << tag << ".json line " << i + 1;
    }
  }
}

}  // namespace
}  // namespace parlino::locale
