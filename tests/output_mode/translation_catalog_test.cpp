#include <set>
#include <algorithm>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "output_mode/languages.h"

namespace parlino::output_mode {
namespace {

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(TranslationCatalogTest, BuiltInCatalogueContent) {
  const auto& catalog = translation_catalog();
  EXPECT_EQ(catalog.version, "2026-10-06");
  ASSERT_EQ(catalog.languages.size(), 303u);
  EXPECT_EQ(catalog.languages.front().code, "en");
  EXPECT_EQ(catalog.languages.back().code, "it-IT");

  std::set<std::string> folded;
  std::set<std::string> rtl;
  for (const auto& language : catalog.languages) {
    EXPECT_TRUE(folded.insert(lower(language.code)).second) << language.code;
    EXPECT_TRUE(language.direction == "ltr" || language.direction == "rtl") << language.code;
    EXPECT_FALSE(language.name_en.empty() || language.name_zh.empty() || language.native_name.empty())
        << language.code;
    if (language.direction == "rtl") rtl.insert(language.code);
  }
  EXPECT_EQ(rtl, (std::set<std::string>{"ar", "bal", "prs", "dv", "he", "ckb", "ms-Arab", "bm-Nkoo", "ps", "fa",
                                        "pa-Arab", "sd", "ur", "ug", "yi", "ar-SA", "ks"}));
  EXPECT_FALSE(folded.contains("zh"));
  EXPECT_FALSE(folded.contains("pt"));

  auto find = [&](std::string_view code) {
    return *std::ranges::find(catalog.languages, code, &TranslationLanguage::code);
  };
  auto zh = find("zh-Hans");
  EXPECT_EQ(zh.name_en, "Chinese (Simplified)");
  EXPECT_EQ(zh.name_zh, "简体中文");
  EXPECT_EQ(find("he").native_name, "עברית");
  EXPECT_EQ(find("pt-BR").native_name, "português (Brasil)");
  EXPECT_EQ(find("en-US").native_name, "American English");
}

TEST(TranslationCatalogTest, DocumentsAreReadStrictly) {
  constexpr std::string_view kLanguage =
      R"({"code": "en", "name_en": "English", "name_zh": "英语", "native_name": "English", "direction": "ltr")";
  struct Case {
    std::string document;
    bool valid;
  };
  const Case cases[] = {
      {fmt::format(R"({{"version": "v", "languages": [{}}}]}})", kLanguage), true},
      {fmt::format(R"({{"version": "v", "sources": {{"a": "b"}}, "languages": [{}, "sources": ["a"]}}]}})", kLanguage),
       true},
      {fmt::format(R"({{"languages": [{}}}]}})", kLanguage), false},
      {R"({"version": "v"})", false},
      {R"({"version": "v", "languages": [{"code": "en", "name_en": "English", "name_zh": "英语", "direction": "ltr"}]})",
       false},
      {fmt::format(R"({{"version": 1, "languages": [{}}}]}})", kLanguage), false},
      {fmt::format(R"({{"version": "v", "languages": [{}}}]}} x)", kLanguage), false},
      {fmt::format(R"({{"version": "v", "languages": [{}}}]}}  )", kLanguage), true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_translation_catalog(c.document).has_value(), c.valid) << c.document;
}

TEST(TranslationCatalogTest, NormalizesTargetLanguages) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> code;
  };
  const Case cases[] = {
      {" ja ", "ja"},
      {"ZH-hans", "zh-Hans"},
      {"EN-us", "en-US"},
      {"es-419", "es-419"},
      {"\u00a0fr\u3000", "fr"},
      {"zh-hant-tw", "zh-Hant-TW"},
      {"zh", std::nullopt},
      {"pt", std::nullopt},
      {"en-", std::nullopt},
      {"en_US", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\u00e9n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_target_language(c.text).value_or("<none>"), c.code.value_or("<none>")) << c.text;
  }
}

}  // namespace
}  // namespace parlino::output_mode
