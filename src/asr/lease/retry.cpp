/*
 * Decides whether a failed permit request may be sent again and after what wait. A backend error
 * settles the matter alone, by its status, code and requested delay; the network checks run only
 * without one. They go from the failure kinds in the error's links to the transport label, and
 * what none of them recognises gets the default decision, no retry.
 */
#include <algorithm>
#include <array>
#include <cerrno>

#include "asr/lease/lease_manager.h"
#include "net/backend_error.h"
#include "auth/voice_diagnostic.h"
#include "core/time.h"
#include "net/http.h"
#include "failure/voice_failure.h"

namespace parlino::asr::lease {

namespace {

using failure::VoiceFailure;

bool retryable_status(const net::BackendHttpError& e) {
  switch (e.status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504: return true;
    // A conflict is worth repeating only for the concurrency limit; with another code it is final.
    case 409: return e.code == "voice_concurrency_limit";
    default: return false;
  }
}

bool network_kind(const Error& error) {
  // The bound is inclusive, so the root link is read too, but links after it are not.
  // connection_dropped reads the whole chain.
  for (std::size_t i = 0; i <= error.root_index(); ++i)
    if (const auto* kind = error.links()[i].get<VoiceFailure>())
      if (*kind == VoiceFailure::ConnectionFailed || *kind == VoiceFailure::ConnectionLost ||
          *kind == VoiceFailure::Timeout)
        return true;
  return false;
}

bool connection_dropped(const Error& error) {
  for (const ErrorLink& link : error.links()) {
    if (const auto* http = link.get<net::HttpError>(); http && http->closed_early) return true;
    if (const auto* io = link.get<net::IoError>()) {
      static constexpr std::array<std::string_view, 7> kDropped{"connection_reset",   "host_unreachable",
                                                                "network_unreachable", "connection_aborted",
                                                                "not_connected",       "broken_pipe",
                                                                "unexpected_eof"};
      // A network that went down has no kind name of its own.
      if (io->os_error == ENETDOWN) return true;
      if (std::ranges::find(kDropped, net::io_error_kind(io->os_error)) != kDropped.end()) return true;
    }
  }
  return false;
}

}  // namespace

RetryDecision permit_retry(const Error& error) {
  using Kind = RetryDecision::Kind;
  if (const net::BackendHttpError* backend = net::find_backend_http_error(error)) {
    // These refusals override a retryable status: a 503 with the code "voice_not_configured" still
    // returns the default decision.
    const bool refused = backend->failure.retryable == false || backend->code == "voice_not_configured" ||
                         backend->code == "lease_not_configured";
    if (!retryable_status(*backend) || refused) return {};
    if (!backend->retry_after_secs) return {Kind::After, 2s};
    // A requested delay of zero becomes half a second, so that the next attempt does not follow at
    // once.
    if (*backend->retry_after_secs == 0) return {Kind::After, 500ms};
    // A dictation's send cutoff ends any longer wait.
    return {Kind::After, std::min<rt::Clock::duration>(service_duration_secs(*backend->retry_after_secs), kServiceRetryCap)};
  }
  if (network_kind(error)) return {Kind::Soon};
  const std::string_view transport = auth::voice_http_transport_error(error);
  if (transport == "body" || transport == "timeout" || transport == "connect") return {Kind::Soon};
  // "request" is the catch-all label, so it needs evidence in the chain that the connection broke.
  if (transport == "request" && connection_dropped(error)) return {Kind::Soon};
  return {};
}

}  // namespace parlino::asr::lease
