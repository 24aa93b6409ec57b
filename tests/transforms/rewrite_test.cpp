// The rewrite of a selection: what ends in a notice, what is pasted, stale results, prompts,
// undo and the practice and assistant records.
#include <gtest/gtest.h>

#include "core/uuid.h"
#include "transforms_fixture.h"

namespace parlino::transforms::test {
namespace {

// The cases run one after another against the same service and toolkit, so counts build up over
// the loop: what one case posts or requests is still there for the next, and the totals after the
// loop cover the whole table.
TEST_F(TransformsTest, SelectionsThatEndInANoticeAndTheOnesThatArePasted) {
  struct Case {
    std::u16string field;
    std::size_t at, length;
    Result<std::string> answer;
    std::optional<std::string_view> notice;  // none: pasted, done toast
  };
  // In "a  \n\t b" the four characters from index 1 are two spaces, a newline and a tab, so a
  // selection of whitespace counts as none, just like the one of length 0. An answer of whitespace
  // fails like an error does, or it would wipe the selected word.
  const Case cases[] = {
      {u"hello world", 6, 5, std::string("there"), std::nullopt},
      {u"a  \n\t b", 1, 4, std::string("x"), kNoSelection},
      {u"hello world", 5, 0, std::string("x"), kNoSelection},
      {u"hello world", 6, 5, std::string(" \n "), kRewriteFailed},
      {u"hello world", 6, 5, fail("productivity_invalid_response"), kRewriteFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.notice));
    edit(c.field, c.at, c.length);
    toolkit->answer = c.answer;
    // Taken per case because the poster keeps what earlier cases posted; a notice must add nothing
    // to it.
    const auto before = poster->posted().size();
    // Ending in a notice is still success for the caller; the outcome has to be read from the
    // toast's payload.
    ASSERT_TRUE(service->open_with_transform("builtin:polish"));
    const auto payload = last_payload();
    EXPECT_EQ(payload["session_id"], service->generation());
    if (c.notice) {
      EXPECT_EQ(payload["kind"], "notice");
      EXPECT_EQ(payload["message_id"], *c.notice);
      EXPECT_EQ(payload["duration_ms"], 2400);
      EXPECT_EQ(field_text, c.field);
      EXPECT_EQ(poster->posted().size(), before);
    } else {
      EXPECT_EQ(payload["kind"], "done");
      EXPECT_EQ(payload["message_id"], nullptr);
      EXPECT_EQ(payload["duration_ms"], 5000);
      EXPECT_EQ(field_utf8(), "hello there");
    }
    EXPECT_TRUE(toast_visible());
  }
  // Three requests for five cases: the pasted one and the two with unusable answers. The two
  // without a selection stop before the toolkit is asked.
  ASSERT_EQ(toolkit->requests.size(), 3u);
  EXPECT_EQ(toolkit->requests[0].text, "world");
  EXPECT_EQ(toolkit->requests[0].transform_id, "builtin:polish");
  EXPECT_EQ(toolkit->requests[0].prompt, std::nullopt);
  EXPECT_EQ(toolkit->requests[0].revision, 0u);
  EXPECT_TRUE(parlino::Uuid::parse(toolkit->requests[0].request_id));
}

TEST_F(TransformsTest, TwentyThousandCharactersAreSentOneMoreIsNot) {
  // Counted in characters: 20,000 two-byte characters are 40,000 bytes.
  const std::u16string limit(kMaxSelectionChars, u'\u00e9');
  edit(limit, 0, limit.size());
  ASSERT_TRUE(service->open_with_transform("builtin:polish"));
  ASSERT_EQ(toolkit->requests.size(), 1u);
  EXPECT_EQ(toolkit->requests[0].text.size(), 2 * kMaxSelectionChars);

  // The target's selection reader refuses a selection past the limit, so it is no selection.
  const std::u16string over(kMaxSelectionChars + 1, u'a');
  // These 20,001 ASCII letters take half the bytes of the text accepted above, so a limit counted
  // in bytes would let them through.
  edit(over, 0, over.size());
  ASSERT_TRUE(service->open_with_transform("builtin:polish"));
  EXPECT_EQ(toolkit->requests.size(), 1u);
  EXPECT_EQ(last_payload()["message_id"], kNoSelection);
}

TEST_F(TransformsTest, PromptsOfCustomTransforms) {
  const std::string custom = "3f0c7d1e-5b7a-4c1e-9a55-0d6c1f2b8e10";
  // The "blank" transform is in the list, but its prompt holds spaces alone, which the loop below
  // expects to be refused as if the id were unknown.
  toolkit->toolkit_state = nlohmann::json{
      {"account_revision", 0},
      {"transforms", {{{"id", "blank"}, {"prompt", "  "}}, {{"id", custom}, {"prompt", " Make it formal. "}}}}};
  ASSERT_TRUE(service->open_with_transform(custom));
  ASSERT_EQ(toolkit->requests.size(), 1u);
  // The prompt goes out with its outer spaces; blankness is tested without trimming what is sent.
  EXPECT_EQ(toolkit->requests[0].prompt, " Make it formal. ");

  // "builtin:" alone skips the lookup; "builtin" is a custom id no toolkit holds.
  const int reads = toolkit->state_reads;
  edit(u"hello world", 6, 5);
  ASSERT_TRUE(service->open_with_transform("builtin:"));
  EXPECT_EQ(toolkit->state_reads, reads);
  EXPECT_EQ(toolkit->requests.size(), 2u);
  for (std::string_view id : {"builtin", "blank", "missing"}) {
    edit(u"hello world", 6, 5);
    auto refused = service->open_with_transform(id);
    // Unlike a missing selection, an unusable id is an error to the caller, not a notice.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kUnknownTransform) << id;
  }
  // The list is empty as well, so the custom id could not be found either. The error is still
  // kAccountChanged, which shows that the revision is compared before the id is looked up.
  toolkit->toolkit_state = nlohmann::json{{"account_revision", 2}, {"transforms", nlohmann::json::array()}};
  edit(u"hello world", 6, 5);
  EXPECT_EQ(service->open_with_transform(custom).error().message(), kAccountChanged);
  EXPECT_EQ(toolkit->requests.size(), 2u);
}

TEST_F(TransformsTest, AStaleRewriteIsDroppedSilently) {
  // A new dictation replaces the processing capsule while the request runs.
  toolkit->while_running = [this] { cancel_in_flight(app()); };
  // The call succeeds although its result is thrown away: no paste, no toast and no error tell the
  // caller.
  ASSERT_TRUE(service->open_with_transform("builtin:polish"));
  EXPECT_EQ(field_utf8(), "hello world");
  EXPECT_TRUE(poster->posted().empty());
  EXPECT_TRUE(toast_events().empty());
  ASSERT_EQ(bar->shown.size(), 1u);
  EXPECT_EQ(bar->ends(), (std::vector<parlino::test::FakeRewriteCapsule::Ended>{{true, bar->shown[0]}}));

  // An account change while it runs: the same.
  toolkit->while_running = [this] { (void)account->advance_account_revision(); };
  ASSERT_TRUE(service->open_with_transform("builtin:polish"));
  EXPECT_EQ(field_utf8(), "hello world");
  EXPECT_TRUE(toast_events().empty());
  EXPECT_EQ(service->open_with_transform("builtin:polish").error().message(), kAccountChanged);
}

TEST_F(TransformsTest, NoSignInNoToast) {
  session->set_session_verified(false);
  // With the session unverified and the secret store locked, no sign-in can be established, and
  // the call fails before a toast window is even created.
  secrets->fail_always(platform::sim::SimSecretStore::Operation::Read, platform::SecureStoreError::Kind::Locked);
  auto refused = service->open_with_transform("builtin:polish");
  EXPECT_FALSE(refused);
  EXPECT_TRUE(toolkit->requests.empty());
  EXPECT_FALSE(headless->record(kToastLabel));
}

TEST_F(TransformsTest, AChangedSelectionIsNotReplaced) {
  // The selection moves from "world" to "hello" while the request runs; pasting now would put the
  // answer for one word over the other.
  toolkit->while_running = [this] { select(field, 0, 5); };
  ASSERT_TRUE(service->open_with_transform("builtin:polish"));
  EXPECT_EQ(last_payload()["message_id"], kSelectionChanged);
  EXPECT_EQ(field_utf8(), "hello world");
  // The notice takes over the processing capsule of its session.
  EXPECT_EQ(last_payload()["from_capsule"], true);
}

TEST_F(TransformsTest, UndoOnceThenTheSessionIsStale) {
  ASSERT_TRUE(service->open_with_transform("builtin:polish"));
  const auto session_id = service->generation();
  ASSERT_TRUE(service->undo(session_id));
  EXPECT_EQ(undo_keys(), 1u);
  EXPECT_FALSE(toast_visible());
  // The first undo uses up the record, so a repeat fails and posts no second key press, which
  // could revert an edit of the user's own.
  EXPECT_EQ(service->undo(session_id).error().message(), kStaleSession);
  EXPECT_EQ(undo_keys(), 1u);

  // An older session's undo fails and takes the current record with it.
  edit(u"hello world", 6, 5);
  ASSERT_TRUE(service->open_with_transform("builtin:polish"));
  ASSERT_EQ(last_payload()["kind"], "done");
  EXPECT_EQ(service->undo(session_id).error().message(), kStaleSession);
  EXPECT_EQ(service->undo(service->generation()).error().message(), kStaleSession);
  EXPECT_EQ(undo_keys(), 1u);

  // Command-Z that cannot be posted.
  edit(u"hello world", 6, 5);
  ASSERT_TRUE(service->open_with_transform("builtin:polish"));
  poster->set_create_fails(true);
  // The session is current here, so the failure is kUndoFailed and not kStaleSession.
  EXPECT_EQ(service->undo(service->generation()).error().message(), kUndoFailed);
}

TEST_F(TransformsTest, PracticeUndoGivesThePreviousTextBackWithoutKeys) {
  const auto session_id = service->begin_practice_processing();
  EXPECT_EQ(bar->shown, std::vector<std::uint64_t>{session_id});
  ASSERT_TRUE(service->present_practice_success("the old text", session_id));
  EXPECT_EQ(last_payload()["from_capsule"], true);
  ASSERT_TRUE(service->undo(session_id));
  std::vector<nlohmann::json> undone;
  // A practice text lives in the app's own page, so undo sends the previous text as an event
  // instead of posting keys.
  for (auto& e : headless->events())
    if (e.event == kPracticeUndoEvent) undone.push_back(e.payload);
  EXPECT_EQ(undone, (std::vector<nlohmann::json>{{{"previous", "the old text"}}}));
  EXPECT_TRUE(poster->posted().empty());

  // The assistant's insertion empties the practice record and can be undone in its target.
  ASSERT_TRUE(service->present_practice_success("again", service->begin_practice_processing()));
  ASSERT_TRUE(service->present_assistant_insert(captured()));
  EXPECT_EQ(last_payload()["from_capsule"], false);
  ASSERT_TRUE(service->undo(service->generation()));
  // Had the practice record survived, this undo would have sent another event and left the key
  // count at 0.
  EXPECT_EQ(undo_keys(), 1u);
}

TEST_F(TransformsTest, ATargetWithoutAWindowIsNoSelection) {
  windows->set_windows({platform::WindowEntry{0, context::test::kPid, 0, context::test::kWindowRect}});
  // A target that cannot be resolved ends in the same notice as an empty selection, and nothing is
  // sent to the toolkit.
  ASSERT_TRUE(service->open_with_transform("builtin:polish"));
  EXPECT_EQ(last_payload()["message_id"], kNoSelection);
  EXPECT_TRUE(toolkit->requests.empty());
}

TEST_F(TransformsTest, SessionNoticeChangesInvalidate) {
  ASSERT_TRUE(service->open_with_transform("builtin:polish"));
  const auto session_id = service->generation();
  ASSERT_TRUE(quick_dock::capsule_slot::slot().rewrite);
  account->raise_session_notice();
  // Lets the work that the notice has woken run without moving the paused time, so no timer can be
  // what ends the toast.
  advance(0s);
  // The raised generation is what makes the old session's undo stale at the end of the test.
  EXPECT_GT(service->generation(), session_id);
  EXPECT_FALSE(quick_dock::capsule_slot::slot().rewrite);
  headless->pump();
  EXPECT_FALSE(toast_visible());
  // This end names no session, unlike the {true, id} ones, because the invalidation is not tied to
  // a single rewrite.
  EXPECT_EQ(bar->ends().back(), (parlino::test::FakeRewriteCapsule::Ended{false, 0}));
  EXPECT_EQ(service->undo(session_id).error().message(), kStaleSession);
}

}  // namespace
}  // namespace parlino::transforms::test
