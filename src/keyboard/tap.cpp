#include "keyboard/tap.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/named_thread.h"
#include "keyboard/capture.h"
#include "keyboard/key_verdict.h"
#include "keyboard/internal/flags.h"
#include "keyboard/processing.h"

namespace parlino::keyboard {

// ---- start results ----

struct StartResult::Slot {
  std::mutex m;
  std::condition_variable cv;
  bool answered = false;
  bool closed = false;
  bool receiver_gone = false;
  std::optional<std::string> failure;
};

StartResult::StartResult() : slot_(std::make_shared<Slot>()) {}
StartResult::~StartResult() {
  std::lock_guard lock(slot_->m);
  slot_->receiver_gone = true;
}

StartResult::Sender::~Sender() {
  if (!slot_) return;
  std::lock_guard lock(slot_->m);
  slot_->closed = true;
  slot_->cv.notify_all();
}

bool StartResult::Sender::send(std::optional<std::string> failure) {
  if (!slot_) return false;
  std::lock_guard lock(slot_->m);
  if (slot_->receiver_gone || slot_->answered) return false;
  slot_->answered = true;
  slot_->failure = std::move(failure);
  slot_->cv.notify_all();
  return true;
}

StartResult::Answer StartResult::wait(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(slot_->m);
  auto ready = [&] { return slot_->answered || slot_->closed; };
  if (limit) {
    if (!slot_->cv.wait_for(lock, *limit, ready)) return {Outcome::TimedOut, "timed out waiting on channel"};
  } else {
    slot_->cv.wait(lock, ready);
  }
  if (!slot_->answered) return {Outcome::Closed, "receiving on a closed channel"};
  if (slot_->failure) return {Outcome::Failed, *slot_->failure};
  return {Outcome::Ok, {}};
}

// ---- helpers ----

namespace {

namespace f = platform::tap_flags;
using platform::TapEvent;
using platform::TapVerdict;

struct SideBits {
  std::uint32_t code;
  std::uint64_t device;
  std::uint64_t klass;
};
constexpr std::array<SideBits, 8> kSideBits{{{162, f::kControlLeft, f::kControl},
                                              {163, f::kControlRight, f::kControl},
                                              {160, f::kShiftLeft, f::kShift},
                                              {161, f::kShiftRight, f::kShift},
                                              {164, f::kAltLeft, f::kAlt},
                                              {165, f::kAltRight, f::kAlt},
                                              {91, f::kMetaLeft, f::kMeta},
                                              {92, f::kMetaRight, f::kMeta}}};
struct ClassBits {
  std::uint64_t klass;
  std::uint64_t devices;
  std::uint32_t left, right;
};
constexpr std::array<ClassBits, 4> kClasses{{{f::kControl, f::kControlLeft | f::kControlRight, 162, 163},
                                              {f::kShift, f::kShiftLeft | f::kShiftRight, 160, 161},
                                              {f::kAlt, f::kAltLeft | f::kAltRight, 164, 165},
                                              {f::kMeta, f::kMetaLeft | f::kMetaRight, 91, 92}}};

const SideBits* side_bits(std::uint32_t physical) {
  for (const auto& s : kSideBits)
    if (s.code == physical) return &s;
  return nullptr;
}

std::optional<std::uint32_t> media_code(std::uint16_t type) {
  switch (type) {
    case 0: return 175;
    case 1: return 174;
    case 7: return 173;
    case 16: return 179;
    case 17: return 176;
    case 18: return 177;
    default: return std::nullopt;
  }
}

bool readable(platform::KeyboardPlatform& p, std::uint32_t code) {
  if (code == 173 || code == 174 || code == 175 || code == 176 || code == 177 || code == 179) return true;
  return p.key_code(code).has_value();
}

constexpr std::size_t kTapKeys = 256;

struct ReleaseSample {
  bool tracking = false;
  std::uint64_t counter = 0;
  std::uint8_t pending = 0;
  std::array<std::uint64_t, 3> snapshot{};
  bool seen_down = false;
};

class TapState {
 public:
  explicit TapState(platform::KeyboardPlatform& p) : p_(p) {}

  void clear() {
    samples_ = {};
    held_ = {};
    media_held_ = {};
    swallowed_modifiers_ = 0;
  }
  void clear_release_samples() {
    for (auto& s : samples_) s.pending = 0;
  }
  void seed_held_keys() {
    for (auto key : p_.key_codes())
      if (key < kTapKeys) held_[key] = p_.key_state(key);
  }

