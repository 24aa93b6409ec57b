/*
 * Charges the time of a transport epoch to the waits that were flagged while it passed, and tracks
 * the longest wait for an acknowledgement. The flags given to wait_state describe the interval
 * that begins with that call, so its length is added only by the next call. That is why report
 * closes the open interval before it reads the totals. clear_epoch discards the totals, so
 * anything to be reported has to go out first.
 */
#include "asr/parlino/transport_metrics.h"

#include <limits>

#include "asr/parlino/session_context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/time.h"

namespace parlino::asr::parlino {
namespace {

// The limit is compared by subtraction because total + more could itself overflow the signed
// count. The check applies only to a positive `more`, as max() minus a negative value would
// overflow too.
void add(rt::Clock::duration& total, rt::Clock::duration more) {
  if (more.count() > 0 && total > rt::Clock::duration::max() - more) fatal("overflow when adding durations");
  total += more;
}

}  // namespace

// One interval can count toward several totals, so their sum may exceed the elapsed time. Example:
// (true, true, false) at 0 ms and (false, false, false) at 40 ms add 40 ms to both the window and
// the ack total.
void TransportMetrics::wait_state(bool window, bool ack, bool idle) {
  const auto now = rt::Clock::now();
  if (wait_start) {
    const auto spent = now - *wait_start;
    if (window_wait) add(audio_window_wait, spent);
    if (ack_wait) add(audio_ack_wait, spent);
    if (sendable_idle) add(audio_sendable_idle, spent);
  }
  wait_start = now;
  window_wait = window;
  ack_wait = ack;
  sendable_idle = idle;
}

// With restart calls at 0 and 30 ms and a final call without restart at 100 ms, the gaps are 30
// and 70 ms, and 70 is kept.
void TransportMetrics::ack_progress(bool restart) {
  const auto now = rt::Clock::now();
  if (ack_wait_start) ack_gap_max = std::max(ack_gap_max, now - *ack_wait_start);
  ack_wait_start.reset();
  if (restart) ack_wait_start = now;
}

void TransportMetrics::report(const SessionContext& context, std::uint64_t socket_epoch, std::uint64_t local_epoch,
                              std::uint64_t acknowledged_samples) {
  wait_state(false, false, false);
  // A wait still open at the end counts up to now; otherwise an epoch that ended without its last
  // acknowledgement would hide its longest gap.
  if (ack_wait_start) ack_gap_max = std::max(ack_gap_max, rt::Clock::now() - *ack_wait_start);
  const std::uint64_t source_samples =
      context.source->with([](const Source& s) { return static_cast<std::uint64_t>(s.samples.size()); });
  const auto& m = context.metrics;
  m.increment("audio_window_wait_ms", whole_ms(audio_window_wait));
  m.increment("audio_ack_wait_ms", whole_ms(audio_ack_wait));
  m.increment("audio_write_wait_ms", whole_ms(audio_write_wait));
  m.increment("audio_sendable_idle_ms", whole_ms(audio_sendable_idle));
  // The session metrics get the larger of the context's peak and this epoch's, while the log entry
  // below carries this epoch's own peak.
  m.count("audio_backlog_peak_samples", std::max(context.audio_backlog_peak_samples, audio_backlog_peak_samples));
  m.count("audio_inflight_peak_samples", std::max(context.audio_inflight_peak_samples, audio_inflight_peak_samples));
  log::info(kLogTarget, "ASR transport epoch completed",
            {{"operation", "asr_transport_summary"},
             {"task_id", context.task_id},
             {"recording_id", context.recording_id},
             {"generation", context.generation.value_or(0)},
             {"socket_epoch", socket_epoch},
             {"local_epoch", local_epoch},
             {"client_connection_id", context.client_connection_id},
             {"source_samples", source_samples},
             {"queued_samples", queued_samples},
             {"flushed_samples", flushed_samples},
             {"acknowledged_samples", acknowledged_samples},
             {"pcm_frames_queued", pcm_frames_queued},
             {"pcm_frames_sent", pcm_frames_sent},
             {"audio_backlog_peak_samples", audio_backlog_peak_samples},
             {"audio_inflight_peak_samples", audio_inflight_peak_samples},
             {"audio_window_wait_ms", whole_ms(audio_window_wait)},
             {"audio_ack_wait_ms", whole_ms(audio_ack_wait)},
             {"audio_write_wait_ms", whole_ms(audio_write_wait)},
             {"audio_sendable_idle_ms", whole_ms(audio_sendable_idle)},
             {"audio_ack_gap_max_ms", whole_ms(ack_gap_max)}});
}

// wait_start is empty after the reset, so the next wait_state call charges nothing, whatever flags
// were kept, and only starts the clock.
void TransportMetrics::clear_epoch() {
  const bool window = window_wait, ack = ack_wait, idle = sendable_idle;
  *this = TransportMetrics{};
  window_wait = window;
  ack_wait = ack;
  sendable_idle = idle;
}

}  // namespace parlino::asr::parlino
