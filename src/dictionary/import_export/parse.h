// Term lists as tables: TXT, CSV and pasted text split into rows of cells with the line each row
// begins on. Native code only splits and checks; choosing the term column is the page's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace parlino::dictionary::import_export {

inline constexpr std::size_t kMaxCells = 64;
inline constexpr std::size_t kMaxRows = 1000;
inline constexpr std::size_t kMaxPastedBytes = 1048576;

struct ImportRow {
  std::uint64_t line = 0;
  std::vector<std::string> cells;
};

struct ImportDocument {
  std::string name;    // the file's name; "" for pasted text
  std::string format;  // "csv", "txt" or "paste"
  std::vector<ImportRow> rows;
};

void to_json(nlohmann::json& j, const ImportRow& row);
void to_json(nlohmann::json& j, const ImportDocument& document);  // keys name, format, rows

// Lines cut at LF, CR and CR LF, numbered from 1; a final break starts no line.
std::vector<std::pair<std::uint64_t, std::string_view>> text_lines(std::string_view text);
// Appends a row unless it is blank; more than 64 cells or a 1,001st row fail.
[[nodiscard]] Result<void> push_row(std::vector<ImportRow>& rows, std::uint64_t line, std::vector<std::string> cells);
// `format` is exactly "csv" or "txt"; the text has no byte order mark.
[[nodiscard]] Result<std::vector<ImportRow>> parse_file_text(std::string_view text, std::string_view format);
// Pasted text: at most 1 MiB, a leading mark dropped, split at tabs when it holds any.
[[nodiscard]] Result<std::vector<ImportRow>> parse_pasted_text(std::string_view text);

}  // namespace parlino::dictionary::import_export
