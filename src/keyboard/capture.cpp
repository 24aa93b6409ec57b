/*
 * Records a key combination by keeping a ledger of which keys the capture owns, when each was
 * pressed and which are candidates. set_capture_mode_for opens or closes a capture; key reports,
 * the page's arriving through capture_dom_key, go through capture_input_for. Keys held at opening
 * must first be released (preparing), new presses then become candidates (capturing), the first
 * release starts draining, and the last one makes the capture idle. The state lives in the shared
 * hook flags, and capture_ledger_lock keeps changes of several steps whole. emit_capture_state
 * sends the pages a snapshot of the result.
 */
#include "keyboard/capture.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "context/foreground.h"
#include "keyboard/key_verdict.h"
#include "keyboard/diagnostics.h"
#include "keyboard/internal/flags.h"
#include "keyboard/processing.h"
#include "keyboard/tap.h"

namespace parlino::keyboard {

// Not recursive: code that holds it must not call set_capture_mode_for or capture_input_for, which
// take it themselves.
std::mutex& capture_ledger_lock() {
  static std::mutex lock;
  return lock;
}

namespace {

// Set at most once and never freed, so a pointer loaded by emit_capture_state stays valid without
// a lock.
std::atomic<rt::Sender<CaptureKeyEvent>*> g_capture_events{nullptr};
// The press token each candidate had when it became one: a released key's token is cleared, and
// the recorded combination must keep its press order to the end.
std::array<std::atomic<std::uint64_t>, kKeyCount> g_candidate_order{};

// 0 means not owned, 1 reported or found down while preparing, 2 reported down in another phase.
std::uint64_t ownership(std::uint32_t code) { return hook_flags().capture_keys[code].load() & 3; }
bool owned(std::uint32_t code) { return ownership(code) != 0; }
// Replaces only the low two bits. The rest of the word belongs to note_capture_transition, which
// may change it at the same moment, so a failed swap retries on the reloaded word: for state 2, a
// word ending in binary 01 ends in 10 and its upper bits survive.
void set_ownership(std::uint32_t code, std::uint64_t state) {
  auto word = hook_flags().capture_keys[code].load();
  while (!hook_flags().capture_keys[code].compare_exchange_weak(word, (word & ~std::uint64_t{3}) | state)) {
  }
}
bool any_owned() {
  for (std::uint32_t c = 0; c < kKeyCount; ++c)
    if (owned(c)) return true;
  return false;
}
void clear_candidates() {
  for (auto& c : hook_flags().capture_candidate) c.store(false);
}
// Idle need not mean inactive: without a close request the capture stays active. Candidates are
// left alone, so the idle event that follows can still show the finished combination.
void finish_idle() {
  hook_flags().capture_phase.store(kPhaseIdle);
  set_capture_active(!hook_flags().capture_close_requested.load());
}

}  // namespace

std::string_view capture_phase_name(std::uint8_t phase) {
  switch (phase) {
    case kPhasePreparing: return "preparing";
    case kPhaseCapturing: return "capturing";
    case kPhaseDraining: return "draining";
    default: return "idle";
  }
}

nlohmann::ordered_json capture_event_json(const CaptureKeyEvent& e) {
  auto texts = [](const std::vector<HotkeyKey>& keys) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& k : keys) a.push_back(k.canonical());
    return a;
  };
  nlohmann::ordered_json j;
  j["active"] = e.active;
  j["candidate"] = texts(e.candidate);
  j["capture_id"] = e.capture_id;
  j["code"] = e.key ? nlohmann::ordered_json(e.key->canonical()) : nlohmann::ordered_json(nullptr);
  j["down"] = e.down ? nlohmann::ordered_json(*e.down) : nlohmann::ordered_json(nullptr);
  j["phase"] = capture_phase_name(e.phase);
  j["pressed"] = texts(e.pressed);
  auto tokens = nlohmann::ordered_json::object();
  for (const auto& [name, token] : e.pressed_tokens) tokens[name] = token;
  j["pressed_tokens"] = tokens;
  // Constant because a repeated press of an owned key leaves capture_input_for before an event is
  // made.
  j["repeat"] = false;
  return j;
}

