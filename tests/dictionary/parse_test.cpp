// Term lists as tables: lines, TXT, CSV, pasted text and their limits; file bytes to text.
#include <gtest/gtest.h>

#include <cstdint>

#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>

#include "dictionary/errors.h"
#include "dictionary/import_export/import_file.h"
#include "dictionary/import_export/parse.h"
#include "locale/message.h"
#include "support/temp_dir.h"

namespace parlino::dictionary::import_export {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::pair<std::uint64_t, std::vector<std::string>>>;

// Checks the path from imported bytes to table rows: reading a file within its limit, decoding it
// to text, splitting it into lines or CSV records, and turning the result into JSON. Each stage is
// called alone with small inputs, most of them in tables of cases. Accepted rows are reduced by
// this helper to line numbers and cells for comparison, while failures are reduced to a message id
// and line.
Rows plain(const std::vector<ImportRow>& rows) {
  Rows out;
  for (const auto& r : rows) out.emplace_back(r.line, r.cells);
  return out;
}

// The message id and its `line` value (0 without one).
// The line is a count: an exact integer.
std::pair<std::string, std::uint64_t> refusal(const Error& e) {
  // An error with no localized message gets an id starting with "<plain>", which no expected id
  // matches, so the test fails and shows the text.
  const auto* m = e.find<locale::LocalizedMessage>();
  if (!m) return {"<plain> " + e.message(), 0};
  auto it = m->values().find("line");
  return {m->id(), it == m->values().end() ? 0 : std::get<std::uint64_t>(it->second.value())};
}

TEST(TextLines, BreaksAreLfCrAndCrLfAndAFinalBreakAddsNoLine) {
  auto lines = text_lines("a\r\nb\rc\nd\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], (std::pair<std::uint64_t, std::string_view>{3, "c"}));
  EXPECT_TRUE(text_lines("").empty());
  // Two breaks end two empty lines; splitting alone does not drop blank lines, that happens when
  // rows are made.
  EXPECT_EQ(text_lines("\n\n").size(), 2u);
}

TEST(ParseFileText, Tables) {
  struct Case {
    std::string text, format;
    Rows rows;
  };
  const Case cases[] = {
      {"a\n\nb", "txt", {{1, {"a"}}, {3, {"b"}}}},
      {" a, \"b\"\t\n   \n", "txt", {{1, {" a, \"b\"\t"}}}},
      {"a,\"x\"\"y\"\n\"two\nlines\",b\nc", "csv", {{1, {"a", "x\"y"}}, {2, {"two\nlines", "b"}}, {4, {"c"}}}},
      {"a\n\nb,", "csv", {{1, {"a"}}, {3, {"b", ""}}}},
      {",,,\n\"a\r\nb\"\r\nc", "csv", {{2, {"a\r\nb"}}, {4, {"c"}}}},
      {"", "csv", {}},
      {"", "txt", {}},
  };
  for (const auto& c : cases) {
    auto rows = parse_file_text(c.text, c.format);
    ASSERT_TRUE(rows) << c.text << ": " << rows.error().report();
    EXPECT_EQ(plain(*rows), c.rows) << c.text;
  }
}

TEST(ParseFileText, Refusals) {
  // All the fields are empty, yet the line is refused: the column limit applies even to a record
  // that would give no row.
  const std::string many(64, ',');  // 65 empty fields
  struct Case {
    std::string text, format;
    std::string id;
    std::uint64_t line;
  };
  const Case cases[] = {
      {"a", "CSV", "native.dictionary_transfer.only_csv_and_txt_files_are_supported", 0},
      {"ok\n \"word\"", "csv", "native.dictionary_transfer.csv_unescaped_quote", 2},
      {"\"a\" ,b", "csv", "native.dictionary_transfer.csv_after_quote", 1},
      {"\"open\n", "csv", "native.dictionary_transfer.csv_unclosed_quote", 2},
      {many, "csv", "native.dictionary_transfer.the_table_has_too_many_columns_keep_only_the", 0},
  };
  for (const auto& c : cases) {
    auto rows = parse_file_text(c.text, c.format);
    ASSERT_FALSE(rows) << c.text;
    EXPECT_EQ(refusal(rows.error()), (std::pair<std::string, std::uint64_t>{c.id, c.line})) << c.text;
  }
  EXPECT_TRUE(parse_file_text(std::string(63, ',') + "x", "csv")) << "64 fields pass";
}

TEST(ParseLimits, AThousandRowsWithBlankOnesBetweenPassOneMoreFails) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "t" + std::to_string(i) + "\n \n";
  auto rows = parse_file_text(text, "txt");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1000u);
  EXPECT_EQ(rows->back().line, 1999u);
  auto over = parse_file_text(text + "one more", "csv");
  ASSERT_FALSE(over);
  EXPECT_EQ(refusal(over.error()).first, "native.dictionary_transfer.the_import_file_can_contain_up_to_1_000");
}

