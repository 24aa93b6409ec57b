// RFC 3339 and HTTP dates: a parsed instant lies within the four-digit years (widened by a day for
// zone offsets), and an RFC 3339 instant written back parses to the same instant.
#include <chrono>

#include "core/time.h"
#include "fuzz_support.h"

using namespace parlino;
using namespace std::chrono;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  const SystemTime lowest = SystemTime{sys_days{year{0} / January / 1}} - days{1};
  const SystemTime highest = SystemTime{sys_days{year{10000} / January / 1}} + days{1};
  if (auto t = parse_rfc3339(text)) {
    PARLINO_FUZZ_CHECK(*t >= lowest && *t < highest);
    if (*t >= SystemTime{sys_days{year{0} / January / 1}} && *t < SystemTime{sys_days{year{10000} / January / 1}}) {
      const auto written = format_rfc3339(*t);
      PARLINO_FUZZ_CHECK(parse_rfc3339(written) == t);
    }
  }
  if (auto t = parse_http_date(text)) PARLINO_FUZZ_CHECK(*t >= lowest && *t < highest);
  return 0;
}
