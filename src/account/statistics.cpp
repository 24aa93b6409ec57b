/*
 * Counts finished voice and question tasks in SQLite and prepares them for upload to the account
 * service. A task passes through register_task(), for voice also set_voice_duration(), and then
 * complete(), which turns its row into one outbox increment with the account's next sequence
 * number. pending() reads the oldest increments as a Batch, and acknowledge() deletes the
 * confirmed ones and stores the returned Snapshot, which cached() reads back. The outbox rows stay
 * until they are acknowledged, so a failed upload can be repeated with the same sequences.
 * register_task() and complete() signal wake() so that the background task looks again.
 */
#include "account/statistics.h"

#include <limits>
#include <sstream>
#include <utility>

#include <date/date.h>
#include <fmt/format.h>

#include "auth/session_manager.h"
#include "core/strict_json.h"
#include "core/time.h"
#include "core/uuid.h"
#include "history/entries.h"
#include "history/store_durability.h"

namespace parlino::account::statistics {

namespace {

// SQLite stores integers as signed 64-bit values, so a count above this limit cannot be written as
// it is.
constexpr std::uint64_t kSignedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::uint64_t kAnyUnsigned = std::numeric_limits<std::uint64_t>::max();

// Refuses instead of wrapping: 9223372036854775807 passes, and one more fails with `what` named in
// the message.
Result<std::int64_t> signed_value(std::uint64_t value, std::string_view what) {
  if (value > kSignedMax) return fail(fmt::format("{} {} is out of the integer range", what, value));
  return static_cast<std::int64_t>(value);
}

// Lets one connection's commits skip the wait for the disk (WAL with synchronous=NORMAL: a crash of
// the program loses nothing, a power loss may undo the last commits), and gives the connection back
// to the pool with its own setting.
class UnsyncedCommits {
 public:
  static Result<UnsyncedCommits> on(sqlite::Connection& connection) {
    // Read before the change, so that the destructor can put back exactly what the connection had.
    const std::int64_t previous = PARLINO_TRY(connection.pragma_int("synchronous"));
    PARLINO_TRY(connection.pragma_update("synchronous", 1));
    return UnsyncedCommits(connection, previous);
  }
  // Emptying the source leaves one object in charge of the restore; without it the moved-from
  // temporary of on() would reset the setting at once.
  UnsyncedCommits(UnsyncedCommits&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)), previous_(other.previous_) {}
  UnsyncedCommits& operator=(UnsyncedCommits&&) = delete;
  ~UnsyncedCommits() {
    // A destructor has no way to report a failure, so the result is dropped on purpose.
    if (connection_) (void)connection_->pragma_update("synchronous", previous_);
  }

