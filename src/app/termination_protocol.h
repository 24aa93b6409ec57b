// The quit gate: the state of one application quit, from the system's request through the pages'
// saves to the final approval. Not thread-safe; its owner guards it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace parlino::app::termination_protocol {

struct Idle {};
// The system asked to terminate; the controller has been told.
struct Requested {
  std::uint64_t id = 0;
};
// The pages have been asked to save.
struct Saving {
  std::uint64_t id = 0;
  std::set<std::string> waiting;  // labels still to acknowledge
  bool failed = false;
};
// Every asked page saved.
struct Saved {
  std::uint64_t id = 0;
};
// The controller has stopped; the positive reply is on its way.
struct Approving {
  std::uint64_t id = 0;
};

class QuitGate {
 public:
  using State = std::variant<Idle, Requested, Saving, Saved, Approving>;

  const State& state() const { return state_; }
  void set(State state) { state_ = std::move(state); }
  bool idle() const { return std::holds_alternative<Idle>(state_); }
  // The request id held by any state but Idle.
  std::optional<std::uint64_t> id() const;
  // Requested with `id` → Saving with the labels to acknowledge; otherwise false, nothing changes.
  bool begin_save(std::uint64_t id, const std::vector<std::string>& labels);
  // Any state but Idle holding `id` → Idle; otherwise false, nothing changes.
  bool cancel(std::uint64_t id);
  // Saving with `id`, or nothing.
  Saving* saving(std::uint64_t id);

 private:
  State state_ = Idle{};
};

}  // namespace parlino::app::termination_protocol
