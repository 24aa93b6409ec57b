// Helper programs started with posix_spawn.
#pragma once

#include "platform/process_launcher.h"

namespace parlino::platform::linux_desktop {

// run blocks until the program has exited or was killed at the limit; the other two return once it
// is started, and start's handle is the caller's.
class SpawnProcessLauncher final : public ProcessLauncher {
 public:
  [[nodiscard]] Result<int> run(const ProcessCommand& command, std::chrono::milliseconds limit) override;
  [[nodiscard]] Result<void> spawn_detached(const ProcessCommand& command) override;
  [[nodiscard]] Result<std::unique_ptr<ChildProcess>> start(const ProcessCommand& command) override;
};

}  // namespace parlino::platform::linux_desktop
