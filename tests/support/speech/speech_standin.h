// An in-process stand-in for the speech service on 127.0.0.1: WebSocket upgrades on
// /v1/voice/sessions/{id}/stream, plain or over TLS, speaking "parlino.voice.v1".
//
//   test::SpeechStandIn service;                      // a correct service by default
//   service.enqueue(test::SpeechScript{.reject_status = 401});   // scripts apply per connection
//   permit.endpoint = service.endpoint("s1");
//   ... the client streams ...
//   EXPECT_EQ(service.audio("task-1"), captured_pcm);
//
// By default it answers a start with `ready` (generation 1, from the samples it already holds
// for the task), acknowledges every audio frame, answers a ping with a `pong` carrying
// `audio_progress`, and a finish with `asr_final`, `cleaning` (for cleanup modes) and a `final`
// that matches the start, `result_id` = the task id. With "X-Parlino-Voice-Recovery: 2" it also
// follows each acknowledgement with `recovery_progress`, answers a `resume_probe` with
// `resume_snapshot`, and counts a connection epoch per task, carried by `ready`. A start whose
// resume claim the task no longer matches (another connection took it since the claimed progress,
// or it claims audio or a length the service does not hold) is refused with a close 1008
// "voice_resume_conflict". Audio is kept per task by sample index across connections. With
// `record` (the default) every connection's headers and frames are recorded with their times.
// With a transcriber the audio becomes `partial`s as it arrives and the final's text; transcript
// revisions rise per task across its connections. The server runs on its own threads; every method is
// thread-safe; delays are real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_tls.h"

