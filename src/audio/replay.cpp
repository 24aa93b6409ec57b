/*
 * Feeds a stored recording into a speech task in acknowledged chunks, and judges how long to wait
 * for the result and what a recording without speech was. The replay sends a chunk, waits for its
 * acknowledgement and only then sends the next, so at most one is outstanding.
 */
#include "audio/replay.h"

#include <algorithm>
#include <variant>

#include "core/channel.h"
#include "core/runtime.h"

namespace parlino::audio {
namespace {

using namespace std::chrono_literals;
using failure::VoiceFailure;

constexpr std::size_t kReplayChunk = 16000;
constexpr auto kReplayAckWait = std::chrono::seconds(15);
// Mean of the squared samples at or below which a recording without speech counts as silent.
constexpr double kSilenceMeanSquare = 1024.0;

// The sum is kept in double because squares of 16-bit samples soon overflow an int. Samples all at
// 32 or -32 average exactly 1,024 and are silent; at 33 the mean is 1,089 and they are not.
bool silent(const Samples& samples) {
  if (samples.empty()) return false;
  double sum = 0.0;
  for (auto s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
  return sum / static_cast<double>(samples.size()) <= kSilenceMeanSquare;
}

}  // namespace

rt::Task<std::optional<VoiceFailure>> replay_recording(EventSender events, std::shared_ptr<const Samples> pcm,
                                                       diagnostics::SharedSessionMetrics metrics) {
  // 40,000 samples go out as 16,000, 16,000 and 8,000. An empty recording sends nothing and
  // succeeds.
  for (std::size_t at = 0; at < pcm->size(); at += kReplayChunk) {
    const std::size_t length = std::min(kReplayChunk, pcm->size() - at);
    auto [ack_tx, ack_rx] = rt::oneshot<std::monostate>();
    const auto first = pcm->begin() + static_cast<std::ptrdiff_t>(at);
    PcmWithAck chunk{Samples(first, first + static_cast<std::ptrdiff_t>(length)),
                     std::make_unique<rt::OneshotSender<std::monostate>>(std::move(ack_tx))};
    if (!events.send(std::move(chunk))) {
      metrics.label("error_site", "history_audio_queue_send");
      co_return VoiceFailure::ConnectionLost;
    }
    // Counted before the acknowledgement, so after an early end the enqueued figures exceed the
    // retained ones by the chunk that was lost.
    metrics.increment("replay_samples_enqueued", length);
    metrics.increment("replay_chunks_enqueued", 1);
    auto acknowledged = co_await rt::timeout(kReplayAckWait, ack_rx.recv());
    if (!acknowledged) {
      metrics.label("error_site", "history_source_retain_ack");
      co_return VoiceFailure::Timeout;
    }
    // The sender was dropped without a signal, so the chunk was never confirmed.
    if (!*acknowledged) {
      metrics.label("error_site", "history_source_retain_closed");
      co_return VoiceFailure::ConnectionLost;
    }
    metrics.increment("replay_samples_locally_retained", length);
    metrics.increment("replay_chunks_locally_retained", 1);
  }
  co_return std::nullopt;
}

rt::Clock::duration assistant_finish_wait(std::size_t samples) {
  // Rounds up to started seconds: 16,001 samples count as 2 s and wait 150 + 15 s, while 160,000
  // count as 10 s and wait 150 + 20 s.
  const auto started_seconds = static_cast<std::int64_t>((samples + 15999) / 16000);
  return 150s + std::max<rt::Clock::duration>(15s, std::chrono::seconds(2 * started_seconds));
}

VoiceFailure silence_kind(const Samples& samples) {
  return silent(samples) ? VoiceFailure::SilentAudio : VoiceFailure::NoSpeech;
}

}  // namespace parlino::audio
