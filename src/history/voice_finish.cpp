/*
 * Saves the final result of a voice task in its history row, together with a fingerprint that
 * tells a repeated commit from a conflicting one. An attempt first puts its operation id on the
 * row. A commit then fills the row if that id allows it, while a timeout closes the row but lets
 * the same task still deliver a late result. Each commit also records the row's revision, and a
 * delivery claim holds only while the two revisions agree. Writers take the write lock before they
 * check ownership and retention, and returning without a commit drops what they wrote.
 */
#include "history/voice_finish.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <fmt/format.h>

#include "core/utf8.h"
#include "history/durability_support.h"
#include "history/output_versions.h"
#include "history/recovery.h"
#include "history/store.h"

namespace parlino::history {
namespace {

constexpr std::string_view kTaskIdEmpty = "voice final task id is empty";
constexpr std::string_view kStatusNotTerminal = "voice final history status is not terminal";
constexpr std::string_view kTextEmpty = "voice final text is empty";
constexpr std::string_view kConflict = "conflicting result for a saved voice task";
constexpr std::string_view kVersionOutside = "voice output version was already committed outside final storage";
constexpr std::string_view kInvalidMethod = "invalid voice delivery method";
// How long `begin_voice_finish_attempt` waits for another writer before it gives up.
constexpr auto kAttemptBusyTimeout = std::chrono::milliseconds(100);

// Keeps one connection's commits from running the log's automatic checkpoint, for the commit a
// person waits on: the checkpoint's writes and syncs of the database file go to the next commit of
// another use instead. The connection goes back to the pool with its own setting.
class DeferredCheckpoint {
 public:
  // The old value is read before it is overwritten, since the destructor needs it. A value of 0
  // turns the automatic checkpoint off for this connection.
  static Result<DeferredCheckpoint> on(sqlite::Connection& connection) {
    const std::int64_t previous = PARLINO_TRY(connection.pragma_int("wal_autocheckpoint"));
    PARLINO_TRY(connection.pragma_update("wal_autocheckpoint", 0));
    return DeferredCheckpoint(connection, previous);
  }
  // The source loses its pointer, so the setting is restored once, by the object that holds it
  // last.
  DeferredCheckpoint(DeferredCheckpoint&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)), previous_(other.previous_) {}
  DeferredCheckpoint& operator=(DeferredCheckpoint&&) = delete;
  ~DeferredCheckpoint() {
    // A destructor cannot return an error, so a failed restore is dropped here.
    if (connection_) (void)connection_->pragma_update("wal_autocheckpoint", previous_);
  }

