/*
 * Runs a connection's writes in a separate task, joined to its owner by two channels: requests go
 * in, completions come back. submit() records the write in pending_ and sends it to
 * WriterTask::run, which writes it, logs it and answers with a WriteCompletion. Receiving that
 * answer through completion() or poll_completion() frees the slot for the next submit. The first
 * failed write ends the task, so its completion is the last one. Progress is published through the
 * shared WriterProgress atomics, and an owner that wants a quiet end awaits shutdown() before
 * dropping the writer.
 */
#include "asr/parlino/socket_writer.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "asr/parlino/failure.h"
#include "core/log.h"
#include "core/time.h"

namespace parlino::asr::parlino {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Request = std::pair<OutgoingMessage, std::pair<PendingWrite, rt::Clock::time_point>>;

std::string_view message_type(OutgoingMessage::Kind kind) {
  switch (kind) {
    case OutgoingMessage::Kind::Text: return "text";
    case OutgoingMessage::Kind::Binary: return "binary";
    case OutgoingMessage::Kind::Pong: return "pong";
  }
  return "text";
}

// These kinds are subject to the feedback's send cut-off; Ping, Pong, Cancel and ResultSaved are
// limited by kWriteTimeout alone.
bool is_media(WriteKind kind) { return kind == WriteKind::Start || kind == WriteKind::Audio || kind == WriteKind::Finish; }

// The state of the writer coroutine, which holds it by shared_ptr so that it lives as long as the
// coroutine does, whatever happens to the SocketWriter.
struct WriterTask {
  WebSocketWriter sink;
  WriterIdentity identity;
  AsrFeedback feedback;
  std::uint64_t socket_epoch;
  std::shared_ptr<WriterProgress> progress;
  // Cleared by the first Audio write, so later audio frames are logged only when they fail.
  bool first_audio = true;

  // `error` is null except for the "failed" outcome. The start sample is derived: end_sample 4800
  // with 1600 samples gives 3200, and 0 is logged when samples is not below end_sample, which
  // avoids an unsigned wrap.
  void checkpoint(const PendingWrite& w, std::string_view type, std::uint64_t bytes, std::uint64_t queue_wait,
                  rt::Clock::time_point started, std::string_view outcome, const Error* error) const {
    // An error without a FailureSite is logged under "writer_send".
    const auto site = error ? failure::failure_site(*error) : std::nullopt;
    log::info(kLogTarget, "ASR local writer boundary checkpoint",
              {{"operation", "asr_writer_progress"},
               {"task_id", identity.task_id},
               {"recording_id", identity.recording_id},
               {"client_connection_id", identity.client_connection_id},
               {"socket_epoch", socket_epoch},
               {"local_epoch", w.local_epoch},
               {"generation", w.generation.value_or(0)},
               {"writer_stage", writer_stage_name(progress->writer_stage.load(kRelaxed))},
               {"write_kind", write_kind_name(w.kind)},
               {"write_message_type", type},
               {"write_bytes", bytes},
               {"write_start_sample", w.end_sample > w.samples ? w.end_sample - w.samples : 0},
               {"write_end_sample", w.end_sample},
               {"write_generation", w.generation.value_or(0)},
               {"write_epoch", w.local_epoch},
               {"queue_wait_ms", queue_wait},
               {"write_elapsed_ms", whole_ms(rt::Clock::now() - started)},
               {"queue_semantics", "split_sink_slot"},
               {"transport_error", error ? error_transport_kind(*error) : std::string_view("none")},
               {"error_site", error ? site.value_or("writer_send") : std::string_view("none")},
               {"outcome", outcome}});
  }

  // Relaxed order is enough because the stage is only a value to report; no other data is read on
  // the strength of it.
  void stage(WriterStage s) const { progress->writer_stage.store(static_cast<std::uint8_t>(s), kRelaxed); }

  // Hands the message to the socket and waits for its flush.
  rt::Task<Result<void>> send(OutgoingMessage message, std::uint64_t bytes, bool binary, std::function<void()> queued) {
    stage(WriterStage::SinkFeed);
    // start_send hands the message over and returns a receiver for the flush result. The queued
    // counters rise now and the flushed ones only after success, so a failed flush leaves the
    // queued counts ahead by this frame.
    auto flushed = sink.start_send(std::move(message));
    stage(WriterStage::SinkQueued);
    progress->sink_queued_frames.fetch_add(1, kRelaxed);
    progress->sink_queued_bytes.fetch_add(bytes, kRelaxed);
    if (binary) {
      progress->binary_sink_queued_frames.fetch_add(1, kRelaxed);
      progress->binary_sink_queued_bytes.fetch_add(bytes, kRelaxed);
    }
    // Called before the wait, so the "queued" record is written even if the flush never completes.
    queued();
    stage(WriterStage::SinkFlush);
    auto outcome = co_await flushed.recv();
    // The channel closed without a flush result. It becomes an AlreadyClosed error, so the caller
    // sees a failure instead of an empty value.
    if (!outcome) co_return fail(Error(net::WebSocketError::of(net::WebSocketError::Kind::AlreadyClosed,
                                                               "Trying to work with closed connection"))
                                     .context(FailureSite{"writer_sink_flush"}));
    if (!*outcome) co_return fail(std::move(outcome->error()).context(FailureSite{"writer_sink_flush"}));
    stage(WriterStage::FlushCompleted);
    progress->local_flushed_frames.fetch_add(1, kRelaxed);
    progress->local_flushed_bytes.fetch_add(bytes, kRelaxed);
    if (binary) {
      progress->binary_local_flushed_frames.fetch_add(1, kRelaxed);
      progress->binary_local_flushed_bytes.fetch_add(bytes, kRelaxed);
    }
    co_return Result<void>();
  }

