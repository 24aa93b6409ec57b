// The process-wide forced-update gate: engaged by the first upgrade-required answer of the
// account service (or of the speech service's handshake) and never released in this process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/client_contract.h"

namespace parlino::forced_update {

inline constexpr std::string_view kRequiredBodyMessage = "native.update.required.body";

enum class Phase { Inactive, Idle };

struct Gate {
  bool engaged = false;
  std::string min_version;  // the first non-empty one received
  std::string channel;      // the first non-empty one received
  Phase phase = Phase::Inactive;
  std::optional<std::string> message_id;
};

// Records the requirement in the gate, raises the engaged flag and, once a presenter is
// installed, asks it to show the forced-update window. Never fails.
void observe(const client_contract::UpgradeRequirement& requirement);
// Runs the upgrade recognition on an answer and observes a requirement it yields.
void note_http(std::uint16_t status, std::optional<std::string_view> min_version_header,
               std::optional<std::string_view> channel_header, std::string_view body);

bool engaged();
Gate snapshot();

// Shows the forced-update window without taking focus; installed by the shell at set-up.
using Presenter = std::function<void()>;
void install_presenter(Presenter presenter);

}  // namespace parlino::forced_update
