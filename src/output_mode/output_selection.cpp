#include "output_mode/output_selection.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/utf8.h"

namespace parlino::output_mode {
namespace {

std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

constexpr std::uint64_t kPromptCharsCap = 8000;

}  // namespace

std::optional<CleanupProfile> OutputSelection::normalized_cleanup_profile() const {
  if (!is_cleanup_mode() || !cleanup_profile) return std::nullopt;
  CleanupProfile profile = *cleanup_profile;
  if (profile.cleanup_mode == productivity::CleanupMode::Raw) profile.cleanup_mode = productivity::CleanupMode::Cleanup;
  if (profile.cleanup_mode != productivity::CleanupMode::Custom) profile.custom_cleanup_prompt.clear();
  return profile;
}

Result<std::optional<CleanupProfile>> OutputSelection::cleanup_profile_for_policy(
    const std::optional<CleanupProfilePolicy>& policy) const {
  auto profile = normalized_cleanup_profile();
  if (!profile) return std::nullopt;
  if (policy && policy->supported()) {
    if (profile->cleanup_mode != productivity::CleanupMode::Custom) return profile;
    if (utf8::trim_whitespace(profile->custom_cleanup_prompt).empty()) return fail(kCustomRulesEmpty);
    if (code_points(profile->custom_cleanup_prompt) > std::min(policy->max_prompt_chars, kPromptCharsCap))
      return fail(kCustomRulesTooLong);
    return profile;
  }
  if (cleanup_profile->message_style != productivity::MessageStyle::Formal ||
      cleanup_profile->cleanup_mode == productivity::CleanupMode::Custom)
    return fail(kRulesUnsupported);
  return std::nullopt;
}

}  // namespace parlino::output_mode

namespace parlino::productivity {

void to_json(nlohmann::json& j, const CleanupProfile& profile) {
  static constexpr std::string_view kStyles[] = {"formal", "casual", "very_casual"};
  static constexpr std::string_view kModes[] = {"raw", "cleanup", "custom"};
  j = nlohmann::json::object();
  j["message_style"] = kStyles[static_cast<int>(profile.message_style)];
  j["cleanup_mode"] = kModes[static_cast<int>(profile.cleanup_mode)];
  j["custom_cleanup_prompt"] = profile.custom_cleanup_prompt;
}

}  // namespace parlino::productivity