 private:
  UnsyncedCommits(sqlite::Connection& connection, std::int64_t previous) : connection_(&connection), previous_(previous) {}
  sqlite::Connection* connection_;
  std::int64_t previous_;
};

nlohmann::ordered_json increment_json(const Increment& i) {
  nlohmann::ordered_json out;
  out["sequence"] = i.sequence;
  out["occurred_at"] = i.occurred_at;
  out["voice_words"] = i.voice_words;
  out["voice_duration_ms"] = i.voice_duration_ms;
  out["voice_count"] = i.voice_count;
  out["question_count"] = i.question_count;
  return out;
}

template <class Json>
void put_flags(Json& out, const account::usage_signals::UsageFlags& flags) {
  // Tests whether the flag is present, not its value: a flag that holds false is still written.
  if (flags.onboarding_completed)
    out[std::string(account::usage_signals::kOnboardingCompletedKey)] = *flags.onboarding_completed;
  if (flags.permissions_granted)
    out[std::string(account::usage_signals::kPermissionsGrantedKey)] = *flags.permissions_granted;
  if (flags.default_hotkey) out[std::string(account::usage_signals::kDefaultHotkeyKey)] = *flags.default_hotkey;
}

Result<Day> read_day(const strict_json::Value& v) {
  auto f = PARLINO_TRY(strict_json::Fields::of(
      v, "struct Day", {"date", "voice_count", "question_count", "voice_words", "voice_duration_ms"}));
  Day d;
  d.date = PARLINO_TRY(f.text("date"));
  d.voice_count = PARLINO_TRY(f.unsigned_int("voice_count", kAnyUnsigned));
  d.question_count = PARLINO_TRY(f.unsigned_int("question_count", kAnyUnsigned));
  // The two voice amounts may be missing from a day and then read as 0, while the date and both
  // counts above are required.
  d.voice_words = PARLINO_TRY(f.unsigned_or("voice_words", kAnyUnsigned, 0));
  d.voice_duration_ms = PARLINO_TRY(f.unsigned_or("voice_duration_ms", kAnyUnsigned, 0));
  return d;
}

Result<Snapshot> read_snapshot(const strict_json::Value& v) {
  auto f = PARLINO_TRY(strict_json::Fields::of(v, "struct Snapshot",
                                               {"voice_words", "voice_duration_ms", "voice_count", "question_count",
                                                "started_at", "version", "timezone", "daily"}));
  Snapshot s;
  s.voice_words = PARLINO_TRY(f.unsigned_int("voice_words", kAnyUnsigned));
  s.voice_duration_ms = PARLINO_TRY(f.unsigned_int("voice_duration_ms", kAnyUnsigned));
  s.voice_count = PARLINO_TRY(f.unsigned_int("voice_count", kAnyUnsigned));
  s.question_count = PARLINO_TRY(f.unsigned_int("question_count", kAnyUnsigned));
  s.version = PARLINO_TRY(f.unsigned_int("version", kAnyUnsigned));
  s.timezone = PARLINO_TRY(f.text("timezone"));
  // One bad day fails the whole snapshot; no partial list is returned.
  s.daily = PARLINO_TRY(f.record("daily", [](const strict_json::Value& list) -> Result<std::vector<Day>> {
    if (list.kind != strict_json::Value::Kind::Array)
      return fail(strict_json::data_error("invalid type for `daily`: expected a sequence"));
    std::vector<Day> days;
    for (const auto& item : list.items) days.push_back(PARLINO_TRY(read_day(item)));
    return days;
  }));
  s.started_at = PARLINO_TRY(
      f.nullable("started_at", [](const strict_json::Value& t) { return strict_json::as_text(t, "started_at"); }));
  return s;
}

std::string now_text() { return format_rfc3339_offset(wall_now()); }

Result<void> check_date(std::string_view text) {
  std::istringstream in{std::string(text)};
  date::year_month_day day{};
  in >> date::parse("%Y-%m-%d", day);
  // The whole text must be a real calendar day: "2024-05-01x" fails on the leftover character and
  // "2024-02-30" because there is no such day.
  if (in.fail() || in.peek() != std::char_traits<char>::eof() || !day.ok())
    return fail(fmt::format("invalid statistics date: {}", text));
  return {};
}

// Lets the history code complete a task through its own interface, without knowing the functions
// of this namespace.
class StatisticsFinishStore final : public history::VoiceFinishStore {
 public:
  explicit StatisticsFinishStore(history::HistoryStore store) : store_(std::move(store)) {}
  Result<void> complete_statistics(std::string_view kind, const std::string& task_id, std::uint64_t units) override {
    return complete(store_, kind, task_id, units);
  }

 private:
  history::HistoryStore store_;
};

}  // namespace

// ---- records ----

nlohmann::ordered_json batch_body(const Batch& batch) {
  // An ordered_json keeps the order of insertion, so the order of the assignments is the order of
  // the members in the upload.
  nlohmann::ordered_json out;
  out["stream_id"] = batch.stream_id;
  out["increments"] = nlohmann::ordered_json::array();
  for (const auto& i : batch.increments) out["increments"].push_back(increment_json(i));
  put_flags(out, batch.flags);
  return out;
}

void to_json(nlohmann::json& out, const Batch& batch) {
  out = nlohmann::json(batch_body(batch));  // a generic object keeps its members sorted
}

nlohmann::ordered_json snapshot_json(const Snapshot& s) {
  // These member names must match read_snapshot(), because cached() reads the stored text back
  // through it. A name changed on one side only would make cached rows unreadable.
  nlohmann::ordered_json out;
  out["voice_words"] = s.voice_words;
  out["voice_duration_ms"] = s.voice_duration_ms;
  out["voice_count"] = s.voice_count;
  out["question_count"] = s.question_count;
  // An absent time is written as null and not left out, which the nullable reader turns back into
  // an empty optional.
  out["started_at"] = s.started_at ? nlohmann::ordered_json(*s.started_at) : nlohmann::ordered_json(nullptr);
  out["version"] = s.version;
  out["timezone"] = s.timezone;
  out["daily"] = nlohmann::ordered_json::array();
  for (const auto& d : s.daily) {
    nlohmann::ordered_json day;
    day["date"] = d.date;
    day["voice_count"] = d.voice_count;
    day["question_count"] = d.question_count;
    day["voice_words"] = d.voice_words;
    day["voice_duration_ms"] = d.voice_duration_ms;
    out["daily"].push_back(std::move(day));
  }
  return out;
}

