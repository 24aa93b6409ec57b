// The watch of a field after an automatic insertion: binds the focused field, locates the inserted
// text in a baseline reading, polls until the user has visibly finished editing (or the watch is
// ended), and turns the last stable text into an observation or a stop reason. Blocking; runs on
// the blocking pool. Its clock and sleeps are the accessibility backend's.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "context/target.h"
#include "context/text.h"
#include "editing/boundary.h"
#include "edit_diff/diff.h"
#include "keyboard/edit_signals.h"

namespace parlino::dictionary {
class DictionaryClient;
struct LearningContext;
}  // namespace parlino::dictionary

namespace parlino::editing {

// An observed correction, or why nothing is learned.
using ObservationOutcome = std::variant<edit_diff::EditObservation, edit_diff::Reason>;

inline constexpr std::chrono::milliseconds kSettleDelay{180};
inline constexpr std::chrono::milliseconds kPollInterval{250};
inline constexpr std::chrono::milliseconds kFocusProofBudget{500};
inline constexpr std::chrono::milliseconds kStableAfter{500};
inline constexpr std::chrono::milliseconds kReturnSettle{750};
inline constexpr std::chrono::seconds kIdleTimeout{15};
inline constexpr std::chrono::seconds kHardTimeout{60};

// The field reads of one watch.
class BoundTextReader {
 public:
  virtual ~BoundTextReader() = default;
  virtual Result<context::BoundTextSnapshot> read_bound_snapshot(std::size_t limit) = 0;
  // Whether the focused element is still the bound one; false on any failure or without trust.
  virtual bool same_focus() = 0;
};

[[nodiscard]] std::expected<context::BoundTextSnapshot, edit_diff::Reason> checked_bound_snapshot(
    context::BoundTextSnapshot snapshot, std::optional<std::string_view> expected_identity);

// The closing step: the last stable text against the baseline; writes "observation_finished".
[[nodiscard]] ObservationOutcome finish_observation(std::string_view baseline, std::string_view final_text,
                                                    std::string_view inserted, DictationRange range,
                                                    std::string_view trigger);

// The reader of the target's focused editable field; fails when it cannot be bound.
[[nodiscard]] Result<std::unique_ptr<BoundTextReader>> bind_focused_field(const context::TargetContext& target);

// The watch over a bound reader; `context_current` tells whether the learning context still holds.
[[nodiscard]] ObservationOutcome watch_bound_field(BoundTextReader& reader, std::string_view inserted,
                                                   const std::function<bool()>& context_current);

// Binds the target's focused field and watches it until the learning context ends or `stop` is
// requested.
[[nodiscard]] ObservationOutcome observe_post_insert_edit_blocking(const context::TargetContext& target,
                                                                   std::string inserted,
                                                                   const dictionary::DictionaryClient& client,
                                                                   const dictionary::LearningContext& context,
                                                                   std::stop_token stop);

}  // namespace parlino::editing
