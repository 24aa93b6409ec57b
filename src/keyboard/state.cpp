/*
 * Keeps the keyboard module's process-wide state: the press in progress, shortcuts, platform and
 * clock, senders and backend status. Cells made by `once` are published through atomic pointers
 * and never freed, so a non-null pointer stays valid; their contents still need the cell's own
 * lock. The hook accessors return null until init_hook_state has run. A status change updates the
 * flag and the reason, then sends both as a pair to the installed sender. Stamps count from an
 * epoch read once from the installed platform's clock.
 */
#include "keyboard/state.h"

#include <algorithm>
#include <limits>

#include "core/log.h"
#include "keyboard/key_verdict.h"
#include "keyboard/internal/flags.h"

namespace parlino::keyboard {

// Also accepts 16, 17 and 18, which kSideModifiers lacks: 17 passes here but fails
// is_side_modifier, while 162 passes both.
bool is_modifier_code(std::uint32_t code) {
  return code == 16 || code == 17 || code == 18 || code == 91 || code == 92 || (code >= 160 && code <= 165);
}
bool is_side_modifier(std::uint32_t code) {
  return std::find(kSideModifiers.begin(), kSideModifiers.end(), code) != kSideModifiers.end();
}

// Takes no lock itself, so the caller must hold hook_state_mutex.
void reset_press(HookState& s) {
  s.primary_key.reset();
  s.primary_keys.reset();
  s.primary_press_id = 0;
  s.secondary_key.reset();
  s.secondary_keys.reset();
  s.secondary_press_id = 0;
  s.voice_family = false;
  s.conflict_reported = false;
  s.release_slots = {};
  s.started_at.reset();
  s.family_settled.store(false, std::memory_order_release);
  s.family_id = 0;
  s.origin = {};
  s.owned_keys.clear();
}

void end_held_press(HookState& s) {
  s.family_settled.store(true, std::memory_order_release);
  // Must run before reset_press, which zeroes the family_id compared here. The slots stay in the
  // ring, marked cancelled, so a later lookup can still find them.
  for (auto& slot : s.decisions)
    if (slot && slot->family_id == s.family_id) slot->cancelled = true;
  reset_press(s);
}

namespace {

struct HookCell {
  std::mutex mutex;
  HookState state;
};
std::atomic<HookCell*> g_hook{nullptr};
std::atomic<RwCell<HotkeyBindings>*> g_bindings{nullptr};
std::atomic<RwCell<std::vector<platform::hotkey::VoiceHotkey>>*> g_onboarding{nullptr};

// The first load keeps the common path free of the mutex. The second, under it, catches a thread
// that created the value while this one waited; without it two cells could exist and callers would
// lock different ones.
template <class T, class Make>
T& once(std::atomic<T*>& slot, Make make) {
  if (auto* p = slot.load(std::memory_order_acquire)) return *p;
  static std::mutex creation;
  std::lock_guard lock(creation);
  if (auto* p = slot.load(std::memory_order_acquire)) return *p;
  auto* created = make();
  slot.store(created, std::memory_order_release);
  return *created;
}

}  // namespace

std::mutex* hook_state_mutex() {
  auto* c = g_hook.load(std::memory_order_acquire);
  return c ? &c->mutex : nullptr;
}
HookState* hook_state() {
  auto* c = g_hook.load(std::memory_order_acquire);
  return c ? &c->state : nullptr;
}
void init_hook_state() {
  once(g_hook, [] { return new HookCell(); });
}

RwCell<HotkeyBindings>* hotkey_bindings_cell() { return g_bindings.load(std::memory_order_acquire); }
RwCell<HotkeyBindings>& hotkey_bindings_or_init() {
  return once(g_bindings, [] { return new RwCell<HotkeyBindings>(); });
}
RwCell<std::vector<platform::hotkey::VoiceHotkey>>* onboarding_hotkeys_cell() {
  return g_onboarding.load(std::memory_order_acquire);
}
RwCell<std::vector<platform::hotkey::VoiceHotkey>>& onboarding_hotkeys_or_init() {
  return once(g_onboarding, [] { return new RwCell<std::vector<platform::hotkey::VoiceHotkey>>(); });
}

HookFlags& hook_flags() {
  static HookFlags flags;
  return flags;
}

std::uint64_t manual_input_revision() { return hook_flags().manual_input_revision.load(); }
void count_manual_input() { hook_flags().manual_input_revision.fetch_add(1); }

bool key_is_down_code(std::uint32_t code) {
  // The range test comes first, so a code of 512 or more reads as up and never indexes the table.
  return code < kKeyCount && hook_flags().physical_keys[code].load(std::memory_order_relaxed);
}

// Keeps the first three keys and the low nine bits of each code. Codes 162 and 32 give 162 + (32
// << 9) = 16546, plus the count 2 from bit 32. A binding without keys packs to 0.
std::uint64_t pack_binding(const platform::hotkey::VoiceHotkey& hotkey) {
  std::uint64_t packed = 0;
  auto keys = hotkey.keys();
  std::size_t n = std::min<std::size_t>(keys.size(), 3);
  for (std::size_t i = 0; i < n; ++i) packed |= static_cast<std::uint64_t>(keys[i].physical_code() & 0x1FF) << (9 * i);
  return packed | (static_cast<std::uint64_t>(n) << 32);
}

std::vector<std::uint32_t> unpack_binding(std::uint64_t packed) {
  std::vector<std::uint32_t> codes;
  // Capping the count keeps the shifts within the three packed fields, whatever value comes in.
  auto n = std::min<std::uint64_t>(packed >> 32, 3);
  for (std::uint64_t i = 0; i < n; ++i) codes.push_back(static_cast<std::uint32_t>((packed >> (9 * i)) & 0x1FF));
  return codes;
}

// ---- platform and clock ----

namespace {
// A plain pointer that owns nothing; kept_platforms holds the ownership that keeps it valid.
std::atomic<platform::KeyboardPlatform*> g_platform{nullptr};
}  // namespace

namespace {
std::mutex& kept_platforms_mutex() {
  // Allocated and never deleted, so it still works during static destruction.
  static auto* mutex = new std::mutex();
  return *mutex;
}
std::vector<std::shared_ptr<platform::KeyboardPlatform>>& kept_platforms() {
  static auto* kept = new std::vector<std::shared_ptr<platform::KeyboardPlatform>>();
  return *kept;
}
}  // namespace

void use_keyboard_platform(std::shared_ptr<platform::KeyboardPlatform> p) {
  // Every platform used stays alive until exit, never destroyed: detached threads of the module
  // (and of an ended engine) may still reach it, also during static destruction.
  std::lock_guard lock(kept_platforms_mutex());
  // The pointer is taken before p is moved into the list, which would leave p null.
  g_platform.store(p.get(), std::memory_order_release);
  kept_platforms().push_back(std::move(p));
}

void stop_platform_threads() {
  std::vector<std::shared_ptr<platform::KeyboardPlatform>> platforms;
  {
    std::lock_guard lock(kept_platforms_mutex());
    // Works on a copy so that the mutex is free while stop_threads joins; a joined thread that
    // needs this mutex could otherwise never finish.
    platforms = kept_platforms();
  }
  for (auto& p : platforms) p->stop_threads();
}

rt::ThreadSet& module_threads() {
  static rt::ThreadSet threads;
  return threads;
}

platform::KeyboardPlatform& keyboard_platform() {
  if (auto* p = g_platform.load(std::memory_order_acquire)) return *p;
  // Falls back to the platform layer's default when none was installed. The qualified name
  // matters, as the plain one would call this function again.
  use_keyboard_platform(platform::keyboard_platform());
  return *g_platform.load(std::memory_order_acquire);
}

Instant now() { return keyboard_platform().now(); }

Instant monotonic_epoch() {
  // Fixed by the first call and kept even if another platform is installed later.
  static const Instant epoch = now();
  return epoch;
}

std::uint64_t monotonic_stamp_ns(Instant at) {
  auto epoch = monotonic_epoch();
  // An instant at or before the epoch gives 1, and 5 ns after it gives 6, so no stamp is 0.
  if (at <= epoch) return 1;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at - epoch).count();
  auto value = static_cast<std::uint64_t>(ns);
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

std::uint64_t monotonic_stamp_ms(Instant at) {
  auto epoch = monotonic_epoch();
  std::uint64_t ms = 0;
  if (at > epoch) ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(at - epoch).count());
  // The cap before the addition keeps it from wrapping to 0; 1500 ms after the epoch gives 1501.
  return std::min<std::uint64_t>(ms, std::numeric_limits<std::uint64_t>::max() - 1) + 1;
}