nlohmann::ordered_json snapshot_ui(const Snapshot& s) {
  nlohmann::ordered_json out;
  out["total_characters"] = s.voice_words;
  out["total_duration_ms"] = s.voice_duration_ms;
  out["total_voice_count"] = s.voice_count;
  out["total_question_count"] = s.question_count;
  out["started_at"] = s.started_at ? nlohmann::ordered_json(*s.started_at) : nlohmann::ordered_json(nullptr);
  out["version"] = s.version;
  out["timezone"] = s.timezone;
  out["activity_days"] = nlohmann::ordered_json::array();
  for (const auto& d : s.daily) {
    nlohmann::ordered_json day;
    day["date"] = d.date;
    day["voice"] = d.voice_count;
    day["assistant"] = d.question_count;
    // Tested before adding, because an unsigned sum would wrap. With voice_count 1, the largest
    // question_count that still adds is the maximum minus 1; one more gives the maximum as the
    // total.
    const bool overflows = d.question_count > std::numeric_limits<std::uint64_t>::max() - d.voice_count;
    day["total"] = overflows ? std::numeric_limits<std::uint64_t>::max() : d.voice_count + d.question_count;
    out["activity_days"].push_back(std::move(day));
  }
  return out;
}

// The type_identity argument carries no data; it picks the overload, since the text alone would
// not tell which record is wanted.
Result<Snapshot> read_json_text(std::type_identity<Snapshot>, std::string_view text) {
  const auto root = PARLINO_TRY(strict_json::parse(text));
  return read_snapshot(root);
}

Result<Acknowledgement> read_json_text(std::type_identity<Acknowledgement>, std::string_view text) {
  const auto root = PARLINO_TRY(strict_json::parse(text));
  auto f = PARLINO_TRY(strict_json::Fields::of(root, "struct Acknowledgement", {"acknowledged_sequence", "statistics"}));
  Acknowledgement ack;
  ack.acknowledged_sequence = PARLINO_TRY(f.unsigned_int("acknowledged_sequence", kAnyUnsigned));
  ack.statistics = PARLINO_TRY(f.record("statistics", read_snapshot));
  return ack;
}

// ---- store ----

std::shared_ptr<rt::WakeSignal> wake() {
  // A local static is initialised once even when threads race here, so all callers share the same
  // signal.
  static const auto signal = std::make_shared<rt::WakeSignal>();
  return signal;
}

Result<void> register_task(const history::HistoryStore& store, const auth::SessionManager& session,
                           std::string_view kind, std::string_view task_id) {
  // The account is settled before anything is written, so a row is never stored without an owner.
  PARLINO_TRY(session.require_signed_in());
  const auto identity = PARLINO_TRY(session.statistics_cached_identity());
  if (task_id.empty()) return fail(std::string(kEmptyTaskId));
  auto connection = PARLINO_TRY(store.connect());
  auto insert = PARLINO_TRY(connection.prepare(
      "INSERT OR IGNORE INTO statistics_tasks(kind,task_id,account,occurred_at) VALUES (?1,?2,?3,?4)"));
  PARLINO_TRY(insert.bind_all(kind, task_id, identity.identity, now_text()));
  PARLINO_TRY(insert.run());
  // Also signalled when the insert was ignored as a duplicate; an extra wake-up changes no data.
  wake()->notify();
  return {};
}

Result<void> set_voice_duration(const history::HistoryStore& store, std::string_view task_id,
                                std::uint64_t duration_ms) {
  const std::int64_t duration = PARLINO_TRY(signed_value(duration_ms, "voice duration"));
  auto connection = PARLINO_TRY(store.connect());
  // The counted=0 condition freezes the duration once the task is in the outbox. An unknown or
  // counted task matches no row, and the call still succeeds.
  auto update = PARLINO_TRY(connection.prepare(
      "UPDATE statistics_tasks SET duration_ms=?2 WHERE kind='voice' AND task_id=?1 AND counted=0"));
  PARLINO_TRY(update.bind_all(task_id, duration));
  return update.run();
}

