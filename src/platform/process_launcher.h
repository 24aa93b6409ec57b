// Starting helper programs: run one and wait for its exit, or start one detached in a session of
// its own. Standard streams go to the null device, no other descriptor is inherited, and the
// environment is exactly the one given.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace parlino::platform {

struct ProcessCommand {
  std::string program;            // an absolute path; not searched for
  std::vector<std::string> args;  // after argv[0], which is `program`
  std::vector<std::string> environment;  // "NAME=value" entries, the whole environment
};

// A started child that the caller may stop. Dropping the handle leaves the child running.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual void kill() = 0;
  // Waits for the child's end.
  virtual void wait() = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Runs the command to its end and answers its exit status (128 + signal when killed). A run
  // still going after `limit` is killed and fails with "helper program timed out".
  [[nodiscard]] virtual Result<int> run(const ProcessCommand& command, std::chrono::milliseconds limit) = 0;
  // Starts the command in a new session and returns at once; the child is never waited for.
  [[nodiscard]] virtual Result<void> spawn_detached(const ProcessCommand& command) = 0;
  // Starts the command in a new session and answers a handle on it.
  [[nodiscard]] virtual Result<std::unique_ptr<ChildProcess>> start(const ProcessCommand& command) = 0;
};

inline constexpr std::string_view kHelperTimedOut = "helper program timed out";

// The process-wide launcher: posix_spawn unless another one was installed.
std::shared_ptr<ProcessLauncher> process_launcher();
void install_process_launcher(std::shared_ptr<ProcessLauncher> launcher);

}  // namespace parlino::platform
