#include "core/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/log.h"

namespace parlino {

std::string Error::report() const {
  std::string out = "Error: " + links_.front().text() + "\n";
  if (links_.size() > 1) {
    out += "\nCaused by:\n";
    if (links_.size() == 2) {
      out += "    " + links_[1].text() + "\n";
    } else {
      for (std::size_t i = 1; i < links_.size(); ++i)
        out += fmt::format("{:>5}: {}\n", i - 1, links_[i].text());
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