Result<void> complete(const history::HistoryStore& store, std::string_view kind, std::string_view task_id,
                      std::uint64_t words) {
  auto connection = PARLINO_TRY(store.connect());
  // An immediate transaction takes the write lock before the first read. With a deferred one, two
  // completions of the same task could both read counted=0 before either wrote.
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  auto task = PARLINO_TRY(connection.prepare(
      "SELECT account,duration_ms,counted,occurred_at FROM statistics_tasks WHERE kind=?1 AND task_id=?2"));
  PARLINO_TRY(task.bind_all(kind, task_id));
  // This return and the one for counted tasks leave before any write, so nothing is lost by not
  // committing.
  if (!PARLINO_TRY(task.step())) return {};
  const std::string account = PARLINO_TRY(task.text(0));
  const std::int64_t duration = PARLINO_TRY(task.int64(1));
  const bool counted = PARLINO_TRY(task.int64(2)) != 0;
  const std::string registered_at = PARLINO_TRY(task.text(3));
  const bool voice = kind == kVoice;
  const bool question = kind == kQuestion;
  // A voice task without a duration stays uncounted, so a later call can still count it once
  // set_voice_duration() has run.
  if (counted || (voice && duration <= 0)) return {};

  // The first count of an account creates its stream. Later ones are ignored and their new UUID is
  // discarded, so the stream_id stays the same.
  auto stream = PARLINO_TRY(connection.prepare("INSERT OR IGNORE INTO statistics_streams(account,stream_id) VALUES (?1,?2)"));
  PARLINO_TRY(stream.bind_all(account, Uuid::new_v4().to_string()));
  PARLINO_TRY(stream.run());
  auto next = PARLINO_TRY(connection.prepare("SELECT next_sequence FROM statistics_streams WHERE account=?1"));
  PARLINO_TRY(next.bind_all(account));
  if (!PARLINO_TRY(next.step())) return fail("statistics stream is missing");
  const std::int64_t sequence = PARLINO_TRY(next.int64(0));
  // A question is dated by its registration, a voice task by its completion.
  const std::string occurred_at = question ? registered_at : now_text();
  const std::int64_t word_count = PARLINO_TRY(signed_value(words, "word count"));

  // There is no column list, so the values follow the column order of the table. A voice task of
  // 42 words and 1500 ms ends in 42, 1500, 1, 0; a question has duration 0 and ends in 0, 1.
  auto outbox = PARLINO_TRY(connection.prepare("INSERT INTO statistics_outbox VALUES (?1,?2,?3,?4,?5,?6,?7)"));
  PARLINO_TRY(outbox.bind_all(account, sequence, occurred_at, word_count, voice ? duration : std::int64_t{0},
                              std::int64_t{voice ? 1 : 0}, std::int64_t{question ? 1 : 0}));
  PARLINO_TRY(outbox.run());
  // Advances in the same transaction as the outbox insert, so a rollback undoes both and leaves no
  // gap. If next_sequence was 7, the increment gets 7 and the stream moves to 8.
  auto advance = PARLINO_TRY(
      connection.prepare("UPDATE statistics_streams SET next_sequence=next_sequence+1 WHERE account=?1"));
  PARLINO_TRY(advance.bind_all(account));
  PARLINO_TRY(advance.run());
  // Setting `counted` is what makes a second complete() of this task return early. The new
  // occurred_at also restarts the one-day age that the cleanup looks at.
  auto mark = PARLINO_TRY(
      connection.prepare("UPDATE statistics_tasks SET counted=1,occurred_at=?3 WHERE kind=?1 AND task_id=?2"));
  PARLINO_TRY(mark.bind_all(kind, task_id, occurred_at));
  PARLINO_TRY(mark.run());
  PARLINO_TRY(transaction.commit());
  // Signalled after the commit, so that the woken task can already see the new increment.
  wake()->notify();
  return {};
}

Result<void> complete_voice(const history::HistoryStore& store, std::string_view task_id, std::string_view text) {
  const std::uint64_t units = history::dictated_text_units(text);
  // Zero units leave the row uncounted, so a later call with real text can still count it.
  if (units == 0) return {};
  return complete(store, kVoice, task_id, units);
}

