// The interface settings object and its all-or-nothing update.
#include "history/ui_settings.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "core/log.h"
#include "core/utf8.h"
#include "history/customer_experience.h"
#include "history/external.h"
#include "history/hotkeys.h"
#include "history/output_settings.h"
#include "history/store.h"
#include "platform/hotkey.h"
#include "locale/locale.h"
#include "locale/message.h"

namespace parlino::history {
namespace {

constexpr std::string_view kHistoryChangedId = "native.customer.history_changed";
constexpr std::string_view kRetentionInvalid = "history retention must be a non-negative integer or forever";
constexpr std::string_view kVolumeInvalid = "recording sounds volume must be an integer from 0 to 100";
constexpr std::string_view kInvalidTransformsId = "invalid transforms default id";
constexpr std::string_view kDefaultTransformsId = "builtin:polish";
constexpr std::string_view kRetentionExpectedSignature = "retention_expected_signature";
constexpr std::size_t kMaxTransformsIdBytes = 128;

// Names that an update still accepts for the cleanup strength; none of them is stored, see
// `apply_changes`.
constexpr std::string_view kRetiredCleanupStrengths[] = {"raw",           "light",         "standard",         "strong",
                                                         "smart_cleanup", "raw_translate", "cleanup_translate"};

// Pairs a setting's key, which is also its member name in the change object, with the error for a
// value that is not a boolean.
struct BoolMember {
  std::string_view key;
  std::string_view message;
};
constexpr BoolMember kSoundMembers[] = {
    {kRecordingSoundsEnabledKey, "recording sounds enabled must be a boolean"},
    {kMuteOtherAudioKey, "recording mute setting must be a boolean"},
};
constexpr BoolMember kFeatureMembers[] = {
    {kQuickDockEnabledKey, "quick dock enabled must be a boolean"},
    {kCleanupContextEnabledKey, "cleanup context enabled must be a boolean"},
    {kTransformsEnabledKey, "transforms enabled must be a boolean"},
};

// Returns a pointer into `changes`, valid as long as that object is. nullptr means "not mentioned,
// leave the setting alone"; a member that is present with the value null gives a real pointer and
// then meets the caller's type check, so {"update_mode": null} is refused rather than ignored.
const nlohmann::json* member(const nlohmann::json& changes, std::string_view key) {
  if (!changes.is_object()) return nullptr;
  auto it = changes.find(key);
  return it == changes.end() ? nullptr : &*it;
}

// Writes as it goes and stops at the first value of a wrong type. Members stored before that point
// are undone only by the caller's transaction.
Result<void> store_bools(sqlite::Connection& connection, const nlohmann::json& changes,
                         std::span<const BoolMember> members) {
  for (const auto& m : members) {
    const auto* value = member(changes, m.key);
    if (value == nullptr) continue;
    if (!value->is_boolean()) return fail(std::string(m.message));
    PARLINO_TRY(set_setting(connection, m.key, value->get<bool>() ? "true" : "false"));
  }
  return {};
}

// A string member that must be one of `allowed`.
Result<void> store_choice(sqlite::Connection& connection, const nlohmann::json& changes, std::string_view key,
                          std::initializer_list<std::string_view> allowed, std::string_view not_string,
                          std::string_view invalid) {
  const auto* value = member(changes, key);
  if (value == nullptr) return {};
  if (!value->is_string()) return fail(std::string(not_string));
  const auto& text = value->get_ref<const std::string&>();
  // The comparison is exact, with no trimming or case folding: "Dark" is not "dark".
  if (std::ranges::find(allowed, std::string_view(text)) == allowed.end()) return fail(std::string(invalid));
  return set_setting(connection, key, text);
}

// Accepts ASCII letters, digits, '-', ':' and '_', up to 128 bytes. The empty string passes too,
// which `apply_changes` relies on to clear the setting.
bool is_transforms_id(std::string_view id) {
  if (id.size() > kMaxTransformsIdBytes) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
           c == '_';
  });
}

