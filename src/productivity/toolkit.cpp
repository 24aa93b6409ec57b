/*
 * Checks, writes and reads the cleanup profile and the frozen toolkit, a profile with its snippet
 * rules, and prepares the SQLite schema that keeps toolkit data beside the recordings. Reading and
 * checking are separate steps: read_frozen and read_profile settle only the JSON's shape and its
 * enum names, while the validate methods hold the limits on lengths, counts, ids and triggers, so
 * a value that was read still has to be validated. Triggers are compared by trigger_key, not by
 * their spelling. initialize_history_schema relies on recording_owners, history and settings being
 * there already, and can run again on a database it has prepared.
 */
#include "productivity/toolkit.h"

#include <unordered_set>

#include <fmt/format.h>

#include "core/text.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "productivity/rules.h"

namespace parlino::productivity {
namespace {

// Counted in Unicode scalars, not bytes: 128 times "é" is 256 bytes and still fits.
constexpr std::size_t kMaxTriggerChars = 128;

// U+0000 to U+001F and U+007F to U+009F.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F, so the second byte decides: U+0085 (C2 85)
    // is caught, while U+00A0 (C2 A0) passes.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// The position of a name in `names` becomes the enum's value, so the table must list the names in
// the order of the enumerators. The match is exact, case included.
template <class E, std::size_t N>
Result<E> read_name(const strict_json::Value& value, std::string_view what, const std::string_view (&names)[N]) {
  const auto text = PARLINO_TRY(strict_json::as_text(value, what));
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return fail(strict_json::data_error(fmt::format("unknown {} `{}`", what, text)));
}

constexpr std::string_view kTables =
    "CREATE TABLE IF NOT EXISTS productivity_cache ("
    "account TEXT PRIMARY KEY, snapshot_json TEXT NOT NULL,"
    "last_synced_at TEXT, last_error_code TEXT);"
    "CREATE TABLE IF NOT EXISTS productivity_operations ("
    "sequence INTEGER PRIMARY KEY AUTOINCREMENT,"
    "account TEXT NOT NULL, operation_id TEXT NOT NULL, payload_json TEXT NOT NULL,"
    "payload_hash TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending', error_code TEXT,"
    "created_at TEXT NOT NULL, UNIQUE(account, operation_id));"
    "CREATE INDEX IF NOT EXISTS idx_productivity_pending "
    "ON productivity_operations(account, status, sequence);";

// Operations refused as remote rejections go back to the queue; their accounts show "offline".
constexpr std::string_view kQueueRepair =
    "UPDATE productivity_cache SET last_error_code='offline' "
    "WHERE account IN (SELECT account FROM productivity_operations "
    "WHERE status='conflict' AND error_code='productivity_remote_rejected');"
    "UPDATE productivity_operations SET status='pending',error_code=NULL "
    "WHERE status='conflict' AND error_code='productivity_remote_rejected';";

// A frozen toolkit holds snippet texts: it goes with its recording, its entry or with retention.
constexpr std::string_view kTriggers =
    "CREATE TRIGGER IF NOT EXISTS productivity_discarded_recording AFTER UPDATE OF discarded ON recording_owners "
    "WHEN NEW.discarded=1 AND NEW.productivity_snapshot_json IS NOT NULL "
    "BEGIN UPDATE recording_owners SET productivity_snapshot_json=NULL WHERE session_id=NEW.session_id; END;"
    "CREATE TRIGGER IF NOT EXISTS productivity_deleted_history AFTER DELETE ON history "
    "BEGIN UPDATE recording_owners SET productivity_snapshot_json=NULL WHERE session_id=OLD.session_id; END;"
    "CREATE TRIGGER IF NOT EXISTS productivity_retention_disabled_insert AFTER INSERT ON settings "
    "WHEN NEW.key='history_retention' AND NEW.value='0' "
    "BEGIN UPDATE recording_owners SET productivity_snapshot_json=NULL WHERE productivity_snapshot_json IS NOT NULL; END;"
    "CREATE TRIGGER IF NOT EXISTS productivity_retention_disabled_update AFTER UPDATE OF value ON settings "
    "WHEN NEW.key='history_retention' AND NEW.value='0' "
    "BEGIN UPDATE recording_owners SET productivity_snapshot_json=NULL WHERE productivity_snapshot_json IS NOT NULL; END;";

}  // namespace

namespace rules {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
// The upper-case URN prefix is refused before parsing; every other spelling is left to
// Uuid::parse_any.
bool is_uuid_text(std::string_view text) { return !text.starts_with("URN:UUID:") && Uuid::parse_any(text); }
// Blank text, tabs and line breaks are allowed here, unlike in a trigger; only empty text, a NUL
// and excess length are refused.
bool valid_replacement(std::string_view text) {
  return !text.empty() && !has_nul(text) && utf8::scalar_count(text) <= kMaxReplacementChars;
}

Result<MessageStyle> read_message_style(const strict_json::Value& value) {
  return read_name<MessageStyle>(value, "message_style", rules::kStyleNames);
}
Result<CleanupMode> read_cleanup_mode(const strict_json::Value& value) {
  return read_name<CleanupMode>(value, "cleanup_mode", rules::kModeNames);
}

Result<CleanupProfile> read_profile(const strict_json::Value& value) {
  auto fields = PARLINO_TRY(
      strict_json::Fields::exact(value, "cleanup profile", {"message_style", "cleanup_mode", "custom_cleanup_prompt"}));
  CleanupProfile profile;
  profile.message_style = PARLINO_TRY(fields.record("message_style", read_message_style));
  profile.cleanup_mode = PARLINO_TRY(fields.record("cleanup_mode", read_cleanup_mode));
  profile.custom_cleanup_prompt = PARLINO_TRY(fields.text("custom_cleanup_prompt"));
  return profile;
}

// dump() throws a type_error on a string that is not UTF-8. The members keep the order in which
// they were inserted, so reordering the assignments in a writer changes the stored text.
std::string compact(const nlohmann::ordered_json& json) { return json.dump(); }

}  // namespace rules

std::string display_text(const ProductivityFailure& failure) { return std::string(failure.code); }

bool CleanupProfile::validate() const {
  // Length and NUL are checked in every mode, so a prompt left over while another mode is chosen
  // must still meet them. Blankness matters for Custom alone: an empty prompt passes with Cleanup
  // and fails with Custom.
  if (utf8::scalar_count(custom_cleanup_prompt) > rules::kMaxPromptChars || rules::has_nul(custom_cleanup_prompt))
    return false;
  return cleanup_mode != CleanupMode::Custom || !utf8::is_blank(custom_cleanup_prompt);
}

void to_json(nlohmann::json& j, const CleanupProfile& profile) { j = rules::profile_json<nlohmann::json>(profile); }

std::string trigger_key(std::string_view trigger) {
  std::string key(utf8::trim_whitespace(trigger));
  // Lowering is ASCII only: " BRB " and "brb" share the key "brb", but "É" and "é" stay two keys.
  for (char& c : key) c = text::ascii_lower(c);
  return key;
}

bool valid_trigger(std::string_view trigger) {
  // Trimming must change nothing, which refuses outer white space and also a trigger made of
  // nothing else. Empty text needs its own test, as its size is 0 before and after.
  return !trigger.empty() && utf8::trim_whitespace(trigger).size() == trigger.size() &&
         utf8::scalar_count(trigger) <= kMaxTriggerChars && !has_control(trigger);
}

bool FrozenProductivity::validate() const {
  if (!cleanup_profile.validate() || snippets.size() > rules::kMaxRules) return false;
  std::unordered_set<std::string> keys;
  // Inserting the key fails when an earlier rule has it, so "Brb" and "brb" together make the
  // toolkit invalid. An empty list passes.
  for (const auto& rule : snippets)
    if (!rules::is_uuid_text(rule.id) || !valid_trigger(rule.trigger) || !rules::valid_replacement(rule.replacement) ||
        !keys.insert(trigger_key(rule.trigger)).second)
      return false;
  return true;
}

std::string write_frozen(const FrozenProductivity& frozen) {
  // Made an array explicitly: a default JSON value is null, which read_frozen would refuse for a
  // toolkit without snippets.
  nlohmann::ordered_json rules_json = nlohmann::ordered_json::array();
  for (const auto& rule : frozen.snippets) {
    nlohmann::ordered_json r;
    r["id"] = rule.id;
    r["trigger"] = rule.trigger;
    r["replacement"] = rule.replacement;
    rules_json.push_back(std::move(r));
  }
  nlohmann::ordered_json j;
  j["cleanup_profile"] = rules::profile_json(frozen.cleanup_profile);
  j["snippets"] = std::move(rules_json);
  return rules::compact(j);
}

Result<FrozenProductivity> read_frozen(std::string_view json) {
  const auto root = PARLINO_TRY(strict_json::parse(json));
  auto fields = PARLINO_TRY(strict_json::Fields::exact(root, "frozen toolkit", {"cleanup_profile", "snippets"}));
  FrozenProductivity frozen;
  frozen.cleanup_profile = PARLINO_TRY(fields.record("cleanup_profile", rules::read_profile));
  const auto* list = PARLINO_TRY(fields.required("snippets"));
  // An empty array is accepted and gives a toolkit without rules.
  if (list->kind != strict_json::Value::Kind::Array) return fail(strict_json::data_error("`snippets` must be an array"));
  for (const auto& item : list->items) {
    auto rule = PARLINO_TRY(strict_json::Fields::exact(item, "snippet rule", {"id", "trigger", "replacement"}));
    auto id = PARLINO_TRY(rule.text("id"));
    auto trigger = PARLINO_TRY(rule.text("trigger"));
    auto replacement = PARLINO_TRY(rule.text("replacement"));
    frozen.snippets.push_back(SnippetRule{std::move(id), std::move(trigger), std::move(replacement)});
  }
  return frozen;
}

Result<void> initialize_history_schema(sqlite::Connection& connection) {
  PARLINO_TRY(connection.execute(kTables));
  // The cache is marked before the operations are reset, because its subquery finds the accounts
  // by the very status and error code that the reset clears. On a later run without such rows,
  // both updates change nothing.
  PARLINO_TRY(connection.execute(kQueueRepair));
  bool has_snapshot_column = false;
  auto info = PARLINO_TRY(connection.prepare("PRAGMA table_info(recording_owners)"));
  // Column 1 of table_info is the column's name. SQLite has no IF NOT EXISTS for ADD COLUMN, and
  // adding the column twice would fail, hence the look beforehand.
  while (PARLINO_TRY(info.step()))
    if (PARLINO_TRY(info.text(1)) == "productivity_snapshot_json") has_snapshot_column = true;
  if (!has_snapshot_column)
    PARLINO_TRY(connection.execute("ALTER TABLE recording_owners ADD COLUMN productivity_snapshot_json TEXT"));
  // Last, because the triggers use productivity_snapshot_json: firing one without that column
  // would fail the statement that set it off.
  return connection.execute(kTriggers);
}

}  // namespace parlino::productivity
