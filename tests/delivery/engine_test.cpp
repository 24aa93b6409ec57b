// The automatic insert on the simulated desktop: the whole road, every stop before the key events,
// unconfirmed pastes and failed restores.
#include <gtest/gtest.h>

#include "core/log.h"
#include "diagnostics/capsule_timing.h"
#include "keyboard/key_verdict.h"
#include "sim_delivery.h"

namespace parlino::delivery::test {
namespace {

using namespace std::chrono_literals;
using platform::sim::shortcut_keys::kCommand;
using platform::sim::shortcut_keys::kCommandFlag;
using platform::sim::shortcut_keys::kV;

class EngineTest : public SimDelivery {};

TEST_F(EngineTest, FullRoadPastesVerifiesAndGivesTheClipboardBack) {
  struct Case {
    bool dispatch;
    // How often the caller's guard is asked along the whole road. A check added to or taken from
    // the road changes these numbers, and also the fourth call that
    // AFailedRestoreNeverTurnsTheAnswerIntoAnError relies on.
    std::size_t guard_evaluations;
  };
  for (auto c : {Case{true, 8}, Case{false, 6}}) {
    SCOPED_TRACE(c.dispatch);
    log::Capture capture;
    auto timing = diagnostics::CapsuleTiming::begin("session-paste", rt::Clock::now());
    // The cursor stands after the fifth character with nothing selected, so pasting abc gives
    // helloabc world.
    edit(u"hello world", 5, 0);
    guard_calls = 0;
    // The poster keeps its events across both rounds, so each round looks only at those added
    // after this count.
    auto before = poster->posted().size();
    int claims = 0, sent = 0;
    auto target = captured();
    auto result = c.dispatch ? deliver_with_dispatch_guard(
                                   target, "abc", metrics, counting_guard(),
                                   [&]() -> Result<bool> { return ++claims > 0; }, [&] { ++sent; })
                             : deliver_inner(target, "abc", metrics, counting_guard(), {}, [&] { ++sent; });
    ASSERT_TRUE(result) << result.error().report();
    EXPECT_EQ(*result, (Delivered{DeliveryMethod::AutoInsert, false}));
    EXPECT_EQ(field_utf8(), "helloabc world");
    EXPECT_EQ(clipboard->items(), user_items);
    EXPECT_EQ(guard_calls, c.guard_evaluations);
    // The claim is asked for once and only on the road with a dispatch guard, while the sent
    // callback runs once on both.
    EXPECT_EQ(claims, c.dispatch ? 1 : 0);
    EXPECT_EQ(sent, 1);
    auto posted = poster->posted();
    ASSERT_EQ(posted.size(), before + 4);
    std::vector<PostedKey> last(posted.begin() + static_cast<std::ptrdiff_t>(before), posted.end());
    constexpr auto tag = platform::kSyntheticEventTag;
    // Command goes down first and comes up last, around the V. Its release carries no flag, since
    // the key is no longer held at that point, and all four events carry the synthetic tag.
    EXPECT_EQ(last, (std::vector<PostedKey>{{kCommand, true, kCommandFlag, tag},
                                            {kV, true, kCommandFlag, tag},
                                            {kV, false, kCommandFlag, tag},
                                            {kCommand, false, 0, tag}}));
    EXPECT_EQ(label("insert_preflight"), "editable");
    EXPECT_EQ(label("modifier_guard"), "waited");
    EXPECT_EQ(label("delivery_strategy"), "shortcut_paste");
    EXPECT_EQ(label("insert_verify"), "found");
    EXPECT_EQ(label("insert_verify_reason"), "verified");
    // A delivery reason is recorded for stops and unconfirmed pastes; a verified insert leaves it
    // unset.
    EXPECT_EQ(label("delivery_reason"), std::nullopt);
    EXPECT_TRUE(record->has_mark(diagnostics::Milestone::PasteSent));
    auto stages = capture.with_message("capsule stage");
    ASSERT_EQ(stages.size(), 1u);
    EXPECT_EQ(stages[0].field("stage")->to_string(), "paste_sent");
    timing.summarize();
    EXPECT_TRUE(record->duration("direct_delivery_ms"));
    EXPECT_TRUE(record->duration("clipboard_restore_ms"));
  }
}

TEST_F(EngineTest, EmptyTextIsAnErrorAndTouchesNothing) {
  log::Capture logs;
  auto result = deliver_inner(captured(), "", metrics, counting_guard(), {}, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "refusing to deliver empty text");
  EXPECT_EQ(label("delivery_reason"), "empty_text");
  // No preflight label and no guard call show that empty text is turned away before either of
  // them.
  EXPECT_EQ(label("insert_preflight"), std::nullopt);
  EXPECT_EQ(guard_calls, 0u);
  EXPECT_EQ(clipboard->items(), user_items);
  EXPECT_TRUE(poster->posted().empty());
}

TEST_F(EngineTest, StopsBeforeTheLeaseLeaveTheClipboardAlone) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // The answers the guard gives in turn. An empty list refuses nothing, so the other cases reach
    // their own reason instead of guard_rejected.
    std::vector<bool> guard;
    const char* reason;
  };
  // Left unlocked until the last case takes it. An insert that finds the lock held gives up with
  // clipboard_unavailable and does not wait for it.
  std::unique_lock<std::mutex> busy(INSERTION_LOCK, std::defer_lock);
  const Case cases[] = {
      {"caller refuses", {}, {false}, "guard_rejected"},
      {"modifier held", [this] { poster->set_modifier_down(true); }, {}, "modifiers_held"},
      {"target moved", [this] { windows->set_frontmost(1); }, {}, "receipt_unavailable"},
      {"another paste runs", [&] { busy.lock(); }, {}, "clipboard_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captured before the arrangement, so that the change of the frontmost window makes this
    // target out of date.
    auto target = captured();
    auto writes = clipboard->writes();
    if (c.arrange) c.arrange();
    guard_calls = 0;
    auto result = deliver_inner(target, "abc", metrics, counting_guard(c.guard), {}, {});
    ASSERT_TRUE(result) << result.error().report();
    EXPECT_EQ(*result, (Delivered{DeliveryMethod::ManualCopyRequired, false}));
    EXPECT_EQ(label("delivery_reason"), c.reason);
    // The write count proves that no lease was taken; equal content alone could also follow from a
    // lease and its restore.
    EXPECT_EQ(clipboard->writes(), writes);
    EXPECT_EQ(clipboard->items(), user_items);
    EXPECT_TRUE(poster->posted().empty());
    EXPECT_EQ(field_utf8(), "hello world");
    // Each arrangement is undone here, or the next case would stop for the reason of the one
    // before.
    poster->set_modifier_down(false);
    windows->set_frontmost(context::test::kPid);
    if (busy.owns_lock()) busy.unlock();
  }
}

TEST_F(EngineTest, RefusedRoleCopiesOnlyWithoutADispatchGuard) {
  auto target = captured();
  // The role is made unfit on the captured target itself, so the refusal comes from the preflight
  // and not from a changed desktop.
  target.typable = false;
  target.role = "AXButton";
  {
    log::Capture logs;
    auto result = deliver(target, "abc");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->method, DeliveryMethod::ManualCopyRequired);
    // Without a dispatch guard the refused text replaces the user's content, ready to be pasted by
    // hand. With one, further down, the clipboard stays as the user left it and only the result
    // asks for a manual copy.
    EXPECT_EQ(clipboard->items(), std::vector<ClipboardItem>{text_item("abc")});
    EXPECT_EQ(logs.with_message("macOS preflight refused insert; transcript left on clipboard").size(), 1u);
  }
  clipboard->write_external(user_items);
  auto result = deliver_with_dispatch_guard(target, "abc", metrics, {}, {}, {});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->method, DeliveryMethod::ManualCopyRequired);
  EXPECT_EQ(label("delivery_reason"), "target_unavailable");
  EXPECT_EQ(label("insert_preflight"), "refuse");
  EXPECT_EQ(clipboard->items(), user_items);
  // A copy that fails is logged as such, never as text left on the clipboard.
  clipboard->set_faults({.open = "the system clipboard is unavailable"});
  log::Capture logs;
  // The failed copy does not turn the result into an error; it shows only in the warning, whose
  // error field carries the cause.
  ASSERT_TRUE(deliver(target, "abc"));
  EXPECT_TRUE(logs.with_message("macOS preflight refused insert; transcript left on clipboard").empty());
  auto warned = logs.with_message("preflight refused insert; transcript could not be copied");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].field("error")->to_string(), "the system clipboard is unavailable");
}

