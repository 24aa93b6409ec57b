// UUIDs: a parsed id writes as 36 lowercase characters that parse to the same id.
#include <algorithm>
#include <cctype>

#include "core/uuid.h"
#include "fuzz_support.h"

using namespace parlino;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  for (auto parsed : {Uuid::parse(text), Uuid::parse_any(text)}) {
    if (!parsed) continue;
    const std::string written = parsed->to_string();
    PARLINO_FUZZ_CHECK(written.size() == 36);
    PARLINO_FUZZ_CHECK(std::none_of(written.begin(), written.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)); }));
    const auto again = Uuid::parse(written);
    PARLINO_FUZZ_CHECK(again && again->to_string() == written);
  }
  return 0;
}
