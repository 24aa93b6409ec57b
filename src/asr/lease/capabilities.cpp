/*
 * Fetches the voice capabilities for one account revision and passes them on after protocol, audio
 * format, cleanup timeout and flow limits have been checked. The revision is tested before and
 * after the request, because the account can change while the coroutine is suspended.
 */
#include <cmath>

#include "asr/lease/lease_manager.h"
#include "failure/voice_failure.h"

namespace parlino::asr::lease {

rt::Task<Result<VoiceCapabilities>> LeaseManager::capabilities_at_revision(std::uint64_t revision) const {
  if (auto ok = ensure_revision(revision); !ok) co_return fail(std::move(ok.error()));
  auto answer = co_await auth_->request<VoiceCapabilities>(auth::AuthorizedCall{auth::kGet, std::string(kCapabilitiesPath)}.at(revision).within(kCapabilitiesLimit));
  // An answer dropped because the account changed during the request is a revision failure.
  if (!answer && account_revision() != revision)
    co_return fail(std::move(answer.error()).context(failure::VoiceFailure::SignInRequired));
  if (!answer) co_return fail(std::move(answer.error()));
  if (auto ok = ensure_revision(revision); !ok) co_return fail(std::move(ok.error()));
  const VoiceCapabilities& caps = *answer;
  if (caps.protocol != kVoiceProtocol) co_return fail("unsupported Parlino voice protocol");
  if (caps.audio.encoding != "pcm_s16le" || caps.audio.sample_rate != 16000 || caps.audio.channels != 1)
    co_return fail("unsupported Parlino audio format");
  const double cleanup = caps.recovery.cleanup_timeout_seconds;
  // NaN compares false with 0, so the finite test is what rejects it; a timeout of 0 is accepted.
  if (!std::isfinite(cleanup) || cleanup < 0) co_return fail("invalid cleanup timeout");
  if (caps.audio_flow)
    if (auto limits = caps.audio_flow->validated_limits(); !limits)
      co_return fail(std::move(limits.error()).context(failure::kPermitAudioFlow));
  // Runs after the checks, so a rejected answer leaves the cached policy untouched. The move comes
  // last because caps refers into answer.
  remember_cleanup_context_policy(revision, caps.cleanup_context, "capabilities", std::nullopt);
  co_return std::move(*answer);
}

}  // namespace parlino::asr::lease