TEST(ParsePasted, TabsMarkAndSize) {
  // The literal is split after the byte order mark because "a" is a hex digit and would otherwise
  // be read as part of the \xBF escape.
  auto rows = parse_pasted_text("\xEF\xBB\xBF" "a\tb\nc, d\n" + std::string(63, '\t'));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u) << "the line of tabs alone is blank";
  EXPECT_EQ((*rows)[0].cells, (std::vector<std::string>{"a", "b"}));
  // Only tabs separate pasted cells, so the comma stays inside the cell.
  EXPECT_EQ((*rows)[1].cells, (std::vector<std::string>{"c, d"}));
  // 63 tabs make 64 cells, the most allowed; the next input has one tab more.
  auto wide = parse_pasted_text(std::string(63, '\t') + "x");
  ASSERT_TRUE(wide);
  EXPECT_EQ((*wide)[0].cells.size(), 64u);
  auto too_wide = parse_pasted_text(std::string(64, '\t') + "x");
  ASSERT_FALSE(too_wide);
  EXPECT_EQ(refusal(too_wide.error()).first, "native.dictionary_transfer.the_table_has_too_many_columns_keep_only_the");

  // The limit itself is allowed; one byte more is refused.
  std::string limit(kMaxPastedBytes, 'a');
  EXPECT_TRUE(parse_pasted_text(limit));
  auto over = parse_pasted_text(limit + "a");
  ASSERT_FALSE(over);
  EXPECT_EQ(refusal(over.error()).first, "native.dictionary_transfer.pasted_content_must_be_1_mib_or_smaller");
}

TEST(ImportDocumentJson, RowsAndCells) {
  ImportDocument doc{"terms.csv", "csv", {{3, {"a", "b"}}}};
  // Compared as parsed values, so the order of members does not matter.
  EXPECT_EQ(nlohmann::json(doc), nlohmann::json::parse(R"({"name":"terms.csv","format":"csv","rows":[{"line":3,"cells":["a","b"]}]})"));
}

TEST(DecodeImportBytes, MarksAndStrictness) {
  struct Case {
    std::string bytes;
    std::optional<std::string> text;  // none: refused with `id`
    std::string_view id;
  };
  // A mark selects the encoding and is removed. FF FE 41 leaves one byte, half a UTF-16 unit. FE
  // FF 00 41 is big-endian "A". FF FE 00 D8 is the unit D800, a high surrogate with no partner. In
  // C3 28 the second byte cannot continue the first. Texts with a zero byte are given a length, as
  // the literal would otherwise stop there, and a zero byte in the input is kept.
  const Case cases[] = {
      {"", "", ""},
      {"\xEF\xBB\xBF", "", ""},
      {"\xFF\xFE", "", ""},
      {"\xEF\xBB\xBF" "K\xC3\xB6ln", "K\xC3\xB6ln", ""},
      {std::string("\xFF\xFE\x41", 3), std::nullopt, "native.dictionary_transfer.the_utf_16le_file_length_is_invalid_save_it"},
      {std::string("\xFE\xFF\x00\x41", 4), "A", ""},
      {std::string("\xFF\xFE\x00\xD8", 4), std::nullopt, "native.dictionary_transfer.the_file_encoding_is_invalid_save_it_as_utf"},
      {"\xC3\x28", std::nullopt, "native.dictionary_transfer.the_file_encoding_is_invalid_save_it_as_utf"},
      {std::string("a\0b", 3), std::string("a\0b", 3), ""},
  };
  for (const auto& c : cases) {
    auto text = decode_import_bytes(c.bytes);
    if (c.text) {
      ASSERT_TRUE(text) << text.error().report();
      EXPECT_EQ(*text, *c.text);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(refusal(text.error()).first, c.id);
    }
  }
}

TEST(ReadImportFile, LimitFormatAndNonRegularFiles) {
  parlino::test::TempDir dir;
  auto write = [&](std::string name, std::string bytes) {
    // The unnamed stream is closed at the end of this statement, so the bytes are on file before
    // the path is returned.
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return dir.path() / name;
  };
  auto limit = read_import_file(write("limit.csv", std::string(kMaxImportFileBytes, 'a')));
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->size(), kMaxImportFileBytes);
  auto over = read_import_file(write("over.csv", std::string(kMaxImportFileBytes + 1, 'a')));
  ASSERT_FALSE(over);
  EXPECT_EQ(refusal(over.error()).first, "native.dictionary_transfer.the_import_file_must_be_1_mib_or_smaller");

  // A plain blocking open of a pipe waits for a writer, and none comes here; the reader has to
  // refuse it without hanging.
  const auto fifo = dir.path() / "pipe.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& path : std::vector<fs::path>{fifo, dir.path(), dir.path() / "missing.csv"}) {
    auto refused = read_import_file(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refusal(refused.error()).first, "native.dictionary_transfer.could_not_open_the_selected_file") << path;
  }

  EXPECT_EQ(selected_file_format("/x/Terms.CSV").value(), "csv");
  EXPECT_EQ(selected_file_format("/x/a.Txt").value(), "txt");
  // Only the last extension counts, so ".csv.bak" fails, and a name that is just ".csv" is a
  // hidden file with no extension.
  for (auto bad : {"/x/terms", "/x/terms.csv.bak", "/x/.csv"}) EXPECT_FALSE(selected_file_format(bad)) << bad;
  EXPECT_EQ(selected_file_name("/x/terms.csv").value(), "terms.csv");
}

}  // namespace
}  // namespace parlino::dictionary::import_export
