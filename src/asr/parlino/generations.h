// The rules applied to every server event's generation, and the log-safe form of a text the
// server supplies for diagnostics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "asr/parlino/protocol.h"

namespace parlino::asr::parlino {

// The event belongs to an older generation and is ignored. `first_on_reconnect`: the first event
// read on a connection of epoch 2 or later.
bool is_stale(const ServerEvent& event, std::optional<std::uint32_t> current, bool first_on_reconnect);
// An event of this type may move the task to a new generation.
bool generation_transition_allows(std::string_view type);

struct DiagnosticToken {
  std::string value;  // at most 80 characters
  bool rejected = false;
  bool truncated = false;

  static DiagnosticToken from_remote(std::optional<std::string_view> text);
  bool operator==(const DiagnosticToken&) const = default;
};

}  // namespace parlino::asr::parlino