// The list member wins: when both the list and the single code are given, the single one is not
// even checked. With neither, nothing is written. Otherwise both settings are written from one
// normalized list, so the single code stays the first of the list.
Result<void> store_input_languages(sqlite::Connection& connection, const nlohmann::json& changes) {
  std::vector<std::string> requested;
  if (const auto* list = member(changes, kInputLanguagesKey)) {
    if (!list->is_array()) return fail("input languages must be an array");
    for (const auto& entry : *list) {
      if (!entry.is_string()) return fail("input language codes must be strings");
      requested.push_back(entry.get<std::string>());
    }
  } else if (const auto* single = member(changes, kInputLanguageKey)) {
    if (!single->is_string()) return fail("input language must be a string");
    const auto& text = single->get_ref<const std::string&>();
    // A blank single code is a request for no language, not an error: the requested list stays
    // empty.
    if (!utf8::trim_whitespace(text).empty()) requested.push_back(text);
  } else {
    return {};
  }
  auto codes = PARLINO_TRY(config::normalize_language_codes(requested));
  PARLINO_TRY(set_setting(connection, kInputLanguagesKey, nlohmann::json(codes).dump()));
  // With the codes "de" and "en" the list setting holds ["de","en"] and the single one "de"; with
  // no codes they hold [] and an empty string.
  return set_setting(connection, kInputLanguageKey, codes.empty() ? std::string() : codes.front());
}

struct RetentionChange {
  Retention retention;
};

// Validates `retention`; a count that removes entries needs the preview's signature.
Result<std::optional<RetentionChange>> parse_retention_change(sqlite::Connection& connection,
                                                              const nlohmann::json& changes) {
  const auto* value = member(changes, "retention");
  if (value == nullptr) return std::optional<RetentionChange>();
  if (value->is_string() && value->get_ref<const std::string&>() == "forever")
    return std::optional<RetentionChange>(RetentionChange{RetentionForever{}});
  // From here only numbers are accepted, so "Forever" or "50" as strings fail. Parsed JSON holds a
  // non-negative integer as unsigned, while one built in C++ from a signed value is signed; both
  // branches are needed to take either. A negative number or a fraction such as 3.0 leaves `n`
  // empty.
  std::optional<std::uint64_t> n;
  if (value->is_number_unsigned())
    n = value->get<std::uint64_t>();
  else if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    n = static_cast<std::uint64_t>(value->get<std::int64_t>());
  // This bound makes the cast to 32 bits below lossless: 4294967296 would otherwise become 0 and
  // mean "keep nothing". Counts that fit but exceed `kMaxRetention` get their own message.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return fail(std::string(kRetentionInvalid));
  if (*n > kMaxRetention) return fail(std::string(kRetentionOutOfRange));
  const auto limit = static_cast<std::uint32_t>(*n);
  // The signature is computed now, in the transaction that will also prune, and compared with the
  // one the caller was shown. If the affected history changed in between, the update fails and
  // nothing is deleted. A missing signature counts as a mismatch; a limit that removes nothing
  // needs none.
  if (PARLINO_TRY(retention_impact(connection, limit)).records != 0) {
    auto signature = PARLINO_TRY(customer_experience::voice_retention_signature(connection, limit));
    const auto* expected = member(changes, kRetentionExpectedSignature);
    if (expected == nullptr || !expected->is_string() || expected->get_ref<const std::string&>() != signature)
      return fail(locale::LocalizedMessage(std::string(kHistoryChangedId)));
  }
  return std::optional<RetentionChange>(RetentionChange{RetentionCount{limit}});
}

// Carries out of the transaction what the steps after the commit need: the settings as they now
// read, the prune still to be settled, and whether the stored retention is 0.
struct AppliedUpdate {
  nlohmann::json settings;
  PruneResult pruned;
  bool keeps_nothing = false;
};

