/*
 * Pins what the speech client puts on the wire and how it reads the replies. Most tests take the
 * plain permit and session built by the two helpers, change the fields under test and compare the
 * result with literal text or bytes, so a changed key order, a dropped null or a moved byte fails.
 * Messages from the service go through the strict JSON parser and then a typed reader, which must
 * ignore unknown keys but refuse malformed known ones. The last test changes state that lasts as
 * long as the process and therefore needs one of its own.
 */
#include <gtest/gtest.h>

#include "asr/parlino/failure.h"
#include "asr/parlino/protocol.h"
#include "net/forced_update.h"
#include "support/own_process.h"

namespace parlino::asr::parlino {
namespace {

using output_mode::OutputMode;

// A permit with only the required fields set. Recovery, early audio, final-only and the cleanup
// policy stay at their defaults, so a test shows exactly which of them it turns on.
AsrLease permit() {
  AsrLease lease;
  lease.protocol = "parlino.voice.v1";
  lease.task_id = "task-1";
  lease.session_id = "s1";
  lease.endpoint = "wss://127.0.0.1:9443/v1/voice/sessions/s1/stream";
  lease.credential = "voice-secret";
  return lease;
}

// A plain dictation with an app and two languages. The output selection is left alone, which the
// start message shows as mode "raw" with a null target language.
StartIdentity session() {
  StartIdentity s;
  s.task_id = "task-1";
  s.recording_id = "rec-1";
  s.purpose = "dictation";
  s.languages = {"en", "de"};
  s.app_name = "Editor";
  return s;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure it
// returns an empty string, so the caller's comparison fails as well instead of reading an absent
// packet.
std::string start_text(const StartIdentity& s, const AsrLease& lease) {
  auto start = start_packet(s, lease, "conn-1");
  EXPECT_TRUE(start.has_value());
  return start ? message_text(*start) : "";
}

// Compares whole strings, so the absence of a key is checked as strictly as its value. Flags that
// are off are left out, while an absent app or target language is sent as null.
TEST(SpeechProtocolTest, StartMessagesAreCompactAndSorted) {
  struct Case {
    std::string name;
    std::function<void(StartIdentity&, AsrLease&)> setup;
    std::string expected;
  };
  // Keys are in alphabetical order. `early_audio` and `final_only` fall between
  // `client_connection_id` and `languages`, which is why the shared text is cut at that point.
  const std::string head =
      R"({"app_name":"Editor","audio":{"channels":1,"encoding":"pcm_s16le","sample_rate":16000},"client_connection_id":"conn-1",)";
  // Stops after `recording_id`, because `recovery_v2` comes next when it is sent.
  const std::string raw_tail =
      R"("languages":["en","de"],"output_mode":"raw","protocol":"parlino.voice.v1","purpose":"dictation","recording_id":"rec-1",)";
  const Case cases[] = {
      {"v1 ignores the recovery flags",
       [](StartIdentity&, AsrLease& l) {
         // Both fields are set on the permit, but without `recovery_v2` neither may appear in the
         // message.
         l.early_audio_samples = 3200;
         l.final_only = true;
       },
       head + raw_tail + R"("target_language":null,"task_id":"task-1","transcription_only":true,"type":"start"})"},
      {"v2 with early audio and final only",
       [](StartIdentity&, AsrLease& l) {
         l.recovery_v2 = true;
         // 1600 samples, 100 ms at 16 kHz, is the smallest value that still turns `early_audio`
         // on.
         l.early_audio_samples = 1600;
         l.final_only = true;
       },
       head + R"("early_audio":true,"final_only":true,)" + raw_tail +
           R"("recovery_v2":true,"target_language":null,"task_id":"task-1","transcription_only":true,"type":"start"})"},
      {"v2 below the early-audio minimum, practice recording",
       [](StartIdentity& s, AsrLease& l) {
         l.recovery_v2 = true;
         // One sample below the limit, so `early_audio` disappears. `final_only` is set on the
         // permit too, yet a practice recording does not ask for it.
         l.early_audio_samples = 1599;
         l.final_only = true;
         s.practice = true;
       },
       head + raw_tail +
           R"("recovery_v2":true,"target_language":null,"task_id":"task-1","transcription_only":true,"type":"start"})"},
      {"assistant voice never asks for final only, no app, no languages",
       [](StartIdentity& s, AsrLease& l) {
         // Same permit flags as a dictation that would ask for final only; the purpose alone
         // removes the key. The cleared app becomes null and the cleared languages an empty list,
         // so both keys remain.
         l.recovery_v2 = true;
         l.final_only = true;
         s.purpose = "assistant_voice";
         s.app_name.reset();
         s.languages.clear();
       },
       R"({"app_name":null,"audio":{"channels":1,"encoding":"pcm_s16le","sample_rate":16000},"client_connection_id":"conn-1",)"
       R"("languages":[],"output_mode":"raw","protocol":"parlino.voice.v1","purpose":"assistant_voice","recording_id":"rec-1",)"
       R"("recovery_v2":true,"target_language":null,"task_id":"task-1","transcription_only":true,"type":"start"})"},
      {"cleanup translate to de with a profile under a policy",
       [](StartIdentity& s, AsrLease& l) {
         // `cleanup_profile` sorts before `client_connection_id`, so this case cannot use the
         // shared head. The Raw cleanup mode goes out as "cleanup" and the prompt text as an empty
         // string, while the casual style is kept. `transcription_only` turns false.
         s.output.mode = OutputMode::CleanupTranslate;
         s.output.target_language = "de";
         s.output.cleanup_profile = productivity::CleanupProfile{productivity::MessageStyle::Casual,
                                                                 productivity::CleanupMode::Raw, "ignored"};
         l.cleanup_profile = output_mode::CleanupProfilePolicy{1, 100};
       },
       R"({"app_name":"Editor","audio":{"channels":1,"encoding":"pcm_s16le","sample_rate":16000},)"
       R"("cleanup_profile":{"cleanup_mode":"cleanup","custom_cleanup_prompt":"","message_style":"casual"},)"
       R"("client_connection_id":"conn-1","languages":["en","de"],"output_mode":"cleanup_translate","protocol":"parlino.voice.v1","purpose":"dictation","recording_id":"rec-1",)"
           R"("target_language":"de","task_id":"task-1","transcription_only":false,"type":"start"})"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so what one setup changes does not carry over to the next.
    StartIdentity s = session();
    AsrLease lease = permit();
    c.setup(s, lease);
    EXPECT_EQ(start_text(s, lease), c.expected) << c.name;
  }
}

TEST(SpeechProtocolTest, BytesThatAreNotUtf8GoOutAsReplacementCharacters) {
  // Each broken piece becomes U+FFFD, the bytes EF BF BD. A sequence cut off at its end counts as
  // one piece, but the three bytes of an encoded surrogate count as three, since ED may not be
  // followed by A0. The literals are split because a hex escape would otherwise swallow following
  // letters such as the E of Editor.
  const struct {
    std::string name, expected;
  } cases[] = {
      {"\xff\xfe" "Editor", "\xef\xbf\xbd\xef\xbf\xbd" "Editor"},
      {"Caf\xe9", "Caf\xef\xbf\xbd"},                  // Latin-1
      {"\xe2\x82", "\xef\xbf\xbd"},                       // cut sequence
      {"\xed\xa0\x80x", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx"},  // surrogate
  };
  for (const auto& c : cases) {
    StartIdentity s = session();
    s.app_name = c.name;
    const std::string text = start_text(s, permit());
    // Parsing without exceptions returns a discarded value for bad JSON, so the assertion can
    // print the text instead of the test ending in a throw.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text;
    EXPECT_EQ(parsed["app_name"], c.expected);
  }
  // Text nested in the cleanup context must go through the same replacement, not just the fields
  // of the start message.
  const std::string finish = finish_message(1, 1, nlohmann::json{{"before", "a\xff" "b"}}, std::nullopt);
  EXPECT_EQ(nlohmann::json::parse(finish)["cleanup_context"]["before"], "a\xef\xbf\xbd" "b");
}

// A custom prompt needs a policy on the permit, and `permit()` sets none. The start must then fail
// as a whole; sending it without the prompt would give the user a different cleanup than the one
// chosen.
TEST(SpeechProtocolTest, AProfileTheServiceCannotTakeFailsTheStart) {
  StartIdentity s = session();
  s.output.mode = OutputMode::SmartCleanup;
  s.output.cleanup_profile =
      productivity::CleanupProfile{productivity::MessageStyle::Formal, productivity::CleanupMode::Custom, "be brief"};
  auto start = start_packet(s, permit(), "conn-1");
  ASSERT_FALSE(start);
  EXPECT_EQ(failure::failure_site(start.error()), "cleanup_profile_policy");
  // `Unknown` is only the fallback passed in. Getting `CleanupFailed` back shows that the error
  // carries its own category.
  EXPECT_EQ(failure::from_error(start.error(), VoiceFailure::Unknown), VoiceFailure::CleanupFailed);
}

// Compares by position, so the order of the headers is part of the contract. The task id serves as
// trace id and the connection id as diagnostic id; recovery adds one header at the end and changes
// nothing else.
TEST(SpeechProtocolTest, UpgradeHeadersInOrder) {
  for (bool v2 : {false, true}) {
    AsrLease lease = permit();
    lease.recovery_v2 = v2;
    auto request = voice_request(lease, "task-1", "conn-1");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->url, lease.endpoint);
    net::Headers expected = {{"Authorization", "Bearer voice-secret"},
                             {"User-Agent", "parlino-client/0.1.20"},
                             {"X-Parlino-Trace-ID", "task-1"},
                             {"X-Parlino-Diagnostic-ID", "conn-1"},
                             {"X-Parlino-Channel", "mac"},
                             {"X-Parlino-Client-Version", "0.1.20"}};
    if (v2) expected.push_back({"X-Parlino-Voice-Recovery", "2"});
    // Must be an ASSERT, as the loop below indexes both lists up to the expected size.
    ASSERT_EQ(request->headers.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(request->headers[i].name, expected[i].name);
      EXPECT_EQ(request->headers[i].value, expected[i].value);
    }
  }
}

TEST(SpeechProtocolTest, UnusableUpgradeInputsFailAtTheirSite) {
  AsrLease lease = permit();
  // A line break cannot be part of a header value, so the request is refused before anything is
  // sent.
  lease.credential = "abc\ndef";
  auto bad_credential = voice_request(lease, "task-1", "conn-1");
  ASSERT_FALSE(bad_credential);
  EXPECT_EQ(failure::failure_site(bad_credential.error()), "handshake_authorization_header");
  // The report may name the place of the failure but must not contain any of the credential.
  EXPECT_EQ(bad_credential.error().report().find("abc"), std::string::npos);

  // 0x7f is the DEL control character, also refused in a header value. Unlike the credential, this
  // failure carries no site.
  auto bad_trace = voice_request(permit(), "task\x7f", "conn-1");
  ASSERT_FALSE(bad_trace);
  EXPECT_EQ(failure::failure_site(bad_trace.error()), std::nullopt);

  // Starts from a fresh permit, since the broken credential from above would fail first and hide
  // the URL error.
  lease = permit();
  lease.endpoint = "not a url";
  auto bad_url = voice_request(lease, "task-1", "conn-1");
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(failure::failure_site(bad_url.error()), "handshake_request");
  EXPECT_EQ(error_transport_kind(bad_url.error()), "connection_request_invalid");
}

TEST(SpeechProtocolTest, ClientMessages) {
  EXPECT_EQ(result_saved_message("r-1", "t-1"), R"({"result_id":"r-1","task_id":"t-1","type":"result_saved"})");
  EXPECT_EQ(resume_probe_message("t-1"), R"({"task_id":"t-1","type":"resume_probe"})");
  // A remaining time of 0 is sent as 1, while 90000 below passes through unchanged. An absent
  // context or target language is left out here, whereas the start message sends a null target.
  EXPECT_EQ(finish_message(0, 16000, std::nullopt, std::nullopt),
            R"({"remaining_processing_ms":1,"source_samples":16000,"type":"finish"})");
  // The context is given with b before a and comes out sorted, so the ordering also reaches nested
  // objects.
  EXPECT_EQ(finish_message(90000, 5, nlohmann::json{{"b", 1}, {"a", 2}}, "fr"),
            R"({"cleanup_context":{"a":2,"b":1},"remaining_processing_ms":90000,"source_samples":5,"target_language":"fr","type":"finish"})");
  EXPECT_EQ(ping_message(), R"({"type":"ping"})");
  EXPECT_EQ(cancel_message(), R"({"type":"cancel"})");
}

// 4 bytes of generation, 8 bytes of sample offset, then 16-bit samples, all low byte first. The
// sample -2 is 0xfffe and goes out as fe ff, which makes 4 + 8 + 2 = 14 bytes. A frame of 1600
// samples has 12 + 3200 = 3212.
TEST(SpeechProtocolTest, AudioFrameLayout) {
  const std::vector<std::int16_t> one = {-2};
  const std::string frame = audio_frame(0x01020304, 0x1122334455667788ull, one);
  EXPECT_EQ(frame, std::string("\x04\x03\x02\x01\x88\x77\x66\x55\x44\x33\x22\x11\xfe\xff", 14));
  const std::vector<std::int16_t> full(1600, 7);
  EXPECT_EQ(audio_frame(1, 0, full).size(), 3212u);
}

// Passes a parse error on as its own result, so the tests below see one failure whether the parser
// or the reader refused the text.
Result<ServerEvent> event(std::string_view text) {
  auto value = PARLINO_TRY(strict_json::parse(text));
  return read_server_event(value);
}

TEST(SpeechProtocolTest, ServerEventReading) {
  // The unknown `extra` object is skipped, so the service can add fields without breaking clients.
  // A null text reads the same as no text.
  auto ok = event(R"({"type":"partial","task_id":"t","generation":2,"text":null,"revision":3,"extra":{"any":[1]}})");
  ASSERT_TRUE(ok) << ok.error().report();
  EXPECT_EQ(ok->generation, 2u);
  EXPECT_EQ(ok->text, std::nullopt);
  EXPECT_EQ(ok->revision, 3u);

  auto ready = event(
      R"({"type":"ready","task_id":"t","generation":1,"next_sample":0,"audio_flow":{"max_audio_frame_bytes":6412,"max_inflight_samples":32000}})");
  ASSERT_TRUE(ready) << ready.error().report();
  ASSERT_TRUE(ready->audio_flow);
  EXPECT_EQ(ready->audio_flow->max_audio_frame_bytes, 6412u);

  // The provider's error code is kept as it came, here a number, and the class that was not sent
  // reads as JSON null.
  auto failed = event(R"({"type":"failed","task_id":"t","generation":1,"code":"no_speech","provider_error_code":7})");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->provider_error_code, 7);
  EXPECT_TRUE(failed->provider_error_class.is_null());

  // In order: no generation, a null one, a repeated key, 4294967296 (one more than 32 bits hold),
  // a negative offset, a string where a boolean belongs, and an array in place of the object.
  // Reading any of them as a default could tie an event to the wrong generation or position.
  for (std::string_view bad : {
           R"({"type":"ready","task_id":"t"})",
           R"({"type":"ready","task_id":"t","generation":null})",
           R"({"type":"ready","task_id":"t","task_id":"t","generation":1})",
           R"({"type":"ready","task_id":"t","generation":4294967296})",
           R"({"type":"ready","task_id":"t","generation":1,"next_sample":-1})",
           R"({"type":"final","task_id":"t","generation":1,"cleaned":"yes"})",
           R"(["ready"])",
       })
    EXPECT_FALSE(event(bad)) << bad;
}

TEST(SpeechProtocolTest, AudioProgressMask) {
  auto value = strict_json::parse(R"({"generation":1,"stage":"asr","unknown":true})");
  ASSERT_TRUE(value);
  auto progress = read_server_audio_progress(*value);
  ASSERT_TRUE(progress);
  // One bit per known field that is present: 131074 is 2^17 + 2^1, the two known fields here. The
  // unknown key sets no bit and causes no error.
  EXPECT_EQ(present_fields(*progress), 131074u);
  EXPECT_EQ(present_fields(std::nullopt), 0u);

  auto all = strict_json::parse(
      R"({"client_connection_id":"c","connection_seq":1,"generation":1,"raw_binary_frames":1,"raw_binary_bytes":1,
          "decoded_samples":1,"enqueued_samples":1,"provider_sent_samples":1,"committed_samples":1,"ack_enqueued_samples":1,
          "ack_sent_samples":1,"queue_samples":1,"queue_frames":1,"last_received_offset":1,"last_received_generation":1,
          "dropped_not_ready_frames":1,"dropped_generation_frames":1,"invalid_audio_frames":1,"stage":"s",
          "provider_ready":true,"dequeued_samples":1,"ack_enqueued_generation":1,"ack_sent_generation":1,
          "control_queue_depth":1,"delivery_queue_depth":1,"receive_idle_ms":1,"commit_idle_ms":1,
          "finish_remaining_ms":1,"permit_remaining_ms":1})");
  ASSERT_TRUE(all);
  auto full = read_server_audio_progress(*all);
  ASSERT_TRUE(full) << full.error().report();
  // All 28 bits set, which is 268435455. The message has 29 keys, so one of them has no bit; a
  // field added later must not shift the existing positions.
  EXPECT_EQ(present_fields(*full), (std::uint64_t{1} << 28) - 1);
  EXPECT_EQ(full->client_connection_id, "c");

  // The strict parser accepts each of these, the repeated key included, as the assertion on `v`
  // shows. It is the reader that refuses them, so it must look for duplicates itself.
  for (std::string_view bad : {R"({"stage":1})", R"({"generation":1,"generation":2})", R"({"generation":4294967296})"}) {
    auto v = strict_json::parse(bad);
    ASSERT_TRUE(v);
    EXPECT_FALSE(read_server_audio_progress(*v)) << bad;
  }
}

// The gate engages once a process: the socket tests' refused upgrades engage it too.
TEST(SpeechProtocolTest, OnlyAnUpgradeRequiredRejectionReachesTheGate) {
  if (!test::in_own_process()) return;
  // Every rejection carries the header with 0.2.0, so neither its presence nor the version in it
  // can be what engages the gate.
  auto rejection = [](std::uint16_t status, std::string body) {
    auto e = net::WebSocketError::of(net::WebSocketError::Kind::Http, "rejected");
    e.response = net::UpgradeResponse{
        .status = status, .headers = {{"X-Parlino-Min-Client-Version", "0.2.0"}}, .body = std::move(body)};
    return Error(std::move(e));
  };
  // A null pointer stands for a handshake without an error and must be accepted.
  note_handshake_upgrade(nullptr);
  const Error unauthorized = rejection(401, "");
  note_handshake_upgrade(&unauthorized);
  // The right status with another code in the body. Status 426 alone is not enough; the code has
  // to match as well.
  const Error not_an_upgrade = rejection(426, R"({"code":"OTHER"})");
  note_handshake_upgrade(&not_an_upgrade);
  // Has to come before the matching rejection, because the gate stays engaged for the rest of the
  // process.
  EXPECT_FALSE(net::forced_update::engaged());

  const Error upgrade = rejection(426, R"({"code":"CLIENT_UPGRADE_REQUIRED","min_version":"0.3.0"})");
  note_handshake_upgrade(&upgrade);
  EXPECT_TRUE(net::forced_update::engaged());
  // The body names 0.3.0 and the header 0.2.0, so this also shows that the version in the body
  // wins.
  EXPECT_EQ(net::forced_update::snapshot().min_version, "0.3.0");
}

}  // namespace
}  // namespace parlino::asr::parlino
