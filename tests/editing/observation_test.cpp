// The watch of a field after an insertion, on the simulated desktop: the field's text changes at
// set times of the simulated accessibility clock, so a minute of watching passes in milliseconds.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "context/sim_desktop.h"
#include "core/log.h"
#include "editing/observation.h"
#include "platform/sim/accessibility.h"

namespace parlino::editing {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

constexpr std::string_view kJon = "I met Jon yesterday";
constexpr std::string_view kJohn = "I met John yesterday";

class WatchTest : public context::test::SimDesktop {
 protected:
  WatchTest() {
    text(std::string(kJon));
    target = captured();
    start = ax->now();
  }

  // The real reader of the bound field; the script runs between polls (before each focus proof),
  // so that a change never lands inside one read.
  class ScriptedReader final : public BoundTextReader {
   public:
    // The reader owns the bound reader but only refers to the fixture, so it must not outlive it;
    // watch() keeps it as a local for one run.
    ScriptedReader(WatchTest& test, std::unique_ptr<BoundTextReader> inner) : test_(test), inner_(std::move(inner)) {}
    Result<context::BoundTextSnapshot> read_bound_snapshot(std::size_t limit) override {
      return inner_->read_bound_snapshot(limit);
    }
    bool same_focus() override {
      // A test that sets no script leaves the function empty, and calling an empty std::function
      // throws, hence the check.
      if (test_.script) test_.script(test_.now());
      return inner_->same_focus();
    }

   private:
    WatchTest& test_;
    std::unique_ptr<BoundTextReader> inner_;
  };

  // Value, character count and caret are set together so that the simulated field stays
  // consistent. The caret goes to the end, as it would after typing.
  void text(const std::string& utf8) {
    ax->set(field, "AXValue", platform::sim::SimAccessibility::text(utf8));
    std::u16string units;
    for (const char32_t c : std::u32string(utf8.begin(), utf8.end())) units.push_back(static_cast<char16_t>(c));
    ax->set(field, "AXNumberOfCharacters", platform::ax::Value{std::int64_t(units.size())});
    caret(field, static_cast<std::int64_t>(units.size()));
  }
  // Runs before every poll's reads with the time since the watch began.
  void at(std::function<void(std::chrono::nanoseconds)> f) { script = std::move(f); }
  // Binds a new reader to the captured target and returns when the watch has ended, so a test can
  // call now() afterwards to learn how long it took. Call at() first, since the script is only
  // consulted during the run.
  ObservationOutcome watch(std::string_view inserted = kJon) {
    auto reader = bind_focused_field(target);
    EXPECT_TRUE(reader) << reader.error().report();
    // Script times count from here. Without the reset, a second watch in the same test would begin
    // with the time of the first already elapsed.
    start = ax->now();
    ScriptedReader scripted(*this, std::move(*reader));
    return watch_bound_field(scripted, inserted, [this] { return current.load(); });
  }
  std::chrono::nanoseconds now() { return ax->now() - start; }

