/*
 * Records commands instead of running them, in a state shared by the launcher and the child
 * handles it returns. A start failure is checked first and leaves no record. Killing or waiting on
 * a child only marks its record, which tests read through started().
 */
#include "platform/sim/process_launcher.h"

namespace parlino::platform::sim {

namespace {

// The launcher's state type is private, so it comes in as a template argument rather than by name.
template <class State>
class SimChild final : public ChildProcess {
 public:
  SimChild(std::shared_ptr<State> state, std::size_t index) : state_(std::move(state)), index_(index) {}
  void kill() override {
    std::lock_guard lock(state_->mutex);
    state_->started[index_].killed = true;
  }
  void wait() override {
    std::lock_guard lock(state_->mutex);
    state_->started[index_].waited = true;
  }

 private:
  // Shared ownership lets a child be used after its launcher is gone.
  std::shared_ptr<State> state_;
  // An index stays right when the vector reallocates, and records are never removed; a pointer
  // could dangle.
  std::size_t index_;
};

}  // namespace

Result<int> SimProcessLauncher::run(const ProcessCommand& command, std::chrono::milliseconds) {
  std::lock_guard lock(state_->mutex);
  if (state_->start_error) return fail(*state_->start_error);
  state_->started.push_back({command, false});
  // After script_exits({3, 1}) the runs return 3, 1, then 0. The time limit is not looked at.
  if (state_->exits.empty()) return 0;
  const int status = state_->exits.front();
  state_->exits.pop_front();
  return status;
}

Result<void> SimProcessLauncher::spawn_detached(const ProcessCommand& command) {
  std::lock_guard lock(state_->mutex);
  if (state_->start_error) return fail(*state_->start_error);
  state_->started.push_back({command, true});
  return {};
}

Result<std::unique_ptr<ChildProcess>> SimProcessLauncher::start(const ProcessCommand& command) {
  std::lock_guard lock(state_->mutex);
  if (state_->start_error) return fail(*state_->start_error);
  state_->started.push_back({command, true});
  return std::unique_ptr<ChildProcess>(std::make_unique<SimChild<State>>(state_, state_->started.size() - 1));
}

void SimProcessLauncher::script_exits(std::vector<int> statuses) {
  std::lock_guard lock(state_->mutex);
  // Replaces statuses not yet used rather than adding to them.
  state_->exits.assign(statuses.begin(), statuses.end());
}

void SimProcessLauncher::fail_starts(std::optional<std::string> error) {
  std::lock_guard lock(state_->mutex);
  state_->start_error = std::move(error);
}

std::vector<SimProcessLauncher::Started> SimProcessLauncher::started() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

}  // namespace parlino::platform::sim