 private:
  DeferredCheckpoint(sqlite::Connection& connection, std::int64_t previous)
      : connection_(&connection), previous_(previous) {}
  // Not owned. The connection must outlive this object, so declare the guard after it.
  sqlite::Connection* connection_;
  std::int64_t previous_;
};

// An error can still carry usable text: Error with "hello" gives manual_copy_required, while Error
// with blank text gives pipeline_failed. This matters later, because `kClaimCondition` accepts
// manual_copy_required alone. Processing is refused before the commit gets here.
std::string_view committed_delivery_method(FinalStatus status, std::string_view final_text) {
  switch (status) {
    case FinalStatus::Completed: return "manual_copy_required";
    case FinalStatus::Error: return utf8::is_blank(final_text) ? "pipeline_failed" : "manual_copy_required";
    case FinalStatus::NoText: return "no_text";
    case FinalStatus::Dismissed: return "cancelled";
    case FinalStatus::Processing: break;
  }
  return "pending";
}

// The row as the commit sees it: claimable by this task, and still open.
struct SpeechRow {
  std::int64_t id = 0;
  bool claimable = false;
  bool open = false;
};

// A row is claimable if it has no operation or this task's, and is either still pending or was
// closed by this task's own timeout. For a row that task A timed out, A gets claimable true and
// open false, so its late text can be saved. Task B gets claimable false.
Result<std::optional<SpeechRow>> read_speech_row(sqlite::Connection& connection, std::string_view session_id,
                                                 std::string_view task_id) {
  auto query = PARLINO_TRY(connection.prepare(
      "SELECT id, (output_operation_id IS NULL OR output_operation_id=?2) AND "
      "((delivery_method='pending' AND status IN ('pending','processing')) OR "
      "(status='error' AND error_code='timeout' AND output_operation_id=?2)), "
      "status IN ('pending','processing') FROM history WHERE session_id=?1 AND source='speech'"));
  PARLINO_TRY(query.bind_all(session_id, task_id));
  if (!PARLINO_TRY(query.step())) return std::optional<SpeechRow>();
  return SpeechRow{PARLINO_TRY(query.int64(0)), PARLINO_TRY(query.int64(1)) != 0, PARLINO_TRY(query.int64(2)) != 0};
}

Result<std::optional<sqlite::Blob>> stored_fingerprint(sqlite::Connection& connection, std::int64_t history_id,
                                                       std::string_view task_id) {
  auto query = PARLINO_TRY(
      connection.prepare("SELECT fingerprint FROM voice_final_commits WHERE history_id=?1 AND task_id=?2"));
  PARLINO_TRY(query.bind_all(history_id, task_id));
  if (!PARLINO_TRY(query.step())) return std::optional<sqlite::Blob>();
  // A value of another type becomes an empty blob instead of "no record". It cannot equal a
  // 32-byte fingerprint, so the caller reports a conflict and does not commit over it.
  if (query.column_type(0) != sqlite::Type::Blob) return std::optional<sqlite::Blob>(sqlite::Blob{});
  return PARLINO_TRY(query.blob(0));
}

// Ownership and retention, the two checks every claim operation begins with: true when it may go on.
Result<bool> owned_and_retained(sqlite::Connection& connection, std::string_view account, std::string_view session_id) {
  // No operation id is passed, so this checks the owner and the discarded flag, not which
  // operation holds the row.
  if (!PARLINO_TRY(voice_finish::owns_undiscarded_recording(connection, account, session_id, std::nullopt)))
    return false;
  return !PARLINO_TRY(durability::retention_keeps_nothing(connection));
}

// The delivery-claim condition on the speech row, for `voice_delivery_claim_current` and the annotation.
constexpr std::string_view kClaimCondition =
    "session_id=?1 AND source='speech' AND delivery_method='manual_copy_required' AND EXISTS "
    "(SELECT 1 FROM voice_final_commits AS c WHERE c.history_id=history.id AND c.task_id=?2 "
    "AND c.history_revision=history.customer_revision";

}  // namespace

// These names are stored in the status column and also hashed into the fingerprint. Renaming one
// would make a repeated commit of an already saved result look like a conflict.
std::string_view final_status_name(FinalStatus status) {
  switch (status) {
    case FinalStatus::Processing: return "processing";
    case FinalStatus::Completed: return "completed";
    case FinalStatus::Error: return "error";
    case FinalStatus::NoText: return "no_text";
    case FinalStatus::Dismissed: return "dismissed";
  }
  return "error";
}

