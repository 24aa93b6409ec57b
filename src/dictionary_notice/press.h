// The dictionary notice standing back for another card of the capsule slot. The notice's runtime
// registers itself as managed state of the shell; without it there is nothing to stand back.
#pragma once

#include "shell/shell.h"

namespace parlino::dictionary_notice {

class NoticeRuntime {
 public:
  virtual ~NoticeRuntime() = default;
  // Marks the notice as pressed down and hides a notice that is on screen.
  virtual void press_down() = 0;
};

void press_down(const shell::App& app);

}  // namespace parlino::dictionary_notice
