// Output and translation settings: the cleanup flags, the translation target with its favourites
// and the translation shortcut, kept consistent on every read and update.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/sqlite.h"

namespace parlino::history {

enum class OutputMode { Raw, RawTranslate, SmartCleanup, CleanupTranslate };
std::string_view output_mode_name(OutputMode mode);  // "raw", "raw_translate", ...

struct OutputSettings {
  OutputMode output_mode = OutputMode::SmartCleanup;
  bool voice_cleanup_enabled = true;
  bool translation_shortcut_cleanup_enabled = true;
  OutputMode translation_output_mode = OutputMode::CleanupTranslate;
  std::optional<std::string> target_language;
  std::vector<std::string> target_language_favorites;
  std::string translation_hotkey;

  bool operator==(const OutputSettings&) const = default;
};
// Members in the order of the record; `target_language` null when absent.
void to_json(nlohmann::ordered_json& j, const OutputSettings& s);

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
[[nodiscard]] Result<OutputSettings> read(sqlite::Connection& connection);
// Applies the members of the interface changes object that this module owns.
[[nodiscard]] Result<void> update(sqlite::Connection& connection, const nlohmann::json& changes);
[[nodiscard]] Result<std::vector<std::string>> read_favorites(sqlite::Connection& connection);
[[nodiscard]] Result<Targets> align_translation_targets(sqlite::Connection& connection,
                                                        std::vector<std::string> favorites,
                                                        std::optional<std::string> target, bool add_target);

}  // namespace output_settings
}  // namespace parlino::history
