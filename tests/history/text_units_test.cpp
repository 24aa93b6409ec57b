/*
 * Checks the unit count of dictated text twice: by calling dictated_text_units directly, and
 * through the SQL function that register_dictated_text_units adds to a connection.
 */
#include <gtest/gtest.h>

#include "history/entries.h"
#include "support/temp_dir.h"

namespace parlino::history {
namespace {

TEST(DictatedTextUnits, CountsWordsSymbolsAndIdeographs) {
  struct Case {
    std::string_view text;
    std::uint64_t units;
  };
  // `Hello, world!` gives 4: two words and two marks. An apostrophe or decimal point inside a word
  // adds nothing. Hiragana counts per character, while a katakana run counts once.
  const std::vector<Case> cases = {
      {"", 0},
      {"   ", 0},
      {"Hello, world!", 4},
      {"你好。", 3},
      {"don't stop", 2},
      {"3.14 apples", 2},
      {"ひらがな", 4},
      {"カタカナ", 1},
      {"👍🏽 ok", 2},
      {"a\tb\nc", 3},
      {"e\u0301te\u0301", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(dictated_text_units(c.text), c.units) << c.text;
}

TEST(DictatedTextUnits, SqlFunctionAcceptsOnlyText) {
  test::TempDir dir;
  auto db = sqlite::Connection::open(dir / "f.db");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(register_dictated_text_units(*db).has_value());
  auto ok = db->prepare("SELECT dictated_text_units('Hello, world!')");
  ASSERT_TRUE(ok.has_value() && ok->step().value_or(false));
  EXPECT_EQ(*ok->int64(0), 4);
  // The argument's type is checked when the function runs, so prepare succeeds and step fails.
  for (std::string_view sql : {"SELECT dictated_text_units(NULL)", "SELECT dictated_text_units(5)"}) {
    auto stmt = db->prepare(sql);
    ASSERT_TRUE(stmt.has_value());
    EXPECT_FALSE(stmt->step().has_value()) << sql;
  }
}

}  // namespace
}  // namespace parlino::history
