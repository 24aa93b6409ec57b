// The deep-link plug-in: URLs of the application's schemes. Those that launched the program are kept
// for the set-up; those opened while it runs go to the native listeners of "deep-link://new-url" as a
// JSON array of texts, never to the pages. A desktop opens a URL by starting the program with it (the
// scheme entry's Exec line), so a later launch whose arguments are only such URLs is an opening that
// the single-instance guard hands over.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace parlino::shell {

class DeepLinks {
 public:
  // `launch_args`: this process's arguments, the program path first.
  DeepLinks(std::vector<std::string> schemes, std::span<const std::string> launch_args);

  // The URLs of the application's schemes among the launch arguments, in their order.
  const std::vector<std::string>& launch_urls() const { return launch_urls_; }
  // A later launch that only opens URLs (program path, then one or more URLs of the schemes): those
  // URLs. None for any other launch.
  std::optional<std::vector<std::string>> opening(std::span<const std::string> args) const;
  // Registers an open-URL handler for the whole run; it gets the event payload (App::open_urls
  // delivers it on the calling thread).
  static void on_open_url(const App& app, std::function<void(const Json& payload)> handler);

 private:
  bool is_scheme_url(std::string_view text) const;
  std::vector<std::string> schemes_;
  std::vector<std::string> launch_urls_;
};

}  // namespace parlino::shell
