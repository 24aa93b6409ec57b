// One recording's output choice: mode, translation target and the writing profile, and which
// profile may be sent to the speech service under its policy.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "output_mode/cleanup_profile_policy.h"
#include "output_mode/output_settings.h"
#include "productivity/toolkit.h"

namespace parlino::output_mode {

using productivity::CleanupProfile;

inline constexpr std::string_view kCustomRulesEmpty = "Custom cleanup rules must not be empty";
inline constexpr std::string_view kCustomRulesTooLong = "Custom cleanup rules exceed the server limit";
inline constexpr std::string_view kRulesUnsupported = "The server does not support the selected cleanup rules";
inline constexpr std::string_view kChooseTranslationLanguageFirst =
    "native.output_mode.choose_a_translation_language_first";

bool is_translation_mode(OutputMode mode);
bool is_cleanup_mode(OutputMode mode);
// The mode of its JSON name; an unknown name is an error that lists the four.
[[nodiscard]] Result<OutputMode> read_output_mode(std::string_view name);
// A JSON string as above, JSON null as none.
[[nodiscard]] Result<std::optional<OutputMode>> read_optional_output_mode(const nlohmann::json& value);

struct OutputSelection {
  OutputMode mode = OutputMode::Raw;
  std::optional<std::string> target_language;  // present for the two translate modes
  std::optional<CleanupProfile> cleanup_profile;

  // A translating mode takes the catalogue code of `target_language` (absent, blank or unknown:
  // kChooseTranslationLanguageFirst); other modes ignore it. No profile.
  [[nodiscard]] static Result<OutputSelection> create(OutputMode mode, std::optional<std::string_view> target_language);

  bool is_cleanup_mode() const { return output_mode::is_cleanup_mode(mode); }
  bool is_translation_mode() const { return output_mode::is_translation_mode(mode); }
  // The profile as a cleanup mode uses it; none for other modes or without a profile.
  std::optional<CleanupProfile> normalized_cleanup_profile() const;
  // The profile to send under the service's policy (none: send nothing), or one of the three
  // messages above.
  [[nodiscard]] Result<std::optional<CleanupProfile>> cleanup_profile_for_policy(
      const std::optional<CleanupProfilePolicy>& policy) const;

  bool operator==(const OutputSelection&) const = default;
};

// The selection with the translation target that holds at the stop: a translating selection takes
// `stop_target` when it is a catalogue code, else its own target normalised again; other
// selections are copied unchanged.
OutputSelection seal_translation_selection(const OutputSelection& selection,
                                           const std::optional<std::string>& stop_target);

}  // namespace parlino::output_mode