Result<std::optional<Batch>> pending(const history::HistoryStore& store, std::string_view account) {
  auto connection = PARLINO_TRY(store.connect());
  auto stream = PARLINO_TRY(connection.prepare("SELECT stream_id FROM statistics_streams WHERE account=?1"));
  PARLINO_TRY(stream.bind_all(account));
  // An account gets its stream with its first count, so no stream means that nothing has been
  // counted yet.
  if (!PARLINO_TRY(stream.step())) return std::nullopt;
  Batch batch;
  batch.stream_id = PARLINO_TRY(stream.text(0));
  // The ascending order matters to acknowledge(), which takes the first and last increments as the
  // bounds of the batch.
  auto rows = PARLINO_TRY(connection.prepare(
      "SELECT sequence,occurred_at,voice_words,voice_duration_ms,voice_count,question_count FROM statistics_outbox "
      "WHERE account=?1 ORDER BY sequence LIMIT 100"));
  PARLINO_TRY(rows.bind_all(account));
  while (PARLINO_TRY(rows.step())) {
    Increment increment;
    increment.sequence = PARLINO_TRY(rows.uint64(0));
    increment.occurred_at = PARLINO_TRY(rows.text(1));
    increment.voice_words = PARLINO_TRY(rows.uint64(2));
    increment.voice_duration_ms = PARLINO_TRY(rows.uint64(3));
    increment.voice_count = PARLINO_TRY(rows.uint64(4));
    increment.question_count = PARLINO_TRY(rows.uint64(5));
    batch.increments.push_back(std::move(increment));
  }
  if (batch.increments.empty()) return std::nullopt;
  // Read only when there are increments, so the flags travel with counts and never cause an upload
  // by themselves.
  batch.flags = account::usage_signals::flags_from(store, account);
  return batch;
}

Result<void> save_cache(sqlite::Connection& connection, std::string_view account, const Snapshot& snapshot) {
  // Checked before the write, so a refused snapshot leaves the cached one in place. 190 days pass
  // and 191 fail.
  if (snapshot.timezone != kSnapshotTimezone || snapshot.daily.size() > kMaxDays)
    return fail(std::string(kInvalidSnapshot));
  if (snapshot.version > kSignedMax) return fail(std::string(kInvalidVersion));
  for (const auto& day : snapshot.daily) PARLINO_TRY(check_date(day.date));
  // The WHERE clause ignores an older snapshot without an error: with version 5 cached, version 4
  // changes nothing, while another 5 replaces the payload.
  auto upsert = PARLINO_TRY(connection.prepare(
      "INSERT INTO statistics_cache(account,version,payload) VALUES (?1,?2,?3) ON CONFLICT(account) DO UPDATE SET "
      "version=excluded.version,payload=excluded.payload WHERE excluded.version>=statistics_cache.version"));
  // The cast keeps the value, as the check against kSignedMax has already passed.
  PARLINO_TRY(upsert.bind_all(account, static_cast<std::int64_t>(snapshot.version), snapshot_json(snapshot).dump()));
  return upsert.run();
}