  // Takes one request at a time and ends when the request channel closes, when the owner no longer
  // receives completions, or after reporting a failed write.
  rt::Task<void> run(rt::Receiver<Request> requests, rt::Sender<WriteCompletion> completions) {
    for (;;) {
      auto request = co_await requests.recv();
      if (!request) co_return;
      auto& [message, meta] = *request;
      const PendingWrite identity = meta.first;
      const auto started = rt::Clock::now();
      // Type, size and kind are read here because the message is moved into send() below, while
      // the log records still need them afterwards.
      const std::string_view type = message_type(message.kind);
      const std::uint64_t bytes = message.payload.size();
      const bool binary = message.kind == OutgoingMessage::Kind::Binary;
      stage(WriterStage::WriterReceived);
      progress->writer_received_frames.fetch_add(1, kRelaxed);
      progress->writer_received_bytes.fetch_add(bytes, kRelaxed);
      if (binary) {
        progress->binary_writer_received_frames.fetch_add(1, kRelaxed);
        progress->binary_writer_received_bytes.fetch_add(bytes, kRelaxed);
      }
      // The time between submit() and this task picking the request up, not the time of the write
      // itself.
      const std::uint64_t queue_wait = whole_ms(started - meta.second);
      progress->queue_wait_ms.store(queue_wait, kRelaxed);

      // Pings and pongs are logged only on failure, as is audio after its first frame; otherwise
      // each frame would add three records.
      bool logs = identity.kind != WriteKind::Ping && identity.kind != WriteKind::Pong;
      if (identity.kind == WriteKind::Audio) {
        logs = first_audio;
        first_audio = false;
      }
      if (logs) checkpoint(identity, type, bytes, queue_wait, started, "started", nullptr);
      auto queued = [&] {
        if (logs) checkpoint(identity, type, bytes, queue_wait, started, "queued", nullptr);
      };

      std::optional<Error> error;
      const bool media = is_media(identity.kind);
      // With the cut-off already passed the message never reaches the sink, so the received
      // counters include it but the queued ones do not.
      if (media && !feedback.can_send()) {
        error = Error(VoiceFailure::ConnectionLost).context(FailureSite{"voice_send_cutoff"});
      } else {
        // `queued` captures this frame's locals by reference, which holds because the send is
        // awaited before they go out of scope.
        auto bounded = rt::timeout(kWriteTimeout, send(std::move(message), bytes, binary, queued));
        Result<void> sent;
        if (media) {
          // Whichever side finishes first cancels the other. Index 0 means the cut-off came first,
          // index 1 carries the write's own result.
          auto cutoff = feedback.send_deadline();
          auto raced = co_await (std::move(cutoff) || std::move(bounded));
          if (raced.index() == 0)
            sent = fail(Error(VoiceFailure::ConnectionLost).context(FailureSite{"voice_send_cutoff"}));
          else
            sent = std::move(std::get<1>(raced));
        } else {
          sent = co_await std::move(bounded);
        }
        if (!sent) {
          // Elapsed marks the 5 s limit and becomes Timeout. A cut-off error already carries
          // ConnectionLost and passes unchanged; other errors get ConnectionLost added.
          if (sent.error().find<rt::Elapsed>())
            error = std::move(sent.error()).context(VoiceFailure::Timeout);
          else if (sent.error().find<FailureSite>() && sent.error().find<FailureSite>()->label == "voice_send_cutoff")
            error = std::move(sent.error());
          else
            error = std::move(sent.error()).context(VoiceFailure::ConnectionLost);
        }
      }
      if (error)
        checkpoint(identity, type, bytes, queue_wait, started, "failed", &*error);
      else if (logs)
        checkpoint(identity, type, bytes, queue_wait, started, "success", nullptr);
      const bool failed = error.has_value();
      // Sent before the task ends on failure, so the owner receives the error itself and not
      // merely a closed channel.
      if (!completions.send(WriteCompletion{identity, rt::Clock::now() - started, std::move(error)})) co_return;
      if (failed) co_return;
    }
  }
};

}  // namespace

