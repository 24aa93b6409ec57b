/*
 * Turns a start request into a running voice session. Provider settings are copied under the
 * mutex, everything the session needs is packed into one owned bundle, and a coroutine is spawned
 * with it. The returned handle and the coroutine share the snapshot behind the feedback, the
 * cancellation and the finish target, which is how the two sides reach each other after the start.
 * Inside the coroutine, an audio collector runs beside the transport, and its life ends with the
 * transport's.
 */
#include "asr/parlino/provider.h"

#include "asr/parlino/collect_source.h"
#include "asr/parlino/failure.h"
#include "asr/parlino/run_loop.h"
#include "core/log.h"
#include "core/runtime.h"
#include "net/network_path.h"

namespace parlino::asr::parlino {
namespace {

// Owns what the coroutine works with, so the task does not refer back to the provider or the
// request, either of which may be gone by then. `purpose` is only a view and must point at static
// text.
struct TaskInputs {
  lease::VoiceSessionStart start;
  lease::LeaseManager leases;
  std::vector<std::string> languages;
  rt::Clock::duration permit_wait;
  std::string recording_id;
  audio::EventReceiver audio;
  AsrEventSender events;
  diagnostics::SharedSessionMetrics metrics;
  output_mode::OutputSelection output;
  std::string_view purpose;
  std::optional<std::string> app_name;
  std::uint64_t account_revision = 0;
  std::shared_ptr<SharedSnapshot> snapshot;
  AsrFeedback feedback;
  std::shared_ptr<SessionCancellation> cancellation;
  std::shared_ptr<SharedFinishTarget> finish_target;
  std::optional<context::cleanup::CleanupContextCapture> cleanup_capture;
};

// Returns literals, so the view stays valid after the request's string is destroyed. The match is
// exact: "Dictation" becomes "other" and then gets neither cleanup capture nor the final-only
// option.
std::string_view static_purpose(const std::string& purpose) {
  if (purpose == "dictation") return "dictation";
  if (purpose == "assistant_voice") return "assistant_voice";
  return "other";
}

rt::Task<Result<AsrTranscript>> session_task(std::unique_ptr<TaskInputs> in) {
  const std::string task_id = in->start.task_id();
  auto claimed = in->start.take_permit(in->account_revision);
  // Failing here ends the session before the collector or the transport starts. It is logged and
  // returned as the task's result, without a Failed event.
  if (!claimed) {
    log::warn(kLogTarget, "ASR session could not take prepared permit",
              {{"operation", "asr_session_failure"},
               {"task_id", task_id},
               {"recording_id", in->recording_id},
               {"error_site", "prepared_permit_account"},
               {"failure", failure::code(failure::from_error(claimed.error(), VoiceFailure::Unknown))}});
    co_return fail(std::move(claimed.error()));
  }
  SessionContext context(task_id, in->recording_id, in->events, in->metrics, in->snapshot);
  context.feedback = in->feedback;
  context.cancellation = in->cancellation;
  context.finish_target = in->finish_target;
  context.languages = std::move(in->languages);
  context.output = std::move(in->output);
  context.app_name = std::move(in->app_name);
  context.purpose = in->purpose;
  context.practice = false;
  context.lease = std::move(*claimed);
  context.leases = in->leases;
  context.account_revision = in->account_revision;
  context.cleanup_capture = in->cleanup_capture;
  context.translation_replay = in->start.translation_replay();
  // The check captures copies, so it does not depend on `in` or on this coroutine's frame when the
  // collector calls its own copy.
  const lease::LeaseManager leases = in->leases;
  const std::uint64_t revision = in->account_revision;
  context.ensure_account = [leases, revision] { return leases.ensure_revision(revision); };

  // Spawned before the transport runs, so audio can gather in the shared source while the
  // connection is still being made. The receiver is moved in, which leaves the collector as its
  // only reader.
  auto source_task = rt::spawn(collect_source(SourceCollector{std::move(in->audio), context.source, context.snapshot,
                                                              context.ensure_account, in->events, task_id,
                                                              in->recording_id, in->metrics, context.cancellation,
                                                              in->cleanup_capture}));
  context.emit(event::Connecting{});
  auto network = net::network_path::subscribe();
  auto result = co_await run_transport(context, in->permit_wait, context.purpose, network);
  if (!result) {
    // This refers into `result`, so it has to be used before the result is returned. The logged
    // site falls back to "session_transport" when no context names one, and an unset generation is
    // logged as 0.
    const Error& error = result.error();
    const FailureSite* site = error.find<FailureSite>();
    const VoiceFailure kind = failure::from_error(error, VoiceFailure::Unknown);
    log::warn(kLogTarget, "ASR session ended with a classified failure",
              {{"operation", "asr_session_failure"},
               {"task_id", task_id},
               {"recording_id", context.recording_id},
               {"client_connection_id", context.client_connection_id},
               {"socket_epoch", context.socket_epoch},
               {"generation", context.generation.value_or(0)},
               {"error_site", site ? site->label : std::string_view("session_transport")},
               {"error_class", error_class(error)},
               {"failure", failure::code(kind)},
               {"transport_error", error_transport_kind(error)},
               {"cancelled", context.cancellation->is_cancelled()},
               {"source_samples", context.source->with([](const Source& s) { return s.samples.size(); })}});
    context.emit(event::Failed{context.feedback.failure_phase(), kind});
  }
  // Reached on success and failure alike. Without it the collector could go on taking audio for a
  // session whose transport has ended.
  source_task.abort();
  co_return result;
}

}  // namespace

ParlinoAsrProvider::ParlinoAsrProvider(config::AsrConfig config, lease::LeaseManager leases)
    : config_(std::move(config)), leases_(std::move(leases)) {}

void ParlinoAsrProvider::set_languages(std::vector<std::string> languages) {
  std::lock_guard lock(m_);
  // Affects later sessions only, since a started session holds its own copy of the hints.
  config_.language_hints = std::move(languages);
}

std::unique_ptr<AsrSessionHandle> ParlinoAsrProvider::start_session_with_cleanup_context(SessionStartRequest request) {
  // `languages`, `permit_wait`, `snapshot` and `feedback` are placeholders that are filled in
  // before the spawn. Designated initialisers must keep the declaration order of TaskInputs.
  auto in = std::make_unique<TaskInputs>(TaskInputs{
      .start = std::move(request.start),
      .leases = leases_,
      .languages = {},
      .permit_wait = {},
      .recording_id = std::move(request.recording_id),
      .audio = std::move(request.audio_events),
      .events = std::move(request.events),
      .metrics = request.metrics,
      .output = std::move(request.selection),
      .purpose = static_purpose(request.purpose),
      .app_name = std::move(request.application),
      .account_revision = request.account_revision,
      .snapshot = nullptr,
      .feedback = AsrFeedback(nullptr),
      .cancellation = std::make_shared<SessionCancellation>(),
      .finish_target = std::make_shared<SharedFinishTarget>(),
      .cleanup_capture = std::nullopt});
  {
    // set_languages may run on another thread, so the configuration is read under the lock, which
    // is released before the rest of the setup.
    std::lock_guard lock(m_);
    in->languages = config_.language_hints;
    in->permit_wait = std::chrono::duration_cast<rt::Clock::duration>(service_duration_ms(config_.lease_wait_timeout_ms));
  }
  // A capture is either handed to the task or cancelled, never just dropped. With purpose
  // "assistant_voice", for example, it is cancelled even when the output mode is a cleanup mode.
  if (request.cleanup_capture) {
    if (in->purpose == "dictation" && in->output.is_cleanup_mode())
      in->cleanup_capture = std::move(request.cleanup_capture);
    else
      request.cleanup_capture->cancel();
  }
  // Reads the mode from `in->output`, because the request's selection has already been moved from.
  // The flag is false for Raw and true for the other modes.
  in->snapshot = std::make_shared<SharedSnapshot>(in->output.mode != output_mode::OutputMode::Raw);
  in->feedback = AsrFeedback(in->snapshot);
  log::info(kLogTarget, "ASR task associated with recording",
            {{"operation", "asr_start"}, {"task_id", in->start.task_id()}, {"recording_id", in->recording_id}});
  // These copies must be taken before `in` is moved into the task, after which it is null here.
  AsrFeedback feedback = in->feedback;
  auto cancellation = in->cancellation;
  auto finish_target = in->finish_target;
  auto metrics = in->metrics;
  SessionTask task = rt::spawn(session_task(std::move(in)));
  return std::make_unique<AsrSessionHandle>(std::move(metrics), std::move(feedback), std::move(task),
                                            std::move(cancellation), std::move(finish_target));
}

}  // namespace parlino::asr::parlino
