/*
 * Splits text into rows of cells by one of three routes: a quote-aware CSV scanner, one cell per
 * line for TXT, and tab-separated or whole lines for pasted text. The last two share the line
 * splitter, and all three hand their records to one function that drops blank rows and enforces
 * the limits. Line numbers count the lines of the source, blank ones included, so a row can be
 * found again in the file. The first error ends the parse and no partial rows are returned.
 */
#include "dictionary/import_export/parse.h"

#include "core/utf8.h"
#include "locale/message.h"

namespace parlino::dictionary::import_export {
namespace {

constexpr std::string_view kTooManyColumns = "native.dictionary_transfer.the_table_has_too_many_columns_keep_only_the";
constexpr std::string_view kTooManyRows = "native.dictionary_transfer.the_import_file_can_contain_up_to_1_000";
constexpr std::string_view kUnsupportedFormat = "native.dictionary_transfer.only_csv_and_txt_files_are_supported";
constexpr std::string_view kPastedTooLarge = "native.dictionary_transfer.pasted_content_must_be_1_mib_or_smaller";
constexpr std::string_view kUnclosedQuote = "native.dictionary_transfer.csv_unclosed_quote";
constexpr std::string_view kUnescapedQuote = "native.dictionary_transfer.csv_unescaped_quote";
constexpr std::string_view kAfterQuote = "native.dictionary_transfer.csv_after_quote";
constexpr std::string_view kCsvEncoding = "native.dictionary_transfer.the_csv_text_encoding_is_invalid";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

Error parse_message(std::string_view id) { return Error(locale::LocalizedMessage(std::string(id))); }

Error at_line(std::string_view id, std::uint64_t line) {
  return Error(locale::LocalizedMessage::with_values(
      std::string(id), {{"line", locale::MessageValue::count(line)}}));
}

// CSV: one pass checks the quoting, counts lines and reads the records. Line breaks outside
// quotes end a record; inside quotes they are kept as they stand.
Result<std::vector<ImportRow>> parse_csv(std::string_view text) {
  if (!utf8::is_valid(text)) return fail(parse_message(kCsvEncoding));
  std::vector<ImportRow> rows;
  std::vector<std::string> cells;
  // The two counters part when a quoted cell spans lines: line moves on with the text, while
  // record_line stays where the record began.
  std::uint64_t line = 1;
  std::uint64_t record_line = 1;
  bool record_open = false;  // a record has begun on this or an earlier line
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto is_break = [&](std::size_t at) { return text[at] == '\n' || text[at] == '\r'; };
  auto skip_break = [&] {
    if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
    ++i;
    ++line;
  };
  // An empty line opens no record, so nothing is pushed for it. The clear puts the moved-from
  // vector back into a known state for the next record.
  auto end_record = [&]() -> Result<void> {
    if (record_open) PARLINO_TRY(push_row(rows, record_line, std::move(cells)));
    cells.clear();
    record_open = false;
    return {};
  };
  auto start_field = [&] {
    if (!record_open) {
      record_open = true;
      record_line = line;
    }
  };
  // Position i is at the start of a field.
  bool after_comma = false;
  auto take_comma = [&]() -> Result<void> {
    ++i;
    after_comma = true;
    // The field before the comma is already stored and the comma promises another, so the 64th
    // comma of a record fails: 64 + 1 > 64.
    if (cells.size() + 1 > kMaxCells) return fail(parse_message(kTooManyColumns));
    return {};
  };
  while (i < n) {
    if (is_break(i)) {
      // A comma just before the break still owes an empty last field: "a," gives "a" and "".
      if (after_comma) cells.emplace_back();
      after_comma = false;
      PARLINO_TRY(end_record());
      skip_break();
      continue;
    }
    // Must run before the cell is read, because a quoted cell can move the line counter past the
    // record's first line.
    start_field();
    after_comma = false;
    if (text[i] == ',') {
      cells.emplace_back();
      PARLINO_TRY(take_comma());
      continue;
    }
    std::string cell;
    if (text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        const char c = text[i];
        if (c == '"') {
          // A doubled quote stands for one and does not close the cell: "a""b" in quotes reads as
          // a"b.
          if (i + 1 < n && text[i + 1] == '"') {
            cell.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        cell.push_back(c);
        // Both characters are kept, but c is still the CR, so the pair counts as one line below.
        if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
          cell.push_back('\n');
          ++i;
        }
        if (c == '\r' || c == '\n') ++line;
        ++i;
      }
      // The line reported is the one where the text ran out, not the one where the quote opened.
      if (!closed) return fail(at_line(kUnclosedQuote, line));
      // Even a space between the closing quote and the comma is refused.
      if (i < n && text[i] != ',' && !is_break(i)) return fail(at_line(kAfterQuote, line));
    } else {
      // Spaces are kept, and a quote is allowed only as a field's first character, so a space
      // before an opening quote is an error.
      while (i < n && text[i] != ',' && !is_break(i)) {
        if (text[i] == '"') return fail(at_line(kUnescapedQuote, line));
        cell.push_back(text[i]);
        ++i;
      }
    }
    cells.push_back(std::move(cell));
    if (i < n && text[i] == ',') PARLINO_TRY(take_comma());
  }
  // Text may end without a break, so the last record is closed here just as a break would close
  // it.
  if (after_comma) cells.emplace_back();
  PARLINO_TRY(end_record());
  return rows;
}

}  // namespace

void to_json(nlohmann::json& j, const ImportRow& row) {
  j = nlohmann::json::object();
  j["line"] = row.line;
  j["cells"] = row.cells;
}

void to_json(nlohmann::json& j, const ImportDocument& document) {
  j = nlohmann::json::object();
  j["name"] = document.name;
  j["format"] = document.format;
  j["rows"] = document.rows;
}

// The views point into the given text, which must outlive them. Empty lines are listed to keep the
// numbers true: "a", CR LF, LF, "b" gives 1 "a", 2 "" and 3 "b".
std::vector<std::pair<std::uint64_t, std::string_view>> text_lines(std::string_view text) {
  std::vector<std::pair<std::uint64_t, std::string_view>> lines;
  std::size_t start = 0;
  std::uint64_t number = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.emplace_back(number++, text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(number, text.substr(start));
  return lines;
}

// The width is checked before blankness, so 65 empty cells fail, while a blank row is dropped
// without counting towards the row limit.
Result<void> push_row(std::vector<ImportRow>& rows, std::uint64_t line, std::vector<std::string> cells) {
  if (cells.size() > kMaxCells) return fail(parse_message(kTooManyColumns));
  bool blank = true;
  for (const auto& cell : cells) blank = blank && utf8::is_blank(cell);
  if (blank) return {};
  if (rows.size() >= kMaxRows) return fail(parse_message(kTooManyRows));
  rows.push_back(ImportRow{line, std::move(cells)});
  return {};
}

Result<std::vector<ImportRow>> parse_file_text(std::string_view text, std::string_view format) {
  if (format == "csv") return parse_csv(text);
  if (format != "txt") return fail(parse_message(kUnsupportedFormat));
  std::vector<ImportRow> rows;
  // Commas and tabs do not split a TXT line: "a,b" stays one cell.
  for (auto [number, line] : text_lines(text)) PARLINO_TRY(push_row(rows, number, {std::string(line)}));
  return rows;
}

Result<std::vector<ImportRow>> parse_pasted_text(std::string_view text) {
  if (text.size() > kMaxPastedBytes) return fail(parse_message(kPastedTooLarge));
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  // One tab anywhere switches the whole text to columns; a line without tabs then still gives a
  // single cell.
  const bool tabbed = text.find('\t') != std::string_view::npos;
  std::vector<ImportRow> rows;
  for (auto [number, line] : text_lines(text)) {
    std::vector<std::string> cells;
    if (!tabbed) {
      cells.emplace_back(line);
    } else {
      std::size_t tabs = 0;
      for (char c : line) tabs += c == '\t';
      // Counted before any cell is built: 63 tabs make 64 cells and pass, 64 tabs fail.
      if (tabs > kMaxCells - 1) return fail(parse_message(kTooManyColumns));
      std::size_t start = 0;
      for (std::size_t at = line.find('\t'); at != std::string_view::npos; at = line.find('\t', start)) {
        cells.emplace_back(line.substr(start, at - start));
        start = at + 1;
      }
      // What follows the last tab is a cell even when empty, so "a" and a tab give two.
      cells.emplace_back(line.substr(start));
    }
    PARLINO_TRY(push_row(rows, number, std::move(cells)));
  }
  return rows;
}

}  // namespace parlino::dictionary::import_export