// Validates and writes member by member, so a late error leaves earlier writes in place until the
// caller's transaction drops them. It must therefore run inside one, and nothing here may have an
// effect that a rollback would not undo.
Result<AppliedUpdate> apply_changes(const HistoryStore& store, sqlite::Connection& connection,
                                    const nlohmann::json& changes) {
  if (const auto* value = member(changes, kUiLanguageKey)) {
    std::optional<locale::UiLanguagePreference> preference;
    if (value->is_string()) preference = locale::UiLanguagePreference::parse(value->get_ref<const std::string&>());
    if (!preference) return fail("ui_language must be system or a supported locale");
    // Stores the parsed preference's own text rather than the caller's string.
    PARLINO_TRY(set_setting(connection, kUiLanguageKey, preference->text()));
  }
  PARLINO_TRY(store_choice(connection, changes, kAppearanceKey, {"light", "system", "dark"},
                           "appearance must be a string", "invalid appearance"));
  PARLINO_TRY(store_choice(connection, changes, kUpdateModeKey, {"manual", "automatic"}, "update mode must be a string",
                           "invalid update mode"));
  PARLINO_TRY(store_bools(connection, changes, kSoundMembers));
  if (const auto* value = member(changes, kRecordingSoundsVolumeKey)) {
    std::optional<std::uint64_t> volume;
    if (value->is_number_unsigned())
      volume = value->get<std::uint64_t>();
    else if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
      volume = static_cast<std::uint64_t>(value->get<std::int64_t>());
    // Zero is a valid volume: 0 and 100 pass, while 101, -1 and "50" fail.
    if (!volume || *volume > 100) return fail(std::string(kVolumeInvalid));
    PARLINO_TRY(set_setting(connection, kRecordingSoundsVolumeKey, std::to_string(*volume)));
  }
  PARLINO_TRY(store_bools(connection, changes, kFeatureMembers));
  if (const auto* value = member(changes, kTransformsDefaultIdKey)) {
    if (!value->is_string()) return fail("transforms default id must be a string");
    auto id = utf8::trim_whitespace(value->get_ref<const std::string&>());
    if (!is_transforms_id(id)) return fail(std::string(kInvalidTransformsId));
    // Text that is blank after trimming removes the row instead of storing an empty id, so
    // `read_ui_settings` reports `kDefaultTransformsId` again.
    if (id.empty())
      PARLINO_TRY(delete_setting(connection, kTransformsDefaultIdKey));
    else
      PARLINO_TRY(set_setting(connection, kTransformsDefaultIdKey, id));
  }
  if (const auto* value = member(changes, kCleanupStrengthKey)) {
    if (!value->is_string()) return fail("cleanup strength must be a string");
    if (std::ranges::find(kRetiredCleanupStrengths, std::string_view(value->get_ref<const std::string&>())) ==
        std::end(kRetiredCleanupStrengths))
      return fail("invalid cleanup strength");
    // A known name is accepted so that callers which still send one do not fail, but the update
    // removes the stored value instead of writing it.
    PARLINO_TRY(delete_setting(connection, kCleanupStrengthKey));
  }
  // A value that is not a string is passed over without an error, unlike the other members here.
  // The empty string is stored as it is.
  if (const auto* value = member(changes, kMicrophoneDeviceKey); value != nullptr && value->is_string())
    PARLINO_TRY(set_setting(connection, kMicrophoneDeviceKey, utf8::trim_whitespace(value->get_ref<const std::string&>())));
  PARLINO_TRY(store_input_languages(connection, changes));
  PARLINO_TRY(update_hotkey(connection, changes, kVoiceHotkey));
  PARLINO_TRY(update_hotkey(connection, changes, kAssistantHotkey));
  PARLINO_TRY(output_settings::update(connection, changes));
  {
    // The three hotkeys are read back after the updates above and checked as a set. A change that
    // names only one of them is thus also compared with the two it left alone, and a conflict
    // fails the whole update.
    auto voice = PARLINO_TRY(read_hotkey(connection, kVoiceHotkey));
    auto assistant = PARLINO_TRY(read_hotkey(connection, kAssistantHotkey));
    auto translation = PARLINO_TRY(read_hotkey(connection, kTranslationHotkey));
    PARLINO_TRY(platform::hotkey::validate_hotkeys(voice, assistant, translation));
  }

  AppliedUpdate applied;
  // Retention comes last because it deletes entries: by now every other member has been checked,
  // so a mistake elsewhere in the change is reported before any pruning work is done.
  if (auto change = PARLINO_TRY(parse_retention_change(connection, changes))) {
    const auto* count = std::get_if<RetentionCount>(&change->retention);
    // `count` is null for the unlimited choice, which is stored as the word "forever"; a limit of
    // 200 is stored as "200".
    PARLINO_TRY(set_setting(connection, kHistoryRetentionKey, count ? std::to_string(count->n) : "forever"));
    applied.pruned = PARLINO_TRY(HistoryStore::prune(*store.finishing_guards(), connection, change->retention));
  }
  // Read from the stored setting, not from `changes`, so it is also true when an update touches
  // something else while retention is already 0.
  applied.keeps_nothing = PARLINO_TRY(read_retention(connection)) == Retention(RetentionCount{0});
  applied.settings = PARLINO_TRY(read_ui_settings(connection));
  return applied;
}

