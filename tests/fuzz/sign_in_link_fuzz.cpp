// The sign-in link as the desktop hands it over: the input is a launch's arguments separated by NUL
// bytes, the program path first. The link the set-up or a later launch passes on (the first of the
// application's scheme under "parlino://auth/") is either refused with a message id or gives a
// request id, a state and a code of the shapes the redeem expects.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "auth/browser_login/browser_login.h"
#include "core/uuid.h"
#include "fuzz_support.h"
#include "locale/message.h"
#include "shell/deep_link.h"

using namespace parlino;

namespace {

bool token_shape(const std::string& s) {
  return s.size() >= 20 && s.size() <= 256 &&
         std::ranges::all_of(s, [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

void check_links(const std::vector<std::string>& texts) {
  namespace bl = auth::browser_login;
  const auto link = std::ranges::find_if(texts, [](const std::string& t) { return t.starts_with(bl::kCallbackPrefix); });
  if (link == texts.end()) return;
  auto callback = bl::parse_callback(*link);
  if (!callback) {
    const auto* message = callback.error().find<locale::LocalizedMessage>();
    PARLINO_FUZZ_CHECK(message != nullptr && message->id().starts_with("native.auth."));
    return;
  }
  PARLINO_FUZZ_CHECK(Uuid::parse_any(callback->request_id).has_value());
  PARLINO_FUZZ_CHECK(token_shape(callback->state) && token_shape(callback->code));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view rest = fuzz::as_text(data, size);
  for (;;) {
    const auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const shell::DeepLinks links({"parlino"}, args);
  check_links(links.launch_urls());
  if (auto opened = links.opening(args)) check_links(*opened);
  return 0;
}
