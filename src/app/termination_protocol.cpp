/*
 * Moves one quit request through its states. Each step names the request id, so a late answer to
 * an earlier request changes nothing.
 */
#include "app/termination_protocol.h"

namespace parlino::app::termination_protocol {

std::optional<std::uint64_t> QuitGate::id() const {
  return std::visit(
      [](const auto& s) -> std::optional<std::uint64_t> {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, Idle>) return std::nullopt;
        else return s.id;
      },
      state_);
}

bool QuitGate::begin_save(std::uint64_t id, const std::vector<std::string>& labels) {
  auto* requested = std::get_if<Requested>(&state_);
  if (!requested || requested->id != id) return false;
  // The set drops repeated labels: {"main", "main"} waits for one acknowledgement.
  state_ = Saving{id, std::set<std::string>(labels.begin(), labels.end()), false};
  return true;
}

bool QuitGate::cancel(std::uint64_t id) {
  // Idle yields no id, and an empty optional equals no number, so even cancel(0) is false there.
  if (this->id() != id) return false;
  state_ = Idle{};
  return true;
}

// The pointer leads into state_ and must not be kept across a change of state.
Saving* QuitGate::saving(std::uint64_t id) {
  auto* s = std::get_if<Saving>(&state_);
  return s && s->id == id ? s : nullptr;
}

}  // namespace parlino::app::termination_protocol