// ---- senders ----

namespace {
std::mutex g_sender_mutex;
std::optional<EventSender> g_sender;
std::atomic<rt::Sender<StatusPair>*> g_status_events{nullptr};
RwCell<std::optional<std::string>> g_reason;
}  // namespace

void set_shortcut_event_sender(std::optional<EventSender> sender) {
  // Declared before the lock so that it is destroyed after it: the old sender's destructor runs
  // with the mutex released.
  std::optional<EventSender> previous;
  std::lock_guard lock(g_sender_mutex);
  previous = std::exchange(g_sender, std::move(sender));
}

std::optional<EventSender> shortcut_event_sender() {
  std::lock_guard lock(g_sender_mutex);
  return g_sender;
}

bool install_global_status_events(rt::Sender<StatusPair> sender) {
  auto* created = new rt::Sender<StatusPair>(std::move(sender));
  rt::Sender<StatusPair>* expected = nullptr;
  // Only the first caller wins the exchange. The winning sender is never deleted, which lets
  // notify_global_status use the pointer without a lock; a loser deletes its own copy.
  if (g_status_events.compare_exchange_strong(expected, created)) return true;
  delete created;
  return false;
}

// ---- installed shortcuts and status ----

std::optional<HotkeyBindings> configured_hotkeys() {
  // Creates the default shortcuts when there are none yet, so the result always holds a value. It
  // waits for a writer, unlike onboarding_translation_hotkeys.
  auto guard = hotkey_bindings_or_init().read();
  return *guard;
}

