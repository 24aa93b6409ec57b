/*
 * Checks what the voice bar shows and which notice card comes first. The window tests set fields
 * of a WindowState directly, then read the snapshot from frame(), or its JSON form, and pass time
 * in through tick(), so no real clock is involved. The queue tests add cards to a NoticeQueue and
 * follow the shown card and the waiting ones as cards are dismissed, replaced or cleared. No state
 * is shared between tests.
 */
#include <gtest/gtest.h>

#include "voice_bar/window_state.h"

namespace parlino::voice_bar {
namespace {

using voice_bar::capsule_notice::NoticeKind;
using Json = nlohmann::ordered_json;

TEST(WindowStateTest, AFreshFrameHasEveryKeyInOrder) {
  WindowState state;
  // The key order can be compared because ordered_json keeps insertion order; the default json
  // type would sort the keys.
  const Json frame = to_json(state.frame());
  std::vector<std::string> keys;
  for (auto& [key, _] : frame.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "generation", "voice_finish_task", "retry_recording_task", "session_id", "capsule_width",
                      "capsule_height", "dismiss_after_ms", "notice_id", "notice_kind", "mode", "waveform_function",
                      "translation_strip", "level", "spectrum", "stage", "error", "diagnostic_stage",
                      "diagnostic_cause", "diagnostic_kept", "diagnostic_retry", "notice", "notice_message",
                      "hands_free", "result_text", "result_in_history", "copy_failed", "copy_succeeded"}));
  EXPECT_EQ(frame["generation"], 0);
  EXPECT_EQ(frame["mode"], "hidden");
  EXPECT_EQ(frame["capsule_width"], 116);
  EXPECT_EQ(frame["capsule_height"], 34);
  EXPECT_EQ(frame["spectrum"], Json(std::vector<float>(11, 0.0f)));
  EXPECT_EQ(frame["level"], 0.0);
  for (auto key : {"voice_finish_task", "retry_recording_task", "session_id", "dismiss_after_ms", "notice_id",
                   "notice_kind", "waveform_function", "stage", "error", "diagnostic_stage", "notice",
                   "notice_message", "result_text"})
    EXPECT_TRUE(frame[key].is_null()) << key;
  for (auto key : {"translation_strip", "diagnostic_retry", "hands_free", "result_in_history", "copy_failed", "copy_succeeded"})
    EXPECT_EQ(frame[key], false) << key;
}

TEST(WindowStateTest, TheStartingCapsuleIsSmallAndOnlyRecordingCarriesTheLevel) {
  WindowState state;
  state.level = 0.5f;
  state.view = view::Starting{};
  auto frame = state.frame();
  EXPECT_EQ(frame.mode, "starting");
  EXPECT_EQ(std::pair(frame.capsule_width, frame.capsule_height), std::pair(54, 12));
  // The stored level is still 0.5; frame() reports 0 because the view is not Recording. The same
  // state yields 0.5 once the view changes below.
  EXPECT_EQ(frame.level, 0.0f);
  state.view = view::Recording{std::make_shared<audio::AudioMeter>(), false};
  frame = state.frame();
  EXPECT_EQ(std::pair(frame.capsule_width, frame.capsule_height), std::pair(116, 34));
  EXPECT_EQ(frame.level, 0.5f);
}

TEST(WindowStateTest, CardKeysFollowTheirScope) {
  // Without a session id the key is derived from the text, so equal texts share a key. With an id
  // the session takes the place of the text, and a microphone permission card ignores the id
  // altogether.
  EXPECT_EQ(card_key(NoticeKind::RecognitionResult, std::nullopt, std::string("hello")),
            "result:e037876b880b8ed9:recognition-result");
  EXPECT_EQ(card_key(NoticeKind::RecognitionResult, std::string("rec-1"), std::string("hello")),
            "session:rec-1:recognition-result");
  EXPECT_EQ(card_key(NoticeKind::MicrophonePermission, std::string("rec-1"), std::nullopt),
            "global:microphone-permission");
  EXPECT_EQ(card_key(NoticeKind::SilenceCheck, std::nullopt, std::nullopt), "global:silence-check");
}

TEST(WindowStateTest, ATickMovesTheSpectrumTowardTheMeter) {
  WindowState state;
  auto meter = std::make_shared<audio::AudioMeter>();
  audio::VisualLevels full;
  full.level = 1.0f;
  full.bands.fill(1.0f);
  meter->store(full);
  state.view = view::Recording{meter, false};
  (void)state.tick(Instant{});
  // A rising band covers 58% of the gap in one tick, 0 + 0.58 * (1 - 0), while the level jumps
  // straight to the meter's value. A falling band covers 15%, so 1 goes to 0.85 below. The ticks
  // share one Instant, so the step does not depend on elapsed time.
  EXPECT_FLOAT_EQ(state.spectrum[0], 0.58f);
  EXPECT_FLOAT_EQ(state.level, 1.0f);
  state.spectrum.fill(1.0f);
  meter->store(audio::VisualLevels{});
  (void)state.tick(Instant{});
  EXPECT_FLOAT_EQ(state.spectrum[5], 0.85f);
  // Outside recording the values stay.
  state.view = view::Hidden{};
  (void)state.tick(Instant{});
  EXPECT_FLOAT_EQ(state.spectrum[5], 0.85f);
}

