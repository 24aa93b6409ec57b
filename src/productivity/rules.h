// Text rules and JSON pieces shared by the toolkit's records.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/strict_json.h"
#include "productivity.h"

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

nlohmann::ordered_json profile_json(const CleanupProfile& profile);
[[nodiscard]] Result<MessageStyle> read_message_style(const strict_json::Value& value);
[[nodiscard]] Result<CleanupMode> read_cleanup_mode(const strict_json::Value& value);
[[nodiscard]] Result<CleanupProfile> read_profile(const strict_json::Value& value);

// Compact JSON text of a value written in declared order.
std::string compact(const nlohmann::ordered_json& json);

}  // namespace parlino::productivity::rules