namespace parlino::test {

// What one connection does differently from the correct service.
struct SpeechScript {
  // Refuse the upgrade with this status, headers and body.
  std::optional<std::uint16_t> reject_status;
  std::vector<std::pair<std::string, std::string>> reject_headers;
  std::string reject_body;
  std::chrono::milliseconds accept_delay{0};  // before answering the upgrade
  // Texts sent right after the start was read, before (or instead of) `ready`.
  std::vector<std::string> after_start;
  bool send_ready = true;
  // Send `ready` (of this generation) only after this many audio frames; none are acknowledged
  // before it.
  std::optional<std::size_t> ready_after_frames;
  // With `ready_after_frames`: wait for the client's finish too, so that the finish precedes `ready`.
  bool ready_after_finish = false;
  std::uint32_t ready_generation = 1;
  bool send_acks = true;
  bool stall = false;  // after the start: read nothing more, answer nothing
  bool send_final = true;
  // Close after this many audio frames were read, or after the start (0), with this code and
  // reason; without a code the TCP connection is cut.
  std::optional<std::size_t> close_after_frames;
  std::optional<std::uint16_t> close_code;
  std::string close_reason;
  // Sent before the final's events; each waits `final_delay` first.
  std::chrono::milliseconds final_delay{0};
  std::string final_text = "hello world";
  // Cut the TCP connection at one of these points.
  bool cut_in_upgrade = false;       // after reading the upgrade request, answering nothing
  bool cut_in_upgrade_answer = false;  // inside the 101 answer: its status line and one header only
  bool cut_after_finish = false;     // once a finish was read
  bool cut_before_final = false;     // after `asr_final`, before `final`
  bool cut_in_resume = false;        // after reading a resume probe or a fast-resume start
  bool stall_after_finish = false;   // once a finish was read: read nothing more, answer nothing
  // Sent in answer to a resume probe instead of `resume_snapshot`; then, with `close_code`, a close.
  std::optional<std::vector<std::string>> resume_answers;
  // The k-th audio frame is dropped unread and nothing more is read or answered.
  std::optional<std::size_t> stall_at_frame;
  // Refuse any start that carries a resume claim, as when another connection holds the task.
  bool claim_conflict = false;
  // Sent after the final once the client has ended its sending side, before anything more is
  // read: a service still answering when the client is done with the connection.
  std::vector<std::string> after_final_once_client_ended;
};

// Turns the audio of one task into text as it arrives. Each task has its own, fed its samples once,
// in order, across every connection of the task.
class Transcriber {
 public:
  virtual ~Transcriber() = default;
  // The task's next samples; an interim text when the hypothesis changed, sent as a `partial`.
  virtual std::optional<std::string> feed(std::span<const std::int16_t> samples) = 0;
  // The final text once the finish's samples were all fed; asked once per task.
  virtual std::string finish() = 0;
};

struct SpeechFrame {
  bool inbound = false;  // from the client
  bool text = false;
  std::string payload;
  std::chrono::steady_clock::time_point at;
};

struct SpeechConnection {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::vector<SpeechFrame> frames;
};

class SpeechStandIn {
 public:
  struct Options {
    std::optional<TlsIdentity> tls{};
    // Requests that are not WebSocket upgrades are passed to a plain HTTP server on this
    // loopback port and its answer relayed, so an account service can share this origin.
    std::optional<std::uint16_t> http_port{};
    std::string address = "127.0.0.1";  // where to listen; the caller keeps it a loopback address
    std::uint16_t port = 0;              // 0: an ephemeral port
    // Makes each task's transcriber; without one, the transcript is the script's `final_text`.
    std::function<std::unique_ptr<Transcriber>()> transcriber{};
    // How a cleanup mode's final cleans the transcript; without it the final's text is the transcript.
    std::function<std::string(const std::string& transcript)> clean{};
    // Whether the upgrade's Authorization value admits the session; refused with 401 otherwise.
    std::function<bool(std::string_view session_id, std::string_view authorization)> authorize{};
    // One line per upgrade request, per start (with its languages) and per final sent.
    std::function<void(const std::string& line)> log{};
    // Keep every connection's headers and frames, every result_saved message and every task's audio
    // for inspection; without it none of these is kept and a task is forgotten once its result was
    // saved or it was cancelled, so a long-running service stays small.
    bool record = true;
    // Sends small frames at once (TCP_NODELAY), as a real service does; tests that read exact frame
    // counts at a checkpoint keep the default so the final does not overtake the client's last write.
    bool no_delay = false;
  };
  SpeechStandIn();
  explicit SpeechStandIn(Options options);
  ~SpeechStandIn();
  SpeechStandIn(const SpeechStandIn&) = delete;
  SpeechStandIn& operator=(const SpeechStandIn&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" ("https" with TLS; the listening address, "[::1]" for IPv6).
  std::string base_url() const;
  // "ws://127.0.0.1:<port>/v1/voice/sessions/<id>/stream" (wss with TLS).
  std::string endpoint(const std::string& session_id) const;

  void enqueue(SpeechScript script);
  // From now until the stand-in ends, new TCP connections to it stay pending (as against a host
  // that does not answer); connections already made carry on.
  void hold_new_connections();

  std::vector<SpeechConnection> connections() const;
  // The audio held for a task, from sample 0 to the first gap.
  std::vector<std::int16_t> audio(const std::string& task_id) const;
  // The result_saved messages received, as sent (with `record`).
  std::vector<std::string> results_saved() const;
  // Waits (real time) until `count` connections have ended; false on time-out.
  bool wait_for_ended(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits (real time) until the task holds `samples` samples from sample 0 on; false on time-out.
  bool wait_for_audio(const std::string& task_id, std::size_t samples,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits (real time) until `count` result_saved messages were received; false on time-out.
  bool wait_for_results_saved(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // CPU time the server's connection threads used, for benchmarks.
  double server_cpu_ms() const;
  // From the last audio frame in to the final out, on the last connection that sent a final.
  std::optional<std::chrono::steady_clock::duration> final_delay() const;
  // The last message in (the client's end of the audio) and the final out after it, on the last
  // connection that sent a final.
  struct EndTimes {
    std::chrono::steady_clock::time_point end_in;
    std::chrono::steady_clock::time_point final_out;
  };
  std::optional<EndTimes> end_times() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace parlino::test