TEST(WindowStateTest, AStatusNoticeIsRenewedWhileItIsTheStoredStatus) {
  WindowState state;
  const Instant t0{};
  const locale::LocalizedMessage status("capsuleNotice.hintReconnecting");
  EXPECT_FALSE(state.store_connection_status(status, t0));  // hidden: stored only
  EXPECT_FALSE(state.notice);
  state.view = view::Recording{std::make_shared<audio::AudioMeter>(), false};
  state.sync_recording_status_notice(t0);
  ASSERT_TRUE(state.notice);
  const auto generation = state.generation;
  // The stored status keeps the notice alive at 30 s. The tick reports no change, and the
  // generation check at the end shows that the renewal does not count as a new generation.
  EXPECT_FALSE(state.tick(t0 + std::chrono::seconds(30)));
  EXPECT_TRUE(state.notice);
  state.connection_status.reset();
  EXPECT_TRUE(state.tick(t0 + std::chrono::seconds(60)));
  EXPECT_FALSE(state.notice);
  EXPECT_EQ(state.generation, generation + 1);
}

// Wraps a view in an otherwise empty card. The queue tests need no more, since they look at keys,
// kinds and ids.
CapsuleCard card_of(VoiceBarView v) { return CapsuleCard{std::move(v), {}, {}, {}, {}, false, false}; }

TEST(NoticeQueueTest, ASignInCardPreemptsAResultCardWhichReturnsAheadOfItsRank) {
  NoticeQueue q;
  const auto [result, _1] = q.enqueue("session:a:recognition-result", NoticeKind::RecognitionResult, card_of(view::InsertFailed{}));
  const auto [failure, _2] = q.enqueue("session:b:voice-finish-failure", NoticeKind::VoiceFinishFailure, card_of(view::Hidden{}));
  const auto [silence, _3] = q.enqueue("session:a:silence-check", NoticeKind::SilenceCheck, card_of(view::Hidden{}));
  // The sign-in card takes over the display at once and the result card goes back to waiting.
  // After the dismissal the result returns before the failure card, which was already queued.
  const auto [sign_in, changed] = q.enqueue("global:sign-in-required", NoticeKind::SignInRequired, card_of(view::Hidden{}));
  EXPECT_TRUE(changed);
  EXPECT_EQ(q.current()->notice_id, sign_in);
  ASSERT_TRUE(q.dismiss(sign_in));
  EXPECT_EQ(q.current()->notice_id, result);
  ASSERT_TRUE(q.dismiss(result));
  EXPECT_EQ(q.current()->notice_id, failure);
  EXPECT_EQ(q.pending().back().notice_id, silence);
  EXPECT_FALSE(q.dismiss(silence));  // a waiting card cannot be dismissed
}

TEST(NoticeQueueTest, TheSameKeyReplacesTheCardAndKeepsItsId) {
  NoticeQueue q;
  const auto [id, first] = q.enqueue("global:sign-in-required", NoticeKind::SignInRequired, card_of(view::Hidden{}));
  const auto [again, changed] = q.enqueue("global:sign-in-required", NoticeKind::SignInRequired, card_of(view::Starting{}));
  EXPECT_TRUE(first);
  EXPECT_TRUE(changed);
  // The id survives the replacement, so one handed out earlier still names the card.
  EXPECT_EQ(again, id);
  EXPECT_EQ(q.pending().size(), 0u);
}

TEST(NoticeQueueTest, ClearingTransientCardsKeepsTheFourGlobalKinds) {
  NoticeQueue q;
  const std::pair<std::string, NoticeKind> cards[] = {
      {"session:a:recognition-result", NoticeKind::RecognitionResult},
      {"global:microphone-permission", NoticeKind::MicrophonePermission},
      {"session:a:voice-finish-failure", NoticeKind::VoiceFinishFailure},
      {"global:accessibility-permission", NoticeKind::AccessibilityPermission},
      {"session:a:recording-cancelled", NoticeKind::RecordingCancelled},
      {"global:microphone-unavailable", NoticeKind::MicrophoneUnavailable},
      {"session:a:silence-check", NoticeKind::SilenceCheck},
      {"global:translation-language", NoticeKind::TranslationLanguage},
      {"global:sign-in-required", NoticeKind::SignInRequired},
  };
  for (const auto& [key, kind] : cards) (void)q.enqueue(key, kind, card_of(view::Hidden{}));
  EXPECT_TRUE(q.clear_transient());
  std::vector<std::string> kept{q.current()->key};
  for (const auto& n : q.pending()) kept.push_back(n.key);
  // The kind decides, not the key prefix: the translation language card has a global key and is
  // removed all the same. The four that remain come out in the order they were added, shown card
  // first.
  EXPECT_EQ(kept, (std::vector<std::string>{"global:microphone-permission", "global:accessibility-permission",
                                            "global:microphone-unavailable", "global:sign-in-required"}));
}

}  // namespace
}  // namespace parlino::voice_bar
