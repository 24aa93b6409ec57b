// Voice permits and capabilities from the account service, and the error answers of a task
// receipt: any body reads or fails; a permit that reads, whatever its instants, binds deadlines
// within a permit's life or is refused, and its remaining lives never wrap.
#include <chrono>
#include <string>

#include "asr/lease/records.h"
#include "net/backend_error.h"
#include "core/json.h"
#include "fuzz_support.h"

using namespace parlino;
using namespace std::chrono_literals;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto lease = decode_json<asr::lease::AsrLease>(text)) {
    const SystemTime now = SystemTime{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};
    PARLINO_FUZZ_CHECK(lease->start_remaining(now) >= 0ns);
    PARLINO_FUZZ_CHECK((lease->active_remaining(now) > 0ns) == (lease->active_not_after > now));
    const rt::Clock::time_point started{1h};
    if (lease->bind_deadlines(started, started + 1s, now)) {
      const auto& bound = *lease->deadlines;
      PARLINO_FUZZ_CHECK(bound.start <= bound.active);
      PARLINO_FUZZ_CHECK(bound.start >= started && bound.active - started <= kMaxServiceDuration + 1s);
      PARLINO_FUZZ_CHECK(within_clock_range(lease->expires_at) && within_clock_range(lease->active_not_after));
    }
    if (lease->audio_flow) (void)lease->audio_flow->validated_limits();
  }
  if (auto caps = decode_json<asr::lease::VoiceCapabilities>(text)) {
    const std::string page = asr::lease::capabilities_page_json(*caps).dump(-1, ' ', false,
                                                                            nlohmann::json::error_handler_t::replace);
    PARLINO_FUZZ_CHECK(parse_json(page).has_value());
  }
  // A refused receipt: the body is the service's error answer.
  const net::BackendHttpError refused =
      net::backend_http_error_with_trace(409, text, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  (void)net::display_text(refused);
  return 0;
}