namespace voice_finish {

// The primary key allows one record for each task on an entry, and the length check fits a SHA-256
// digest. `history_revision` is the row's revision at the commit, which later decides whether a
// delivery claim still holds.
Result<void> initialize(sqlite::Connection& connection) {
  return connection.execute(R"sql(
CREATE TABLE IF NOT EXISTS voice_final_commits (
  history_id INTEGER NOT NULL REFERENCES history(id) ON DELETE CASCADE,
  task_id TEXT NOT NULL,
  fingerprint BLOB NOT NULL CHECK(length(fingerprint) = 32),
  auto_delivery_claimed INTEGER NOT NULL CHECK(auto_delivery_claimed IN (0, 1)),
  history_revision INTEGER NOT NULL,
  PRIMARY KEY (history_id, task_id)
)
)sql");
}

// Covers both texts, the mode, the language and the status. The target app and the two request
// flags are left out, so a retry that differs only in those counts as the same result. No language
// hashes the same as an empty one.
Fingerprint final_fingerprint(const RetainedVoiceFinal& final_result) {
  const std::string_view language =
      final_result.selection.target_language ? std::string_view(*final_result.selection.target_language) : "";
  const std::string_view fields[] = {final_result.raw_text, final_result.final_text,
                                     output_mode_name(final_result.selection.mode), language,
                                     final_status_name(final_result.status)};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
  for (auto field : fields) {
    std::uint8_t length[8];
    const auto size = static_cast<std::uint64_t>(field.size());
    // The length goes before each field so that field borders count: "ab", "c" and "a", "bc" would
    // otherwise hash the same bytes. It is written lowest byte first whatever the machine's byte
    // order, so 258 becomes 2, 1 and six zeros. Changing this layout would break comparison with
    // stored fingerprints.
    for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(size >> (8 * i));
    ok = ok && EVP_DigestUpdate(context.get(), length, sizeof length) == 1 &&
         EVP_DigestUpdate(context.get(), field.data(), field.size()) == 1;
  }
  Fingerprint digest{};
  unsigned int written = 0;
  ok = ok && EVP_DigestFinal_ex(context.get(), digest.data(), &written) == 1 && written == digest.size();
  // After a failed step the digest may still be all zeros, and it would be compared and stored
  // like a real one. That is why this does not return.
  if (!ok) fatal("SHA-256 is unavailable");
  return digest;
}

// Returns 1 when the row was created and 0 when the session already had one, which is left as it
// was. An empty `target_app` falls back to the app of the pending recording, then to an empty
// string.
Result<std::int64_t> stage_voice_history(sqlite::Connection& connection, std::string_view session_id,
                                         std::string_view target_app, std::optional<std::string_view> operation_id) {
  auto insert = PARLINO_TRY(connection.prepare(
      "INSERT INTO history (created_at, raw_text, clean_text, target_app, delivery_method, session_id, status, "
      "duration_ms, output_operation_id) VALUES (?1, '', '', CASE WHEN ?2 <> '' THEN ?2 ELSE "
      "COALESCE((SELECT target_app FROM pending_recordings WHERE session_id=?3), '') END, "
      "'pending', ?3, 'processing', 0, ?4) ON CONFLICT(session_id) DO NOTHING"));
  PARLINO_TRY(insert.bind_all(durability::history_timestamp(), target_app, session_id, operation_id));
  PARLINO_TRY(insert.run());
  return connection.changes();
}

// IS NOT compares nulls as values, so going from no language to "de" counts as a change, and null
// to null does not. An unchanged selection writes no row. Finding no matching owner is not an
// error either.
Result<void> persist_voice_selection(sqlite::Connection& connection, std::string_view account,
                                     std::string_view session_id, const output_mode::OutputSelection& selection) {
  auto update = PARLINO_TRY(connection.prepare(
      "UPDATE recording_owners SET output_mode=?3, target_language=?4 WHERE session_id=?2 AND account=?1 "
      "AND discarded=0 AND (output_mode IS NOT ?3 OR target_language IS NOT ?4)"));
  PARLINO_TRY(update.bind_all(account, session_id, output_mode_name(selection.mode), selection.target_language));
  return update.run();
}

// With an operation id, the session's history row must also not be held by a different one: asking
// for B while the row holds A gives false. A row without an operation, or no row yet, passes. A
// null id skips that part.
Result<bool> owns_undiscarded_recording(sqlite::Connection& connection, std::string_view account,
                                        std::string_view session_id, std::optional<std::string_view> operation_id) {
  auto query = PARLINO_TRY(connection.prepare(
      "SELECT EXISTS (SELECT 1 FROM recording_owners WHERE session_id=?1 AND account=?2 AND discarded=0) "
      "AND (?3 IS NULL OR NOT EXISTS (SELECT 1 FROM history WHERE session_id=?1 "
      "AND output_operation_id IS NOT NULL AND output_operation_id <> ?3))"));
  PARLINO_TRY(query.bind_all(session_id, account, operation_id));
  PARLINO_TRY(query.step());
  return PARLINO_TRY(query.int64(0)) != 0;
}

// Separates a missing row, which gives the default value, from a row whose revision is null, which
// gives true with no number.
Result<RowRevision> history_revision(sqlite::Connection& connection, std::string_view session_id) {
  auto query = PARLINO_TRY(connection.prepare("SELECT customer_revision FROM history WHERE session_id=?1"));
  PARLINO_TRY(query.bind_all(session_id));
  if (!PARLINO_TRY(query.step())) return RowRevision{};
  return RowRevision{true, PARLINO_TRY(query.optional_int64(0))};
}

// Call this after changing the history row, with the revision read before the change. If the row
// went from 4 to 5, a record at 4 moves to 5 and its claim stays current. A record at 3 was
// already out of date and stays so. Called before the change, it would only write the old number
// again.
Result<void> keep_voice_delivery_revision(sqlite::Connection& connection, std::string_view session_id,
                                          std::optional<std::int64_t> previous_revision) {
  if (!previous_revision) return {};
  auto update = PARLINO_TRY(connection.prepare(
      "UPDATE voice_final_commits SET history_revision=(SELECT customer_revision FROM history WHERE "
      "history.id=voice_final_commits.history_id) WHERE history_id=(SELECT id FROM history WHERE session_id=?1) "
      "AND history_revision=?2"));
  PARLINO_TRY(update.bind_all(session_id, *previous_revision));
  return update.run();
}

}  // namespace voice_finish

