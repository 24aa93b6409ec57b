/*
 * Keeps a failed refresh as a plain value that can be turned back into an Error many times, and
 * works out the wait before the next attempt. capture chooses one of three forms and replay
 * rebuilds an error from it.
 */
#include "auth/refresh_failure.h"

#include "core/uuid.h"
#include "net/http.h"

namespace parlino::auth {

using failure::VoiceFailure;

RefreshFailure RefreshFailure::capture(const Error& error) {
  // The backend error is looked for first, so an error that carries both kinds keeps its HTTP
  // details.
  if (const auto* backend = error.find<net::BackendHttpError>()) {
    std::optional<VoiceFailure> kind;
    if (const auto* k = error.find<VoiceFailure>()) kind = *k;
    return RefreshFailure{Backend{*backend, kind}};
  }
  if (const auto* http = error.find<net::HttpError>())
    return RefreshFailure{Transport{http->timeout ? LoginTransportFailure::Timeout : LoginTransportFailure::Network}};
  return RefreshFailure{Message{auth_error_message(error, kSecurityUnavailableId).message}};
}

Error RefreshFailure::replay() const {
  if (const auto* b = std::get_if<Backend>(&value)) {
    Error e(b->error);
    if (b->kind) return std::move(e).context(*b->kind);
    return e;
  }
  if (const auto* t = std::get_if<Transport>(&value)) {
    return Error(t->kind).context(t->kind == LoginTransportFailure::Timeout ? VoiceFailure::Timeout
                                                                              : VoiceFailure::ConnectionFailed);
  }
  return Error(std::get<Message>(value).message);
}

rt::Clock::duration refresh_backoff(std::uint32_t attempts, const Error& error) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  rt::Clock::duration delay = seconds(60);
  if (attempts >= 1 && attempts <= 6) {
    // The first byte of a version 4 UUID is fully random, which gives the 0 to 255 ms.
    const auto jitter = milliseconds(Uuid::new_v4().bytes()[0]);
    // Attempt 3 gives 1 << 2 = 4 s plus jitter; attempt 0 and attempts above 6 keep the flat 60 s.
    delay = seconds(1LL << (attempts - 1)) + jitter;
  }
  if (const auto* backend = error.find<net::BackendHttpError>(); backend && backend->retry_after_secs.value_or(0) > 0)
    delay = std::max<rt::Clock::duration>(delay, seconds(*backend->retry_after_secs));
  return delay;
}

}  // namespace parlino::auth
