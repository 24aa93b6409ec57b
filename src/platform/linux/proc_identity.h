// Process identity from /proc: the start time of /proc/<pid>/stat and the /proc/<pid>/exe link.
#pragma once

#include "platform/window_server.h"

namespace parlino::platform::linux_desktop {

class ProcProcessTable final : public ProcessTable {
 public:
  std::optional<ProcessRecord> record(std::int32_t pid) override;
  std::optional<std::string> executable(std::int32_t pid) override;
  std::int32_t own_pid() override;
};

}  // namespace parlino::platform::linux_desktop
