// Web URLs: whatever the parser accepts, its text parses back to the same URL and writes the same
// text again; the form reader takes any query.
#include "core/web_url.h"
#include "fuzz_support.h"

using namespace parlino;

namespace {

bool same(const WebUrl& a, const WebUrl& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host == b.host &&
         a.port == b.port && a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  auto url = parse_web_url(input);
  if (!url) return 0;
  const std::string text = serialize(*url);
  auto again = parse_web_url(text);
  if (!again) std::fprintf(stderr, "%s does not parse back: %s\n", text.c_str(), again.error().message().c_str());
  PARLINO_FUZZ_CHECK(again.has_value());
  PARLINO_FUZZ_CHECK(same(*url, *again));
  PARLINO_FUZZ_CHECK(serialize(*again) == text);
  if (url->query) (void)parse_form(*url->query);
  return 0;
}