  TapVerdict callback(TapEvent& e) {
    using T = TapEvent::Type;
    if (e.type == T::DisabledByTimeout || e.type == T::DisabledByUserInput) {
      tap_disabled = true;
      return TapVerdict::Pass;
    }
    if (e.marked || suspended || tap_disabled || callback_failed) return TapVerdict::Pass;
    try {
      if (p_.secure_input()) {
        suspended = true;
        return TapVerdict::Pass;
      }
      if (e.type == T::KeyDown || e.type == T::KeyUp || e.type == T::FlagsChanged) return key_event(e);
      if (e.type == T::SystemDefined && e.media) {
        if (auto code = media_code(e.media->type)) {
          bool down = e.media->down;
          bool repeat = e.media->repeat || (down && media_held_[e.media->type & 31]);
          media_held_[e.media->type & 31] = down;
          if (native_input(*code, down, repeat)) return TapVerdict::Swallow;
          return TapVerdict::Pass;
        }
      }
      scrub(e);
      return TapVerdict::Pass;
    } catch (...) {
      callback_failed = true;
      return TapVerdict::Pass;
    }
  }

  void scrub(TapEvent& e) {
    if (swallowed_modifiers_ == 0) return;
    auto flags = e.flags;
    auto result = flags & ~swallowed_modifiers_;
    for (const auto& c : kClasses) {
      if ((swallowed_modifiers_ & c.devices) == 0) continue;
      std::uint64_t remaining;
      if (flags & c.devices) {
        remaining = flags & c.devices & ~swallowed_modifiers_;
      } else {
        remaining = 0;
        if (flags & c.klass) {
          auto key_down = [&](std::uint32_t physical) {
            auto key = p_.key_code(physical);
            return key && p_.key_state(*key);
          };
          if (key_down(c.left)) remaining |= side_bits(c.left)->device;
          if (key_down(c.right)) remaining |= side_bits(c.right)->device;
          remaining &= ~swallowed_modifiers_;
        }
      }
      if (remaining == 0) result &= ~c.klass;
    }
    e.flags = result;
  }

  void recover_lost_releases();
  // Whether the tap saw a key go down that it has not seen come up.
  bool holding() const { return std::any_of(held_.begin(), held_.end(), [](bool h) { return h; }); }

  bool suspended = false;
  bool tap_disabled = false;
  bool callback_failed = false;

 private:
  TapVerdict key_event(TapEvent& e) {
    using T = TapEvent::Type;
    auto key = e.key_code;
    auto physical = key < kTapKeys ? p_.physical_code(key) : std::nullopt;
    if (!physical) {
      scrub(e);
      return TapVerdict::Pass;
    }
    bool was_held = held_[key];
    bool down = e.type == T::KeyDown;
    bool state = false;
    if (e.type != T::KeyUp) state = p_.key_state(key);
    if (e.type == T::FlagsChanged) {
      down = modifier_down(*physical, e.flags, state);
      if (down == was_held) {
        scrub(e);
        return TapVerdict::Pass;
      }
    }
    bool fresh = down && !was_held;
    bool repeat = fresh ? e.autorepeat : down;
    held_[key] = down;
    auto before = *physical < kKeyCount ? hook_flags().capture_keys[*physical].load() >> 2 : 0;
    bool swallow = native_input(*physical, down, repeat);
    auto after = *physical < kKeyCount ? hook_flags().capture_keys[*physical].load() >> 2 : 0;
    auto& sample = samples_[key];
    sample.pending = 0;
    if (down && after == before + 1 && fresh) {
      sample.tracking = true;
      sample.counter = after;
      sample.seen_down = state;
    } else if (down && after == before + 1 && sample.tracking) {
      sample.counter = after;
      sample.seen_down = sample.seen_down || state;
    } else {
      sample.tracking = false;
      sample.seen_down = false;
    }
    if (auto* side = side_bits(*physical)) {
      if (!down) {
        swallowed_modifiers_ &= ~side->device;
      } else if (fresh) {
        if (swallow) {
          swallowed_modifiers_ |= side->device;
          return TapVerdict::Swallow;
        }
        scrub(e);
        return TapVerdict::Pass;
      }
    }
    if (swallow) return TapVerdict::Swallow;
    scrub(e);
    return TapVerdict::Pass;
  }