  context::TargetContext target;
  Instant start;
  std::function<void(std::chrono::nanoseconds)> script;
  // The watch asks for this flag through the callback in watch(); setting it to false stands for a
  // sign-out.
  std::atomic<bool> current{true};
};

// Returns a reference into the outcome, so callers keep the outcome in a local variable. A stop is
// recorded as a non-fatal failure and an empty static observation is returned, which lets the
// remaining checks run without std::get throwing.
const edit_diff::EditObservation& observed(const ObservationOutcome& outcome) {
  static const edit_diff::EditObservation none;
  if (const auto* reason = std::get_if<edit_diff::Reason>(&outcome)) {
    ADD_FAILURE() << "stopped: " << *reason;
    return none;
  }
  return std::get<edit_diff::EditObservation>(outcome);
}

TEST_F(WatchTest, ACorrectionLeftAloneEndsByIdleTimeout) {
  std::atomic<bool> changed{false};
  at([&](std::chrono::nanoseconds t) {
    // The script runs at every poll; exchange() lets only the first poll at or after 2 s change
    // the text.
    if (t >= 2s && !changed.exchange(true)) text(std::string(kJohn));
  });
  const auto outcome = watch();
  const auto& observation = observed(outcome);
  EXPECT_EQ(observation.trigger, "idle_timeout");
  ASSERT_EQ(observation.changes.size(), 1u);
  EXPECT_EQ(observation.changes[0], (edit_diff::EditChange{8, 8, "", "h"}));
  // The text changes at about 2 s and the watch is expected to end 15 s later. The upper bound
  // leaves 800 ms for the steps between polls.
  EXPECT_GE(now(), 17s);
  EXPECT_LT(now(), 17s + 800ms);
}

TEST_F(WatchTest, ASentChatEndsByReturnOrByTheClearedField) {
  for (const bool with_return : {true, false}) {
    SCOPED_TRACE(with_return ? "Return" : "no Return");
    // The pass before left the field empty, so the dictated text has to be put back before the
    // next baseline is taken.
    text(std::string(kJon));
    std::atomic<int> stage{0};
    // The stages put the correction and the sending into different polls, about 2 s apart. Done in
    // one poll, the corrected text would be gone before the watch could read it.
    at([&](std::chrono::nanoseconds t) {
      if (t >= 1s && stage == 0) {
        stage = 1;
        text(std::string(kJohn));
      } else if (t >= 3s && stage == 1) {
        stage = 2;
        // Return is signalled before the field is emptied, within the same script call. The next
        // reads therefore meet both, and the expected trigger is the key, not the cleared field.
        if (with_return) keyboard::signal_enter();
        text("");
      }
    });
    const auto outcome = watch();
    const auto& observation = observed(outcome);
    EXPECT_EQ(observation.trigger, with_return ? "press_enter" : "field_cleared");
    // The field is empty by now, yet the observation must rebuild the corrected text: the last
    // stable text counts, not the final one.
    EXPECT_EQ(edit_diff::reconstruct_edited_text(observation.inserted_text, observation.changes), kJohn);
  }
}

TEST_F(WatchTest, AnAmbiguousInsertionStopsWithAMismatchRecord) {
  // "ok" occurs twice, so the place of the insertion cannot be determined and the watch must stop
  // at its baseline.
  text("ok ok");
  // The capture has to exist before the watch runs, or the mismatch event would not be collected.
  log::Capture capture("info");
  const auto outcome = watch("ok");
  EXPECT_EQ(std::get<edit_diff::Reason>(outcome), "inserted_text_missing_or_ambiguous");
  bool mismatch = false;
  for (const auto& event : capture.events()) {
    for (const auto& field : event.fields) {
      mismatch = mismatch || (field.name == "event" && field.value.to_string() == "observation_baseline_mismatch");
    }
  }
  EXPECT_TRUE(mismatch);
}

TEST_F(WatchTest, SignOutEndsSilently) {
  log::Capture capture("info");
  // The correction is in place for 2 s before the sign-out, so there is something to report; the
  // test expects it to be dropped without a finishing event.
  at([&](std::chrono::nanoseconds t) {
    if (t >= 1s) text(std::string(kJohn));
    if (t >= 3s) current = false;
  });
  EXPECT_EQ(std::get<edit_diff::Reason>(watch()), "learning_context_cancelled");
  for (const auto& event : capture.events()) {
    for (const auto& field : event.fields) EXPECT_NE(field.value.to_string(), "observation_finished");
  }
}

TEST_F(WatchTest, ANewDictationEndsTheWatchWithWhatWasStable) {
  std::atomic<int> stage{0};
  at([&](std::chrono::nanoseconds t) {
    if (t >= 1s && stage == 0) {
      stage = 1;
      text(std::string(kJohn));
    } else if (t >= 4s && stage == 1) {
      stage = 2;
      keyboard::signal_voice_session();
    }
  });
  const auto outcome = watch();
  EXPECT_EQ(observed(outcome).trigger, "next_voice_session");
  // The signal comes at 4 s. Ending before 5 s shows that the signal ended the watch and not the
  // idle time, which would run out much later.
  EXPECT_LT(now(), 5s);
}

TEST_F(WatchTest, AMinuteOfTypingEndsByTheHardTimeout) {
  std::atomic<int> reads{0};
  at([&](std::chrono::nanoseconds t) {
    if (t < 1s) return;
    // From 1 s to 3 s the corrected text stands still, which gives the watch a stable text to
    // report once the typing never settles again.
    if (t < 3s) {
      text(std::string(kJohn));
      return;
    }
    // Keeps typing: every read of the value differs from the one before.
    text(std::string(kJohn) + (reads++ % 2 == 0 ? "!" : "?"));
  });
  const auto outcome = watch();
  EXPECT_EQ(observed(outcome).trigger, "hard_timeout");
  EXPECT_GE(now(), 60s);
  EXPECT_LT(now(), 62s);
}

// The first row is both sensitive and not editable, and the sensitive reason must win. The last
// two rows mark the size limit: 10,000 characters pass and 10,001 do not.
TEST(BoundSnapshot, ChecksInOrder) {
  using context::BoundTextSnapshot;
  struct Case {
    BoundTextSnapshot snapshot;
    // The identity seen earlier; without a value there is nothing to compare the snapshot's
    // identity with.
    std::optional<std::string_view> expected;
    std::optional<edit_diff::Reason> reason;
  };
  const std::vector<Case> cases = {
      {{"id", "x", false, true}, std::nullopt, "sensitive_control"},
      {{"id", "x", false, false}, std::nullopt, "observed_control_not_editable"},
      {{"", "x", true, false}, std::nullopt, "observed_control_identity_unavailable"},
      {{"id", "x", true, false}, "other", "observed_control_changed"},
      {{"id", std::string(10'001, 'a'), true, false}, std::nullopt, "snapshot_over_limit"},
      {{"id", std::string(10'000, 'a'), true, false}, "id", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto checked = checked_bound_snapshot(c.snapshot, c.expected);
    // A passed check is mapped to nullopt, so that one comparison covers both accepted and refused
    // snapshots.
    EXPECT_EQ(checked ? std::nullopt : std::optional<edit_diff::Reason>(checked.error()), c.reason);
  }
}

// Ranges are half-open and count characters: "Dear Ana, " takes 10, so "thanks" is {10, 16}. In
// "aab" to "ab" either "a" may have gone, one of them outside {1, 3}, so the edit is ambiguous. In
// the last row the "h" goes in at baseline offset 12, which is reported as 2 because changes are
// relative to the inserted text.
TEST(FinishObservation, StopReasons) {
  struct Case {
    std::string baseline;
    std::string final_text;
    std::string inserted;
    DictationRange range;
    std::variant<edit_diff::EditObservation, edit_diff::Reason> expected;
  };
  const std::vector<Case> cases = {
      {"Dear Ana, thanks", "Dear Ana, thanks", "thanks", {10, 16}, edit_diff::Reason("no_meaningful_change")},
      {"It's fine", "It\u2019s fine", "It's fine", {0, 9}, edit_diff::Reason("no_meaningful_change")},
      {"hi there", "hi there now", "there", {3, 8}, edit_diff::Reason("boundary_append_only")},
      {"aab", "ab", "ab", {1, 3}, edit_diff::Reason("edit_outside_or_ambiguous_boundary")},
      {"我很好", "我很好ni", "很好", {1, 3}, edit_diff::Reason("boundary_append_only")},
      {"thank you", "", "thank you", {0, 9}, edit_diff::Reason("inserted_text_departed")},
      {"Dear Ana, Jon here", "Dear Ana, John here", "Jon here", {10, 18},
       edit_diff::EditObservation{"Jon here", {edit_diff::EditChange{2, 2, "", "h"}}, "idle_timeout"}},
  };
  for (const Case& c : cases) {
    const auto outcome = finish_observation(c.baseline, c.final_text, c.inserted, c.range, "idle_timeout");
    if (const auto* reason = std::get_if<edit_diff::Reason>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<edit_diff::Reason>(outcome)) << c.final_text;
      EXPECT_EQ(std::get<edit_diff::Reason>(outcome), *reason) << c.final_text;
    } else {
      const auto& want = std::get<edit_diff::EditObservation>(c.expected);
      // The message is evaluated only if the assertion fails, and then the outcome does hold a
      // Reason.
      ASSERT_TRUE(std::holds_alternative<edit_diff::EditObservation>(outcome)) << std::get<edit_diff::Reason>(outcome);
      // Only the changes are compared here, not the trigger or the inserted text.
      EXPECT_EQ(std::get<edit_diff::EditObservation>(outcome).changes, want.changes);
    }
  }
}

}  // namespace
}  // namespace parlino::editing
