// The speech server's text messages: any text parses or fails, and a parsed value reads as a
// server event, audio progress, recovery progress and audio-flow policy or fails, never crashes.
#include <string>

#include "asr/parlino/protocol.h"
#include "asr/lease/records.h"
#include "asr/parlino/recovery_progress.h"
#include "core/strict_json.h"
#include "fuzz_support.h"

using namespace parlino;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto parsed = strict_json::parse(fuzz::as_text(data, size));
  if (!parsed) return 0;
  if (auto event = asr::parlino::read_server_event(*parsed)) {
    if (event->audio_flow) (void)event->audio_flow->validated_limits();
    if (event->audio_progress) {
      auto progress = asr::parlino::read_server_audio_progress(*event->audio_progress);
      const std::uint64_t present =
          asr::parlino::present_fields(progress ? std::optional(std::move(*progress)) : std::nullopt);
      PARLINO_FUZZ_CHECK(present < (std::uint64_t{1} << asr::parlino::ServerAudioProgress::kBits));
    }
  }
  (void)asr::parlino::read_server_audio_progress(*parsed);
  if (auto progress = asr::parlino::recovery_progress::read_recovery_progress(*parsed))
    (void)progress->valid_for(progress->task_id, progress->next_sample, true);
  (void)asr::lease::read_audio_flow_policy(parsed->to_generic());
  return 0;
}
