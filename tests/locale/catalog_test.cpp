// Checks of the catalogues as compiled into the program and as stored in i18n/locales.
#include "locale/catalogs.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unicode/messagepattern.h>
#include <unicode/msgfmt.h>
#include <unicode/plurrule.h>
#include <unicode/strenum.h>

#include "locale/locale.h"

namespace parlino::locale {
namespace {

using Catalog = std::map<std::string, std::string>;

// Faults in the catalogue text are recorded as test failures of whichever test calls this, and the
// remaining catalogues are still read.
std::map<std::string, Catalog> compiled_catalogs() {
  std::map<std::string, Catalog> out;
  for (const auto& entry : MESSAGE_CATALOGS) {
    // With exceptions turned off, malformed JSON comes back as a discarded value, which
    // is_object() rejects on the next line with the locale named.
    const auto parsed = nlohmann::json::parse(entry.json, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << entry.tag << " is not a JSON object";
    Catalog catalog;
    for (const auto& [id, pattern] : parsed.items()) {
      EXPECT_TRUE(pattern.is_string() && !pattern.get_ref<const std::string&>().empty())
          << entry.tag << " " << id << " must be a non-empty string";
      // A value that isn't a string is left out after being reported, because get would throw on
      // it. An empty string is reported but stays in the catalogue.
      if (pattern.is_string()) catalog[id] = pattern.get<std::string>();
    }
    out.emplace(entry.tag, std::move(catalog));
  }
  return out;
}

// What a translation must keep of a pattern: its argument names, how each plural or select argument
// is used, and the plural keywords of each plural argument.
struct Shape {
  // As sets, these ignore order and repetition: a translation may move an argument or use it
  // twice.
  std::set<std::string> arguments;
  std::map<std::string, UMessagePatternArgType> choices;   // plural, select and selectordinal arguments
  std::map<std::string, std::set<std::string>> keywords;   // plural keywords by argument ("=N" cases left out)
};

// The shape of a pattern, or the ICU error when it does not compile in the locale.
std::variant<Shape, std::string> shape_of(const std::string& pattern, std::string_view tag) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error{};
  const auto text = icu::UnicodeString::fromUTF8(pattern);
  // Building the format for the locale finds errors that stop the pattern from compiling. The
  // separate MessagePattern below is parsed to walk the parts. An invalid tag also ends up in
  // status and is returned as the error.
  icu::MessageFormat format(text, icu::Locale::forLanguageTag(std::string(tag), status), parse_error, status);
  if (U_FAILURE(status)) return std::string(u_errorName(status));
  icu::MessagePattern parsed(text, &parse_error, status);
  if (U_FAILURE(status)) return std::string(u_errorName(status));
  // The index counts parts of the parsed pattern, not characters.
  auto substring = [&](int32_t i) {
    std::string out;
    parsed.getSubstring(parsed.getPart(i)).toUTF8String(out);
    return out;
  };
  Shape shape;
  for (int32_t i = 0; i < parsed.countParts(); ++i) {
    const auto& part = parsed.getPart(i);
    // Parts of nested messages lie in the same flat list, so this loop also meets arguments that
    // appear inside a plural or select branch.
    if (part.getType() != UMSGPAT_PART_TYPE_ARG_START) continue;
    // ICU places the argument's name or number directly after its start part.
    const std::string name = substring(i + 1);
    shape.arguments.insert(name);
    const auto type = part.getArgType();
    if (type != UMSGPAT_ARG_TYPE_PLURAL && type != UMSGPAT_ARG_TYPE_SELECT && type != UMSGPAT_ARG_TYPE_SELECTORDINAL)
      continue;
    shape.choices[name] = type;
    // For "{count, plural, one {# change} other {# changes}}" the argument starts at part 1 and
    // its name is part 2. The scan begins at part 3 with "one", jumps from the message start at 4
    // to its end at 6, and continues at 7 with "other".
    for (int32_t j = i + 2; j < parsed.getLimitPartIndex(i); ++j) {
      const auto& inner = parsed.getPart(j);
      if (inner.getType() == UMSGPAT_PART_TYPE_MSG_START) {
        // Skipping the branch body keeps the selectors of a nested plural from being counted for
        // this argument.
        j = parsed.getLimitPartIndex(j);
      } else if (inner.getType() == UMSGPAT_PART_TYPE_ARG_SELECTOR && type == UMSGPAT_ARG_TYPE_PLURAL) {
        auto keyword = substring(j);
        // Exact cases such as "=0" aren't plural categories, so a translation may add or drop them
        // freely. Selectors of select and selectordinal arguments aren't gathered at all.
        if (!keyword.starts_with('=')) shape.keywords[name].insert(std::move(keyword));
      }
    }
  }
  return shape;
}

// These are the cardinal categories of the locale, and the set is empty if ICU can't supply the
// rules. Both ICU objects are handed over to the caller, hence the unique_ptrs.
std::set<std::string> plural_keywords(std::string_view tag) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::PluralRules> rules(
      icu::PluralRules::forLocale(icu::Locale::forLanguageTag(std::string(tag), status), status));
  std::set<std::string> out;
  if (U_FAILURE(status)) return out;
  std::unique_ptr<icu::StringEnumeration> keywords(rules->getKeywords(status));
  while (const char* keyword = keywords ? keywords->next(nullptr, status) : nullptr) out.insert(keyword);
  return out;
}

// The set is already sorted, so categories print alphabetically, as in "few many one other". The
// expected texts in the tests rely on that order.
std::string joined(const std::set<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Ids whose translation may equal the en-US text in every locale: a keycap's own label.
const std::set<std::string_view> kKeyLabels = {"keyNames.altGr"};

// Ids whose translation may equal the en-US text in a locale: names, loanwords and unit abbreviations the
// language uses as they are.
const std::map<std::string_view, std::set<std::string_view>> kAcceptedCopies = {
    {"cs-CZ", {"dashboard.unit.minutes"}},
    {"da-DK", {"dashboard.unit.minutes", "historyDemo.version", "index.wPM"}},
    {"de-DE", {"historyDemo.version", "index.wPM"}},
    {"es-ES", {"dashboard.unit.minutes"}},
    {"fi-FI", {"dashboard.unit.minutes"}},
    {"fil-PH", {"dashboard.unit.minutes", "index.wPM", "native.menu.file", "native.menu.window"}},
    {"fr-FR", {"dashboard.unit.minutes", "historyDemo.version", "index.questions", "quickDock.assistant"}},
    {"hi-IN", {"index.wPM"}},
    {"hr-HR", {"dashboard.unit.minutes"}},
    {"id-ID", {"native.menu.edit", "native.menu.file"}},
    {"it-IT", {"dashboard.unit.minutes", "native.menu.file"}},
    {"ja-JP", {"index.wPM"}},
    {"ko-KR", {"index.wPM"}},
    {"ms-MY", {"dashboard.unit.minutes", "native.menu.edit"}},
    {"nb-NO", {"dashboard.unit.minutes", "index.wPM"}},
    {"pl-PL", {"dashboard.unit.minutes"}},
    {"pt-BR", {"dashboard.unit.minutes"}},
    {"pt-PT", {"dashboard.unit.minutes"}},
    {"ro-RO", {"dashboard.unit.minutes"}},
    {"sk-SK", {"dashboard.unit.minutes"}},
    {"sv-SE", {"dashboard.unit.minutes", "historyDemo.version"}},
};

// Every fault of one translated catalogue against en-US, each naming the locale and the id.
std::vector<std::string> catalog_problems(std::string_view tag, const Catalog& catalog, const Catalog& english) {
  // Missing ids come first, then the faults of each present id in id order. One id can add several
  // entries, since only an unknown id or a failed compile ends its checks early.
  std::vector<std::string> problems;
  const std::string where(tag);
  auto report = [&](const std::string& id, const std::string& what) { problems.push_back(where + " " + id + ": " + what); };
  for (const auto& [id, _] : english)
    if (!catalog.contains(id)) report(id, "missing; every locale defines every en-US id");
  // A locale without an entry accepts no copies. The contains check comes first because at would
  // throw for it.
  const auto accepted = kAcceptedCopies.contains(tag) ? kAcceptedCopies.at(tag) : std::set<std::string_view>{};
  const auto keywords = plural_keywords(tag);
  for (const auto& [id, pattern] : catalog) {
    const auto source = english.find(id);
    if (source == english.end()) {
      report(id, "not an en-US id");
      continue;
    }
    // This doesn't end the checks for the id: a copied plural may also have the wrong categories
    // for the locale.
    if (pattern == source->second && !accepted.contains(id) && !kKeyLabels.contains(id))
      report(id, "untranslated copy of the en-US text \"" + pattern + "\"");
    auto translated = shape_of(pattern, tag);
    auto original = shape_of(source->second, "en-US");
    if (auto* error = std::get_if<std::string>(&translated)) {
      report(id, "does not compile: " + *error);
      continue;
    }
    // std::get below would throw if the en-US pattern had no shape.
    if (!std::holds_alternative<Shape>(original)) continue;  // the en-US check reports it
    const auto& mine = std::get<Shape>(translated);
    const auto& theirs = std::get<Shape>(original);
    if (mine.arguments != theirs.arguments)
      report(id, "arguments {" + joined(mine.arguments) + "} differ from en-US {" + joined(theirs.arguments) + "}");
    // "Element {kind}" passes the argument check because the name is still there, and is caught
    // only here. The loop runs over the en-US choices, so a plural or select added by the
    // translation isn't reported.
    for (const auto& [name, type] : theirs.choices) {
      const auto kept = mine.choices.find(name);
      if (kept == mine.choices.end() || kept->second != type) report(id, "{" + name + "} must keep its plural or select");
    }
    // The comparison is with the locale's own categories, not with those en-US uses: Polish needs
    // four where English has two. Both a missing and a surplus category count as faults.
    for (const auto& [name, used] : mine.keywords)
      if (used != keywords)
        report(id, "plural {" + name + "} has categories {" + joined(used) + "}; " + where + " has {" + joined(keywords) + "}");
  }
  return problems;
}

TEST(Catalogs, OneCatalogPerSupportedLocaleInTheirOrder) {
  // A fatal check, because the loop indexes both lists by the same position.
  ASSERT_EQ(MESSAGE_CATALOGS.size(), SUPPORTED_LOCALES.size());
  for (std::size_t i = 0; i < SUPPORTED_LOCALES.size(); ++i) EXPECT_EQ(MESSAGE_CATALOGS[i].tag, SUPPORTED_LOCALES[i]);
}

TEST(Catalogs, EnglishPatternsCompile) {
  // The map needs a name of its own: looping over at() of a temporary could leave the loop with a
  // destroyed catalogue.
  const auto catalogs = compiled_catalogs();
  for (const auto& [id, pattern] : catalogs.at("en-US")) {
    const auto shape = shape_of(pattern, "en-US");
    if (const auto* error = std::get_if<std::string>(&shape)) ADD_FAILURE() << "en-US " << id << ": " << *error;
  }
}

TEST(Catalogs, EveryLocaleTranslatesEveryEnglishMessage) {
  const auto catalogs = compiled_catalogs();
  const Catalog& english = catalogs.at("en-US");
  for (const auto& [tag, catalog] : catalogs) {
    // Compared with itself, en-US would be reported as an untranslated copy throughout.
    if (tag == "en-US") continue;
    for (const auto& problem : catalog_problems(tag, catalog, english)) ADD_FAILURE() << problem;
  }
}

TEST(Catalogs, EachFaultOfATranslationIsReportedWithItsLocaleAndId) {
  const Catalog english = {
      {"native.a.plain", "Try again."},
      {"native.a.named", "Line {line}"},
      {"native.a.count", "{count, plural, one {# change} other {# changes}}"},
      {"native.a.kind", "{kind, select, file {A file} other {An item}}"},
      {"native.menu.help", "Help"},
  };
  const Catalog good = {
      {"native.a.plain", "Spróbuj ponownie."},
      {"native.a.named", "Wiersz {line}"},
      {"native.a.count", "{count, plural, one {# zmiana} few {# zmiany} many {# zmian} other {# zmiany}}"},
      {"native.a.kind", "{kind, select, file {Plik} other {Element}}"},
      {"native.menu.help", "Pomoc"},
  };
  // The unchanged translation must give no problems, so that whatever a case below reports comes
  // from its single change.
  EXPECT_EQ(catalog_problems("pl-PL", good, english), std::vector<std::string>{});

  struct Case {
    std::string_view what;
    std::string id;
    std::optional<std::string> pattern;  // nullopt: the id is left out
    std::string expected;
  };
  // ICU refuses a plural without "other", so that case stops at the compile error and never
  // reaches the category check. Dropping "few" and "many" instead still compiles and is reported
  // by category.
  const Case cases[] = {
      {"missing id", "native.a.plain", std::nullopt, "pl-PL native.a.plain: missing"},
      {"extra id", "native.a.extra", "Dodatkowy", "pl-PL native.a.extra: not an en-US id"},
      {"renamed argument", "native.a.named", "Wiersz {row}", "pl-PL native.a.named: arguments {row} differ"},
      {"plural without other", "native.a.count", "{count, plural, one {# zmiana} few {# zmiany} many {# zmian}}",
       "pl-PL native.a.count: does not compile"},
      {"plural missing a category", "native.a.count", "{count, plural, one {# zmiana} other {# zmiany}}",
       "pl-PL native.a.count: plural {count} has categories {one other}; pl-PL has {few many one other}"},
      {"select turned plain", "native.a.kind", "Element {kind}", "pl-PL native.a.kind: {kind} must keep its plural or select"},
      {"untranslated copy", "native.menu.help", "Help", "pl-PL native.menu.help: untranslated copy"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so faults don't add up.
    Catalog faulty = good;
    if (c.pattern)
      faulty[c.id] = *c.pattern;
    else
      faulty.erase(c.id);
    const auto problems = catalog_problems("pl-PL", faulty, english);
    // Exactly one problem also proves that a fault doesn't set off a second, unrelated report.
    // Being fatal, the check guards problems[0] below.
    ASSERT_EQ(problems.size(), 1u) << c.what;
    // Only the beginning is compared, since the expected texts leave out endings such as the ICU
    // error name.
    EXPECT_TRUE(problems[0].starts_with(c.expected)) << c.what << ": " << problems[0];
  }
}

TEST(Catalogs, LanguagesWithoutPluralFormsUseOnlyOther) {
  const Catalog english = {{"native.a.count", "{count, plural, one {# change} other {# changes}}"}};
  EXPECT_EQ(catalog_problems("ja-JP", {{"native.a.count", "{count, plural, other {# 件の変更}}"}}, english),
            std::vector<std::string>{});
  // Japanese has just "other", so the set {one other} differs from {other} and gives one problem,
  // although en-US itself uses "one".
  EXPECT_EQ(catalog_problems("ja-JP", {{"native.a.count", "{count, plural, one {# 件} other {# 件の変更}}"}}, english).size(), 1u);
}

TEST(Catalogs, StoredWithOneEntryPerLineAndTwoSpaceIndentation) {
  // The files are read from the source tree, as the layout can be seen only in the stored text.
  const std::filesystem::path dir = std::filesystem::path(PARLINO_TEST_SOURCE_DIR) / "i18n" / "locales";
  for (auto tag : SUPPORTED_LOCALES) {
    std::ifstream in(dir / (std::string(tag) + ".json"));
    ASSERT_TRUE(in) << tag;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Two lines are the least possible, the opening and closing brace. The loop below then has
    // nothing to check.
    ASSERT_GE(lines.size(), 2u) << tag;
    EXPECT_EQ(lines.front(), "{") << tag;
    EXPECT_EQ(lines.back(), "}") << tag;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      const auto& line = lines[i];
      // The quote must follow exactly two spaces, and the key and the start of its string value
      // must share the line.
      EXPECT_TRUE(line.starts_with("  \"") && line.find("\": \"") != std::string::npos)
          << tag << ".json line " << i + 1 << ": " << line;
      // In a file of five lines the entries are at 1, 2 and 3. For 3 the sum is 5, so it must have
      // no comma, while 1 and 2 must end with one.
      const bool last = i + 2 == lines.size();
      EXPECT_EQ(line.ends_with("\","), !last) << tag << ".json line " << i + 1;
    }
  }
}

}  // namespace
}  // namespace parlino::locale
