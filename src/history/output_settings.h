// The stored output and translation settings (`output_mode::OutputSettings`), kept consistent on
// every read and update.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/sqlite.h"
#include "output_mode/output_settings.h"

namespace parlino::history {

namespace output_settings {

inline constexpr std::string_view kVoiceCleanupEnabledKey = "voice_cleanup_enabled";
inline constexpr std::string_view kTranslationShortcutCleanupEnabledKey = "translation_shortcut_cleanup_enabled";
inline constexpr std::string_view kTargetLanguageKey = "target_language";
inline constexpr std::string_view kTargetLanguageFavoritesKey = "target_language_favorites";
inline constexpr std::string_view kOutputRulesVersionKey = "output_rules_version";

struct Targets {
  std::vector<std::string> favorites;
  std::optional<std::string> target;
};

// Bootstrap defaults and removal of retired keys.
[[nodiscard]] Result<void> initialize(sqlite::Connection& connection);
// Reads and repairs (may write).
[[nodiscard]] Result<output_mode::OutputSettings> read(sqlite::Connection& connection);
// Applies the members of the interface changes object that this module owns.
[[nodiscard]] Result<void> update(sqlite::Connection& connection, const nlohmann::json& changes);
[[nodiscard]] Result<std::vector<std::string>> read_favorites(sqlite::Connection& connection);
[[nodiscard]] Result<Targets> align_translation_targets(sqlite::Connection& connection,
                                                        std::vector<std::string> favorites,
                                                        std::optional<std::string> target, bool add_target);

}  // namespace output_settings
}  // namespace parlino::history
