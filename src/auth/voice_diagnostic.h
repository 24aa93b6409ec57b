// The log record of one voice-related account-service call, followed through its attempts.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "net/http.h"

namespace parlino::auth {

inline constexpr std::string_view kAuthTarget = "parlino_client::auth";

struct VoiceHttpContext {
  std::string_view operation;  // "voice_permit", "voice_task_http", "authorized_stream" ...
  std::string task_id;
  std::string request_id;
  std::string parent_diagnostic_id;
  std::uint64_t account_revision = 0;
};

// The timing of one new connection of the voice-permit client.
struct VoicePermitConnectAttempt {
  rt::Clock::time_point started;
  std::optional<rt::Clock::time_point> finished;  // set once
};

// Receives the latest connection attempt of one permit-request attempt: installed as the
// request's connection observer (the explicit form of a task-local slot).
class ConnectTimingCell final : public net::ConnectionObserver {
 public:
  void connect_started() override;
  void connect_finished() override;
  // A copy of the latest attempt, if one was recorded.
  std::optional<VoicePermitConnectAttempt> latest() const;

 private:
  mutable std::mutex m_;
  std::optional<VoicePermitConnectAttempt> attempt_;
};

// "tls_error", "timeout", "connect", "body", "request" or "none".
std::string_view voice_http_transport_error(const Error& error);

class VoiceHttpDiagnostic {
 public:
  // Logs "voice HTTP request started"; the record starts in phase "access_token".
  VoiceHttpDiagnostic(VoiceHttpContext context, std::string diagnostic_id, net::Duration timeout);
  ~VoiceHttpDiagnostic();  // an unfinished record logs "cancelled"
  VoiceHttpDiagnostic(const VoiceHttpDiagnostic&) = delete;
  VoiceHttpDiagnostic& operator=(const VoiceHttpDiagnostic&) = delete;

  // Logs one "voice HTTP request lifecycle" event; changes nothing.
  void emit(std::string_view outcome, const Error* error = nullptr) const;
  // Starts attempt `index` (phase "request", status and server id cleared, the given timing cell)
  // and emits "started".
  void begin_attempt(std::uint64_t index, std::shared_ptr<ConnectTimingCell> cell);
  // Headers arrived: status, server diagnostic id, phase "response_body"; emits "headers_received".
  void headers(const net::Response& response);
  // Marks the record finished and emits "success" or "failed" with the error.
  void finish(const Error* error);

  void set_phase(std::string_view phase) { phase_ = phase; }
  // Phase "request" with the attempt clock started now, without an event (a refresh rotation).
  void restart_request() {
    phase_ = "request";
    attempt_started_at_ = rt::Clock::now();
  }
  const std::shared_ptr<ConnectTimingCell>& connect_timing() const { return connect_timing_; }
  const std::string& diagnostic_id() const { return diagnostic_id_; }

 private:
  VoiceHttpContext context_;
  std::string diagnostic_id_;
  std::optional<std::string> server_diagnostic_id_;
  rt::Clock::time_point started_at_;
  rt::Clock::time_point attempt_started_at_;
  std::optional<rt::Clock::time_point> headers_received_at_;
  std::string_view phase_ = "access_token";
  std::uint64_t attempt_ = 0;
  std::shared_ptr<ConnectTimingCell> connect_timing_;
  std::uint16_t status_ = 0;
  bool finished_ = false;
};

}  // namespace parlino::auth
