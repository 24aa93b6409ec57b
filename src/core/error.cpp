#include "core/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/log.h"

namespace parlino {

std::string Error::report() const {
  // A link that only labels the one below it (same text) is said once.
  std::vector<std::string> texts;
  for (const auto& link : links_)
    if (auto text = link.text(); texts.empty() || texts.back() != text) texts.push_back(std::move(text));
  std::string out = "Error: " + texts.front() + "\n";
  if (texts.size() > 1) {
    out += "\nCaused by:\n";
    if (texts.size() == 2) {
      out += "    " + texts[1] + "\n";
    } else {
      for (std::size_t i = 1; i < texts.size(); ++i) out += fmt::format("{:>5}: {}\n", i - 1, texts[i]);
    }
  }
  return out;
}

std::string os_error_text(int errno_value) {
  return fmt::format("{} (os error {})", std::strerror(errno_value), errno_value);
}

Error os_error(int errno_value) { return Error(os_error_text(errno_value)); }

void fatal(std::string_view message) {
  log::emit(log::Level::Error, "parlino_client::fatal", std::string(message), {});
  // The process ends here, so say why even when no log subscriber is installed.
  std::fputs(fmt::format("fatal: {}\n", message).c_str(), stderr);
  std::abort();
}

}  // namespace parlino
