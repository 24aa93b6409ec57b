// The key/value `settings` table: the two primitives, the retention and input-language readers
// and the fixed-value checks. Values are text; an absent key means the default.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/sqlite.h"

namespace parlino::history {

inline constexpr std::string_view kLogTarget = "parlino_client::history";

inline constexpr std::string_view kUiLanguageKey = "ui_language";
inline constexpr std::string_view kAppearanceKey = "appearance";
inline constexpr std::string_view kUpdateModeKey = "update_mode";
inline constexpr std::string_view kInputLanguagesKey = "input_languages";
inline constexpr std::string_view kInputLanguageKey = "input_language";
inline constexpr std::string_view kMicrophoneDeviceKey = "microphone_device";
inline constexpr std::string_view kQuickDockEnabledKey = "quick_dock_enabled";
inline constexpr std::string_view kHistoryRetentionKey = "history_retention";
inline constexpr std::string_view kCleanupContextEnabledKey = "cleanup_context_enabled";
inline constexpr std::string_view kRecordingSoundsEnabledKey = "recording_sounds_enabled";
inline constexpr std::string_view kRecordingSoundsVolumeKey = "recording_sounds_volume";
inline constexpr std::string_view kMuteOtherAudioKey = "mute_other_audio_while_recording";
inline constexpr std::string_view kTransformsEnabledKey = "transforms_enabled";
inline constexpr std::string_view kTransformsDefaultIdKey = "transforms_default_id";
inline constexpr std::string_view kCapsuleFinishHintSeenKey = "capsule_finish_hint_seen";
inline constexpr std::string_view kOnboardingPermissionsDoneKey = "onboarding_permissions_done";
inline constexpr std::string_view kAutostartDefaultSeededKey = "autostart_default_seeded";
inline constexpr std::string_view kCleanupStrengthKey = "cleanup_strength";

// Forever, or a count of entries to keep (0 keeps nothing).
struct RetentionForever {
  bool operator==(const RetentionForever&) const = default;
};
struct RetentionCount {
  std::uint32_t n = 0;
  bool operator==(const RetentionCount&) const = default;
};
using Retention = std::variant<RetentionForever, RetentionCount>;

[[nodiscard]] Result<std::optional<std::string>> get_setting(sqlite::Connection& connection, std::string_view key);

// While one is loaded, this thread's setting reads on its connection come from the one statement
// that read every setting; `set_setting` and `delete_setting` on that connection keep it current.
// For reads of many keys in one transaction.
class SettingsBatch {
 public:
  explicit SettingsBatch(sqlite::Connection& connection);
  ~SettingsBatch();
  SettingsBatch(const SettingsBatch&) = delete;
  SettingsBatch& operator=(const SettingsBatch&) = delete;
  [[nodiscard]] Result<void> load();

  struct State;

 private:
  std::unique_ptr<State> state_;
  State* outer_;
};
[[nodiscard]] Result<void> set_setting(sqlite::Connection& connection, std::string_view key, std::string_view value);
[[nodiscard]] Result<void> delete_setting(sqlite::Connection& connection, std::string_view key);

[[nodiscard]] Result<Retention> read_retention(sqlite::Connection& connection);
// At most one code; a stored list of several is reduced to its first and written back.
[[nodiscard]] Result<std::vector<std::string>> input_languages_from_connection(sqlite::Connection& connection);

bool is_known_cleanup_mode(std::string_view mode);
[[nodiscard]] Result<void> validate_quick_dock_buttons(std::span<const std::string> buttons);
std::vector<std::string> default_quick_dock_buttons();

// Shared parsing rules of the readers.
bool stored_flag_default_true(const std::optional<std::string>& value);   // false only for "false"
bool stored_flag_default_false(const std::optional<std::string>& value);  // true only for "true"
// Unsigned decimal with an optional leading "+"; none on anything else or overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);
std::uint8_t recording_volume_from(const std::optional<std::string>& value);

}  // namespace parlino::history
