// Text rules and JSON pieces shared by the toolkit's records.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/strict_json.h"
#include "productivity/toolkit.h"

namespace parlino::productivity::rules {

inline constexpr std::size_t kMaxReplacementChars = 20'000;
inline constexpr std::size_t kMaxRules = 500;
// The longest custom cleanup prompt, in Unicode scalars.
inline constexpr std::size_t kMaxPromptChars = 8'000;

bool has_nul(std::string_view text);
// 32 hexadecimal digits, the hyphenated form, that form in braces or behind "urn:uuid:".
bool is_uuid_text(std::string_view text);
// 1 to 20000 characters without NUL.
bool valid_replacement(std::string_view text);

inline constexpr std::string_view kStyleNames[] = {"formal", "casual", "very_casual"};
inline constexpr std::string_view kModeNames[] = {"raw", "cleanup", "custom"};

// The profile's JSON, in declared order as ordered_json, in name order as json.
template <class J = nlohmann::ordered_json>
J profile_json(const CleanupProfile& profile) {
  J j;
  j["message_style"] = kStyleNames[static_cast<int>(profile.message_style)];
  j["cleanup_mode"] = kModeNames[static_cast<int>(profile.cleanup_mode)];
  j["custom_cleanup_prompt"] = profile.custom_cleanup_prompt;
  return j;
}
[[nodiscard]] Result<MessageStyle> read_message_style(const strict_json::Value& value);
[[nodiscard]] Result<CleanupMode> read_cleanup_mode(const strict_json::Value& value);
[[nodiscard]] Result<CleanupProfile> read_profile(const strict_json::Value& value);

// Compact JSON text of a value written in declared order.
std::string compact(const nlohmann::ordered_json& json);

}  // namespace parlino::productivity::rules
