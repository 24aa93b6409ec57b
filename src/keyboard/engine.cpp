/*
 * Runs a hook thread whose shortcut events travel through a channel to the engine's owner, and
 * offers operations on the shortcut state shared by the whole process. start() hands the channel's
 * sender to run_backend and keeps the receiver; the destructor ends the threads before it clears
 * what they share. Keys from web views enter through the two DOM functions, which build a
 * ShortcutInput and pass it to handle_shortcut_input. Single flags are atomics in hook_flags(),
 * while presses and their decisions are reached under the hook state mutex. A retry only raises a
 * flag, and only while a sender is registered.
 */
#include "keyboard/engine.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "context/foreground.h"
#include "core/log.h"
#include "core/named_thread.h"
#include "keyboard/capture.h"
#include "keyboard/key_verdict.h"
#include "keyboard/diagnostics.h"
#include "keyboard/internal/flags.h"
#include "keyboard/processing.h"
#include "keyboard/release_guard.h"
#include "keyboard/tap.h"
#include "keyboard/key_names.h"

namespace parlino::keyboard {
namespace {

constexpr std::string_view kPromptUnavailable =
    "could not create the macOS Accessibility permission request; enable Parlino in System Settings and retry";

// Order counts: the same shortcuts in a different order compare as changed.
bool same_lists(const std::vector<platform::hotkey::VoiceHotkey>& a,
                const std::vector<platform::hotkey::VoiceHotkey>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Steps 1 to 3 of both retries: false when the tap runs, the hook state is busy or missing, or
// no supervisor runs.
bool supervisor_can_retry() {
  if (hook_flags().native_backend_active.load()) return false;
  auto* mutex = hook_state_mutex();
  if (!mutex) return false;
  std::unique_lock lock(*mutex, std::try_to_lock);
  if (!lock) return false;
  return hook_state()->sender.has_value();
}

std::optional<std::string> first_display(const std::vector<platform::hotkey::VoiceHotkey>& list) {
  if (list.empty()) return std::nullopt;
  return shortcut_display(MatchedHotkey(list.front()));
}

void stamp_onboarding_transition() { hook_flags().onboarding_transition_at_ns.store(monotonic_stamp_ns(now())); }

}  // namespace

// Only a hook thread that cannot be created makes this fail. Any other startup trouble is recorded
// as the native failure, and the caller still gets an engine whose static operations and web view
// input can be used.
Result<std::unique_ptr<KeyboardEngine>> KeyboardEngine::start() {
  context::start_focus_monitor();
  (void)monotonic_epoch();
  init_diagnostic_context();
  start_shortcut_diagnostics();
  queue_settings_diagnostic("context_bound");
  queue_settings_diagnostic("bindings_applied");

  auto [sender, receiver] = rt::channel<KeyboardEvent>();
  StartResult start_result;
  auto shutdown = std::make_shared<StopSignal>();
  std::thread hook;
  try {
    hook = rt::spawn_named_thread("parlino-keyboard-hook",
                                  [events = std::move(sender), result = start_result.sender(), shutdown]() mutable {
                                    run_backend(std::move(events), std::move(result), shutdown);
                                  });
  } catch (const std::system_error& e) {
    log::warn(kTarget, "keyboard message thread unavailable",
              {{"operation", "keyboard_hook"}, {"keyboard_phase", "startup"},
               {"keyboard_reason", "hook_thread_start_failed"}, {"outcome", "failed"},
               {"keyboard_context_id", diagnostic_context_text()}, {"os_error_code", e.code().value()},
               {"os_error_available", true}});
    return fail(Error(std::string(e.what())).context("failed to start keyboard hook thread"));
  }
  // A timeout does not stop the hook thread: the engine built below takes it over and joins it at
  // destruction. Closed and TimedOut share the pending prefix because neither carries a definite
  // answer from the backend, while Failed reports its own text unchanged.
  auto answer = start_result.wait(std::chrono::seconds(3));
  switch (answer.outcome) {
    case StartResult::Outcome::Ok: break;
    case StartResult::Outcome::Failed: set_native_failure(answer.failure); break;
    case StartResult::Outcome::Closed:
    case StartResult::Outcome::TimedOut: set_native_failure(std::string(kInitPendingPrefix) + answer.failure); break;
  }
  // From here on the destructor owns the hook thread, so the engine is built before the two helper
  // threads are started. Either helper may be missing; the destructor joins only those that are
  // joinable.
  std::unique_ptr<KeyboardEngine> engine(new KeyboardEngine(shutdown, std::move(hook), std::move(receiver)));
  if (auto guard = release_guard::start(shutdown))
    engine->guard_thread_ = std::move(*guard);
  else
    log::warn(kTarget, "lost-release guard thread unavailable",
              {{"operation", "keyboard_hook"}, {"keyboard_phase", "release_guard"}, {"error", guard.error().message()}});
  engine->edge_watcher_thread_ = start_accessibility_edge_watcher(shutdown);
  return engine;
}

// The stop request comes before the joins, as the threads would otherwise keep running and the
// joins would not return. The shared flags are cleared after the joins, when none of these threads
// can set them again.
KeyboardEngine::~KeyboardEngine() {
  shutdown_->request();
  wake_tap();
  // The threads still run at this point, so the same call is repeated after the joins, when they
  // can no longer change what is owned.
  force_release_owned_modifiers("modifier_force_release_exit");
  if (hook_thread_.joinable()) hook_thread_.join();
  if (guard_thread_.joinable()) guard_thread_.join();
  if (edge_watcher_thread_.joinable()) edge_watcher_thread_.join();
  hook_flags().native_backend_active.store(false);
  native_reset();
  force_release_owned_modifiers("modifier_force_release_exit");
  hook_flags().modifiers_released_at_ms.store(0);
  if (auto* mutex = hook_state_mutex()) {
    std::lock_guard lock(*mutex);
    auto& s = *hook_state();
    // An empty sender is what makes supervisor_can_retry refuse and webview_focus_changed send
    // nothing once the engine is gone.
    s.sender.reset();
    s.voice_bar_wake.reset();
    set_shortcut_event_sender(std::nullopt);
    end_held_press(s);
  }
}

// All three texts are parsed before anything is touched, so an error leaves the installed
// shortcuts as they were. Lists equal to the current ones return early, without cancelling a press
// or asking for a retry.
Result<void> KeyboardEngine::apply_saved_hotkeys(std::string_view voice, std::string_view assistant,
                                                 std::string_view translation) {
  auto parsed = PARLINO_TRY(platform::hotkey::parse_hotkeys(voice, assistant, translation));
  HotkeyBindings next(
      {parsed.voice}, {parsed.assistant},
      parsed.translation ? std::vector{*parsed.translation} : std::vector<platform::hotkey::VoiceHotkey>{});
  // The hook lock is taken before the bindings' write lock and held until the running press is
  // cancelled. Code working under the hook lock therefore never sees the new bindings together
  // with a press begun under the old ones.
  std::unique_lock<std::mutex> hook_lock;
  if (auto* mutex = hook_state_mutex()) hook_lock = std::unique_lock(*mutex);
  {
    auto bindings = hotkey_bindings_or_init().write();
    if (same_lists(bindings->voice, next.voice) && same_lists(bindings->assistant, next.assistant) &&
        same_lists(bindings->translation, next.translation))
      return {};
    // Zero stands for a family without a shortcut; otherwise only the first shortcut of the list
    // is packed. The values are stored under the write lock, in step with the swap below.
    auto packed = [](const std::vector<platform::hotkey::VoiceHotkey>& l) {
      return l.empty() ? 0 : pack_binding(l.front());
    };
    hook_flags().voice_diagnostic_binding.store(packed(next.voice));
    hook_flags().assistant_diagnostic_binding.store(packed(next.assistant));
    hook_flags().translation_diagnostic_binding.store(packed(next.translation));
    *bindings = std::move(next);
  }
  wake_tap();
  if (hook_lock) {
    cancel_pressed_shortcut(*hook_state());
    // Has to be released before the retry below, which tries the same mutex: a thread must not try
    // a std::mutex it already holds.
    hook_lock.unlock();
  }
  queue_settings_diagnostic("bindings_applied");
  notify_global_status();
  (void)retry_global_without_prompt();
  return {};
}

std::vector<std::string> KeyboardEngine::configured_hotkeys() {
  auto foreground = context::foreground_window();
  auto onboarding = hook_flags().onboarding_window.load();
  // With shortcuts switched off, the list is still given while the onboarding window is in front.
  // The test for 0 matters: a foreground of 0 would otherwise equal an absent onboarding window.
  if (!hook_flags().hotkey_enabled.load() && (onboarding == 0 || foreground != onboarding)) return {};
  auto bindings = keyboard::configured_hotkeys().value_or(HotkeyBindings({}, {}, {}));
  if (auto temporary = onboarding_translation_hotkeys(foreground)) bindings.translation = *temporary;
  std::vector<std::string> texts;
  for (const auto& [kind, hk] : bindings.iter()) texts.push_back(MatchedHotkey(hk.get()).canonical());
  // std::unique drops only neighbouring duplicates, hence the sort. The result is alphabetical and
  // no longer in the matching order of iter().
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

// The default voice shortcut is shown in three cases: no bindings are available, the voice list is
// empty, or its first entry has no display text.
std::string KeyboardEngine::configured_hotkey_display() {
  if (auto bindings = keyboard::configured_hotkeys())
    if (auto display = first_display(bindings->voice)) return *display;
  return shortcut_display(platform::hotkey::kDefaultVoiceHotkey).value_or("");
}

// A temporary onboarding shortcut decides alone: if it has no display text the answer is none, not
// the saved shortcut.
std::optional<std::string> KeyboardEngine::configured_translation_hotkey_display() {
  if (auto temporary = onboarding_translation_hotkeys(context::foreground_window())) return first_display(*temporary);
  auto bindings = keyboard::configured_hotkeys();
  if (!bindings) return std::nullopt;
  return first_display(bindings->translation);
}

StatusPair KeyboardEngine::global_status() { return keyboard::global_status(); }

void KeyboardEngine::set_hotkey_enabled(bool enabled) {
  // The exchange returns the previous value, so setting the same value twice queues no record and
  // sends no notice. Only switching off resets the active shortcut.
  bool was = hook_flags().hotkey_enabled.exchange(enabled);
  if (was && !enabled) reset_active_shortcut();
  if (was != enabled) {
    queue_settings_diagnostic("enabled_changed");
    notify_global_status();
  }
}

// True means that the request flag was set, not that the backend has come up.
bool KeyboardEngine::retry_global_without_prompt() {
  if (!supervisor_can_retry()) return false;
  hook_flags().native_retry_requested.store(true);
  return true;
}

bool KeyboardEngine::retry_global_backend() {
  if (!supervisor_can_retry()) return false;
  // Tested after supervisor_can_retry, so that a refusal there cannot leave the pending flag set.
  // While one permission request is under way, further calls return false.
  if (hook_flags().native_permission_request_pending.exchange(true)) return false;
  try {
    module_threads().start("parlino-shortcut-permissions", [](std::stop_token) {
      request_global_permissions();
      // Cleared once the request has returned, whatever its result. The catch below clears it too,
      // because a thread that never started would leave it set and block each later request.
      hook_flags().native_permission_request_pending.store(false, std::memory_order_release);
      (void)retry_global_without_prompt();
    });
  } catch (const std::system_error& e) {
    hook_flags().native_permission_request_pending.store(false);
    set_native_failure(std::string("could not request macOS shortcut permissions: ") + e.what());
    return false;
  }
  return true;
}

void request_global_permissions() {
  auto& p = keyboard_platform();
  if (p.trusted()) return;
  if (!p.prompt_trust()) set_native_failure(std::string(kPromptUnavailable));
}

// Acts on changes only: the caller keeps trusted_before between ticks, and two equal readings in a
// row do nothing.
void accessibility_watcher_tick(bool& trusted_before) {
  bool trusted_now = keyboard_platform().trusted();
  if (!trusted_before && trusted_now) {
    log::info(kTarget, "Accessibility granted; remounting global shortcuts without prompt",
              {{"operation", "keyboard_hook"}, {"keyboard_phase", "accessibility_edge"}});
    if (!hook_flags().native_backend_active.load())
      if (auto* mutex = hook_state_mutex()) {
        std::unique_lock lock(*mutex, std::try_to_lock);
        // A busy lock leaves the grant unseen, so the next tick tries again.
        if (!lock) return;
        bool running = hook_state()->sender.has_value();
        lock.unlock();
        if (running) hook_flags().native_retry_requested.store(true);
      }
    // Also reached when the backend already runs or no sender is registered. The grant then counts
    // as handled and no retry is requested.
    trusted_before = true;
  } else if (trusted_before && !trusted_now) {
    log::info(kTarget, "Accessibility revoked; marking global shortcuts unavailable",
              {{"operation", "keyboard_hook"}, {"keyboard_phase", "accessibility_edge"}});
    set_native_failure(std::string(keyboard::kAccessibilityRevoked));
    trusted_before = false;
  }
}

std::thread start_accessibility_edge_watcher(std::shared_ptr<StopSignal> stop) {
  try {
    return rt::spawn_named_thread("parlino-ax-edge-watcher", [stop] {
      // Read once before the first wait, so permission that already exists is the starting point
      // and not a grant to react to.
      bool trusted_before = keyboard_platform().trusted();
      // A stop ends the wait at once.
      while (!stop->wait_for(std::chrono::seconds(2))) accessibility_watcher_tick(trusted_before);
    });
  } catch (const std::system_error&) {
    return {};
  }
}

// The module's threads end first, so records they queue on their way out can still be written;
// after the diagnostics worker has stopped, records only count as dropped.
void KeyboardEngine::stop_process_threads() {
  module_threads().stop_and_join();
  stop_shortcut_diagnostics();
  keyboard::stop_platform_threads();
}

// ---- press queries ----

namespace {
// Gives an empty or false result when there is no hook state. Unlike the retries it waits for the
// lock, so f must not call anything that takes the hook state mutex again. The return type is
// spelled out because it cannot be deduced from the empty braces.
template <class F>
auto with_hook_state(F f) -> decltype(f(std::declval<HookState&>())) {
  auto* mutex = hook_state_mutex();
  if (!mutex) return {};
  std::lock_guard lock(*mutex);
  return f(*hook_state());
}
// Both ids must match in the same slot, and a cancelled slot never counts.
bool press_valid_in(const HookState& s, std::uint64_t press_id, std::uint64_t family_id) {
  return std::any_of(s.decisions.begin(), s.decisions.end(), [&](const auto& slot) {
    return slot && slot->decision.press_id == press_id && slot->decision.family_id == family_id && !slot->cancelled;
  });
}
}  // namespace

std::optional<ShortcutDecision> KeyboardEngine::latest_family_decision(std::uint64_t family_id) {
  return with_hook_state([&](HookState& s) { return latest_family_decision_in(s, family_id); });
}

bool KeyboardEngine::is_shortcut_press_valid(std::uint64_t press_id, std::uint64_t family_id) {
  return with_hook_state([&](HookState& s) { return press_valid_in(s, press_id, family_id); });
}

// The check and the resolution share one lock, so the press cannot be cancelled between them by
// code that holds the same mutex.
std::optional<ShortcutDecision> KeyboardEngine::finalize_shortcut_press(std::uint64_t press_id, std::uint64_t family_id) {
  return with_hook_state([&](HookState& s) -> std::optional<ShortcutDecision> {
    if (!press_valid_in(s, press_id, family_id)) return std::nullopt;
    return resolve_shortcut_family_with_outcome(s, family_id).first;
  });
}

// Takes the family from the slot of the press, so the caller needs only the press id.
std::optional<ShortcutDecision> KeyboardEngine::commit_recording_shortcut(std::uint64_t press_id) {
  return with_hook_state([&](HookState& s) -> std::optional<ShortcutDecision> {
    for (const auto& slot : s.decisions)
      if (slot && slot->decision.press_id == press_id)
        return resolve_shortcut_family_with_outcome(s, slot->family_id).first;
    return std::nullopt;
  });
}

// The newest press with this family and start instant is chosen first, and only then tested. If
// press 4 is released but press 5 with the same start is still held, the answer is none: the older
// release must not speak for the newer press.
std::optional<ShortcutDecision> KeyboardEngine::native_recording_release(std::uint64_t family_id, Instant started_at) {
  return with_hook_state([&](HookState& s) -> std::optional<ShortcutDecision> {
    const DecisionSlot* best = nullptr;
    for (const auto& slot : s.decisions)
      if (slot && slot->family_id == family_id && slot->decision.started_at == started_at &&
          (!best || slot->decision.press_id >= best->decision.press_id))
        best = &*slot;
    if (!best || !best->released || best->cancelled) return std::nullopt;
    return best->decision;
  });
}

// The test and the store happen under the ledger lock, so no other holder of that lock can act
// between them. Only an active capture refuses; a busy flag that is already set does not.
bool KeyboardEngine::try_begin_recording_capture() {
  std::lock_guard lock(capture_ledger_lock());
  if (hook_flags().capture_active.load()) return false;
  hook_flags().recording_capture_busy.store(true);
  return true;
}

// ---- web views and onboarding ----

void KeyboardEngine::webview_focus_changed(std::uint64_t window, bool gained) {
  if (gained) {
    hook_flags().focused_webview.store(window);
    return;
  }
  auto expected = window;
  // Clears the focus only if this window still has it. If window 2 gained focus before the loss of
  // window 1 arrives, the value is 2, the exchange fails and window 2 keeps it. A failed exchange
  // overwrites its first argument, which is why a copy of the window number is used.
  if (hook_flags().focused_webview.compare_exchange_strong(expected, 0) && !hook_flags().native_backend_active.load()) native_reset();
  auto* mutex = hook_state_mutex();
  if (!mutex) return;
  std::lock_guard lock(*mutex);
  auto& s = *hook_state();
  // Only a press that began in this window is ended, but the cancellation below is sent in either
  // case.
  if (s.origin == Origin::webview(window)) end_held_press(s);
  if (s.sender) (void)s.sender->send(WebViewPressCancelled{window});
}

Result<bool> KeyboardEngine::webview_dom_key(std::uint64_t window, std::string_view code, bool down, bool repeat) {
  // False means the key was not taken here. While the native backend is active, keys from the page
  // are refused, so that one key press is not processed through both routes.
  if (window == 0 || hook_flags().native_backend_active.load() || window != hook_flags().focused_webview.load() ||
      window != context::foreground_window())
    return false;
  auto key = key_of_code_text(code);
  if (!key) return fail(kUnsupportedWebviewKey);
  auto physical = key->physical_code();
  // The bound protects the key table; a code outside it is still passed on to shortcut processing.
  if (physical < kKeyCount) {
    hook_flags().physical_keys[physical].store(down);
    note_capture_transition(physical);
  }
  if (is_modifier_code(physical)) note_modifier_event(physical, down);
  ShortcutInput input{Origin::webview(window), now(), window, std::nullopt, physical, down, repeat};
  // The foreground is read again because it may have changed since the first check; the focused
  // element is then left empty rather than taken from another window.
  if (context::foreground_window() == window) input.focused = context::focused_element();
  return handle_shortcut_input(input);
}

Result<bool> KeyboardEngine::onboarding_dom_key(std::uint64_t window, std::string_view code, bool down, bool repeat) {
  clear_mask_code();
  // Recognises the mask key in its numeric form. "VirtualKey+12" leaves "+12" after ten
  // characters; the plus is removed because std::from_chars does not accept it, and 12 is compared
  // with kMaskCode. Text such as "12a" is not fully consumed and goes on to the normal key lookup.
  if (code.starts_with("VirtualKey")) {
    auto digits = code.substr(10);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && value == kMaskCode) return false;
  }
  // Unlike webview_dom_key this does not ask whether the native backend is active, but it does
  // refuse during a capture.
  if (window == 0 || window != context::foreground_window() || window != hook_flags().onboarding_window.load() || hook_flags().capture_active.load())
    return false;
  auto key = key_of_code_text(code);
  if (!key) return fail(kUnsupportedOnboardingKey);
  auto physical = key->physical_code();
  if (physical < kKeyCount) hook_flags().physical_keys[physical].store(down);
  // Set here so that the onboarding window counts as focused even if no focus event has arrived
  // for it.
  hook_flags().focused_webview.store(window);
  // A repeat is meaningful only for a key that goes down, so a key-up is passed on as a plain
  // release.
  ShortcutInput input{Origin::webview(window), now(), window, std::nullopt, physical, down, down && repeat};
  if (context::foreground_window() == window) input.focused = context::focused_element();
  if (!(down && repeat)) log_input(input, diagnostic_role(physical), "input_received", "onboarding_dom");
  return handle_shortcut_input(input);
}

void KeyboardEngine::set_onboarding_window(std::optional<std::uint64_t> window, bool recording_allowed) {
  bool old_allowed = hook_flags().onboarding_recording_allowed.exchange(recording_allowed);
  auto old_window = hook_flags().onboarding_window.exchange(window.value_or(0));
  // Repeating the same window and permission leaves the stamp alone; a new stamp would make events
  // already under way stale for no change.
  if (old_allowed != recording_allowed || old_window != window.value_or(0)) stamp_onboarding_transition();
  // The temporary shortcut lives only while a window is set and recording is allowed. The result
  // can be ignored because empty text skips the parsing and cannot fail.
  if (!(window && recording_allowed)) (void)set_onboarding_translation_hotkey("");
  notify_global_status();
}

// Empty text removes the temporary shortcut. Other text is parsed together with the saved voice
// and Assistant shortcuts, so the rules of parse_hotkeys apply across all three, and an error
// keeps the previous temporary one.
Result<void> KeyboardEngine::set_onboarding_translation_hotkey(std::string_view text) {
  std::vector<platform::hotkey::VoiceHotkey> next;
  if (!text.empty()) {
    auto bindings = keyboard::configured_hotkeys();
    if (!bindings) return fail(kShortcutSettingsUnavailable);
    auto canonical = [](const std::vector<platform::hotkey::VoiceHotkey>& l) {
      return l.empty() ? std::string() : MatchedHotkey(l.front()).canonical();
    };
    auto parsed =
        PARLINO_TRY(platform::hotkey::parse_hotkeys(canonical(bindings->voice), canonical(bindings->assistant), text));
    if (parsed.translation) next.push_back(*parsed.translation);
  }
  {
    auto guard = onboarding_hotkeys_or_init().write();
    if (same_lists(*guard, next)) return {};
    *guard = std::move(next);
  }
  wake_tap();
  // Stamped after the swap, so that onboarding_event_stale rejects events that happened under the
  // earlier shortcut.
  stamp_onboarding_transition();
  reset_active_shortcut();
  notify_global_status();
  (void)retry_global_without_prompt();
  return {};
}

// Zero means no transition yet, so nothing is stale. With a transition at 5000, an event at 4999
// is stale and one at 5000 is not.
bool KeyboardEngine::onboarding_event_stale(Instant at) {
  auto transition = hook_flags().onboarding_transition_at_ns.load();
  if (transition == 0) return false;
  return monotonic_stamp_ns(at) < transition;
}

Uuid KeyboardEngine::diagnostic_event_id(Instant at) { return keyboard::diagnostic_event_id(at); }
void KeyboardEngine::set_diagnostic_account(std::optional<std::string_view> account, std::uint64_t revision) {
  keyboard::set_diagnostic_account(account, revision);
}

}  // namespace parlino::keyboard
