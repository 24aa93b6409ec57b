#include "net/forced_update.h"

#include <atomic>
#include <mutex>

namespace parlino::forced_update {
namespace {

struct State {
  std::mutex m;
  Gate gate;
  Presenter presenter;
  // `gate.engaged`, readable without the lock (a paste's last-moment check reads it).
  std::atomic<bool> engaged{false};
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void observe(const client_contract::UpgradeRequirement& requirement) {
  State& s = state();
  Presenter present;
  {
    std::lock_guard lock(s.m);
    if (s.gate.min_version.empty()) s.gate.min_version = requirement.min_version;
    if (s.gate.channel.empty()) s.gate.channel = requirement.channel;
    if (!s.gate.engaged) {
      s.gate.engaged = true;
      s.engaged.store(true);
      s.gate.phase = Phase::Idle;
      s.gate.message_id = std::string(kRequiredBodyMessage);
    }
    present = s.presenter;
  }
  if (present) present();
}

void note_http(std::uint16_t status, std::optional<std::string_view> min_version_header,
               std::optional<std::string_view> channel_header, std::string_view body) {
  if (auto requirement = client_contract::parse_upgrade(status, min_version_header, channel_header, body))
    observe(*requirement);
}

bool engaged() { return state().engaged.load(); }

Gate snapshot() {
  std::lock_guard lock(state().m);
  return state().gate;
}

void install_presenter(Presenter presenter) {
  std::lock_guard lock(state().m);
  state().presenter = std::move(presenter);
}

}  // namespace parlino::forced_update
