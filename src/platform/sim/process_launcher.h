// Simulated launcher: records every command; a test scripts the exit statuses or a start failure.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/process_launcher.h"

namespace parlino::platform::sim {

class SimProcessLauncher final : public ProcessLauncher {
 public:
  struct Started {
    ProcessCommand command;
    bool detached = false;
    bool killed = false;  // through the handle of `start`
    bool waited = false;
  };

  [[nodiscard]] Result<int> run(const ProcessCommand& command, std::chrono::milliseconds limit) override;
  [[nodiscard]] Result<void> spawn_detached(const ProcessCommand& command) override;
  [[nodiscard]] Result<std::unique_ptr<ChildProcess>> start(const ProcessCommand& command) override;

  // Exit statuses answered by the next runs, in order; 0 once they are used.
  void script_exits(std::vector<int> statuses);
  // While set, every start fails with this text and records nothing.
  void fail_starts(std::optional<std::string> error);
  std::vector<Started> started() const;

 private:
  struct State {
    std::mutex mutex;
    std::deque<int> exits;
    std::optional<std::string> start_error;
    std::vector<Started> started;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace parlino::platform::sim
