// Process identity from /proc: the start time of /proc/<pid>/stat, the /proc/<pid>/exe link, and
// the script of an interpreter from its cmdline and cwd.
#pragma once

#include "platform/window_server.h"

namespace parlino::platform::linux_desktop {

class ProcProcessTable final : public ProcessTable {
 public:
  std::optional<ProcessRecord> record(std::int32_t pid) override;
  std::optional<std::string> executable(std::int32_t pid) override;
  std::string script(std::int32_t pid) override;
  std::int32_t own_pid() override;
};

}  // namespace parlino::platform::linux_desktop
