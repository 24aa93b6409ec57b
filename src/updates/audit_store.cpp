/*
 * Keeps one audit row per idempotency key and moves it through a fixed graph of states. The two
 * writing calls check all their arguments before they open the database, then work inside one
 * immediate transaction: they look at the row, write, read the row back and commit. An error
 * return on the way skips the commit. No connection is shared: each public call opens its own
 * through `connect`, which also creates the table, so the calls need no set-up order. Repeating a
 * write with identical values counts as success, which lets a caller retry after an unclear
 * outcome.
 */
#include "updates/audit_store.h"

#include <array>

#include "core/time.h"
#include "core/utf8.h"
#include "core/uuid.h"

namespace parlino::updates::store {

namespace {

// The order matters twice: `read_row` fetches by position, and the insert binds its values in this
// sequence. A column added here needs both changed, and the table definition too.
constexpr std::string_view kColumns =
    "id,component,version,channel,status,manifest_hash,payload_json,idempotency_key,error_message,created_at,"
    "updated_at";

// The table is this store's own; nothing else creates it.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS agent_update_records ("
    "id TEXT NOT NULL PRIMARY KEY, component TEXT NOT NULL, version TEXT NOT NULL, channel TEXT NOT NULL, "
    "status TEXT NOT NULL, manifest_hash TEXT NOT NULL, payload_json TEXT NOT NULL, "
    "idempotency_key TEXT NOT NULL UNIQUE, error_message TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)";

constexpr std::array<std::string_view, 7> kStatuses = {"discovered", "downloaded", "verified", "staged",
                                                       "applied",    "rolled_back", "failed"};

// "rolled_back" has no way out and falls through to false. "failed" reopens only towards
// "discovered", and `transition_update` narrows that further by the stored reason. Steps cannot be
// skipped: "downloaded" to "staged" is refused.
bool allowed_transition(std::string_view from, std::string_view to) {
  if (from == "discovered") return to == "downloaded" || to == "failed";
  if (from == "downloaded") return to == "verified" || to == "failed";
  if (from == "verified") return to == "staged" || to == "failed";
  if (from == "staged") return to == "applied" || to == "rolled_back" || to == "failed";
  if (from == "applied") return to == "rolled_back";
  if (from == "failed") return to == "discovered";
  return false;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Lets a stored optional string be compared with an optional view from the caller. The result
// points into `text` and must not outlive it.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The limit applies to the serialized bytes, not to the values: 65536 bytes pass, 65537 fail.
Result<std::string> payload_text(const nlohmann::json& payload) {
  std::string text = payload.dump();  // object keys in ascending byte order, no whitespace
  if (text.size() > kMaxPayloadBytes) return fail("update audit payload is too large");
  return text;
}

Result<UpdateRecord> read_row(const sqlite::Statement& row) {
  UpdateRecord r;
  r.id = PARLINO_TRY(row.text(0));
  r.component = PARLINO_TRY(row.text(1));
  r.version = PARLINO_TRY(row.text(2));
  r.channel = PARLINO_TRY(row.text(3));
  r.status = PARLINO_TRY(row.text(4));
  r.manifest_hash = PARLINO_TRY(row.text(5));
  const std::string payload = PARLINO_TRY(row.text(6));
  // With exceptions switched off, malformed JSON comes back as a discarded value, which is then
  // reported like a column of the wrong type.
  r.payload = nlohmann::json::parse(payload, nullptr, false);
  if (r.payload.is_discarded())
    return fail(Error(sqlite::TypeMismatch{6, "JSON text", "text"}).context("invalid column type text at index 6"));
  r.idempotency_key = PARLINO_TRY(row.text(7));
  r.error_message = PARLINO_TRY(row.optional_text(8));
  r.created_at = PARLINO_TRY(row.text(9));
  r.updated_at = PARLINO_TRY(row.text(10));
  return r;
}

}  // namespace

// The ordered JSON type keeps insertion order, so the members come out in the sequence of the
// assignments rather than sorted by name.
nlohmann::ordered_json to_json(const UpdateRecord& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["component"] = r.component;
  j["version"] = r.version;
  j["channel"] = r.channel;
  j["status"] = r.status;
  j["manifest_hash"] = r.manifest_hash;
  j["payload"] = r.payload;
  j["idempotency_key"] = r.idempotency_key;
  j["error_message"] = r.error_message ? nlohmann::ordered_json(*r.error_message) : nullptr;
  j["created_at"] = r.created_at;
  j["updated_at"] = r.updated_at;
  return j;
}

std::string timestamp() { return format_rfc3339(wall_now()); }

Result<void> validate_status(std::string_view status) {
  for (auto s : kStatuses)
    if (s == status) return {};
  return fail("invalid update status");
}

// Accepts 1 to 256 bytes of ASCII letters, digits and four punctuation marks, for keys and reason
// codes alike. "storage_unavailable" passes; "timed out" fails on its space.
Result<void> validate_identifier(std::string_view text) {
  bool ok = !text.empty() && text.size() <= 256;
  for (char c : text)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == ':' || c == '_');
  if (!ok) return fail("update identifier contains unsafe characters");
  return {};
}

// Keeps the rule that a reason is stored exactly when the status is "failed". The reason has to be
// a code in identifier form, so free text with spaces is refused.
Result<void> validate_error(std::string_view status, std::optional<std::string_view> error_message) {
  if (status != "failed") {
    if (error_message) return fail("non-failed update cannot store an error message");
    return {};
  }
  if (!error_message) return fail("failed update requires a privacy-safe reason code");
  return validate_identifier(*error_message);
}

Result<sqlite::Connection> UpdateStore::connect() const {
  auto connection = PARLINO_TRY(sqlite::Connection::open(path_));
  // Set first, so that the journal switch and the table creation below already wait for a lock
  // held elsewhere instead of failing at once.
  PARLINO_TRY(connection.set_busy_timeout(std::chrono::seconds(5)));
  // SQLite keeps the foreign key setting per connection, so it has to be issued on each new one.
  PARLINO_TRY(connection.execute("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;"));
  PARLINO_TRY(connection.execute(kCreateTable));
  return connection;
}

// Runs on the caller's connection and therefore sees the uncommitted writes of a transaction open
// there; both writers rely on this for reading back. The key is unique, so one step is enough.
Result<std::optional<UpdateRecord>> read_record(sqlite::Connection& connection, std::string_view key) {
  auto statement = PARLINO_TRY(connection.prepare("SELECT " + std::string(kColumns) +
                                                  " FROM agent_update_records WHERE idempotency_key=?1"));
  PARLINO_TRY(statement.bind_all(key));
  if (!PARLINO_TRY(statement.step())) return std::nullopt;
  return PARLINO_TRY(read_row(statement));
}

Result<UpdateRecord> UpdateStore::record_update(const NewUpdateRecord& r) const {
  if (r.component != "app") return fail("invalid update component");
  if (r.channel != "stable" && r.channel != "beta") return fail("invalid update channel");
  PARLINO_TRY(validate_status(r.status));
  PARLINO_TRY(validate_identifier(r.idempotency_key));
  if (r.manifest_hash.size() != 64 || !std::all_of(r.manifest_hash.begin(), r.manifest_hash.end(), is_hex))
    return fail("update manifest hash is not a SHA-256 digest");
  if (r.version.size() > 96 || utf8::is_blank(r.version) || r.version.find('\0') != std::string_view::npos)
    return fail("update version is empty, too long, or contains a null byte");
  PARLINO_TRY(validate_error(r.status, r.error_message));
  const std::string payload = PARLINO_TRY(payload_text(r.payload));

  auto connection = PARLINO_TRY(connect());
  // Takes the write lock before the lookup, so no other process can insert the same key between
  // the read and the insert.
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  if (auto existing = PARLINO_TRY(read_record(connection, r.idempotency_key))) {
    // Payloads are compared as JSON values, so member order is irrelevant, and the hash is
    // compared without regard to case. The status counts too: repeating a "discovered" record
    // after the row moved to "downloaded" is refused as reuse.
    const bool same = existing->component == r.component && existing->version == r.version &&
                      existing->channel == r.channel && existing->status == r.status &&
                      existing->manifest_hash.size() == 64 && equal_ignoring_case(existing->manifest_hash, r.manifest_hash) &&
                      existing->payload == r.payload && view_of(existing->error_message) == r.error_message;
    if (!same) return fail("update idempotency key was reused for different state");
    PARLINO_TRY(transaction.commit());
    return std::move(*existing);
  }
  // Stored in lower case whatever the caller passed, so rows for the same digest hold the same
  // text.
  std::string hash(r.manifest_hash);
  for (char& c : hash) c = ascii_lower(c);
  const std::string now = timestamp();
  // Parameter 10 is used twice: a new row has equal creation and update times.
  auto insert = PARLINO_TRY(connection.prepare(
      "INSERT INTO agent_update_records (" + std::string(kColumns) +
      ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?10)"));
  PARLINO_TRY(insert.bind_all(Uuid::new_v4().to_string(), r.component, r.version, r.channel, r.status, hash, payload,
                              r.idempotency_key, r.error_message, now));
  PARLINO_TRY(insert.run());
  // Read back before the commit, so the caller gets the row as stored, with its generated id and
  // normalized hash.
  auto inserted = PARLINO_TRY(read_record(connection, r.idempotency_key));
  if (!inserted) return fail("update record disappeared after insert");
  PARLINO_TRY(transaction.commit());
  return std::move(*inserted);
}

// An unknown key is a success without a value; a malformed key is an error.
Result<std::optional<UpdateRecord>> UpdateStore::update_record(std::string_view idempotency_key) const {
  PARLINO_TRY(validate_identifier(idempotency_key));
  auto connection = PARLINO_TRY(connect());
  return read_record(connection, idempotency_key);
}

Result<std::vector<UpdateRecord>> UpdateStore::update_records(std::size_t limit) const {
  auto connection = PARLINO_TRY(connect());
  // Clamps the request: 0 becomes 1, 50 stays 50, 1000 becomes 200.
  const auto effective = static_cast<std::int64_t>(limit == 0 ? 1 : std::min(limit, kMaxListedRecords));
  // The id breaks ties between rows created at the same time, which keeps the order stable from
  // call to call.
  auto statement = PARLINO_TRY(connection.prepare("SELECT " + std::string(kColumns) +
                                                  " FROM agent_update_records ORDER BY created_at DESC,id DESC "
                                                  "LIMIT ?1"));
  PARLINO_TRY(statement.bind_all(effective));
  std::vector<UpdateRecord> out;
  while (PARLINO_TRY(statement.step())) out.push_back(PARLINO_TRY(read_row(statement)));
  return out;
}

// The expected status is part of the update's condition, so of two callers racing from the same
// state one changes the row. The other succeeds only if it asked for the very same result.
Result<UpdateRecord> UpdateStore::transition_update(std::string_view key, std::string_view from, std::string_view to,
                                                    const nlohmann::json& payload,
                                                    std::optional<std::string_view> error_message) const {
  PARLINO_TRY(validate_identifier(key));
  PARLINO_TRY(validate_status(from));
  PARLINO_TRY(validate_status(to));
  if (!allowed_transition(from, to)) return fail("invalid update state transition");
  if (to == "failed") {
    if (!error_message) return fail("failed update requires a privacy-safe reason code");
    PARLINO_TRY(validate_identifier(*error_message));
  } else if (error_message) {
    return fail("non-failed update cannot store an error message");
  }
  const std::string text = PARLINO_TRY(payload_text(payload));

  auto connection = PARLINO_TRY(connect());
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  // A failed row reopens only when its reason was a storage failure. A missing row, or one in
  // another state, passes here and is settled by the conditional update below.
  if (from == "failed") {
    const auto current = PARLINO_TRY(read_record(connection, key));
    if (current && current->status == "failed" && current->error_message != std::optional<std::string>("storage_unavailable"))
      return fail("only storage failures can retry update staging");
  }
  const std::string now = timestamp();
  auto update = PARLINO_TRY(connection.prepare(
      "UPDATE agent_update_records SET status=?3,payload_json=?4,error_message=?5,updated_at=?6 "
      "WHERE idempotency_key=?1 AND status=?2"));
  PARLINO_TRY(update.bind_all(key, from, to, text, error_message, now));
  PARLINO_TRY(update.run());
  // The key is unique, so this is 0 or 1; 0 means that the key is unknown or the row was not in
  // state `from`.
  const std::int64_t changed = connection.changes();
  auto row = PARLINO_TRY(read_record(connection, key));
  if (changed == 1) {
    if (!row) return fail("update record disappeared after transition");
    PARLINO_TRY(transaction.commit());
    return std::move(*row);
  }
  // Handles a repeated call: if "staged" to "applied" already happened with this payload, the
  // stored row is returned and its update time stays. A different payload ends in the conflict
  // below.
  if (row && row->status == to && row->payload == payload && view_of(row->error_message) == error_message) {
    PARLINO_TRY(transaction.commit());
    return std::move(*row);
  }
  return fail("update state compare-and-swap conflict");
}

}  // namespace parlino::updates::store
