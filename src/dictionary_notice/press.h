// The dictionary notice standing back for another card of the capsule slot, and its reset when the
// account changes. The notice's runtime registers itself as managed state of the shell; without it
// there is nothing to stand back or drop.
#pragma once

#include "shell/shell.h"

namespace parlino::dictionary_notice {

class NoticeRuntime {
 public:
  virtual ~NoticeRuntime() = default;
  // Marks the notice as pressed down and hides a notice that is on screen.
  virtual void press_down() = 0;
  // Drops the queued learned-term notices and the one on show, and clears its flags.
  virtual void reset() = 0;
};

inline constexpr std::string_view kNoticeWindow = "dictionary-notice";
inline constexpr std::string_view kResetEvent = "dictionary-notice-reset";

void press_down(const shell::App& app);
// Drops the previous account's notices; on the main thread the notice window is told and hidden.
// Never fails, returns at once.
void reset(const shell::App& app);

}  // namespace parlino::dictionary_notice