  void forget(std::uint32_t key, std::uint32_t physical) {
    held_[key] = false;
    samples_[key] = {};
    if (auto* side = side_bits(physical)) swallowed_modifiers_ &= ~side->device;
  }

  platform::KeyboardPlatform& p_;
  std::array<ReleaseSample, kTapKeys> samples_{};
  std::array<bool, kTapKeys> held_{};
  std::array<bool, 32> media_held_{};
  std::uint64_t swallowed_modifiers_ = 0;
};

void TapState::recover_lost_releases() {
  if (std::none_of(held_.begin(), held_.end(), [](bool h) { return h; })) return;
  auto* mutex = hook_state_mutex();
  if (!mutex) {
    clear_release_samples();
    return;
  }
  std::unique_lock lock(*mutex, std::try_to_lock);
  if (!lock) {
    clear_release_samples();
    return;
  }
  if (deferred_pending()) {
    clear_release_samples();
    return;
  }
  auto& s = *hook_state();
  const bool capture = hook_flags().capture_active.load();
  std::vector<std::pair<std::uint32_t, Instant>> noted;
  for (auto key : p_.key_codes()) {
    if (key >= kTapKeys || !held_[key]) continue;
    auto code = *p_.physical_code(key);
    auto& sample = samples_[key];
    bool system_down = p_.key_state(key);
    if (!system_down && (code == kMaskCode || code >= kKeyCount || !hook_flags().physical_keys[code].load())) {
      forget(key, code);
      continue;
    }
    auto counter = code < kKeyCount ? hook_flags().capture_keys[code].load() >> 2 : 0;
    if (!sample.tracking || counter != sample.counter) {
      sample.pending = 0;
      continue;
    }
    if (system_down) {
      sample.seen_down = true;
      sample.pending = 0;
      continue;
    }
    if (!sample.seen_down) {
      sample.pending = 0;
      continue;
    }
    auto previous_pending = sample.pending;
    auto previous_snapshot = sample.snapshot;
    sample.pending = 1;
    sample.snapshot = {s.family_id, s.primary_press_id, s.secondary_press_id};
    if (previous_pending != 1 || previous_snapshot != sample.snapshot) continue;
    if (p_.secure_input() || !p_.session_active() || hook_flags().capture_active.load() != capture || deferred_pending() ||
        (hook_flags().capture_keys[code].load() >> 2) != counter || p_.key_state(key)) {
      clear_release_samples();
      break;
    }
    if (capture) {
      lock.unlock();
      force_release_owned_modifiers("modifier_force_release_mac_lost_up");
      native_reset();
      clear();
      seed_held_keys();
      return;
    }
    hook_flags().physical_keys[code].store(false);
    note_capture_transition(code);
    if (is_modifier_code(code)) note_modifier_event(code, false);
    if (std::find(s.owned_keys.begin(), s.owned_keys.end(), code) != s.owned_keys.end()) {
      interrupt_native_shortcut(s);
    } else if (code == kEscape) {
      s.escape_latched = false;
    } else {
      for (auto& slot : s.release_slots)
        if (slot == code) {
          slot.reset();
          break;
        }
    }
    (void)finish_key_delivery(code, false, false);
    forget(key, code);
    noted.emplace_back(code, now());
  }
  lock.unlock();
  for (auto& [code, at] : noted) emit_configured_binding_holds(at, code);
}

enum class TapEnd { WithRetry, WithoutRetry };

// What the tap may swallow: the keys of the installed shortcuts, or every key while recording.
void update_swallowable(platform::KeyboardTap& tap, platform::KeyboardPlatform& p) {
  std::vector<std::uint32_t> keys;
  for (const auto& set : registered_binding_key_sets())
    for (auto code : set)
      if (auto key = p.key_code(code)) keys.push_back(*key);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  tap.set_swallowable(keys, hook_flags().capture_active.load());
}

// `baseline` is read before the start is reported, so a gap right after the report counts.
TapEnd health_loop(platform::KeyboardTap& tap, TapState& state, platform::KeyboardPlatform& p,
                   const StopSignal& shutdown, Instant baseline) {
  bool suspended_here = false;
  bool disable_counted = false;
  std::deque<Instant> disables;
  // The first pass runs every check (and so starts the platform's session watch) before any sleep.
  bool first = true;
  for (;;) {
    update_swallowable(tap, p);
    // With no key held there is nothing to sample between events: the tap sleeps until input or a
    // wake-up (a stop, new shortcuts, a shortcut recording, a session change).
    if (!std::exchange(first, false) && !state.holding() && !shutdown.requested()) {
      tap.wait_for_input();
      baseline = p.now();
    }
    tap.run_slice(std::chrono::milliseconds(100));
    if (shutdown.requested()) return TapEnd::WithoutRetry;
    if (state.callback_failed) {
      set_native_failure(std::string(kCallbackFailed));
      return TapEnd::WithRetry;
    }
    std::optional<std::string> reason;
    if (!p.trusted())
      reason = std::string(kAccessibilityRequired);
    else
      reason = bindings_error();
    if (reason) {
      set_native_failure(std::move(*reason));
      return TapEnd::WithoutRetry;
    }
    if (auto broken = tap.broken()) {
      set_native_failure(std::move(*broken));
      return TapEnd::WithRetry;
    }
    std::optional<std::string_view> suspension;
    if (p.secure_input())
      suspension = kSecureInput;
    else if (!p.session_active())
      suspension = kSessionInactive;
    if (suspension) {
      if (!suspended_here) {
        force_release_owned_modifiers("modifier_force_release_mac_suspend");
        native_reset();
        state.clear();
        state.suspended = true;
        set_native_failure(std::string(*suspension));
      }
      suspended_here = true;
      baseline = p.now();
      continue;
    }
    auto current = p.now();
    bool disabled = state.tap_disabled || !tap.enabled();
    if (disabled && !disable_counted) {
      disable_counted = true;
      if (record_tap_disable_storm(disables, current)) {
        set_native_failure(std::string(kTapStorm));
        return TapEnd::WithRetry;
      }
    }
    if (!disabled && !suspended_here && !state.suspended && current - baseline <= std::chrono::seconds(1)) {
      state.recover_lost_releases();
    } else {
      force_release_owned_modifiers("modifier_force_release_mac_resume");
      native_reset();
      state.clear();
      state.seed_held_keys();
      state.suspended = false;
      state.tap_disabled = false;
      if (!tap.enable()) {
        set_native_failure(std::string(kReenableFailed));
        return TapEnd::WithRetry;
      }
      set_native_ready();
      disable_counted = false;
    }
    baseline = current;
    suspended_here = false;
  }
}

// The running tap, for wake_tap.
std::mutex g_running_tap_mutex;
platform::KeyboardTap* g_running_tap = nullptr;  // under g_running_tap_mutex

struct RunningTap {
  explicit RunningTap(platform::KeyboardTap& tap) {
    std::lock_guard lock(g_running_tap_mutex);
    g_running_tap = &tap;
  }
  ~RunningTap() {
    std::lock_guard lock(g_running_tap_mutex);
    g_running_tap = nullptr;
  }
};

void run_tap(StartResult::Sender result, std::shared_ptr<StopSignal> shutdown) {
  auto& p = keyboard_platform();
  std::optional<std::string> failure = p.unavailable();
  if (!failure && !p.trusted()) failure = std::string(kAccessibilityRequired);
  if (!failure) failure = bindings_error();
  if (failure) {
    (void)result.send(std::move(failure));
    return;
  }
  auto state = std::make_unique<TapState>(p);
  state->seed_held_keys();
  auto* raw = state.get();
  auto tap = p.create_tap([raw](TapEvent& e) { return raw->callback(e); });
  if (!tap) {
    (void)result.send(tap.error().message());
    return;
  }
  update_swallowable(**tap, p);  // the keys are taken before the start is reported
  const auto baseline = p.now();
  if (!result.send(std::nullopt)) return;
  TapEnd end;
  {
    RunningTap running(**tap);
    end = health_loop(**tap, *state, p, *shutdown, baseline);
  }
  native_reset();
  state->clear();
  tap->reset();
  if (end == TapEnd::WithRetry && !shutdown->requested() && p.trusted() &&
      !shutdown->wait_for(std::chrono::milliseconds(200)))
    hook_flags().native_retry_requested.store(true);
}

}  // namespace

void wake_tap() {
  std::lock_guard lock(g_running_tap_mutex);
  if (g_running_tap) g_running_tap->wake();
}

void set_capture_active(bool active) {
  hook_flags().capture_active.store(active);
  wake_tap();
}

bool modifier_down(std::uint32_t physical, std::uint64_t flags, bool system_state) {
  const auto* side = side_bits(physical);
  if (!side) return system_state;
  std::uint64_t devices = 0;
  for (const auto& c : kClasses)
    if (c.klass == side->klass) devices = c.devices;
  if (flags & devices) return (flags & side->device) != 0;
  return (flags & side->klass) != 0 && system_state;
}

bool record_tap_disable_storm(std::deque<Instant>& history, Instant at) {
  history.push_back(at);
  while (!history.empty() && at - history.front() > std::chrono::seconds(10)) history.pop_front();
  return history.size() >= 3;
}

std::optional<std::string> bindings_error() {
  auto& p = keyboard_platform();
  std::set<std::uint32_t> unreadable;
  auto check = [&](const platform::hotkey::VoiceHotkey& hk) {
    for (const auto& k : hk.keys())
      if (!readable(p, k.physical_code())) unreadable.insert(k.physical_code());
  };
  if (auto bindings = configured_hotkeys())
    for (const auto& [kind, hk] : bindings->iter()) check(hk.get());
  if (auto* cell = onboarding_hotkeys_cell()) {
    auto guard = cell->read();
    for (const auto& hk : *guard) check(hk);
  }
  if (unreadable.empty()) return std::nullopt;
  std::string names;
  for (auto code : unreadable) {
    if (!names.empty()) names += ", ";
    auto key = HotkeyKey::from_physical_code(code);
    names += key ? key->canonical() : fmt::format("0x{:x}", code);
  }
  return "macOS global shortcuts cannot represent these physical keys: " + names + "; choose other keys and retry";
}

void run_backend(EventSender events, StartResult::Sender start, std::shared_ptr<StopSignal> shutdown) {
  install_binding_panic_hook();
  init_hook_state();
  {
    std::lock_guard lock(*hook_state_mutex());
    auto& s = *hook_state();
    if (s.sender) {
      (void)start.send(std::string(kHookAlreadyRunning));
      return;
    }
    s.sender = events;
    set_shortcut_event_sender(events);
    end_held_press(s);
  }
  (void)configured_hotkeys();
  std::optional<StartResult::Sender> first(std::move(start));
  for (;;) {
    hook_flags().native_retry_requested.store(false);
    StartResult attempt;
    std::thread tap_thread;
    auto panicked = std::make_shared<std::atomic<bool>>(false);
    try {
      tap_thread = rt::spawn_named_thread("parlino-native-keyboard",
                                          [sender = attempt.sender(), shutdown, panicked]() mutable {
                                            try {
                                              run_tap(std::move(sender), shutdown);
                                            } catch (...) {
                                              panicked->store(true);
                                            }
                                          });
    } catch (const std::system_error& e) {
      auto text = fmt::format("failed to start native keyboard thread: {}", e.what());
      set_native_failure(text);
      if (first) (void)std::exchange(first, std::nullopt)->send(text);
    }
    if (tap_thread.joinable()) {
      auto answer = attempt.wait(std::nullopt);
      std::optional<std::string> outcome;
      if (answer.outcome == StartResult::Outcome::Ok) {
        set_native_ready();
      } else {
        outcome = answer.outcome == StartResult::Outcome::Failed ? answer.failure : std::string(kExitedDuringRegistration);
        set_native_failure(*outcome);
      }
      if (first) (void)std::exchange(first, std::nullopt)->send(outcome);
      tap_thread.join();
      if (!shutdown->requested()) {
        if (panicked->load())
          set_native_failure(std::string(kThreadFailed));
        else if (hook_flags().native_backend_active.load())
          set_native_failure(std::string(kSourceEnded));
      }
    }
    hook_flags().native_backend_active.store(false);
    native_reset();
    while (!hook_flags().native_retry_requested.load() && !shutdown->wait_for(std::chrono::milliseconds(50))) continue;
    if (shutdown->requested()) {
      hook_flags().native_backend_active.store(false);
      native_reset();
      return;
    }
  }
}

}  // namespace parlino::keyboard