// A saved value that does not parse reads as `fallback` in the snapshot, so the settings stay
// readable and the user can replace the value; a failing database still fails the read.
template <class T>
Result<T> unless_unusable(Result<T> read, T fallback, std::string_view key) {
  // A good value and a database error both pass through unchanged; only other errors, such as text
  // that does not parse, turn into the fallback. Without the distinction a locked or damaged file
  // would look like a set of default settings.
  if (read || read.error().template find<sqlite::SqliteError>()) return read;
  log::warn(kLogTarget, "an unusable saved setting reads as its default",
            {{"key", key}, {"error", read.error().message()}});
  return fallback;
}

}  // namespace

// Builds the whole object from stored text, filling a default for what is absent. It opens no
// transaction, so callers wrap it in one to get values that belong together. `apply_changes` calls
// it before the commit and therefore sees its own writes.
Result<nlohmann::json> read_ui_settings(sqlite::Connection& connection) {
  SettingsBatch batch(connection);
  PARLINO_TRY(batch.load().context("failed to read local setting"));
  auto retention = PARLINO_TRY(get_setting(connection, kHistoryRetentionKey));
  auto quick_dock_enabled = PARLINO_TRY(get_setting(connection, kQuickDockEnabledKey));
  auto microphone_device = PARLINO_TRY(get_setting(connection, kMicrophoneDeviceKey));
  auto input_languages = PARLINO_TRY(
      unless_unusable(input_languages_from_connection(connection), std::vector<std::string>(), kInputLanguagesKey));
  auto voice_hotkey = PARLINO_TRY(read_hotkey(connection, kVoiceHotkey));
  auto assistant_hotkey = PARLINO_TRY(read_hotkey(connection, kAssistantHotkey));
  auto appearance = PARLINO_TRY(get_setting(connection, kAppearanceKey));
  // Stands in for the whole output group if any part of it cannot be read. The translation hotkey
  // is filled in by hand so that the snapshot then shows the default shortcut.
  output_mode::OutputSettings default_output;
  default_output.translation_hotkey = std::string(kTranslationHotkey.default_value);
  auto output =
      PARLINO_TRY(unless_unusable(output_settings::read(connection), std::move(default_output), output_settings::kTargetLanguageFavoritesKey));
  auto cleanup_context_enabled = PARLINO_TRY(get_setting(connection, kCleanupContextEnabledKey));
  auto transforms_enabled = PARLINO_TRY(get_setting(connection, kTransformsEnabledKey));
  auto transforms_default_id = PARLINO_TRY(get_setting(connection, kTransformsDefaultIdKey));
  auto update_mode = PARLINO_TRY(get_setting(connection, kUpdateModeKey));
  auto sounds_enabled = PARLINO_TRY(get_setting(connection, kRecordingSoundsEnabledKey));
  auto mute_other_audio = PARLINO_TRY(get_setting(connection, kMuteOtherAudioKey));
  auto volume = PARLINO_TRY(get_setting(connection, kRecordingSoundsVolumeKey));
  auto chat_retention = PARLINO_TRY(unless_unusable(customer_experience::chat_retention(connection),
                                                    Retention(RetentionForever{}), customer_experience::kChatRetentionKey));
  auto settings_revision = PARLINO_TRY(customer_experience::revision(connection, customer_experience::Counter::Settings));
  auto ui_language = PARLINO_TRY(get_setting(connection, kUiLanguageKey));

  // Stays empty both when no language is stored and when the stored text no longer parses; either
  // way the snapshot says "system".
  std::optional<locale::UiLanguagePreference> language;
  if (ui_language) language = locale::UiLanguagePreference::parse(*ui_language);
  // An empty optional equals none of these strings, so the dereference below happens only when a
  // value is there. Any other stored text is shown as "system".
  const bool known_appearance = appearance == "dark" || appearance == "light" || appearance == "system";

  // nlohmann::json keeps members in ascending name order.
  nlohmann::json s = nlohmann::json::object();
  s["appearance"] = known_appearance ? *appearance : "system";
  s["appearance_palette"] = "neutral";
  s["assistant_hotkey"] = assistant_hotkey;
  s["chat_retention"] = customer_experience::retention_value(chat_retention);
  s["cleanup_context_enabled"] = stored_flag_default_true(cleanup_context_enabled);
  s["input_language"] = input_languages.empty() ? std::string() : input_languages.front();
  s["input_languages"] = input_languages;
  s["microphone_device"] = microphone_device.value_or("");
  s["mute_other_audio_while_recording"] = stored_flag_default_true(mute_other_audio);
  s["output_mode"] = output_mode_name(output.output_mode);
  s["parlino_enabled"] = true;
  s["quick_dock_buttons"] = default_quick_dock_buttons();
  s["quick_dock_enabled"] = stored_flag_default_true(quick_dock_enabled);
  s["recording_sounds_enabled"] = stored_flag_default_true(sounds_enabled);
  s["recording_sounds_volume"] = recording_volume_from(volume);
  // Passed on as the stored text, so a limit reaches the caller as the string "50" and not as a
  // number, although an update takes only numbers or "forever".
  s["retention"] = retention.value_or("50");
  s["settings_revision"] = settings_revision;
  s["target_language"] = output.target_language ? nlohmann::json(*output.target_language) : nlohmann::json(nullptr);
  s["target_language_favorites"] = output.target_language_favorites;
  s["transforms_default_id"] = transforms_default_id.value_or(std::string(kDefaultTransformsId));
  s["transforms_enabled"] = stored_flag_default_true(transforms_enabled);
  s["translation_hotkey"] = output.translation_hotkey;
  s["translation_output_mode"] = output_mode_name(output.translation_output_mode);
  s["translation_shortcut_cleanup_enabled"] = output.translation_shortcut_cleanup_enabled;
  s["ui_language"] = language ? language->text() : "system";
  // Absent or unknown text reads as "manual", so automatic updates need the exact stored word.
  s["update_mode"] = update_mode == "automatic" ? "automatic" : "manual";
  s["voice_cleanup_enabled"] = output.voice_cleanup_enabled;
  s["voice_hotkey"] = voice_hotkey;
  return s;
}

