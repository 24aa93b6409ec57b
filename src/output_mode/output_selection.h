// One recording's output choice: mode, translation target and the writing profile, and which
// profile may be sent to the speech service under its policy.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "history/output_settings.h"
#include "output_mode/cleanup_profile_policy.h"
#include "productivity.h"

namespace parlino::output_mode {

using history::OutputMode;
using productivity::CleanupProfile;

inline constexpr std::string_view kCustomRulesEmpty = "Custom cleanup rules must not be empty";
inline constexpr std::string_view kCustomRulesTooLong = "Custom cleanup rules exceed the server limit";
inline constexpr std::string_view kRulesUnsupported = "The server does not support the selected cleanup rules";

struct OutputSelection {
  OutputMode mode = OutputMode::Raw;
  std::optional<std::string> target_language;  // present for the two translate modes
  std::optional<CleanupProfile> cleanup_profile;

  bool is_cleanup_mode() const { return mode == OutputMode::SmartCleanup || mode == OutputMode::CleanupTranslate; }
  // The profile as a cleanup mode uses it; none for other modes or without a profile.
  std::optional<CleanupProfile> normalized_cleanup_profile() const;
  // The profile to send under the service's policy (none: send nothing), or one of the three
  // messages above.
  [[nodiscard]] Result<std::optional<CleanupProfile>> cleanup_profile_for_policy(
      const std::optional<CleanupProfilePolicy>& policy) const;

  bool operator==(const OutputSelection&) const = default;
};

}  // namespace parlino::output_mode

namespace parlino::productivity {
// "message_style", "cleanup_mode", "custom_cleanup_prompt".
void to_json(nlohmann::json& j, const CleanupProfile& profile);
}  // namespace parlino::productivity
