// Small builders for the shell tests.
#pragma once

#include "shell/shell.h"

namespace parlino::shell::test {

inline WindowOptions window_options(std::string label, std::string url) {
  WindowOptions w;
  w.label = std::move(label);
  w.url = std::move(url);
  return w;
}

// Without arguments this gives one window labelled "main" on /index.html; everything beyond the
// window list keeps the defaults of ShellConfig.
inline ShellConfig one_window(std::string label = "main", std::string url = "/index.html") {
  ShellConfig c;
  c.windows.push_back(window_options(std::move(label), std::move(url)));
  return c;
}

}  // namespace parlino::shell::test