std::string_view write_kind_name(WriteKind kind) {
  switch (kind) {
    case WriteKind::Start: return "start";
    case WriteKind::Audio: return "audio";
    case WriteKind::Finish: return "finish";
    case WriteKind::Ping: return "ping";
    case WriteKind::Pong: return "pong";
    case WriteKind::Cancel: return "cancel";
    case WriteKind::ResultSaved: return "result_saved";
  }
  return "start";
}

// Takes the raw byte because WriterProgress stores the stage as one. The numbers follow the order
// of WriterStage, with Idle as 0 and SinkFlush as 4, so reordering that enum would mislabel the
// logs.
std::string_view writer_stage_name(std::uint8_t stage) {
  switch (stage) {
    case 1: return "writer_received";
    case 2: return "sink_feed";
    case 3: return "sink_queued";
    case 4: return "sink_flush";
    case 5: return "flush_completed";
    default: return "idle";
  }
}

SocketWriter SocketWriter::start(WebSocketWriter sink, WriterIdentity identity, AsrFeedback feedback,
                                 std::uint64_t socket_epoch, std::shared_ptr<WriterProgress> progress) {
  auto [request_tx, request_rx] = rt::channel<Request>();
  auto [completion_tx, completion_rx] = rt::channel<WriteCompletion>();
  SocketWriter writer;
  // Copied here and moved into the task below, since the destructor and the task's checkpoints
  // both log these ids.
  writer.identity_ = identity;
  writer.socket_epoch_ = socket_epoch;
  writer.requests_.emplace(std::move(request_tx));
  writer.completions_.emplace(std::move(completion_rx));
  auto task = std::make_shared<WriterTask>(
      WriterTask{std::move(sink), std::move(identity), std::move(feedback), socket_epoch, std::move(progress)});
  // The lambda captures nothing on purpose: parameters are kept in the coroutine frame, whereas
  // captures would die with the lambda object when start() returns.
  auto body = [](std::shared_ptr<WriterTask> t, rt::Receiver<Request> rx, rt::Sender<WriteCompletion> tx) -> rt::Task<void> {
    co_await t->run(std::move(rx), std::move(tx));
  };
  writer.task_ = rt::spawn(body(task, std::move(request_rx), std::move(completion_tx)));
  return writer;
}

// An empty handle means shutdown() already ran and there is nothing to abort or report. Otherwise
// the write still pending is logged before the task is aborted.
SocketWriter::~SocketWriter() {
  if (!task_) return;
  const PendingWrite none;
  const PendingWrite& p = pending_ ? *pending_ : none;
  log::warn(kLogTarget, "ASR connection owner exited before normal socket shutdown",
            {{"operation", "asr_transport_aborted"},
             {"task_id", identity_.task_id},
             {"recording_id", identity_.recording_id},
             {"client_connection_id", identity_.client_connection_id},
             {"socket_epoch", socket_epoch_},
             {"local_epoch", pending_ ? p.local_epoch : 0},
             {"generation", pending_ ? p.generation.value_or(0) : 0},
             {"pending_write_kind", pending_ ? write_kind_name(p.kind) : std::string_view("none")},
             {"pending_write_end_sample", pending_ ? p.end_sample : 0},
             {"error_site", "connection_future_dropped"},
             {"outcome", "interrupted"}});
  // Only requests the abort; a destructor cannot await the task's end as shutdown() does.
  task_.abort();
}

// A write that has finished still blocks the next one until its completion is read. pending_ is
// set only once the channel has accepted the request, so a refused submit leaves the slot free.
Result<void> SocketWriter::submit(OutgoingMessage message, PendingWrite identity) {
  if (pending_) return fail(VoiceFailure::ServiceError);
  const auto queued_at = rt::Clock::now();
  if (!requests_ || task_.is_finished() || !requests_->send({std::move(message), {identity, queued_at}}))
    return fail(VoiceFailure::ConnectionLost);
  pending_ = identity;
  return {};
}

// With nothing submitted this waits until the writer ends. If the channel closes without a
// completion, pending_ keeps the unanswered write.
rt::Task<std::optional<WriteCompletion>> SocketWriter::completion() {
  auto done = co_await completions_->recv();
  if (done) pending_.reset();
  co_return done;
}

// An empty result does not tell a write still in progress from a writer that has ended.
std::optional<WriteCompletion> SocketWriter::poll_completion() {
  auto done = completions_->try_recv();
  if (done) pending_.reset();
  return done;
}

rt::Task<void> SocketWriter::shutdown() {
  // Taking the handle out first makes a second shutdown, and the destructor, find no task. The
  // join matters because abort alone does not mean the task has stopped using the sink.
  if (auto task = std::exchange(task_, {})) {
    task.abort();
    auto ended = co_await task.join();
    (void)ended;
  }
  pending_.reset();
}

}  // namespace parlino::asr::parlino