StatusPair global_status() {
  bool active = hook_flags().native_backend_active.load();
  auto guard = g_reason.read();
  return {active, *guard};
}

void notify_global_status() {
  auto* events = g_status_events.load(std::memory_order_acquire);
  // Before a sender is installed the change goes unsent, and a failed send is ignored.
  if (events) (void)events->send(global_status());
}

void set_native_ready() {
  install_binding_panic_hook();
  {
    // The block ends the write before notify_global_status, which reads g_reason on this same
    // thread and would otherwise wait for itself.
    auto guard = g_reason.write();
    // The arrow reaches the optional string, so this clears the reason and not the guard.
    guard->reset();
  }
  hook_flags().native_backend_active.store(true);
  notify_global_status();
}

void set_native_failure(std::string reason) {
  // Logged before the reason is moved away below.
  log::warn(kTarget, "global keyboard unavailable; focused application shortcuts remain available",
            {{"operation", "keyboard_hook"}, {"reason", reason}});
  hook_flags().native_backend_active.store(false);
  {
    auto guard = g_reason.write();
    *guard = std::move(reason);
  }
  notify_global_status();
}

std::optional<std::vector<platform::hotkey::VoiceHotkey>> onboarding_translation_hotkeys(std::uint64_t window) {
  auto onboarding = hook_flags().onboarding_window.load();
  // Window 0 means that no onboarding window is set, so it never matches, even when the caller
  // passes 0.
  if (onboarding == 0 || onboarding != window) return std::nullopt;
  auto* cell = onboarding_hotkeys_cell();
  if (!cell) return std::nullopt;
  auto guard = cell->try_read();
  // A writer holding or awaiting the cell gives the same empty result as having no shortcuts.
  if (!guard || (*guard)->empty()) return std::nullopt;
  return **guard;
}

}  // namespace parlino::keyboard