// Errors are for bad input, conflicts and database failures. A result that no longer applies comes
// back as Skipped or NotRetained. In both cases the function leaves without a commit, so a staged
// row or an appended version does not remain.
Result<VoiceFinalCommit> HistoryStore::commit_retained_voice_final_with_error(
    const RetainedVoiceFinal& final_result, const std::optional<VoiceFinalError>& error,
    const std::function<bool()>& still_current) const {
  using Kind = VoiceFinalCommit::Kind;
  if (utf8::is_blank(final_result.task_id)) return fail(kTaskIdEmpty);
  if (final_result.status == FinalStatus::Processing) return fail(kStatusNotTerminal);
  // Blank text is accepted for Error, NoText and Dismissed, but not when the result is to be
  // delivered or kept as an output version.
  if (utf8::is_blank(final_result.final_text) && (final_result.status == FinalStatus::Completed ||
                                            final_result.claim_auto_delivery || final_result.append_output_version))
    return fail(kTextEmpty);
  // Hashed before the write lock is taken, so other writers do not wait for it.
  const auto fingerprint = voice_finish::final_fingerprint(final_result);

  auto connection = PARLINO_TRY(connect());
  // FULL makes SQLite sync the log at each commit, so a result reported as committed survives a
  // power loss. SQLite refuses to change this setting inside a transaction, so it has to come
  // first.
  PARLINO_TRY(connection.pragma_assign("synchronous", "FULL"));
  // Declared before the transaction and so destroyed after it. The old checkpoint setting returns
  // once the transaction has ended.
  const auto checkpoint = PARLINO_TRY(DeferredCheckpoint::on(connection));
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  // Asked after the lock is held, because the task may have been replaced while this call waited
  // for it.
  if (!still_current()) return VoiceFinalCommit{Kind::Skipped};
  if (!PARLINO_TRY(voice_finish::owns_undiscarded_recording(connection, final_result.account, final_result.session_id,
                                                            std::nullopt)))
    return VoiceFinalCommit{Kind::Skipped};
  if (PARLINO_TRY(durability::retention_keeps_nothing(connection))) return VoiceFinalCommit{Kind::NotRetained};

  // Only a row created right here is marked. A row staged by an earlier attempt gives 0 and skips
  // the call.
  if (PARLINO_TRY(voice_finish::stage_voice_history(connection, final_result.session_id, final_result.target_app,
                                                    final_result.task_id)) > 0)
    PARLINO_TRY(recovery::mark_managed_finish(connection, final_result.session_id, final_result.account,
                                              final_result.target_app));
  auto row = PARLINO_TRY(read_speech_row(connection, final_result.session_id, final_result.task_id));
  if (!row) return VoiceFinalCommit{Kind::Skipped};

  // This must come before the claimable check. A committed row is usually no longer pending, so
  // the same result sent twice would otherwise come back as Skipped instead of AlreadyCommitted.
  if (auto stored = PARLINO_TRY(stored_fingerprint(connection, row->id, final_result.task_id))) {
    if (!std::ranges::equal(*stored, fingerprint)) return fail(kConflict);
    PARLINO_TRY(transaction.commit());
    return VoiceFinalCommit{Kind::AlreadyCommitted};
  }
  if (!row->claimable) return VoiceFinalCommit{Kind::Skipped};

  PARLINO_TRY(voice_finish::persist_voice_selection(connection, final_result.account, final_result.session_id,
                                                    final_result.selection));
  // A row closed by a timeout is claimable but not open. Its late text is saved, but it is not
  // delivered automatically.
  const bool claimed = final_result.claim_auto_delivery && row->open;
  if (final_result.append_output_version) {
    const auto& language = final_result.selection.target_language;
    const bool appended = PARLINO_TRY(output_versions::append(
        connection, row->id, final_result.task_id, output_mode_name(final_result.selection.mode),
        language ? std::optional<std::string_view>(*language) : std::nullopt, final_result.raw_text,
        final_result.final_text));
    // Failing here also undoes the saved selection, so the entry does not point to a result
    // without its version.
    if (!appended) return fail(kVersionOutside);
  }

  // Without an error the default details are written, which replaces a "timeout" code left by an
  // earlier attempt.
  const VoiceFinalError details = error.value_or(VoiceFinalError{});
  auto update = PARLINO_TRY(connection.prepare(
      "UPDATE history SET raw_text=?2, clean_text=?3, target_app=?4, delivery_method=?5, status=?6, "
      "output_operation_id=?7, processing_stage=?8, error_code=?9, error_message=?10 WHERE id=?1"));
  PARLINO_TRY(update.bind_all(row->id, final_result.raw_text, final_result.final_text, final_result.target_app,
                              committed_delivery_method(final_result.status, final_result.final_text),
                              final_status_name(final_result.status), final_result.task_id, details.processing_stage,
                              details.error_code, details.error_message));
  PARLINO_TRY(update.run());

  // Runs after the update so that it copies the revision the row has now. A revision read earlier
  // could already be out of date, and the delivery claim would fail its comparison at once.
  auto record = PARLINO_TRY(connection.prepare(
      "INSERT INTO voice_final_commits (history_id, task_id, fingerprint, auto_delivery_claimed, history_revision) "
      "SELECT id, ?2, ?3, ?4, customer_revision FROM history WHERE id=?1"));
  PARLINO_TRY(record.bind_all(row->id, final_result.task_id, std::span<const std::uint8_t>(fingerprint),
                              static_cast<std::int64_t>(claimed)));
  PARLINO_TRY(record.run());

  // Last chance to withdraw. If the task was replaced during the writes, returning here discards
  // them all.
  if (!still_current()) return VoiceFinalCommit{Kind::Skipped};
  PARLINO_TRY(transaction.commit());
  return VoiceFinalCommit{Kind::Committed, claimed};
}

