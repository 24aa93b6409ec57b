// Launch arguments and deep links: the input is a list of arguments separated by NUL bytes, the
// program path first. The update-health switch reads or fails; the URLs a launch carries and the
// URLs a later launch opens are arguments of the application's scheme, in their order.
#include <algorithm>
#include <string>
#include <vector>

#include "app/entry.h"
#include "fuzz_support.h"
#include "shell/deep_link.h"

using namespace parlino;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view rest = fuzz::as_text(data, size);
  for (;;) {
    const auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (auto token = app::entry::update_health_value(args); token && *token) PARLINO_FUZZ_CHECK((*token)->size() == 64);

  const shell::DeepLinks links({"parlino"}, args);
  const auto& urls = links.launch_urls();
  PARLINO_FUZZ_CHECK(urls.size() < args.size());
  auto next = args.begin() + 1;
  for (const std::string& url : urls) {  // a subsequence of the arguments after the program path
    next = std::find(next, args.end(), url);
    PARLINO_FUZZ_CHECK(next != args.end());
    ++next;
  }
  if (auto opened = links.opening(args)) {
    PARLINO_FUZZ_CHECK(!opened->empty() && opened->size() == args.size() - 1);
    PARLINO_FUZZ_CHECK(std::equal(opened->begin(), opened->end(), args.begin() + 1));
  }
  return 0;
}