Result<void> acknowledge(const history::HistoryStore& store, std::string_view account, const Batch& batch,
                         const Acknowledgement& ack) {
  // front() and back() below need at least one increment.
  if (batch.increments.empty()) return fail(std::string(kEmptyBatch));
  const std::uint64_t first = batch.increments.front().sequence;
  const std::uint64_t last = batch.increments.back().sequence;
  // A partial acknowledgement is accepted. For a batch of 5 to 9, the answer 7 deletes up to 7 and
  // leaves 8 and 9 for the next upload, while 4 or 10 is refused.
  if (ack.acknowledged_sequence < first || ack.acknowledged_sequence > last) return fail(std::string(kSequenceGap));
  const std::int64_t acknowledged = PARLINO_TRY(signed_value(ack.acknowledged_sequence, "acknowledged sequence"));

  auto connection = PARLINO_TRY(store.connect());
  // An acknowledgement that a power loss undoes costs one more upload of the same sequences, which
  // the service skips; waiting for the disk on each of a sync's ten batches is what made it slow.
  auto unsynced = PARLINO_TRY(UnsyncedCommits::on(connection));
  // Declared after the UnsyncedCommits and so destroyed before it. SQLite does not let
  // `synchronous` change inside a transaction, so the setting has to be changed before this begins
  // and restored after it ends.
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  // A snapshot that fails validation ends the whole acknowledgement here, with the outbox rows
  // still in place.
  PARLINO_TRY(save_cache(connection, account, ack.statistics));
  auto drop = PARLINO_TRY(connection.prepare("DELETE FROM statistics_outbox WHERE account=?1 AND sequence<=?2"));
  PARLINO_TRY(drop.bind_all(account, acknowledged));
  PARLINO_TRY(drop.run());
  // MAX keeps the mark from moving back when the answer to an earlier batch is applied late.
  auto mark = PARLINO_TRY(connection.prepare(
      "UPDATE statistics_streams SET acknowledged_sequence=MAX(acknowledged_sequence,?2) WHERE account=?1"));
  PARLINO_TRY(mark.bind_all(account, acknowledged));
  PARLINO_TRY(mark.run());
  // Covers all accounts, not just this one. An uncounted question is kept at any age, because it
  // may still be completed; an uncounted voice task goes after a day unless a history entry refers
  // to it.
  PARLINO_TRY(connection.execute(
      "DELETE FROM statistics_tasks WHERE datetime(occurred_at)<datetime('now','-1 day') AND (kind='voice' OR "
      "counted=1) AND NOT EXISTS (SELECT 1 FROM history WHERE session_id=statistics_tasks.task_id)"));
  return transaction.commit();
}

Result<std::optional<Snapshot>> cached(const history::HistoryStore& store, std::string_view account) {
  auto connection = PARLINO_TRY(store.connect());
  auto row = PARLINO_TRY(connection.prepare("SELECT payload FROM statistics_cache WHERE account=?1"));
  PARLINO_TRY(row.bind_all(account));
  if (!PARLINO_TRY(row.step())) return std::nullopt;
  // From here on an unreadable row counts as no cache, so a damaged payload does not become an
  // error for the caller. Failures to connect or to run the query are still returned.
  auto payload = row.text(0);
  if (!payload) return std::nullopt;
  auto snapshot = read_json_text(std::type_identity<Snapshot>{}, *payload);
  if (!snapshot) return std::nullopt;
  return std::move(*snapshot);
}

Result<bool> pending_questions(const history::HistoryStore& store, std::string_view account) {
  auto connection = PARLINO_TRY(store.connect());
  auto row = PARLINO_TRY(connection.prepare(
      "SELECT EXISTS(SELECT 1 FROM statistics_tasks WHERE account=?1 AND kind='question' AND counted=0)"));
  PARLINO_TRY(row.bind_all(account));
  // SELECT EXISTS yields exactly one row, holding 0 or 1, so the result of the step needs no
  // check.
  PARLINO_TRY(row.step());
  return PARLINO_TRY(row.int64(0)) != 0;
}

Result<void> maintain(const history::HistoryStore& store) {
  auto connection = PARLINO_TRY(store.connect());
  // The limit sits in a subquery because a plain DELETE accepts LIMIT only in specially built
  // SQLite libraries. It bounds how long one call holds the write lock. The conditions are the
  // same as in acknowledge(), so a change to the retention rule belongs in both.
  return connection.execute(
      "DELETE FROM statistics_tasks WHERE rowid IN (SELECT t.rowid FROM statistics_tasks t WHERE "
      "datetime(t.occurred_at)<datetime('now','-1 day') AND (t.kind='voice' OR t.counted=1) AND NOT EXISTS (SELECT 1 "
      "FROM history WHERE session_id=t.task_id) LIMIT 1000)");
}

std::shared_ptr<history::VoiceFinishStore> finish_store(history::HistoryStore store) {
  return std::make_shared<StatisticsFinishStore>(std::move(store));
}

std::shared_ptr<history::RecordingDurability> recording_durability(const history::HistoryStore& store,
                                                                   const auth::SessionManager& session) {
  // Both callbacks hold their own copies of the store and the session, because they outlive the
  // references passed in. Registration goes through register_task() and therefore fails while that
  // session is signed out, whereas storing a duration needs no session.
  return history::store_durability(
      store, [store, session](const std::string& id) { return register_task(store, session, kVoice, id); },
      [store](const std::string& id, std::uint64_t ms) { return set_voice_duration(store, id, ms); });
}

}  // namespace parlino::account::statistics
