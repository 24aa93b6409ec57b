// The stored guide progress and the state document over a real history.db.
#include <gtest/gtest.h>

#include "onboarding/onboarding_fixture.h"

namespace parlino::onboarding::test {
namespace {

using nlohmann::json;

// The key is the prefix followed by 64 lowercase hex digits, and stored rows are found by it, so a
// changed digest or prefix would lose existing progress.
TEST(GuideProgressTest, KeyIsThePrefixAndTheHexDigestOfTheIdentity) {
  // SHA-256("abc")
  EXPECT_EQ(history::guide_progress::progress_key("abc"),
            "onboarding.v1.ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The identity is hashed as it stands, without folding case, so "Ab" and "ab" get different
  // keys.
  EXPECT_NE(history::guide_progress::progress_key("https://a.test:Ab"),
            history::guide_progress::progress_key("https://a.test:ab"));
}

// Objects are read by name: missing fields keep their defaults and unknown ones are ignored.
// Arrays are read by position as status, step, voice, translation, assistant; a short one leaves
// the rest at defaults, and a sixth element is refused.
TEST(GuideProgressTest, ReaderTakesObjectsAndArraysAndRefusesWhatIsNotProgress) {
  struct Case {
    std::string_view text;
    std::optional<history::guide_progress::GuideProgress> read;
  };
  // A step of 40 passes here because the upper bound of 15 is applied later, by state(). 256 fails
  // since it is one past the largest eight-bit value. A wrong type or a null refuses the whole
  // text, not just that field.
  const Case cases[] = {
      {R"({"status":"in_progress","step":4,"voice_succeeded":true,"other":1})",
       history::guide_progress::GuideProgress{"in_progress", 4, true, false, false}},
      {"{}", history::guide_progress::GuideProgress{}},
      {R"(["completed",15,true,true,true])", history::guide_progress::GuideProgress{"completed", 15, true, true, true}},
      {R"(["skipped",2])", history::guide_progress::GuideProgress{"skipped", 2, false, false, false}},
      {R"({"step":40})",
       history::guide_progress::GuideProgress{"", 40, false, false, false}},  // the reader does not bound the step
      {R"({"step":1,"step":2})", std::nullopt},                               // a repeated key
      {R"({"step":"3"})", std::nullopt},
      {R"({"step":256})", std::nullopt},
      {R"({"voice_succeeded":null})", std::nullopt},
      {R"(["a",1,false,false,false,false])", std::nullopt},
      {"not json", std::nullopt},
      {"3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(history::guide_progress::read_guide_progress(c.text), c.read) << c.text;
  const history::guide_progress::GuideProgress full{"completed", 7, true, false, true};
  EXPECT_EQ(
      history::guide_progress::guide_progress_json(full),
      R"({"status":"completed","step":7,"voice_succeeded":true,"translation_succeeded":false,"assistant_succeeded":true})");
  // What the writer produces must read back as the same value, or a save would lose progress.
  EXPECT_EQ(history::guide_progress::read_guide_progress(history::guide_progress::guide_progress_json(full)), full);
}

class ProgressTest : public OnboardingTest {};

TEST_F(ProgressTest, ANewAccountHasNotStarted) {
  auto state = service->state();
  ASSERT_TRUE(state) << state.error().report();
  EXPECT_EQ((*state)["account_id"], identity());
  EXPECT_EQ((*state)["account_revision"], revision());
  EXPECT_EQ((*state)["status"], "not_started");
  EXPECT_EQ((*state)["step"], 0);
  EXPECT_EQ((*state)["voice_succeeded"], false);
  EXPECT_EQ((*state)["should_show"], false);
  EXPECT_EQ((*state)["active"], false);
  EXPECT_TRUE((*state)["practice"].is_null());
  EXPECT_EQ((*state)["settings"]["microphone_device"], "");
  EXPECT_TRUE((*state)["settings"]["voice_hotkey"].is_string());
  EXPECT_TRUE((*state)["settings"]["translation_hotkey"].is_string());
  // Reading the state of a new account must not create a row.
  EXPECT_FALSE(stored_progress());
}

TEST_F(ProgressTest, UnreadableOrOutOfRangeRowsReadAsDefaultsAndTheNextSaveReplacesThem) {
  // "{}" is readable progress with an empty status, while the other two are refused by the reader.
  // All three must end as "not_started" and not as an error, so a damaged row cannot block the
  // page.
  for (std::string_view stored : {"{}", "not json", R"({"status":"in_progress","status":"completed"})"}) {
    store_progress(stored);
    auto state = service->state();
    ASSERT_TRUE(state) << state.error().report();
    EXPECT_EQ((*state)["status"], "not_started") << stored;
  }
  // The reader accepts 40, and state() lowers it to 15, the last step. The status survives, so
  // should_show is true even with no run open.
  store_progress(R"({"status":"in_progress","step":40})");
  auto state = service->state();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["step"], 15);
  EXPECT_EQ((*state)["should_show"], true);

  auto saved = service->progress(3, std::nullopt);
  ASSERT_TRUE(saved) << saved.error().report();
  EXPECT_EQ((*saved)["step"], 3);
  // Compared through the reader, so this check does not depend on the layout of the stored text.
  EXPECT_EQ(history::guide_progress::read_guide_progress(stored_progress().value()),
            (history::guide_progress::GuideProgress{"in_progress", 3, false, false, false}));
}

TEST_F(ProgressTest, ProgressMovesTheStatusAndRefusesWhatItCannotSave) {
  // A first save without a status turns "not_started" into "in_progress".
  ASSERT_TRUE(service->progress(2, std::nullopt));
  EXPECT_EQ(history::guide_progress::read_guide_progress(*stored_progress())->status, "in_progress");
  ASSERT_TRUE(service->progress(9, "completed"));
  const auto completed = stored_progress();

  // One bad value at a time: 16 is just past the last step with no status given, and "done" is an
  // unknown status with a valid step. Both must fail with the save error and leave the completed
  // row as it was.
  for (auto [step, status] : {std::pair<int, std::optional<std::string_view>>{16, std::nullopt}, {3, "done"}}) {
    auto refused = service->progress(static_cast<std::uint8_t>(step), status);
    ASSERT_FALSE(refused);
    EXPECT_EQ(ui_error(refused.error()).message.id(), kSaveFailedId);
    EXPECT_EQ(stored_progress(), completed);
  }
  // Without a status a final status stays; the step may go down.
  auto back = service->progress(2, std::nullopt);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["status"], "completed");
  EXPECT_EQ((*back)["step"], 2);
  EXPECT_EQ((*back)["should_show"], false);
  // An explicit status does replace a final one: "completed" becomes "skipped".
  ASSERT_TRUE(service->progress(2, "skipped"));
  EXPECT_EQ(history::guide_progress::read_guide_progress(*stored_progress())->status, "skipped");
}

TEST_F(ProgressTest, AnAccountChangeBeforeTheCommitWritesNothing) {
  ASSERT_TRUE(service->progress(4, std::nullopt));
  const auto before = stored_progress();
  // Read before any change, since both update() calls below pass this same revision.
  const auto start = revision();

  // The callback runs inside update(), after the first account check and before the commit.
  // Switching the account there stands in for a change arriving mid-save, so the revision has to
  // be checked again before anything is written; the voice_succeeded edit is dropped with it.
  auto raced = service->update(identity(), start, [&](history::guide_progress::GuideProgress& p) {
    p.voice_succeeded = true;
    switch_account();
  });
  ASSERT_FALSE(raced);
  EXPECT_EQ(ui_error(raced.error()).message.id(), "native.auth.accountChanged");
  EXPECT_EQ(stored_progress(), before);

  // A caller that read the identity before the change is refused before it opens the database.
  auto stale = service->update(identity(), start, [](history::guide_progress::GuideProgress& p) { p.step = 9; });
  ASSERT_FALSE(stale);
  EXPECT_EQ(ui_error(stale.error()).message.id(), "native.auth.accountChanged");
  EXPECT_EQ(stored_progress(), before);
}

TEST_F(ProgressTest, IdentitiesDifferingInCaseHaveTheirOwnRows) {
  // Seeds a completed row for 64 capital A's, while the signed-in identity has 64 small a's. The
  // doubled braces are fmt's escape for single ones.
  exec(*store, fmt::format("INSERT INTO settings(key, value) VALUES('{}', '{{\"status\":\"completed\"}}')",
                           history::guide_progress::progress_key(server.base_url() + ":" + std::string(64, 'A'))));
  auto state = service->state();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["status"], "not_started");
  ASSERT_TRUE(service->progress(1, std::nullopt));
  // Compared as exact text: a save writes all five fields in this order, including those still at
  // their defaults.
  EXPECT_EQ(stored_progress(), R"({"status":"in_progress","step":1,"voice_succeeded":false,"translation_succeeded":false,"assistant_succeeded":false})");
}

TEST_F(ProgressTest, TheStateShowsOnlyARunOfThisAccountAndRevision) {
  auto t = open_run();
  auto state = service->state();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["active"], true);
  // No progress is stored, so it is the open run alone that turns should_show on.
  EXPECT_EQ((*state)["should_show"], true);
  EXPECT_EQ((*state)["practice"]["run_id"], t.run_id);
  EXPECT_EQ((*state)["practice"]["status"], "idle");

  // Nothing here closes the run. Its target still carries the earlier revision, which is enough
  // for state() to report no practice, and should_show falls back to false with it.
  switch_account();
  state = service->state();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["active"], false);
  EXPECT_TRUE((*state)["practice"].is_null());
  EXPECT_EQ((*state)["should_show"], false);
}

TEST_F(ProgressTest, SignedOutStateIsTheSignInError) {
  // SetUp had confirmed the session; withdrawing that must make both the read and the save fail.
  session->set_session_verified(false);  // an unconfirmed session counts as signed out
  EXPECT_FALSE(service->state());
  EXPECT_FALSE(service->progress(1, std::nullopt));
}

}  // namespace
}  // namespace parlino::onboarding::test