bool install_capture_events(rt::Sender<CaptureKeyEvent> sender) {
  auto* created = new rt::Sender<CaptureKeyEvent>(std::move(sender));
  rt::Sender<CaptureKeyEvent>* expected = nullptr;
  // Only the first sender is kept; a later one is destroyed and the caller gets false.
  if (g_capture_events.compare_exchange_strong(expected, created)) return true;
  delete created;
  return false;
}

void note_capture_transition(std::uint32_t code) {
  if (code < kKeyCount) hook_flags().capture_keys[code].fetch_add(kTransitionStep);
}

// Zeroes the whole word, upper bits included, unlike set_ownership. The diagnostic is queued only
// if the key was down or owned, so clearing an already clear key stays quiet.
void clear_mask_code() {
  bool was_down = hook_flags().physical_keys[kMaskCode].exchange(false);
  auto word = hook_flags().capture_keys[kMaskCode].exchange(0);
  hook_flags().capture_candidate[kMaskCode].store(false);
  if (was_down || (word & 3) != 0) queue_mask_cleared_diagnostic();
}

std::vector<HotkeyKey> capture_keys_in_press_order(bool candidates) {
  std::vector<std::pair<std::uint64_t, HotkeyKey>> pairs;
  for (std::uint32_t c = 0; c < kKeyCount; ++c) {
    if (candidates ? !hook_flags().capture_candidate[c].load() : !owned(c)) continue;
    // Candidates sort by the token saved when they were pressed. If two keys got tokens 5 and 6
    // and the first is released, its live token becomes 0, but the saved 5 still puts it in front.
    auto order = candidates ? g_candidate_order[c].load() : hook_flags().capture_press_tokens[c].load();
    if (auto key = HotkeyKey::from_physical_code(c)) pairs.emplace_back(order, *key);
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<HotkeyKey> keys;
  for (auto& p : pairs) keys.push_back(p.second);
  return keys;
}

void emit_capture_state(std::optional<HotkeyKey> key, std::optional<bool> down) {
  auto* events = g_capture_events.load(std::memory_order_acquire);
  if (!events) return;
  CaptureKeyEvent e;
  e.capture_id = hook_flags().capture_id.load();
  e.phase = hook_flags().capture_phase.load();
  e.active = hook_flags().capture_active.load();
  e.pressed = capture_keys_in_press_order(false);
  e.candidate = capture_keys_in_press_order(true);
  for (std::uint32_t c = 0; c < kKeyCount; ++c)
    if (owned(c))
      if (auto k = HotkeyKey::from_physical_code(c)) e.pressed_tokens[k->canonical()] = hook_flags().capture_press_tokens[c].load();
  e.key = key;
  e.down = down;
  (void)events->send(std::move(e));
}

std::uint64_t assign_capture_press_token(std::uint32_t code) {
  auto token = hook_flags().capture_press_sequence.fetch_add(1) + 1;
  // 0 is what a released key's token is reset to, so a wrapped counter must not hand it out.
  if (token == 0) token = 1;
  hook_flags().capture_press_tokens[code].store(token);
  return token;
}

// Ends a drain whose key releases do not arrive. After 1500 ms the ledger is emptied and the
// capture goes idle. Callers hold the ledger lock while arming; the thread takes it only after its
// wait.
void arm_capture_drain_watchdog() {
  auto id = hook_flags().capture_id.load();
  try {
    module_threads().start("parlino-capture-drain", [id](std::stop_token stop) {
      if (!rt::wait_unless_stopped(stop, std::chrono::milliseconds(1500))) return;
      std::lock_guard lock(capture_ledger_lock());
      // A newer capture or a drain that has already ended makes this timer void, so it must not
      // wipe their keys.
      if (hook_flags().capture_id.load() != id || hook_flags().capture_phase.load() != kPhaseDraining) return;
      for (std::uint32_t c = 0; c < kKeyCount; ++c) {
        set_ownership(c, 0);
        hook_flags().capture_press_tokens[c].store(0);
        hook_flags().physical_keys[c].store(false);
      }
      finish_idle();
      emit_capture_state(std::nullopt, std::nullopt);
    });
  } catch (const std::system_error&) {
  }
}

namespace {
void clear_reserved_locked() {
  bool was_down = hook_flags().physical_keys[kMaskCode].exchange(false);
  auto word = hook_flags().capture_keys[kMaskCode].exchange(0);
  hook_flags().capture_candidate[kMaskCode].store(false);
  if (was_down || (word & 3) != 0) queue_mask_cleared_diagnostic();
}
}  // namespace

bool set_capture_mode_for(bool active, std::uint64_t capture_id, std::uint64_t window) {
  if (active) {
    if (window == 0 || hook_flags().recording_capture_busy.load()) return false;
    {
      std::unique_lock lock(capture_ledger_lock());
      // Tested again because the flag may have been raised while this call waited for the lock.
      if (hook_flags().recording_capture_busy.load()) return false;
      clear_reserved_locked();
      hook_flags().capture_phase.store(kPhasePreparing);
      set_capture_active(true);
      hook_flags().capture_close_requested.store(false);
      hook_flags().capture_id.store(capture_id);
      hook_flags().capture_window.store(window);
      bool some_owned = false;
      for (std::uint32_t c = 0; c < kKeyCount; ++c) {
        if (c == kMaskCode) continue;
        // Keys already down are adopted as owned, so their releases are followed but they do not
        // become candidates. One such key keeps the phase at preparing; with none, capturing
        // starts at once.
        if (owned(c)) {
          set_ownership(c, 1);
          some_owned = true;
        } else if (hook_flags().physical_keys[c].load()) {
          set_ownership(c, 1);
          assign_capture_press_token(c);
          some_owned = true;
        }
      }
      clear_candidates();
      hook_flags().capture_phase.store(some_owned ? kPhasePreparing : kPhaseCapturing);
      emit_capture_state(std::nullopt, std::nullopt);
    }
    reset_active_shortcut();
    queue_settings_diagnostic("capture_changed");
    return true;
  }
  {
    std::lock_guard lock(capture_ledger_lock());
    // A late close for capture 3 while 4 is open changes nothing and still answers true; id 0
    // closes whichever capture is current.
    if (capture_id != 0 && capture_id != hook_flags().capture_id.load()) return true;
    clear_reserved_locked();
    hook_flags().capture_phase.store(kPhasePreparing);
    set_capture_active(true);
    hook_flags().capture_close_requested.store(true);
    for (std::uint32_t c = 0; c < kKeyCount; ++c) {
      // Owned keys no longer physically down have no release to wait for and are dropped now.
      // Those still held stay owned, which makes the close drain instead of going idle.
      if ((owned(c) && !hook_flags().physical_keys[c].load()) || c == kMaskCode) {
        set_ownership(c, 0);
        hook_flags().capture_press_tokens[c].store(0);
        hook_flags().physical_keys[c].store(false);
      }
    }
    clear_candidates();
    if (any_owned()) {
      hook_flags().capture_phase.store(kPhaseDraining);
      set_capture_active(true);
      arm_capture_drain_watchdog();
    } else {
      hook_flags().capture_phase.store(kPhaseIdle);
      set_capture_active(false);
    }
    emit_capture_state(std::nullopt, std::nullopt);
  }
  queue_settings_diagnostic("capture_changed");
  return true;
}

// The answer pairs whether the capture took the key with its press token. Page reports pass
// stricter checks and update the physical state here; other input skips that block.
CaptureAnswer capture_input_for(const ShortcutInput& input, bool from_page, std::uint64_t capture_id,
                                std::optional<std::uint64_t> press_token) {
  std::lock_guard lock(capture_ledger_lock());
  if (!hook_flags().capture_active.load()) return {false, std::nullopt};
  const auto code = input.code;
  const auto window = input.foreground;
  if (from_page) {
    if (capture_id != hook_flags().capture_id.load() || window != hook_flags().capture_window.load() ||
        window != context::foreground_window() || input.repeat || code == kMaskCode || code >= kKeyCount)
      return {false, std::nullopt};
    // A page release must return the token its press was given: a press answered with 7 is
    // released only by 7, so a stale release cannot end a newer press.
    if (!input.down && (!press_token || !owned(code) || *press_token != hook_flags().capture_press_tokens[code].load()))
      return {false, std::nullopt};
    // With the native backend active, the page's report must agree with the physical state already
    // recorded.
    if (hook_flags().native_backend_active.load() && hook_flags().physical_keys[code].load() != input.down) return {false, std::nullopt};
    hook_flags().physical_keys[code].store(input.down);
    note_capture_transition(code);
  }
  auto phase = hook_flags().capture_phase.load();
  bool was_owned = code < kKeyCount && owned(code);
  bool in_window = window == hook_flags().capture_window.load();
  // Input from another window abandons the combination: candidates go, and the close request makes
  // finish_idle deactivate the capture once the owned keys are up.
  if (!in_window) {
    clear_candidates();
    hook_flags().capture_close_requested.store(true);
    if (phase != kPhaseDraining) {
      hook_flags().capture_phase.store(kPhaseDraining);
      emit_capture_state(std::nullopt, std::nullopt);
    }
  }
  const auto phase_after_window = hook_flags().capture_phase.load();
  phase = phase_after_window;
  if (code >= kKeyCount) return {in_window, std::nullopt};
  // A key the capture never owned is left to the other window; if nothing else is owned, the
  // capture ends here.
  if (!was_owned && !in_window) {
    if (!any_owned()) {
      finish_idle();
      emit_capture_state(std::nullopt, std::nullopt);
    }
    return {false, std::nullopt};
  }
  set_ownership(code, input.down ? (phase == kPhasePreparing ? 1 : 2) : 0);
  std::optional<std::uint64_t> token;
  // A repeated press keeps its first token, so the press order stays unchanged and no event is
  // sent.
  if (input.down && was_owned) return {true, hook_flags().capture_press_tokens[code].load()};
  if (!input.down) {
    auto stored = hook_flags().capture_press_tokens[code].exchange(0);
    if (!was_owned) return {in_window, std::nullopt};
    token = stored;
    if (phase == kPhaseDraining) {
      (void)reconcile_capture_owned_keys();
    } else if (phase == kPhaseCapturing) {
      // The first release fixes the combination: presses during draining are owned but not added
      // as candidates.
      hook_flags().capture_phase.store(kPhaseDraining);
      arm_capture_drain_watchdog();
    }
  } else {
    token = assign_capture_press_token(code);
    if (phase == kPhaseDraining) {
      (void)reconcile_capture_owned_keys();
    } else if (phase == kPhaseCapturing) {
      hook_flags().capture_candidate[code].store(true);
      g_candidate_order[code].store(*token);
    } else if (phase == kPhaseIdle) {
      // A press after the combination is complete discards it and is drained, not recorded as a
      // new candidate.
      clear_candidates();
      hook_flags().capture_phase.store(kPhaseDraining);
      arm_capture_drain_watchdog();
    }
  }
  emit_capture_state(HotkeyKey::from_physical_code(code), input.down);
  // With the last key up, preparing moves on to capturing if the window still matches; otherwise
  // the capture goes idle. This second event follows the key's own.
  if (!any_owned()) {
    if (phase_after_window == kPhasePreparing && in_window) {
      hook_flags().capture_phase.store(kPhaseCapturing);
    } else {
      finish_idle();
    }
    emit_capture_state(std::nullopt, std::nullopt);
  }
  return {true, token};
}

// Finds the key by comparing canonical texts one by one; code 0 is not tried, and unknown text
// gives nothing.
std::optional<HotkeyKey> key_of_code_text(std::string_view code) {
  for (std::uint32_t c = 1; c < kKeyCount; ++c)
    if (auto key = HotkeyKey::from_physical_code(c); key && key->canonical() == code) return key;
  return std::nullopt;
}

// These checks run without the lock and only turn away hopeless reports early; capture_input_for
// repeats them under it. The page must keep the token returned for a press to report the release.
std::optional<std::uint64_t> capture_dom_key(std::uint64_t window, std::uint64_t capture_id, std::string_view code,
                                             bool down, bool repeat, std::optional<std::uint64_t> press_token) {
  if (window == 0 || repeat || !hook_flags().capture_active.load() || capture_id != hook_flags().capture_id.load() ||
      window != hook_flags().capture_window.load() || window != context::foreground_window())
    return std::nullopt;
  auto key = key_of_code_text(code);
  if (!key) return std::nullopt;
  ShortcutInput input{Origin::webview(window), now(), window, std::nullopt, key->physical_code(), down, false};
  return capture_input_for(input, true, capture_id, press_token).token;
}

}  // namespace parlino::keyboard
