/*
 * Pins the mapping from service codes, WebSocket errors and error chains to the failure kinds and
 * text labels used in diagnostics. The tests are pure table checks without a runtime or socket.
 * Two helpers build the errors that carry an HTTP response or a TLS detail, since the label
 * depends on that detail and not on the error's kind alone.
 */
#include <gtest/gtest.h>

#include "asr/parlino/failure.h"
#include "core/io_error.h"
#include "core/json.h"
#include "core/runtime.h"

namespace parlino::asr::parlino {
namespace {

using net::WebSocketError;
using Kind = WebSocketError::Kind;
using Tls = net::TlsError::Failure;

// The label is chosen from response.status, so the error needs a response and not just the Http
// kind.
WebSocketError rejected(std::uint16_t status) {
  auto e = WebSocketError::of(Kind::Http, "rejected");
  e.response = net::UpgradeResponse{.status = status, .headers = {}, .body = std::nullopt};
  return e;
}

// Models a TLS failure that surfaces as an I/O error. The tls field decides the label: with
// CertificateUntrusted the result is tls_certificate_untrusted, not the generic
// transport_io_error.
WebSocketError tls_io(Tls failure) {
  auto e = WebSocketError::io_of_kind("invalid_data", "tls");
  e.tls = failure;
  return e;
}

// Codes are matched exactly: "timeout" gives Timeout, while "Timeout", " timeout" and the empty
// code all fall back to ServiceError.
TEST(TransportFailureTest, ServiceCodesPreferTheBackendTable) {
  struct Case {
    std::string_view code;
    VoiceFailure kind;
  };
  const Case cases[] = {
      {"voice_result_unavailable", VoiceFailure::ResultUnavailable},  // both tables
      {"no_speech", VoiceFailure::NoSpeech},
      {"timeout", VoiceFailure::Timeout},
      {"voice_permit_expired", VoiceFailure::Timeout},
      {"credential_expired", VoiceFailure::SignInRequired},
      {"voice_transport_idle", VoiceFailure::ServiceUnavailable},
      {"voice_resume_unavailable", VoiceFailure::ConnectionLost},
      {"Timeout", VoiceFailure::ServiceError},
      {" timeout", VoiceFailure::ServiceError},
      {"", VoiceFailure::ServiceError},
  };
  // The code is printed on a mismatch because the kind alone would not tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(failure_for_code(c.code), c.kind) << c.code;
}

TEST(TransportFailureTest, WebSocketErrorLabels) {
  struct Case {
    WebSocketError error;
    std::string_view label;
  };
  // Where no specific label exists the result is a generic one: ENOENT becomes transport_io_error,
  // and the statuses 400 and 302 both become handshake_rejected. Of the 4xx statuses, 429 is the
  // one whose label carries its number.
  const Case cases[] = {
      {WebSocketError::of(Kind::ConnectionClosed, ""), "connection_closed"},
      {WebSocketError::of(Kind::AlreadyClosed, ""), "connection_already_closed"},
      {WebSocketError::of(Kind::Capacity, ""), "websocket_capacity_error"},
      {WebSocketError::of(Kind::Protocol, ""), "websocket_protocol_error"},
      {WebSocketError::of(Kind::Utf8, ""), "websocket_invalid_encoding"},
      {WebSocketError::of(Kind::Attack, ""), "websocket_attack_rejected"},
      {WebSocketError::of(Kind::Url, ""), "connection_request_invalid"},
      {WebSocketError::io(ECONNREFUSED, ""), "connection_refused"},
      {WebSocketError::io(EACCES, ""), "network_permission_denied"},
      {WebSocketError::io(EPIPE, ""), "broken_pipe"},
      {WebSocketError::io(ETIMEDOUT, ""), "transport_timeout"},
      {WebSocketError::io(ENOENT, ""), "transport_io_error"},
      {WebSocketError::io_of_kind("unexpected_eof", ""), "unexpected_eof"},
      {WebSocketError::io_of_kind("invalid_input", "no resolved address"), "transport_io_error"},
      {tls_io(Tls::CertificateUntrusted), "tls_certificate_untrusted"},
      {tls_io(Tls::Other), "tls_error"},
      {[] {
         // The same TLS detail is also honoured on an error of kind Tls, not only on I/O errors.
         auto e = WebSocketError::of(Kind::Tls, "");
         e.tls = Tls::ServerNameInvalid;
         return e;
       }(),
       "tls_server_name_invalid"},
      {rejected(401), "handshake_unauthorized"},
      {rejected(403), "handshake_forbidden"},
      {rejected(404), "handshake_not_found"},
      {rejected(409), "handshake_conflict"},
      {rejected(410), "handshake_expired"},
      {rejected(426), "handshake_upgrade_required"},
      {rejected(429), "handshake_http_429"},
      {rejected(503), "handshake_server_error"},
      {rejected(400), "handshake_rejected"},
      {rejected(302), "handshake_rejected"},
  };
  for (const Case& c : cases) EXPECT_EQ(transport_error_kind(c.error), c.label) << c.label;
}

// Each context() call wraps the error in a further outer link, and the labels are found by
// searching that chain.
TEST(TransportFailureTest, ChainLabels) {
  // The WebSocket error lies beneath two contexts, a deadline and a text, and still determines
  // both labels.
  const Error ws_under_deadline = Error(WebSocketError::io(ECONNRESET, "reset")).context(rt::Elapsed{}).context("outer");
  EXPECT_EQ(error_class(ws_under_deadline), "websocket");
  EXPECT_EQ(error_transport_kind(ws_under_deadline), "connection_reset");

  // The outer JSON link decides the class although a terminal link lies beneath it, yet
  // is_terminal still finds that inner link. Class and terminality are separate questions, so code
  // that decides on retries cannot infer one from the other.
  const Error json_over_terminal = terminal(Error("x")).context(JsonError{"bad", 0, 0});
  EXPECT_EQ(error_class(json_over_terminal), "json");
  // Without a WebSocket error in the chain there is no transport detail to report.
  EXPECT_EQ(error_transport_kind(json_over_terminal), "transport_unclassified");
  EXPECT_TRUE(is_terminal(json_over_terminal));

  EXPECT_EQ(error_class(Error(IoError{EIO})), "io");
  EXPECT_EQ(error_class(Error(TerminalFailure{})), "terminal");
  EXPECT_EQ(error_class(Error(VoiceFailure::Timeout)), "classified_failure");
  EXPECT_EQ(display_text(TerminalFailure{}), "voice task ended");
}

// The innermost site is the place where the failure began, so a caller further out may offer its
// own site without hiding the earlier one.
TEST(TransportFailureTest, TheFirstSiteStays) {
  Error deep = Error("closed").context(FailureSite{"ready_timeout"}).context(VoiceFailure::Timeout);
  Error kept = with_failure_site(std::move(deep), "read_close");
  EXPECT_EQ(failure::failure_site(kept), "ready_timeout");
  // The three links are the text, the site and the failure kind; a refused site adds no link.
  EXPECT_EQ(kept.links().size(), 3u);

  Error fresh = with_failure_site(Error("eof"), "read_eof");
  EXPECT_EQ(failure::failure_site(fresh), "read_eof");
  // With no site present a link is added, and it becomes the outermost message.
  EXPECT_EQ(fresh.message(), "read_eof");
}

// Matching is exact and case sensitive. A recognised type comes back as the same text; anything
// else, the empty string included, gives nullopt.
TEST(TransportFailureTest, RecognisedEventTypes) {
  for (std::string_view type :
       {"ready", "partial", "final", "asr_final", "cleaning", "audio_ack", "recovering", "replay", "failed", "pong"})
    EXPECT_EQ(voice_task_event_name(type), type);
  for (std::string_view type : {"ping", "recovery_progress", "resume_snapshot", "Ready", ""})
    EXPECT_EQ(voice_task_event_name(type), std::nullopt) << type;
}

}  // namespace
}  // namespace parlino::asr::parlino
