/*
 * Decides which server events are too old to act on and which may change the generation, and
 * reduces remote text to a short token from a fixed character set.
 */
#include "asr/parlino/generations.h"

#include <array>

namespace parlino::asr::parlino {

bool is_stale(const ServerEvent& event, std::optional<std::uint32_t> current, bool first_on_reconnect) {
  // Until a generation is known nothing is stale. With current 3, an event of generation 2 is
  // stale, while 3 and 4 pass.
  if (!current) return false;
  if (first_on_reconnect && event.type == "failed" && event.code == "voice_result_unavailable") return false;
  return event.generation < *current;
}

bool generation_transition_allows(std::string_view type) {
  static constexpr std::array<std::string_view, 7> kTypes{"ready",    "final",     "replay",    "failed",
                                                          "cleaning", "asr_final", "recovering"};
  for (auto t : kTypes)
    if (t == type) return true;
  return false;
}

DiagnosticToken DiagnosticToken::from_remote(std::optional<std::string_view> text) {
  constexpr std::size_t kMax = 80;
  if (!text) return {};
  if (text->empty()) return {{}, true, false};
  for (char c : *text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return {{}, true, false};
  }
  // An 81-character text of permitted characters keeps its first 80 and is marked truncated. One
  // forbidden character rejects the whole text.
  return {std::string(text->substr(0, kMax)), false, text->size() > kMax};
}

}  // namespace parlino::asr::parlino