// Passes the row from the current operation to the new one and reopens it, clearing the error of
// the previous attempt. False means that the recording is not owned or that something else holds
// the row.
Result<bool> HistoryStore::begin_voice_finish_attempt(std::string_view account, std::string_view session_id,
                                                      std::optional<std::string_view> current_operation_id,
                                                      std::string_view new_operation_id) const {
  auto connection = PARLINO_TRY(connect());
  PARLINO_TRY(connection.set_busy_timeout(kAttemptBusyTimeout));
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  if (!PARLINO_TRY(voice_finish::owns_undiscarded_recording(connection, account, session_id, std::nullopt)))
    return false;
  // Nothing is to be stored, but the attempt itself may go on, so this is true without a row.
  if (PARLINO_TRY(durability::retention_keeps_nothing(connection))) return true;
  // With a null current id the second comparison matches nothing in SQL, so only a row without an
  // operation can be taken over.
  auto update = PARLINO_TRY(connection.prepare(
      "UPDATE history SET output_operation_id=?3, status='processing', delivery_method='pending', "
      "processing_stage='', error_code='', error_message='' WHERE session_id=?1 AND source='speech' "
      "AND (output_operation_id IS NULL OR output_operation_id=?2)"));
  PARLINO_TRY(update.bind_all(session_id, current_operation_id, new_operation_id));
  PARLINO_TRY(update.run());
  // No change has two possible causes, and the insert tells them apart. If the session had no row,
  // one is created for the new operation and the attempt goes on. If a row exists, the insert
  // gives 0, so the update had refused it.
  if (connection.changes() == 0 &&
      PARLINO_TRY(voice_finish::stage_voice_history(connection, session_id, "", new_operation_id)) == 0)
    return false;
  PARLINO_TRY(transaction.commit());
  return true;
}

