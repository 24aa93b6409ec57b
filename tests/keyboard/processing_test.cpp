// Shortcut presses through the simulated tap: events, swallowing, family resolution.
#include "keyboard/internal/flags.h"
#include "keyboard_fixture.h"

namespace parlino::test {
namespace {

using namespace keyboard;

// Right Option has the physical code 165, which is AltRight, the default voice shortcut.
TEST_F(KeyboardTest, VoicePressResolvesAndReleasesWithBothKeysSwallowed) {
  start_ready();
  EXPECT_TRUE(swallowed(mac::kRightOption, true, platform::tap_flags::kAltRight | platform::tap_flags::kAlt));
  auto down = events_until(1);
  // events_until hands over everything it drained, so an extra event that was already queued makes
  // the size 2 and fails here.
  ASSERT_EQ(down.size(), 1u);
  auto pressed = std::get<Pressed>(down[0]);
  EXPECT_EQ(pressed.kind, ShortcutKind::Voice);
  // The first press of a chain lends its id to the family. An extension later gets a press id of
  // its own but keeps this family id.
  EXPECT_EQ(pressed.family_id, pressed.press_id);
  EXPECT_FALSE(pressed.extension);
  EXPECT_EQ(pressed.superseded_press_id, 0u);

  EXPECT_TRUE(swallowed(mac::kRightOption, false));
  // One key-up queues two events, the family's decision first and the release after it.
  auto up = events_until(2);
  ASSERT_EQ(up.size(), 2u);
  auto resolved = std::get<Resolved>(up[0]).decision;
  EXPECT_EQ(resolved.kind, ShortcutKind::Voice);
  EXPECT_EQ(resolved.family_id, pressed.family_id);
  auto released = std::get<Released>(up[1]);
  EXPECT_FALSE(released.synthetic);
  EXPECT_EQ(released.press_id, pressed.press_id);

  // A second resolution of the chain sends nothing.
  std::lock_guard lock(*hook_state_mutex());
  // Works directly on the shared hook state, hence the lock above. The key-up has already queued
  // this family's decision, so the outcome word reports that instead of queuing a second one.
  auto [again, word] = resolve_shortcut_family_with_outcome(*hook_state(), pressed.family_id);
  EXPECT_EQ(word, "resolution_already_queued");
}

TEST_F(KeyboardTest, SpaceDuringVoicePressExtendsItToAssistant) {
  start_ready();
  EXPECT_TRUE(swallowed(mac::kRightOption, true));
  // at(0) throws when the wait ran out with no event, which fails the test instead of reading past
  // the end.
  auto voice = std::get<Pressed>(events_until(1).at(0));
  EXPECT_TRUE(swallowed(mac::kSpace, true));
  auto chord = events_until(2);
  // Space queues the extending press and the family's decision together, so the key-up of Right
  // Option further down has just the release left to report.
  ASSERT_EQ(chord.size(), 2u);
  auto assistant = std::get<Pressed>(chord[0]);
  EXPECT_EQ(assistant.kind, ShortcutKind::Assistant);
  EXPECT_TRUE(assistant.extension);
  EXPECT_EQ(assistant.family_id, voice.family_id);
  EXPECT_EQ(assistant.superseded_press_id, voice.press_id);
  // The extension counts from the voice key's key-down, not from the moment Space was pressed.
  EXPECT_EQ(assistant.started_at, voice.at);
  EXPECT_GT(assistant.press_id, voice.press_id);
  EXPECT_EQ(std::get<Resolved>(chord[1]).decision.kind, ShortcutKind::Assistant);

  EXPECT_TRUE(swallowed(mac::kSpace, false));
  // Letting go of Space is hidden from other programs but ends nothing: the assistant press lasts
  // until Right Option goes up.
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(swallowed(mac::kRightOption, false));
  auto end = events_until(1);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(std::get<Released>(end[0]).kind, ShortcutKind::Assistant);
  // The extension is the chain's latest decision; the voice decision was never resolved.
  auto latest = KeyboardEngine::latest_family_decision(voice.family_id);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->kind, ShortcutKind::Assistant);
  // The family id alone is not enough: the time given has to fit the start of the press, and one
  // that is 1 ns later is refused.
  EXPECT_TRUE(KeyboardEngine::native_recording_release(voice.family_id, voice.at));
  EXPECT_FALSE(KeyboardEngine::native_recording_release(voice.family_id, voice.at + std::chrono::nanoseconds(1)));
}

TEST_F(KeyboardTest, LetterDuringVoicePressIsOneConflictAndThePressEndsSilently) {
  start_ready();
  EXPECT_TRUE(swallowed(mac::kRightOption, true));
  auto voice = std::get<Pressed>(events_until(1).at(0));
  // A is part of no shortcut, so it passes through to the focused program, yet it still turns the
  // held voice press into a conflict.
  EXPECT_FALSE(swallowed(mac::kA, true));
  auto conflict = events_until(1);
  ASSERT_EQ(conflict.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ChordConflict>(conflict[0]));
  EXPECT_FALSE(swallowed(mac::kA, false));
  EXPECT_FALSE(swallowed(mac::kK, true));  // a second letter: nothing further
  EXPECT_FALSE(swallowed(mac::kK, false));
  EXPECT_TRUE(events().empty());
  (void)sim->key(mac::kRightOption, false);
  // The conflict already ended the press, so the key-up queues neither a decision nor a release.
  EXPECT_TRUE(events().empty());
  // Both ids are still the right ones, but the press behind them is gone, so it can be neither
  // used nor finalized.
  EXPECT_FALSE(KeyboardEngine::is_shortcut_press_valid(voice.press_id, voice.family_id));
  EXPECT_FALSE(KeyboardEngine::finalize_shortcut_press(voice.press_id, voice.family_id));
}

TEST_F(KeyboardTest, EnterAndEscapeAreReportedAndAlwaysPass) {
  start_ready();
  struct Case {
    std::vector<std::uint32_t> held;
    std::uint32_t key;
    bool shift;
  };
  // Covers a plain Return, Return with the left Shift, and the keypad's Enter with the right
  // Shift: either Shift key sets the flag, and both Enter keys give the same event.
  for (auto c : {Case{{}, mac::kReturn, false}, Case{{mac::kShift}, mac::kReturn, true},
                 Case{{mac::kRightShift}, mac::kKeypadEnter, true}}) {
    for (auto k : c.held) (void)sim->key(k, true);
    EXPECT_FALSE(swallowed(c.key, true));
    auto got = events_until(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<EnterPressed>(got[0]).shift, c.shift);
    (void)sim->key(c.key, false);
    // Shift has to go up again, or the next case would start with it held.
    for (auto k : c.held) (void)sim->key(k, false);
  }
  EXPECT_FALSE(swallowed(mac::kEscape, true));
  EXPECT_FALSE(swallowed(mac::kEscape, true));  // no key-up between: a duplicate
  auto escapes = events_until(1);
  ASSERT_EQ(escapes.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<EscapePressed>(escapes[0]));
}

TEST_F(KeyboardTest, SwitchedOffShortcutsPressNothingOutsideTheOnboardingWindow) {
  start_ready();
  KeyboardEngine::set_hotkey_enabled(false);
  // Switching off hides the shortcuts from this list but does not forget them: the same two come
  // back below without being applied again.
  EXPECT_TRUE(KeyboardEngine::configured_hotkeys().empty());
  (void)sim->key(mac::kRightOption, true);
  (void)sim->key(mac::kRightOption, false);
  EXPECT_TRUE(events().empty());

  // Inside the onboarding window the shortcuts keep working.
  sim_foreground()->set_active_window(77);
  // The foreground window is sampled by another thread, so the new one shows up with a delay.
  // Going on too early would test the keys against the old window.
  ASSERT_TRUE(eventually([] { return context::foreground_window() == 77; }));
  KeyboardEngine::set_onboarding_window(77, true);
  // The general switch is still off here; the shortcuts are back because the foreground window is
  // the onboarding window.
  EXPECT_EQ(KeyboardEngine::configured_hotkeys(), (std::vector<std::string>{"AltRight", "AltRight+Space"}));
  EXPECT_TRUE(swallowed(mac::kRightOption, true));
  auto got = events_until(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Pressed>(got[0]));
  (void)sim->key(mac::kRightOption, false);
}

TEST_F(KeyboardTest, InputsMeetingAHeldLockPassAtOnceAndAreProcessedLaterInOrder) {
  start_ready();
  {
    // The test itself holds the lock that key processing needs. A handler that waited for it would
    // hang right here, because sim->key returns only with the handler's answer.
    std::unique_lock lock(*hook_state_mutex());
    EXPECT_FALSE(swallowed(mac::kReturn, true));
    EXPECT_FALSE(swallowed(mac::kReturn, false));
    (void)sim->key(mac::kRightOption, true);  // key delivery hides a binding key by itself
    (void)sim->key(mac::kRightOption, false);
    // The inputs are kept for later, and nothing can be reported from them while the lock is held.
    EXPECT_TRUE(deferred_pending());
    EXPECT_TRUE(events().empty());
  }
  // Four inputs make four events: Return down gives EnterPressed, Return up gives nothing, Right
  // Option down gives Pressed, and its key-up gives Resolved and Released.
  auto got = events_until(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<EnterPressed>(got[0]));
  EXPECT_TRUE(std::holds_alternative<Pressed>(got[1]));
  EXPECT_TRUE(std::holds_alternative<Resolved>(got[2]));
  EXPECT_TRUE(std::holds_alternative<Released>(got[3]));
}

// Deferred, the chord's keys are all up again before the first of them is processed; each is
// matched with the keys held as it happened.
TEST_F(KeyboardTest, AChordTypedWhileTheLockIsHeldStillExtendsItsPress) {
  start_ready();
  {
    std::unique_lock lock(*hook_state_mutex());
    (void)sim->key(mac::kRightOption, true);
    (void)sim->key(mac::kSpace, true);
    (void)sim->key(mac::kSpace, false);
    (void)sim->key(mac::kRightOption, false);
    EXPECT_TRUE(events().empty());
  }
  // Right Option down gives the voice press, Space down gives the assistant press and its
  // decision, Space up gives nothing, and Right Option up gives the release: four events. Matched
  // against the keys held at processing time, Space would find Right Option already up and extend
  // nothing.
  auto got = events_until(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(std::get<Pressed>(got[0]).kind, ShortcutKind::Voice);
  auto assistant = std::get<Pressed>(got[1]);
  EXPECT_EQ(assistant.kind, ShortcutKind::Assistant);
  EXPECT_TRUE(assistant.extension);
  EXPECT_EQ(std::get<Resolved>(got[2]).decision.kind, ShortcutKind::Assistant);
  EXPECT_EQ(std::get<Released>(got[3]).kind, ShortcutKind::Assistant);
}

TEST_F(KeyboardTest, BindingsBeingRewrittenHandTheInputBack) {
  start_ready();
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    // Holds the write lock until the flag is cleared, like a change of shortcuts that takes a long
    // time.
    auto guard = hotkey_bindings_or_init().write();
    while (writing.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // A failing try_read proves that the writer has the lock. Without this wait the key could slip
  // in before it and be processed normally.
  ASSERT_TRUE(eventually([] { return !hotkey_bindings_or_init().try_read(); }));
  (void)sim->key(mac::kRightOption, true);
  EXPECT_TRUE(events().empty());
  // Has to come before the join, since the writer loops until it sees the flag cleared.
  writing.store(false);
  writer.join();
  // No further key is sent: the input that was handed back is processed on its own once the
  // bindings can be read again.
  auto got = events_until(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Pressed>(got[0]));
  (void)sim->key(mac::kRightOption, false);
}

TEST_F(KeyboardTest, CommitResolvesTheChainsLatestDecisionAndOldSlotsAreOverwritten) {
  start_ready();
  (void)sim->key(mac::kRightOption, true);
  auto voice = std::get<Pressed>(events_until(1).at(0));
  // Settles the family while the key is still held, so the decision is made here and not at the
  // key-up.
  auto committed = KeyboardEngine::commit_recording_shortcut(voice.press_id);
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->kind, ShortcutKind::Voice);
  // The chain is settled: Space now stays owned by the voice press and sends nothing.
  EXPECT_TRUE(swallowed(mac::kSpace, true));
  // The single event is the decision queued by the commit. Space, though swallowed, adds no
  // assistant press.
  auto got = events_until(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Resolved>(got[0]));
  (void)sim->key(mac::kSpace, false);
  (void)sim->key(mac::kRightOption, false);
  // Every tap starts a family of its own, and 32 of them are enough to take over the slot that
  // held the first family's decision.
  for (int i = 0; i < 32; ++i) {
    (void)sim->key(mac::kRightOption, true);
    (void)sim->key(mac::kRightOption, false);
  }
  EXPECT_FALSE(KeyboardEngine::latest_family_decision(voice.family_id));
  EXPECT_FALSE(KeyboardEngine::is_shortcut_press_valid(voice.press_id, voice.family_id));
}

TEST_F(KeyboardTest, PackedBindingsOfTheDefaults) {
  // 4294967461 is 1 * 2^32 + 165: one key, AltRight. The assistant's 8589951141 is 2 * 2^32 + 32 *
  // 2^9 + 165: two keys, with Space's code 32 above AltRight's 165.
  EXPECT_EQ(hook_flags().voice_diagnostic_binding.load(), 4294967461u);
  EXPECT_EQ(hook_flags().assistant_diagnostic_binding.load(), 8589951141u);
  // An empty shortcut text packs to 0, a count of no keys.
  EXPECT_EQ(hook_flags().translation_diagnostic_binding.load(), 0u);
  ASSERT_TRUE(KeyboardEngine::apply_saved_hotkeys("AltRight", "AltRight+Space", "ControlRight+KeyM"));
  // Unpacking gives the keys in the order of the text: ControlRight is 163 and KeyM is 77.
  EXPECT_EQ(unpack_binding(hook_flags().translation_diagnostic_binding.load()), (std::vector<std::uint32_t>{163, 77}));
  EXPECT_EQ(KeyboardEngine::configured_translation_hotkey_display(), "Right Ctrl + M");
}

TEST_F(KeyboardTest, ApplyingShortcutsCancelsAHeldPressAndAnInvalidTextChangesNothing) {
  start_ready();
  (void)sim->key(mac::kRightOption, true);
  // A press that met the hook state busy (another thread's brief look) is processed a moment later.
  ASSERT_EQ(events_until(1).size(), 1u);
  // Voice and assistant may not share one shortcut. The call is refused as a whole: the packed
  // voice binding stays and the held press goes on.
  EXPECT_FALSE(KeyboardEngine::apply_saved_hotkeys("AltRight", "AltRight", ""));
  EXPECT_EQ(hook_flags().voice_diagnostic_binding.load(), 4294967461u);
  EXPECT_TRUE(events().empty());
  ASSERT_TRUE(KeyboardEngine::apply_saved_hotkeys("AltRight", "AltRight+Space", ""));  // unchanged: nothing
  EXPECT_TRUE(events().empty());
  // The voice shortcut moves away from the key being held, so its press is cancelled. That is
  // reported as a ChordConflict although no other key was pressed.
  ASSERT_TRUE(KeyboardEngine::apply_saved_hotkeys("F14", "AltRight+Space", ""));
  auto got = events_until(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ChordConflict>(got[0]));
}

}  // namespace
}  // namespace parlino::test
