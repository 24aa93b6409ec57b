/*
 * Reads and writes the key and value texts of the `settings` table and turns them into typed
 * preferences, with a default or an error where a text is missing or unusable. Reads by connection
 * go through `get_setting`, which answers from a loaded `SettingsBatch` of the current thread if
 * it belongs to the same connection and otherwise queries the table. `set_setting` and
 * `delete_setting` change the table first and then that batch, so both stay in step. The
 * `HistoryStore` accessors open a connection per call and apply the parsing rules of the free
 * functions.
 */
#include "history/settings.h"

#include <limits>
#include <map>

#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "config/app_config.h"
#include "core/utf8.h"
#include "history/hotkeys.h"
#include "history/store.h"
#include "locale/locale.h"

namespace parlino::history {
namespace {

constexpr std::string_view kRetentionNotANumber = "saved history retention is not a number";
constexpr std::string_view kInputLanguagesNotArray = "saved input languages are not a JSON array";
constexpr std::string_view kQuickDockButtonsFixed = "quick dock buttons are fixed";
constexpr std::string_view kReadSettingContext = "failed to read local setting";
constexpr std::string_view kQuickDockButtons[] = {"assistant", "voice", "translation"};
constexpr std::string_view kKnownCleanupModes[] = {"raw",           "light",         "strong",           "standard",
                                                   "smart_cleanup", "raw_translate", "cleanup_translate"};
constexpr std::uint8_t kDefaultVolume = 50;
constexpr std::uint32_t kDefaultRetentionCount = 50;

Result<std::optional<std::string>> query_setting(sqlite::Connection& connection, std::string_view key) {
  auto stmt = PARLINO_TRY(connection.prepare("SELECT value FROM settings WHERE key = ?1"));
  PARLINO_TRY(stmt.bind(1, key));
  // No row gives an empty optional, which differs from a row holding an empty text. Callers use
  // this to tell "never saved" from "saved as empty".
  if (!PARLINO_TRY(stmt.step())) return std::optional<std::string>();
  // Values are stored as text; any other kind (a BLOB written by another tool) is unusable and
  // reads as absent, so the default applies.
  if (stmt.column_type(0) != sqlite::Type::Text) return std::optional<std::string>();
  return std::optional<std::string>(PARLINO_TRY(stmt.text(0)));
}

// The loaded batch of this thread, innermost first.
thread_local SettingsBatch::State* t_settings_batch = nullptr;

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

// Opens a connection, reads one key and closes it.
Result<std::optional<std::string>> read_key(const HistoryStore& store, std::string_view key) {
  auto connection = PARLINO_TRY(store.connect());
  return get_setting(connection, key);
}

// Uses a connection of its own, so a batch loaded on another connection does not take up the new
// value.
Result<void> write_key(const HistoryStore& store, std::string_view key, std::string_view value) {
  auto connection = PARLINO_TRY(store.connect());
  return set_setting(connection, key, value);
}

}  // namespace

// Snapshot of the whole table for one connection. It is reachable through the thread's pointer as
// soon as the batch is constructed, but is used only once `loaded` is set.
struct SettingsBatch::State {
  // Borrowed, not owned: the connection must outlive the batch, because `batch_of` follows this
  // pointer on each lookup after loading.
  sqlite::Connection* connection = nullptr;
  bool loaded = false;
  // Text values by key; a key with a value of another kind is absent.
  std::map<std::string, std::string, std::less<>> values;
};

namespace {

// Looks only at the innermost batch. If that one is not loaded or belongs to another connection,
// the result is null and the caller goes to the table, even when an outer batch would fit. Handles
// are compared, not wrapper addresses, so it is the same SQLite connection that counts.
SettingsBatch::State* batch_of(const sqlite::Connection& connection) {
  SettingsBatch::State* batch = t_settings_batch;
  return batch != nullptr && batch->loaded && batch->connection->handle() == connection.handle() ? batch : nullptr;
}

}  // namespace

// Remembers the batch that was current and takes its place. Until `load` succeeds, reads on this
// thread go to the table.
SettingsBatch::SettingsBatch(sqlite::Connection& connection)
    : state_(std::make_unique<State>()), outer_(t_settings_batch) {
  state_->connection = &connection;
  t_settings_batch = state_.get();
}

// Puts the outer batch back, which is right only if batches end in the reverse order of their
// creation and on the thread that created them. Scoped local objects meet both conditions.
SettingsBatch::~SettingsBatch() { t_settings_batch = outer_; }

Result<void> SettingsBatch::load() {
  auto stmt = PARLINO_TRY(state_->connection->prepare("SELECT key, value FROM settings"));
  while (PARLINO_TRY(stmt.step())) {
    // Skips what `query_setting` would report as absent, so that a setting reads the same with and
    // without a batch.
    if (stmt.column_type(0) != sqlite::Type::Text || stmt.column_type(1) != sqlite::Type::Text) continue;
    state_->values.insert_or_assign(PARLINO_TRY(stmt.text(0)), PARLINO_TRY(stmt.text(1)));
  }
  // Set last: if a step fails midway, the partly filled map is never consulted and a key missing
  // from it is not mistaken for an unsaved setting.
  state_->loaded = true;
  return {};
}

// Once a batch is loaded, a key missing from its map is the final answer and no query follows. The
// value is copied out, so it stays valid after a later write or the end of the batch.
Result<std::optional<std::string>> get_setting(sqlite::Connection& connection, std::string_view key) {
  if (const auto* batch = batch_of(connection)) {
    auto it = batch->values.find(key);
    return it == batch->values.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  }
  return query_setting(connection, key).context(std::string(kReadSettingContext));
}

Result<void> set_setting(sqlite::Connection& connection, std::string_view key, std::string_view value) {
  auto stmt = PARLINO_TRY(connection.prepare(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  PARLINO_TRY(stmt.bind_all(key, value));
  PARLINO_TRY(stmt.run());
  // Runs only after the statement succeeded; a failed write leaves the batch with the old value,
  // as in the table.
  if (auto* batch = batch_of(connection)) batch->values.insert_or_assign(std::string(key), std::string(value));
  return {};
}

// Deleting a key that is not saved is a success, since the statement then just matches no row.
Result<void> delete_setting(sqlite::Connection& connection, std::string_view key) {
  auto stmt = PARLINO_TRY(connection.prepare("DELETE FROM settings WHERE key = ?1"));
  PARLINO_TRY(stmt.bind_all(key));
  PARLINO_TRY(stmt.run());
  if (auto* batch = batch_of(connection)) {
    // Finding first lets the map's transparent comparison take the `string_view` directly; `erase`
    // by key would need a `std::string` before C++23.
    if (auto it = batch->values.find(key); it != batch->values.end()) batch->values.erase(it);
  }
  return {};
}

// Accepts decimal digits with at most one leading plus: "+7" and "007" both give 7, while "", "+",
// "-1" and " 7" give none. `max` is inclusive and must be at least 9, because `max - digit` below
// is unsigned.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot overflow. With a `max` of 255, "256" reaches
    // 25 and then digit 6: (255 - 6) / 10 is 24, and 25 is greater, so it is refused. For "255"
    // the bound is (255 - 5) / 10 = 25, which passes.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Only the exact text "false" switches such a flag off; an absent value, "0" or "False" leaves it
// on. The counterpart below needs the exact text "true" to switch on.
bool stored_flag_default_true(const std::optional<std::string>& value) { return value != "false"; }
bool stored_flag_default_false(const std::optional<std::string>& value) { return value == "true"; }

std::uint8_t recording_volume_from(const std::optional<std::string>& value) {
  if (!value) return kDefaultVolume;
  auto parsed = parse_unsigned(*value, std::numeric_limits<std::uint8_t>::max());
  // Numbers from 101 to 255 fit the type but are no volume, so they give the default of 50, as
  // "256" and non-numbers do. The values are not clamped: "120" becomes 50, not 100. A saved "0"
  // stays 0.
  if (!parsed || *parsed > 100) return kDefaultVolume;
  return static_cast<std::uint8_t>(*parsed);
}

// An absent setting means the 50 latest by count, "forever" no limit, and digits a count, where
// "0" keeps nothing. Any other text is an error and not the default, so `finalize_session` stops
// before pruning by a limit nobody saved.
Result<Retention> read_retention(sqlite::Connection& connection) {
  auto stored = PARLINO_TRY(get_setting(connection, kHistoryRetentionKey));
  if (!stored) return Retention(RetentionCount{kDefaultRetentionCount});
  if (*stored == "forever") return Retention(RetentionForever{});
  auto count = parse_unsigned(*stored, std::numeric_limits<std::uint32_t>::max());
  // `parse_unsigned` gives none alike for an empty text, a wrong character and a number above
  // 4,294,967,295, which is why the message names both causes.
  if (!count)
    return fail(Error(fmt::format("invalid digit or overflow in \"{}\"", *stored)).context(std::string(kRetentionNotANumber)));
  return Retention(RetentionCount{static_cast<std::uint32_t>(*count)});
}

// The list key wins whenever it is saved; the single-language key counts only without it. An
// unusable list is an error, whereas an unusable single language reads as no choice. Although it
// reads, this function may also write, so the connection must allow that.
Result<std::vector<std::string>> input_languages_from_connection(sqlite::Connection& connection) {
  auto stored = PARLINO_TRY(get_setting(connection, kInputLanguagesKey));
  if (stored) {
    // With exceptions turned off, malformed JSON gives a discarded value. `is_array` is false for
    // it, so it ends in the same error as JSON of the wrong shape.
    auto parsed = nlohmann::json::parse(*stored, nullptr, false);
    std::vector<std::string> codes;
    bool is_string_array = parsed.is_array();
    if (is_string_array) {
      for (const auto& entry : parsed) {
        if (!entry.is_string()) {
          is_string_array = false;
          break;
        }
        codes.push_back(entry.get<std::string>());
      }
    }
    if (!is_string_array)
      return fail(Error("expected a JSON array of strings").context(std::string(kInputLanguagesNotArray)));
    auto valid = PARLINO_TRY(config::parse_language_codes(codes));
    // Only one language is kept. If two codes pass the check, such as "de" and "en", the result is
    // just "de", and both keys are rewritten to it so that the next read finds a list of one and
    // writes nothing.
    if (valid.size() > 1) {
      valid.resize(1);
      PARLINO_TRY(set_setting(connection, kInputLanguagesKey, nlohmann::json(valid).dump()));
      PARLINO_TRY(set_setting(connection, kInputLanguageKey, valid.front()));
    }
    return valid;
  }
  auto older = PARLINO_TRY(get_setting(connection, kInputLanguageKey));
  if (!older || utf8::trim_whitespace(*older).empty()) return std::vector<std::string>();
  std::vector<std::string> single{*older};
  // Not wrapped in PARLINO_TRY on purpose of the result: a code that is refused here becomes an
  // empty list instead of an error.
  auto valid = config::parse_language_codes(single);
  if (!valid) return std::vector<std::string>();
  return std::move(*valid);
}

bool is_known_cleanup_mode(std::string_view mode) {
  return std::ranges::find(kKnownCleanupModes, mode) != std::end(kKnownCleanupModes);
}

// Compares count, order and text: the same three names in another order fail too. Only the list
// from `default_quick_dock_buttons` passes.
Result<void> validate_quick_dock_buttons(std::span<const std::string> buttons) {
  if (!std::ranges::equal(buttons, kQuickDockButtons)) return fail(std::string(kQuickDockButtonsFixed));
  return {};
}

std::vector<std::string> default_quick_dock_buttons() {
  return {std::begin(kQuickDockButtons), std::end(kQuickDockButtons)};
}

// ---- HistoryStore accessors ----

Result<std::optional<std::string>> HistoryStore::ui_language() const {
  auto stored = PARLINO_TRY(read_key(*this, kUiLanguageKey));
  if (!stored) return std::optional<std::string>();
  auto preference = locale::UiLanguagePreference::parse(*stored);
  // A text that does not parse and the explicit system choice both give none, so the caller has
  // one case for "no language of its own".
  if (!preference || preference->is_system()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(preference->text()));
}

Result<std::string> HistoryStore::update_mode() const {
  auto stored = PARLINO_TRY(read_key(*this, kUpdateModeKey));
  // Only the exact text "automatic" enables automatic updates; an absent or unknown value means
  // manual.
  return std::string(stored == "automatic" ? "automatic" : "manual");
}

Result<std::string> HistoryStore::voice_hotkey() const {
  auto connection = PARLINO_TRY(connect());
  return read_hotkey(connection, kVoiceHotkey);
}

Result<std::string> HistoryStore::assistant_hotkey() const {
  auto connection = PARLINO_TRY(connect());
  return read_hotkey(connection, kAssistantHotkey);
}

Result<std::vector<std::string>> HistoryStore::input_languages() const {
  auto connection = PARLINO_TRY(connect());
  return input_languages_from_connection(connection);
}

Result<std::optional<std::string>> HistoryStore::microphone_device() const {
  auto stored = PARLINO_TRY(read_key(*this, kMicrophoneDeviceKey));
  // A saved empty text counts as no chosen device, the same as a key that was never saved.
  if (!stored || stored->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*stored));
}

Result<std::vector<std::string>> HistoryStore::quick_dock_buttons() const {
  // The connection is not used for the answer, which is constant. Opening it makes this accessor
  // fail like the others when the database cannot be opened.
  PARLINO_TRY(connect());
  return default_quick_dock_buttons();
}

Result<bool> HistoryStore::quick_dock_enabled() const {
  return stored_flag_default_true(PARLINO_TRY(read_key(*this, kQuickDockEnabledKey)));
}

Result<void> HistoryStore::set_quick_dock_enabled(bool enabled) const {
  return write_key(*this, kQuickDockEnabledKey, bool_text(enabled));
}

Result<bool> HistoryStore::voice_history_disabled() const {
  auto connection = PARLINO_TRY(connect());
  auto retention = PARLINO_TRY(read_retention(connection));
  // True only for a saved count of zero. An absent setting gives 50 and "forever" is another
  // alternative, so both are false; an unreadable one is returned as an error, not as false.
  return retention == Retention(RetentionCount{0});
}

Result<bool> HistoryStore::cleanup_context_enabled() const {
  return stored_flag_default_true(PARLINO_TRY(read_key(*this, kCleanupContextEnabledKey)));
}

Result<bool> HistoryStore::recording_sounds_enabled() const {
  return stored_flag_default_true(PARLINO_TRY(read_key(*this, kRecordingSoundsEnabledKey)));
}

Result<std::uint8_t> HistoryStore::recording_sounds_volume() const {
  return recording_volume_from(PARLINO_TRY(read_key(*this, kRecordingSoundsVolumeKey)));
}

Result<bool> HistoryStore::mute_other_audio_while_recording() const {
  return stored_flag_default_true(PARLINO_TRY(read_key(*this, kMuteOtherAudioKey)));
}

Result<bool> HistoryStore::capsule_finish_hint_seen() const {
  return stored_flag_default_false(PARLINO_TRY(read_key(*this, kCapsuleFinishHintSeenKey)));
}

Result<void> HistoryStore::set_capsule_finish_hint_seen(bool seen) const {
  return write_key(*this, kCapsuleFinishHintSeenKey, bool_text(seen));
}

Result<bool> HistoryStore::onboarding_permissions_done() const {
  return stored_flag_default_false(PARLINO_TRY(read_key(*this, kOnboardingPermissionsDoneKey)));
}

Result<void> HistoryStore::set_onboarding_permissions_done(bool done) const {
  return write_key(*this, kOnboardingPermissionsDoneKey, bool_text(done));
}

// Stores `value` exactly as given, while the setters for flags write only "true" or "false".
Result<void> HistoryStore::mark_autostart_default_seed(std::string_view value) const {
  return write_key(*this, kAutostartDefaultSeededKey, value);
}

}  // namespace parlino::history
