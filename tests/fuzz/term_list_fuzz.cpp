// Term lists: file bytes decode to UTF-8 or fail with a message; every parse yields at most 1,000
// rows of 1 to 64 cells with rising line numbers, none of them blank.
#include "core/utf8.h"
#include "dictionary/import_export/import_file.h"
#include "dictionary/import_export/parse.h"
#include "fuzz_support.h"

using namespace parlino;
using namespace parlino::dictionary::import_export;

namespace {

void check_rows(const Result<std::vector<ImportRow>>& rows) {
  if (!rows) return;
  PARLINO_FUZZ_CHECK(rows->size() <= kMaxRows);
  std::uint64_t last = 0;
  for (const auto& row : *rows) {
    PARLINO_FUZZ_CHECK(row.line > last);
    last = row.line;
    PARLINO_FUZZ_CHECK(!row.cells.empty() && row.cells.size() <= kMaxCells);
    bool blank = true;
    for (const auto& cell : row.cells) blank = blank && utf8::is_blank(cell);
    PARLINO_FUZZ_CHECK(!blank);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const auto bytes = fuzz::as_text(data, size);
  auto text = decode_import_bytes(bytes);
  if (text) {
    PARLINO_FUZZ_CHECK(utf8::is_valid(*text));
    check_rows(parse_file_text(*text, "csv"));
    check_rows(parse_file_text(*text, "txt"));
    check_rows(parse_pasted_text(*text));
  }
  return 0;
}