Result<bool> HistoryStore::mark_voice_finish_timeout(std::string_view account, std::string_view session_id,
                                                     std::string_view operation_id,
                                                     const output_mode::OutputSelection& selection) const {
  // Declared outside the block so that the transaction and the connection are gone before the
  // cleanup opens its own.
  bool marked = false;
  {
    auto connection = PARLINO_TRY(connect());
    auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
    if (!PARLINO_TRY(owned_and_retained(connection, account, session_id))) return false;
    // Gives a recording without a history row one to carry the timeout. An existing row is left
    // for the update to judge.
    PARLINO_TRY(voice_finish::stage_voice_history(connection, session_id, "", operation_id));
    // Only an open row is closed, so a result that was committed first is not overwritten. Storing
    // the operation id together with the timeout code is what lets `read_speech_row` accept this
    // task's late result.
    auto update = PARLINO_TRY(connection.prepare(
        "UPDATE history SET output_operation_id=?2, status='error', delivery_method='pipeline_failed', "
        "processing_stage='', error_code='timeout', error_message='' WHERE session_id=?1 AND source='speech' "
        "AND status IN ('pending','processing') AND (output_operation_id IS NULL OR output_operation_id=?2)"));
    PARLINO_TRY(update.bind_all(session_id, operation_id));
    PARLINO_TRY(update.run());
    // Read before the selection is saved, because `changes()` reports on the latest statement.
    marked = connection.changes() > 0;
    if (marked) PARLINO_TRY(voice_finish::persist_voice_selection(connection, account, session_id, selection));
    PARLINO_TRY(transaction.commit());
  }
  if (marked) cleanup_finalized_voice_capture(session_id);
  return marked;
}

Result<bool> HistoryStore::voice_delivery_claim_current(std::string_view account, std::string_view session_id,
                                                        std::string_view task_id) const {
  auto connection = PARLINO_TRY(connect());
  // One read transaction, so ownership, retention and the claim are judged on the same state.
  auto transaction = PARLINO_TRY(sqlite::Transaction::deferred(connection));
  if (!PARLINO_TRY(owned_and_retained(connection, account, session_id))) return false;
  // `kClaimCondition` ends inside its EXISTS, where the alias `c` is still visible. This adds the
  // claimed flag there and then closes both brackets. The annotation adds just one bracket.
  auto query = PARLINO_TRY(connection.prepare(
      fmt::format("SELECT EXISTS (SELECT 1 FROM history WHERE {} AND c.auto_delivery_claimed=1))", kClaimCondition)));
  PARLINO_TRY(query.bind_all(session_id, task_id));
  PARLINO_TRY(query.step());
  return PARLINO_TRY(query.int64(0)) != 0;
}

Result<bool> HistoryStore::annotate_voice_delivery(std::string_view account, std::string_view session_id,
                                                   std::string_view task_id, std::string_view method) const {
  // The method is checked before a connection is opened, so an unknown one is an error and not a
  // false.
  if (std::find(std::begin(kDeliveryMethods), std::end(kDeliveryMethods), method) == std::end(kDeliveryMethods))
    return fail(kInvalidMethod);
  auto connection = PARLINO_TRY(connect());
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  if (!PARLINO_TRY(owned_and_retained(connection, account, session_id))) return false;
  auto update = PARLINO_TRY(
      connection.prepare(fmt::format("UPDATE history SET delivery_method=?3 WHERE {})", kClaimCondition)));
  PARLINO_TRY(update.bind_all(session_id, task_id, method));
  PARLINO_TRY(update.run());
  // False when the row changed since the commit or the method was already replaced. After
  // "manual_copy_required" gives way to another method, the condition no longer matches, so a
  // second annotation changes nothing.
  const bool annotated = connection.changes() == 1;
  PARLINO_TRY(transaction.commit());
  return annotated;
}

// Has no way to report failure: if the check fails, the capture is simply left in place. A row
// that is still open, or has no audio path, leaves it too.
void HistoryStore::cleanup_finalized_voice_capture(std::string_view session_id) const {
  // The lambda's scope releases the connection before the cleanup below starts.
  auto finished = [&]() -> Result<bool> {
    auto connection = PARLINO_TRY(connect());
    auto query = PARLINO_TRY(connection.prepare(
        "SELECT EXISTS (SELECT 1 FROM history WHERE session_id=?1 AND audio_path IS NOT NULL "
        "AND status NOT IN ('pending','processing'))"));
    PARLINO_TRY(query.bind_all(session_id));
    PARLINO_TRY(query.step());
    return PARLINO_TRY(query.int64(0)) != 0;
  }();
  if (finished && *finished) cleanup_finished_capture(session_id);
}

// One statement on its own connection, so the answer can be out of date by the time it is used.
// The writing methods above check ownership again under their lock.
Result<bool> HistoryStore::owns_undiscarded_voice_recording(std::string_view account, std::string_view session_id,
                                                            std::optional<std::string_view> operation_id) const {
  auto connection = PARLINO_TRY(connect());
  return voice_finish::owns_undiscarded_recording(connection, account, session_id, operation_id);
}

}  // namespace parlino::history
