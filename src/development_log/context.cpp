// Account fingerprints bound to recording and keyboard-context ids, the durable voice-start
// checkpoint and the pages' interface events.
#include "core/io_error.h"
#include "core/sha256.h"
#include "development_log/state.h"

namespace parlino::development_log {
namespace {

// Upper bound on remembered recording ids. Binding id number 4097 pushes out the one bound first,
// and events for that id can then no longer be matched through this table.
constexpr std::size_t kRecordingCapacity = 4096;
constexpr std::size_t kKeyboardCapacity = 32;

// Shared by both tables. `fingerprints` answers lookups and `order` remembers insertion order;
// they must hold the same keys, so both change under one lock. An invalid id or an empty account
// is ignored without an error.
void bind_in(LogState& state, Bindings::Table& table, std::string_view id, std::string_view account,
             std::size_t capacity) {
  const auto uuid = Uuid::parse_any(id);
  if (!uuid || account.empty()) return;
  // The key is the parsed UUID written back as text, so different accepted spellings of one id
  // share an entry.
  auto key = uuid->to_string();
  std::lock_guard lock(state.bindings_mutex);
  // A repeated id returns here without moving to the back of `order`, so eviction goes by first
  // binding and not by last use. Once evicted, an id counts as new and may be bound to another
  // account.
  if (table.fingerprints.contains(key)) return;
  table.fingerprints.emplace(key, account_fingerprint(account));
  // The key is moved from here, so this has to follow the `emplace` that copies it.
  table.order.push_back(std::move(key));
  while (table.order.size() > capacity) {
    table.fingerprints.erase(table.order.front());
    table.order.pop_front();
  }
}

}  // namespace

std::string account_fingerprint(std::string_view text) { return sha256::hex(text); }

void bind_recording_in(LogState& state, std::string_view id, std::string_view account) {
  bind_in(state, state.bindings.recordings, id, account, kRecordingCapacity);
}

void bind_keyboard_context_in(LogState& state, std::string_view context_id, std::string_view account) {
  bind_in(state, state.bindings.keyboard, context_id, account, kKeyboardCapacity);
}

void bind_recording(std::string_view id, std::string_view account_identity) {
  if (auto state = logger()) bind_recording_in(*state, id, account_identity);
}

void bind_keyboard_context(std::string_view context_id, std::string_view account) {
  if (auto state = logger()) bind_keyboard_context_in(*state, context_id, account);
}

// Queues the start record, then a flush request behind it, and waits for the writer's answer until
// the budget runs out. Each way this can go wrong becomes a status text instead of an error, and a
// second record reports the outcome.
VoiceStartCheckpoint checkpoint_voice_start_in(LogState& state, std::string_view task_id,
                                               std::string_view recording_id,
                                               std::optional<std::string_view> operation_id) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  // The deadline counts from entry, so time spent on validation and queueing also uses up the
  // budget. The steady clock keeps wall-clock changes out of it.
  const auto deadline = started + state.env.checkpoint_budget;
  auto elapsed_ms = [&] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  };
  // Ids are checked before anything is queued, so a bad one leaves no record. A missing
  // `operation_id` is fine; one that is present but not a UUID is refused.
  if (!Uuid::parse_any(task_id) || !Uuid::parse_any(recording_id) || (operation_id && !Uuid::parse_any(*operation_id)))
    return {.status = "invalid_id", .durable = false, .elapsed_ms = elapsed_ms()};

  nlohmann::json fields = {{"operation", "recording_start"},
                           {"stage", "task_created"},
                           {"outcome", "started"},
                           {"task_id", task_id},
                           {"recording_id", recording_id}};
  if (operation_id) fields["operation_id"] = *operation_id;
  // When the task is the recording itself, a parent link would point back at the same id, so it is
  // left out.
  if (task_id != recording_id) fields["parent_task_id"] = recording_id;
  // Looked up once, before `fields` is moved into the first record, and reused so that both
  // records carry the same account.
  const auto account = state.account_for_fields(fields);
  auto record = [&](std::string_view level, nlohmann::json record_fields) {
    nlohmann::json r = {{"at", format_rfc3339(state.env.wall_clock())},
                        {"kind", "trace"},
                        {"level", level},
                        {"component", kComponent},
                        {"fields", std::move(record_fields)}};
    if (account) r["account"] = *account;
    return r;
  };

  // Taken before the record is queued, so that a failure while writing it shows up as a changed
  // counter.
  const auto failures_before = state.write_failures.load();
  std::string status(state.try_enqueue(record("INFO", std::move(fields)), true));
  const IoError* io = nullptr;
  std::optional<Error> writer_error;
  // Any other answer from `try_enqueue` becomes the final status as it stands; there is then
  // nothing to flush.
  if (status == "queued") {
    // Ownership is shared because this function may time out and return while the writer still
    // holds the slot.
    auto slot = std::make_shared<ReplySlot>();
    const auto offer = state.queue->try_send(QueueItem::request(QueueItem::Kind::Flush, slot));
    if (offer == WorkQueue::Offer::Full) {
      status = "queue_full";
    } else if (offer == WorkQueue::Offer::Closed) {
      status = "writer_stopped";
    } else {
      switch (slot->wait_until(deadline)) {
        case ReplySlot::Wait::TimedOut: status = "timed_out"; break;
        case ReplySlot::Wait::Closed: status = "writer_stopped"; break;
        case ReplySlot::Wait::Answered:
          if (auto answer = slot->take(); !answer) {
            status = "write_failed";
            // The error is moved to the outer variable first, because `io` points into it and is
            // read again after the switch.
            writer_error = std::move(answer.error());
            io = writer_error->find<IoError>();
          } else {
            // An answered flush is not enough: if the counter went from 3 to 4 meanwhile, the
            // status is "write_failed", even when the failed write belonged to another record.
            status = state.write_failures.load() == failures_before ? "durable" : "write_failed";
          }
          break;
      }
    }
  }
  const bool durable = status == "durable";
  const auto elapsed = elapsed_ms();

  // This record is queued without waiting for it, and its elapsed time was measured beforehand, so
  // it covers the checkpoint alone.
  nlohmann::json checkpoint = {{"operation", "voice_log_checkpoint"},
                               {"task_id", task_id},
                               {"recording_id", recording_id},
                               {"checkpoint_durable", durable},
                               {"checkpoint_status", status},
                               {"checkpoint_elapsed_ms", elapsed}};
  if (operation_id) checkpoint["operation_id"] = *operation_id;
  if (writer_error) {
    // With a writer error that holds no `IoError`, the kind is "other", `os_error_available` is
    // false and the code is omitted.
    checkpoint["io_error_kind"] = io ? io_error_kind(io->os_error) : std::string_view("other");
    checkpoint["os_error_available"] = io != nullptr;
    if (io) checkpoint["os_error_code"] = io->os_error;
  }
  (void)state.try_enqueue(record(durable ? "INFO" : "WARN", std::move(checkpoint)), !durable);
  return {.status = std::move(status), .durable = durable, .elapsed_ms = elapsed};
}

VoiceStartCheckpoint checkpoint_voice_start(std::string_view task_id, std::string_view recording_id,
                                            std::optional<std::string_view> operation_id) {
  auto state = logger();
  if (!state) return {.status = "disabled", .durable = false, .elapsed_ms = 0};
  return checkpoint_voice_start_in(*state, task_id, recording_id, operation_id);
}

void record_ui_event_in(LogState& state, std::string_view account, std::string_view event) {
  // Only these two literals pass, so no free text supplied by a page can reach the log through
  // `event`.
  if (event != "javascript_error" && event != "unhandled_rejection") return;
  if (state.config.mode != config::DiagnosticsMode::Jsonl) return;
  (void)state.try_enqueue({{"at", format_rfc3339(state.env.wall_clock())},
                           {"kind", "ui_event"},
                           {"event", event},
                           {"account", account_fingerprint(account)}},
                          true);
}

void record_ui_event(std::string_view account_identity, std::string_view event) {
  if (auto state = logger()) record_ui_event_in(*state, account_identity, event);
}

}  // namespace parlino::development_log
