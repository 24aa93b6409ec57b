/*
 * Checks a received permit against the expected task, the service address and the clock, and logs
 * the verdict. The checks run in a fixed order and stop at the first failure, whose site the
 * warning names. The service address is parsed before the endpoint is judged, because its scheme,
 * host, port and path determine what the endpoint must look like. One clock reading serves both
 * the checks and the logged remaining times.
 */
#include <cmath>

#include "asr/lease/lease_manager.h"
#include "core/log.h"
#include "core/uuid.h"
#include "core/web_url.h"
#include "failure/voice_failure.h"

namespace parlino::asr::lease {

namespace {

constexpr std::size_t kMinCredentialBytes = 32;

bool loopback(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

Error site_error(std::string_view message, failure::FailureSite site) {
  return Error(std::string(message)).context(site);
}

// The first failing check, in order.
Result<void> check(const AsrLease& lease, std::string_view expected_task_id, std::string_view base_url,
                   SystemTime wall_now) {
  if (lease.protocol != kVoiceProtocol || lease.task_id != expected_task_id)
    return fail(site_error("invalid Parlino session protocol or task", failure::kPermitIdentity));
  auto service = parse_web_url(base_url);
  if (!service) return fail(std::move(service.error()).context(failure::kPermitServiceUrl));
  auto endpoint = parse_web_url(lease.endpoint);
  if (!endpoint) return fail(std::move(endpoint.error()).context(failure::kPermitEndpointUrl));
  if (!(service->scheme == "https" || (service->scheme == "http" && loopback(service->host))))
    return fail(site_error("voice service must use HTTPS", failure::kPermitServiceScheme));
  // Plain http got past the check above only for a loopback host, so "ws" is accepted only there.
  const std::string_view wanted_scheme = service->scheme == "https" ? "wss" : "ws";
  // Effective ports are compared so that an unwritten default equals a written one: https without
  // a port matches wss with :443.
  if (endpoint->scheme != wanted_scheme || endpoint->host != service->host ||
      endpoint->effective_port() != service->effective_port())
    return fail(site_error("voice endpoint must belong to the authenticated service", failure::kPermitEndpointOrigin));
  if (!endpoint->username.empty() || !endpoint->password.empty() || endpoint->query || endpoint->fragment)
    return fail(site_error("invalid voice endpoint credentials", failure::kPermitEndpointCredentials));
  // Comes before the path check, which builds the expected path from this ID. The cause keeps the
  // rejected text.
  if (!Uuid::parse(lease.session_id))
    return fail(Error::with_cause(std::string("invalid voice session ID"),
                                  Error(std::string("invalid UUID text: ") + lease.session_id))
                    .context(failure::kPermitSessionId));
  // Trailing slashes are removed so that the join has exactly one: a service path of "/api/"
  // expects "/api/v1/voice/sessions/<id>/stream", and "/" leaves an empty prefix.
  std::string prefix = service->path;
  while (prefix.ends_with('/')) prefix.pop_back();
  if (endpoint->path != prefix + "/v1/voice/sessions/" + lease.session_id + "/stream")
    return fail(site_error("invalid voice session endpoint", failure::kPermitEndpointPath));
  // The length is in bytes: 32 pass, 31 fail. The remaining time is zero once the start deadline
  // has passed, so comparing with zero covers every expired permit.
  if (lease.credential.size() < kMinCredentialBytes || lease.start_remaining(wall_now) == rt::Clock::duration::zero())
    return fail(site_error("invalid or expired voice credential", failure::kPermitCredentialValidity));
  // Equal times are accepted; only an active end before the start limit fails.
  if (lease.active_not_after < lease.expires_at)
    return fail(site_error("invalid voice permit lifetime", failure::kPermitLifetime));
  if (lease.max_session_seconds < 1)
    return fail(site_error("invalid voice session limit", failure::kPermitCaptureLimit));
  const double cleanup = lease.recovery.cleanup_timeout_seconds;
  // NaN compares false with everything, so the sign test alone would let it through. Zero is
  // allowed.
  if (!std::isfinite(cleanup) || cleanup < 0)
    return fail(site_error("invalid cleanup timeout", failure::kPermitCleanupBudget));
  // A permit without a flow policy skips this check. No site is added here, so an error that has
  // none itself is logged as "permit_contract".
  if (lease.audio_flow) PARLINO_TRY(lease.audio_flow->validated_limits());
  return {};
}

}  // namespace

Result<void> LeaseManager::validate_lease(const AsrLease& lease, std::string_view expected_task_id) const {
  const SystemTime now = wall_now();
  auto checked = check(lease, expected_task_id, auth_->base_url(), now);
  // Worked out before the branch because both log lines carry the times; on failure they help to
  // tell an expired permit from a malformed one.
  const auto expires_ms = whole_ms(lease.start_remaining(now));
  const auto active_ms = whole_ms(lease.active_remaining(now));
  if (checked) {
    log::info(kTarget, "Voice permit validated",
              {{"operation", "voice_permit_validation"},
               {"task_id", expected_task_id},
               {"session_id", lease.session_id},
               {"account_revision", account_revision()},
               {"expires_remaining_ms", expires_ms},
               {"outcome", "success"},
               {"max_session_seconds", lease.max_session_seconds},
               {"active_remaining_ms", active_ms},
               {"audio_flow_available", lease.audio_flow.has_value()}});
    return {};
  }
  log::warn(kTarget, "Voice permit validation failed",
            {{"operation", "voice_permit_validation"},
             {"task_id", expected_task_id},
             {"session_id", lease.session_id},
             {"account_revision", account_revision()},
             {"expires_remaining_ms", expires_ms},
             {"active_remaining_ms", active_ms},
             {"error_site", failure::failure_site(checked.error()).value_or("permit_contract")},
             {"outcome", "failed"}});
  return checked;
}

}  // namespace parlino::asr::lease
