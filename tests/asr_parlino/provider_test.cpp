/*
 * Runs dictations through the provider against a scripted speech service and checks both what the
 * caller sees and what the service received. Audio goes into a channel, closing that channel ends
 * the capture, and finish() then turns the handle into a completion. One test follows the event
 * stream to an accepted final and a confirmed save, over plain and encrypted connections. The
 * other refuses the connection upgrade with various statuses and checks whether the provider tries
 * again.
 */
#include "provider_fixture.h"

#include "asr/parlino/failure.h"

namespace parlino::asr::parlino {
namespace {

using namespace test_support;

// The names are looked up by variant index, so they must stay in the order of AsrEvent's
// alternatives. Adding or moving an alternative means changing this table as well.
std::string_view event_name(const AsrEvent& e) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "Connecting", "ConnectionRestored", "ConnectionNotice", "Processing", "CaptureFailed", "Failed",
      "Snapshot",   "Completed",          "RawComplete",      "CaptureCapReached", "MuteUnavailable", "FinalAccepted"};
  return kNames[e.index()];
}

// The parameter goes to the base fixture and chooses the connection type: true is the wss run,
// false the ws run.
class ProviderTlsTest : public ProviderTest, public ::testing::WithParamInterface<bool> {
 protected:
  ProviderTlsTest() : ProviderTest(GetParam()) {}
};

TEST_P(ProviderTlsTest, DictationToItsFinalAndTheConfirmedSave) {
  auto provider = this->provider();
  auto d = start(provider, output_mode::OutputMode::SmartCleanup);
  const auto audio = pcm(24000);
  auto body = [&]() -> rt::Task<void> {
    for (std::size_t at = 0; at < audio.size(); at += 1600)
      d.audio.send(audio::Pcm{audio::Samples(audio.begin() + at, audio.begin() + std::min(at + 1600, audio.size()))});
    { auto ended = std::move(d.audio); }
    d.handle->feedback().seal_at(rt::Clock::now());
    std::vector<std::string> names;
    std::string completed;
    for (;;) {
      // The loop ends on FinalAccepted, on Failed or when the channel has no more events, so a
      // failed dictation shows up in the checks below and does not hang here.
      auto e = co_await next_event();
      if (!e) break;
      EXPECT_EQ(e->task_id, d.task_id);
      names.emplace_back(event_name(e->event));
      if (auto* c = std::get_if<event::Completed>(&e->event)) completed = c->text;
      if (names.back() == "FinalAccepted" || names.back() == "Failed") break;
    }
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "Connecting");
    EXPECT_NE(std::ranges::find(names, "Snapshot"), names.end());
    ASSERT_GE(names.size(), 2u);
    // Completed must come directly before FinalAccepted, with no event in between.
    EXPECT_EQ(names[names.size() - 2], "Completed");
    EXPECT_EQ(names.back(), "FinalAccepted");
    EXPECT_EQ(completed, "hello world");
    AsrCompletion completion = co_await AsrSessionHandle::finish(std::move(*d.handle), 0s);
    EXPECT_TRUE(completion.from_final);
    EXPECT_EQ(completion.text, "hello world");
    EXPECT_EQ(metrics_->label_value("asr_status"), "completed");
    ASSERT_TRUE(completion.receipt);
    // Confirming uses up the receipt, hence the move. It is also what leads to the saved result
    // that the service is checked for below.
    EXPECT_TRUE(std::move(*completion.receipt).confirm_saved(d.task_id));
  };
  run(body());
  // The confirmation reaches the service in its own time, so this polls for up to 200 × 10 ms = 2
  // s and stops at the first saved result.
  for (int i = 0; i < 200 && service_->results_saved().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service_->results_saved().size(), 1u);
  // The service must have received the audio sample for sample, and a completed task must not be
  // abandoned too.
  EXPECT_EQ(service_->audio(d.task_id), audio);
  EXPECT_TRUE(abandons().empty());
}

INSTANTIATE_TEST_SUITE_P(WsAndWss, ProviderTlsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

}  // namespace
}  // namespace parlino::asr::parlino

namespace parlino::asr::parlino {
namespace {

using namespace test_support;

// Feeds `audio` and ends the capture, then finishes the task.
rt::Task<AsrCompletion> dictate(ProviderTest::Dictation& d, const std::vector<std::int16_t>& audio) {
  // d and audio are held by reference, so the caller must keep both alive until the coroutine
  // ends. The sender and the handle are moved out, so a Dictation can be used once. For lengths
  // that are not a multiple of 1600, std::min shortens the last chunk.
  for (std::size_t at = 0; at < audio.size(); at += 1600)
    d.audio.send(audio::Pcm{audio::Samples(audio.begin() + at, audio.begin() + std::min(at + 1600, audio.size()))});
  { auto ended = std::move(d.audio); }
  d.handle->feedback().seal_at(rt::Clock::now());
  co_return co_await AsrSessionHandle::finish(std::move(*d.handle), 0s);
}

TEST_F(ProviderTest, RefusedUpgradesEndOrReconnectByStatus) {
  struct Case {
    std::uint16_t status;
    bool reconnects;
  };
  // The client errors here end the dictation at once, while 500, 503 and a plain 200 in place of
  // an upgrade lead to a second attempt.
  const Case cases[] = {{401, false}, {403, false}, {404, false}, {409, false}, {426, false},
                        {500, true},  {503, true},  {200, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The service is shared by all cases and its connection list keeps growing, so each case
    // counts from where it started.
    const std::size_t before = service_->connections().size();
    test::SpeechScript refused;
    refused.reject_status = c.status;
    refused.reject_headers = {{"X-Parlino-Diagnostic-ID", "not-a-uuid"}};
    // The refusal applies to one connection. In the reconnecting cases the second attempt is
    // accepted and reaches a final.
    service_->enqueue(refused);
    auto d = start(provider(), output_mode::OutputMode::Raw);
    const auto audio = pcm(8000, c.status);
    AsrCompletion completion = run(dictate(d, audio));
    EXPECT_EQ(completion.from_final, c.reconnects);
    EXPECT_EQ(service_->connections().size() - before, c.reconnects ? 2u : 1u);
    if (c.reconnects) {
      // The refused attempt must not cost any audio: the accepted connection gets all of it from
      // the first sample.
      EXPECT_EQ(service_->audio(d.task_id), audio);
      EXPECT_TRUE(completion.reconnected);
    } else {
      EXPECT_EQ(completion.failure, VoiceFailure::ConnectionLost);
      EXPECT_EQ(metrics_->label_value("transport_failure_site"), "handshake_rejected");
      EXPECT_EQ(metrics_->label_value("failure_cause"), "network");
    }
    if (!c.reconnects) EXPECT_EQ(metrics_->label_value("transport_phase"), "websocket_upgrade");
  }
}

}  // namespace
}  // namespace parlino::asr::parlino