// The deferred transaction gives all reads one view of the file; without it, a writer could commit
// between two of them and the snapshot would mix old and new settings. It takes no write lock.
Result<nlohmann::json> HistoryStore::ui_settings_snapshot() const {
  auto connection = PARLINO_TRY(connect());
  auto transaction = PARLINO_TRY(sqlite::Transaction::deferred(connection));
  auto settings = PARLINO_TRY(read_ui_settings(connection));
  PARLINO_TRY(transaction.commit());
  return settings;
}

// The write lock is taken before the first read, so what the checks saw, above all the retention
// signature and the hotkeys, cannot be changed by another writer before the commit.
Result<nlohmann::json> HistoryStore::update_ui_settings(const nlohmann::json& changes) const {
  auto connection = PARLINO_TRY(connect());
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  auto applied = PARLINO_TRY(apply_changes(*this, connection, changes));
  PARLINO_TRY(transaction.commit());

  // Work that a rollback could not undo runs only after the commit.
  if (member(changes, kCleanupContextEnabledKey) != nullptr)
    external::configure_cleanup_context(applied.settings.at(kCleanupContextEnabledKey).get<bool>());
  // Must follow the commit: had the transaction failed, the pruned rows would still exist and
  // there would be nothing to settle.
  settle_prune(applied.pruned);
  if (applied.keeps_nothing) {
    // The settings are already committed, so a failure here is only logged and the caller still
    // gets a success.
    if (auto cleared = external::clear_pending_recordings_for_account(*this, std::nullopt); !cleared) {
      log::warn(kLogTarget, "history maintenance",
                {{"event", "history_retention"}, {"phase", "pending_cleanup"}, {"code", "local_cleanup_failed"}});
    }
  }
  // A member of a local is not moved implicitly on return; without the move the whole JSON object
  // would be copied.
  return std::move(applied.settings);
}

}  // namespace parlino::history
