// The guide progress of one account: how far the guide got and which practices succeeded, kept
// as one JSON row of the `settings` table under a key derived from the account identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parlino::history::guide_progress {

inline constexpr std::uint8_t kMaxGuideStep = 15;

struct GuideProgress {
  std::string status;  // empty (never started), "in_progress", "skipped" or "completed"
  std::uint8_t step = 0;
  bool voice_succeeded = false;
  bool translation_succeeded = false;
  bool assistant_succeeded = false;
  bool operator==(const GuideProgress&) const = default;
};

// "onboarding.v1." and the SHA-256 of the identity's bytes in lower-case hexadecimal.
std::string progress_key(std::string_view identity);

// An object with optional members or an array of up to five values in the record's order.
// None when the text is not readable progress: not JSON, a repeated key, a value of the wrong type.
std::optional<GuideProgress> read_guide_progress(std::string_view text);
// The compact object, members in the record's order.
std::string guide_progress_json(const GuideProgress& progress);

}  // namespace parlino::history::guide_progress
