// The failure vocabulary of a voice task's connections: the terminal marker, the first-site rule,
// the service's failure codes and the labels that classify an error chain for logs.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.h"
#include "net/websocket_error.h"
#include "failure/voice_failure.h"

namespace parlino::asr::parlino {

using failure::FailureSite;
using failure::VoiceFailure;

// An error of `kind` first raised at `site` (a static text).
inline Error failure(VoiceFailure kind, std::string_view site) { return Error(kind).context(FailureSite{site}); }

// The voice task must end without another connection attempt: a root or a context link.
struct TerminalFailure {};
std::string display_text(const TerminalFailure&);
bool is_terminal(const Error& error);
// `error` under a TerminalFailure context.
Error terminal(Error error);

// The error unchanged when it already carries a site anywhere; otherwise under a new outermost
// site, so the first site attached is the one that stays. `site` must be a static text.
Error with_failure_site(Error error, std::string_view site);

// Whether the speech service refused the permit's credential: a 401 answer to the upgrade.
bool permit_refused(const Error& error);

// The kind of a failure code sent by the service (a "failed" code or a terminal close reason).
VoiceFailure failure_for_code(std::string_view code);

// Labels for logs and diagnostics.
std::string_view transport_error_kind(const net::WebSocketError& error);
std::string_view error_transport_kind(const Error& error);
std::string_view error_class(const Error& error);

// The recognised event types of the service, as static texts.
std::optional<std::string_view> voice_task_event_name(std::string_view type);

}  // namespace parlino::asr::parlino