TEST_F(EngineTest, UnconfirmedPastesKeepTheTextOnlyWhileNobodyChangedTheClipboard) {
  struct Case {
    const char* name;
    std::u16string field;
    // The selection in the field: its start and its length, where zero means a bare cursor.
    std::size_t at, length;
    bool arrives;
    bool other_writes;
    DeliveryMethod method;
    const char* verify;
    const char* reason;
  };
  const Case cases[] = {
      // Replacing a selection by the same text gives no receipt: pasted once without proof.
      {"unchanged document", u"hello world", 6, 5, true, false, DeliveryMethod::Clipboard, "unreadable",
       "no_pre_paste_receipt"},
      {"never arrives", u"hello world", 5, 0, false, false, DeliveryMethod::Clipboard, "absent", "not_found"},
      {"someone copies meanwhile", u"hello world", 5, 0, false, true, DeliveryMethod::ManualCopyRequired, "absent",
       "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clipboard->write_external(user_items);
    edit(c.field, c.at, c.length);
    paste_arrives = c.arrives;
    std::vector<ClipboardItem> other{text_item("other")};
    // The first case selects world at position 6 and pastes world over it. The field reads the
    // same before and after, so no proof of the paste can be had from it.
    auto text = c.length ? "world" : "abc";
    auto target = captured();
    if (c.other_writes) {
      // The other copy lands as the shortcut is posted, when our temporary text is already on the
      // clipboard. The hook is not taken off again, so the case that sets it has to stay last in
      // the table.
      poster->set_on_post([&](platform::SyntheticShortcut, std::uint64_t) {
        clipboard->write_external(other);
      });
    }
    auto result = deliver_inner(target, text, metrics, {}, {}, {});
    ASSERT_TRUE(result) << result.error().report();
    // The second value marks a paste that was posted but not confirmed. It stays true even when
    // the clipboard was lost to someone else, so the manual copy then offered may double text that
    // did arrive.
    EXPECT_EQ(*result, (Delivered{c.method, true}));
    EXPECT_EQ(label("delivery_reason"), "paste_posted_unconfirmed");
    EXPECT_EQ(label("insert_verify"), c.verify);
    EXPECT_EQ(label("insert_verify_reason"), c.reason);
    // The user's previous content is never written back after a posted paste.
    if (c.other_writes)
      EXPECT_EQ(clipboard->items(), other);
    else
      EXPECT_EQ(clipboard->items().at(0).at(0), (platform::ClipboardRepresentation{std::string(platform::kPlainTextType), text}));
  }
}

// The first part sets the fault when the key events are made. By then the temporary text has been
// written, so the paste still works and only the restore is refused.
TEST_F(EngineTest, AFailedRestoreNeverTurnsTheAnswerIntoAnError) {
  // After a verified insert.
  poster->set_on_create([this] { clipboard->set_faults({.refuse_write = true}); });
  {
    log::Capture logs;
    auto result = deliver_inner(captured(), "abc", metrics, {}, {}, {});
    ASSERT_TRUE(result) << result.error().report();
    EXPECT_EQ(*result, (Delivered{DeliveryMethod::AutoInsert, false}));
    EXPECT_EQ(label("clipboard_restore"), "failed_after_delivery");
    EXPECT_EQ(logs.with_message("text was inserted but clipboard cleanup failed").size(), 1u);
  }
  // Before the key events: the caller refuses after the lease and the restore fails.
  poster->set_on_create({});
  // The fault from the first part would otherwise still stand when the second part puts the user's
  // content back.
  clipboard->set_faults({});
  clipboard->write_external(user_items);
  guard_calls = 0;
  log::Capture logs;
  auto guard = [this] {
    // The fourth call comes after the lease and before the key events. Setting the fault in that
    // very call lets the temporary write through and makes the restore fail; at an earlier call
    // there would be no lease to restore.
    if (++guard_calls == 4) {
      clipboard->set_faults({.refuse_write = true});
      return false;
    }
    return true;
  };
  auto result = deliver_inner(captured(), "xyz", metrics, guard, {}, {});
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_EQ(result->method, DeliveryMethod::ManualCopyRequired);
  // The failure is only logged. The caller still gets a normal result asking for a manual copy, as
  // with any stop before the key events.
  auto warned = logs.with_message("clipboard restore failed; requesting manual copy");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error")->to_string(), "the system refused to restore the original clipboard");
}

TEST_F(EngineTest, LastMomentStopsRestoreTheUsersClipboard) {
  struct Case {
    const char* name;
    bool claim;
    // The modifier goes down after the first modifier check has passed, so only a second check
    // just before posting can catch it.
    bool modifier_after_create;
    const char* reason;
  };
  for (auto c : {Case{"claim lost", false, false, "guard_rejected"},
                 Case{"modifier pressed while the events were made", true, true, "paste_failed"}}) {
    SCOPED_TRACE(c.name);
    clipboard->set_faults({});
    clipboard->write_external(user_items);
    // An empty function replaces the hook in the case that does not need it, so no hook carries
    // over between the cases.
    poster->set_on_create(c.modifier_after_create ? std::function<void()>([this] { poster->set_modifier_down(true); })
                                                  : std::function<void()>());
    int claims = 0;
    auto result = deliver_with_dispatch_guard(
        captured(), "abc", metrics, {}, [&]() -> Result<bool> { return ++claims, c.claim; }, {});
    ASSERT_TRUE(result) << result.error().report();
    EXPECT_EQ(*result, (Delivered{DeliveryMethod::ManualCopyRequired, false}));
    EXPECT_EQ(label("delivery_reason"), c.reason);
    // The modifiers are checked again before the claim, so a paste that stops there does not use
    // the claim up.
    EXPECT_EQ(claims, c.modifier_after_create ? 0 : 1);
    EXPECT_EQ(clipboard->items(), user_items);
    EXPECT_TRUE(poster->posted().empty());
    // The hook leaves the modifier down, and it must be up again before another insert can get
    // through.
    poster->set_modifier_down(false);
  }
}

// The keyboard engine's record of the last modifier release (on this world's clock) counts towards
// the confirmation: only its rest is waited, and nothing once the state has been stable long enough.
TEST_F(EngineTest, ModifierWaitCountsTheTimeTheTapSawTheModifiersUp) {
  // The release record and the wait have to read the same clock, or the time since a release would
  // mean nothing.
  keyboard->use_clock([world = ax] { return world->now(); });
  keyboard::use_keyboard_platform(keyboard);
  struct Case {
    const char* name;
    // How long before the insert the modifier came up.
    std::optional<std::chrono::milliseconds> released_ago;  // none: no release on record
    std::chrono::milliseconds waited;
    const char* guard;
  };
  // The state has to be quiet for 30 ms, and time already passed counts: a release 20 ms ago
  // leaves 10 ms to wait. At the full 30 ms nothing is left and the label changes to prevalidated.
  for (const auto& c : {Case{"no release on record", std::nullopt, 30ms, "waited"},
                        Case{"released just now", 0ms, 30ms, "waited"},
                        Case{"released 20 ms ago", 20ms, 10ms, "waited"},
                        Case{"released 30 ms ago", 30ms, 0ms, "prevalidated"}}) {
    SCOPED_TRACE(c.name);
    edit(u"hello world", 5, 0);
    // The press also wipes the release recorded in the round before, which would otherwise shorten
    // this round's wait.
    keyboard::note_modifier_event(keyboard::kSideModifiers[5], true);  // a press: no release on record
    if (c.released_ago) {
      keyboard::note_modifier_event(keyboard::kSideModifiers[5], false);
      ax->advance(*c.released_ago);
    }
    // Read after the advance, so that the time since the release is not counted as waiting.
    const auto start = ax->now();
    auto result = deliver_inner(captured(), "abc", metrics, {}, {}, {});
    ASSERT_TRUE(result) << result.error().report();
    EXPECT_EQ(result->method, DeliveryMethod::AutoInsert);
    // The comparison can be exact because simulated time moves only when it is advanced, and the
    // rest of the insert adds nothing to it.
    EXPECT_EQ(ax->now() - start, c.waited);
    EXPECT_EQ(label("modifier_guard"), c.guard);
  }
  // Ends the test with no release on record, so that a later test does not inherit a shortened
  // wait.
  keyboard::note_modifier_event(keyboard::kSideModifiers[5], true);
}

TEST_F(EngineTest, ModifierWaitEndsAfterTwoQuietReads) {
  // The modifier reads as held for 20 reads and then as up. The insert has to wait this out, where
  // a modifier that never comes up ends in modifiers_held.
  poster->hold_modifier_for_reads(20);
  auto result = deliver_inner(captured(), "abc", metrics, {}, {}, {});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->method, DeliveryMethod::AutoInsert);
  EXPECT_EQ(label("modifier_guard"), "waited");
}

}  // namespace
}  // namespace parlino::delivery::test
