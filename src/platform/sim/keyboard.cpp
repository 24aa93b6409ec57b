/*
 * Simulates a keyboard tap, key state, key code tables and a clock that tests move. deliver queues
 * an event under m_ and waits on cv_; Tap::run_slice pops it, calls the callback with m_ released
 * and files the verdict under the event's id, which ends the wait. run_slice must therefore run on
 * a different thread from the one delivering. A tap enters itself in tap_ through create_tap and
 * leaves on destruction; without one, nothing is queued.
 */
#include "platform/sim/keyboard.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/hotkey.h"

namespace parlino::platform::sim {
namespace {

// The 115 macOS key codes with a key, by the key's canonical name.
struct Pair {
  std::uint32_t mac;
  std::string_view name;
};
constexpr std::array<Pair, 115> kPairs{{
    {0, "KeyA"},   {1, "KeyS"},   {2, "KeyD"},   {3, "KeyF"},   {4, "KeyH"},   {5, "KeyG"},   {6, "KeyZ"},
    {7, "KeyX"},   {8, "KeyC"},   {9, "KeyV"},   {11, "KeyB"},  {12, "KeyQ"},  {13, "KeyW"},  {14, "KeyE"},
    {15, "KeyR"},  {16, "KeyY"},  {17, "KeyT"},  {31, "KeyO"},  {32, "KeyU"},  {34, "KeyI"},  {35, "KeyP"},
    {37, "KeyL"},  {38, "KeyJ"},  {40, "KeyK"},  {45, "KeyN"},  {46, "KeyM"},  {18, "Digit1"}, {19, "Digit2"},
    {20, "Digit3"}, {21, "Digit4"}, {22, "Digit6"}, {23, "Digit5"}, {25, "Digit9"}, {26, "Digit7"}, {28, "Digit8"},
    {29, "Digit0"}, {24, "Equal"}, {27, "Minus"}, {30, "BracketRight"}, {33, "BracketLeft"}, {39, "Quote"},
    {41, "Semicolon"}, {42, "Backslash"}, {43, "Comma"}, {44, "Slash"}, {47, "Period"}, {50, "Backquote"},
    {36, "Enter"}, {48, "Tab"}, {49, "Space"}, {51, "Backspace"}, {53, "Escape"}, {117, "Delete"},
    {55, "MetaLeft"}, {54, "MetaRight"}, {56, "ShiftLeft"}, {60, "ShiftRight"}, {58, "AltLeft"}, {61, "AltRight"},
    {59, "ControlLeft"}, {62, "ControlRight"}, {57, "CapsLock"}, {65, "NumpadDecimal"}, {67, "NumpadMultiply"},
    {69, "NumpadAdd"}, {75, "NumpadDivide"}, {76, "NumpadEnter"}, {78, "NumpadSubtract"}, {81, "NumpadEqual"},
    {82, "Numpad0"}, {83, "Numpad1"}, {84, "Numpad2"}, {85, "Numpad3"}, {86, "Numpad4"}, {87, "Numpad5"},
    {88, "Numpad6"}, {89, "Numpad7"}, {91, "Numpad8"}, {92, "Numpad9"}, {95, "NumpadComma"}, {122, "F1"},
    {120, "F2"},   {99, "F3"},    {118, "F4"},   {96, "F5"},    {97, "F6"},    {98, "F7"},    {100, "F8"},
    {101, "F9"},   {109, "F10"},  {103, "F11"},  {111, "F12"},  {105, "F13"},  {107, "F14"},  {113, "F15"},
    {106, "F16"},  {64, "F17"},   {79, "F18"},   {80, "F19"},   {90, "F20"},   {72, "AudioVolumeUp"},
    {73, "AudioVolumeDown"}, {74, "AudioVolumeMute"}, {115, "Home"}, {119, "End"}, {116, "PageUp"},
    {121, "PageDown"}, {123, "ArrowLeft"}, {124, "ArrowRight"}, {125, "ArrowDown"}, {126, "ArrowUp"},
    {10, "IntlBackslash"}, {71, "NumLock"}, {114, "Insert"}, {110, "ContextMenu"},
}};

// Both arrays are indexed directly by code, and an empty slot means no known key.
struct Table {
  std::array<std::optional<std::uint32_t>, 256> physical{};
  std::array<std::optional<std::uint32_t>, 512> mac{};
  std::vector<std::uint32_t> codes;
};
// Built on first use; the language makes other threads wait for the static's initialisation, and
// after that it is only read.
const Table& table() {
  static const Table t = [] {
    Table t;
    for (const auto& p : kPairs) {
      auto key = platform::hotkey::parse_key(p.name);
      // A name that parse_key does not accept is left out of both arrays and the list.
      if (!key) continue;
      auto code = key->physical_code();
      t.physical[p.mac] = code;
      // For the pair 0, KeyA, physical[0] holds the key's physical code and mac at that code holds
      // 0. If two pairs shared a physical code, the first would win.
      if (code < 512 && !t.mac[code]) t.mac[code] = p.mac;
      t.codes.push_back(p.mac);
    }
    // The pairs are not in code order (17 is followed by 31), so the list is sorted here.
    std::sort(t.codes.begin(), t.codes.end());
    return t;
  }();
  return t;
}

}  // namespace

class SimKeyboard::Tap final : public KeyboardTap {
 public:
  Tap(std::shared_ptr<SimKeyboard> owner, Callback callback) : owner_(std::move(owner)), callback_(std::move(callback)) {}
  ~Tap() override {
    std::lock_guard lock(owner_->m_);
    // A later create_tap may have put another tap here, which must stay registered.
    if (owner_->tap_ == this) owner_->tap_ = nullptr;
    // Events nobody will handle now are answered as passed.
    for (auto& p : owner_->queue_) owner_->answers_[p.id] = {TapVerdict::Pass, p.event.flags};
    owner_->queue_.clear();
    // Wakes a waiting deliver at once, so it need not sit out its timeout.
    owner_->cv_.notify_all();
  }

  // The simulated tap is driven in slices: it never sleeps for input.
  void wait_for_input() override {}
  void wake() override {}

  void run_slice(std::chrono::nanoseconds slice) override {
    // The deadline limits waiting, not work: a slice of zero still handles everything queued
    // before it returns.
    auto deadline = std::chrono::steady_clock::now() + slice;
    std::unique_lock lock(owner_->m_);
    for (;;) {
      while (!owner_->queue_.empty()) {
        auto pending = owner_->queue_.front();
        owner_->queue_.pop_front();
        // The callback runs unlocked because calls it may make, such as key_state or post_marked,
        // take m_ themselves.
        lock.unlock();
        auto verdict = callback_(pending.event);
        lock.lock();
        // Id 0 marks events from post_marked. Nobody waits for those, so an answer filed here
        // would never be collected.
        if (pending.id != 0) owner_->answers_[pending.id] = {verdict, pending.event.flags};
        owner_->cv_.notify_all();
      }
      // An event that arrives just as the wait times out is still handled, by going round again.
      if (owner_->cv_.wait_until(lock, deadline) == std::cv_status::timeout && owner_->queue_.empty()) return;
    }
  }
  bool enable() override {
    std::lock_guard lock(owner_->m_);
    // With reenable_fails_ set the flag stays as it was, so the answer is false only if the tap
    // was disabled before.
    if (!owner_->reenable_fails_.load()) owner_->tap_enabled_ = true;
    return owner_->tap_enabled_;
  }
  bool enabled() override {
    std::lock_guard lock(owner_->m_);
    return owner_->tap_enabled_;
  }
  std::optional<std::string> broken() override {
    std::lock_guard lock(owner_->m_);
    return owner_->broken_;
  }
  void set_swallowable(std::span<const std::uint32_t> key_codes, bool) override {
    std::lock_guard lock(owner_->m_);
    // Recorded for swallowable() to report; run_slice passes events to the callback whatever this
    // list holds.
    owner_->swallowable_.assign(key_codes.begin(), key_codes.end());
  }

 private:
  // Keeps the keyboard alive until the destructor has finished with its queue and lock.
  std::shared_ptr<SimKeyboard> owner_;
  Callback callback_;
};

SimKeyboard::SimKeyboard() = default;

Result<std::unique_ptr<KeyboardTap>> SimKeyboard::create_tap(Callback callback) {
  std::unique_lock lock(m_);
  // Blocks while a test holds the start. The failure is read after the wait, so one set meanwhile
  // still applies.
  cv_.wait(lock, [&] { return !start_held_; });
  if (create_failure_) return fail(*create_failure_);
  auto tap = std::make_unique<Tap>(shared_from_this(), std::move(callback));
  // A plain pointer, as the caller owns the tap; the tap's destructor resets it.
  tap_ = tap.get();
  tap_enabled_ = true;
  cv_.notify_all();
  return std::unique_ptr<KeyboardTap>(std::move(tap));
}

bool SimKeyboard::key_state(std::uint32_t key_code) {
  std::lock_guard lock(m_);
  // Codes beyond the state table read as up.
  return key_code < key_state_.size() && key_state_[key_code];
}

void SimKeyboard::post_marked(std::uint32_t key_code, bool down) {
  std::lock_guard lock(m_);
  posts_.emplace_back(key_code, down);
  if (key_code < key_state_.size()) key_state_[key_code] = down;
  // The post and the key state are recorded even without a tap; only queueing needs one.
  if (!tap_) return;
  TapEvent e;
  e.type = down ? TapEvent::Type::KeyDown : TapEvent::Type::KeyUp;
  e.key_code = key_code;
  e.marked = true;
  // Does not wait for an answer, so the callback can post from the tap's own thread without
  // blocking on itself.
  queue_.push_back({e, 0});
  cv_.notify_all();
}

Result<void> SimKeyboard::prompt_trust() {
  prompts_.fetch_add(1);
  return {};
}

std::optional<std::uint32_t> SimKeyboard::physical_code(std::uint32_t key_code) {
  // The limits here and in key_code match the table sizes, so 256 or above answers none.
  return key_code < 256 ? table().physical[key_code] : std::nullopt;
}
std::optional<std::uint32_t> SimKeyboard::key_code(std::uint32_t physical_code) {
  return physical_code < 512 ? table().mac[physical_code] : std::nullopt;
}
std::vector<std::uint32_t> SimKeyboard::key_codes() { return table().codes; }

std::chrono::steady_clock::time_point SimKeyboard::now() {
  {
    std::lock_guard lock(clock_m_);
    // A test clock replaces base plus offset entirely; setting an empty function brings that sum
    // back.
    if (clock_) return clock_();
  }
  return base_ + std::chrono::nanoseconds(offset_ns_.load());
}
void SimKeyboard::use_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lock(clock_m_);
  clock_ = std::move(clock);
}
// Has no effect on now() while a test clock is set, but the offset still adds up and shows once
// the clock is removed.
void SimKeyboard::advance(std::chrono::nanoseconds by) { offset_ns_.fetch_add(by.count()); }

std::optional<SimKeyboard::Delivered> SimKeyboard::deliver(TapEvent event, bool update_state) {
  std::unique_lock lock(m_);
  if (!tap_) return std::nullopt;
  // Updated before the event is queued, so a callback that asks key_state already sees the key's
  // new position.
  if (update_state && event.key_code < key_state_.size()) {
    if (event.type == TapEvent::Type::KeyDown) key_state_[event.key_code] = true;
    if (event.type == TapEvent::Type::KeyUp) key_state_[event.key_code] = false;
  }
  auto id = next_id_++;
  queue_.push_back({event, id});
  cv_.notify_all();
  // The wait releases m_, which lets run_slice take the event. If no slice answers within five
  // seconds, the result is none.
  if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return answers_.contains(id); })) return std::nullopt;
  auto answer = answers_[id];
  answers_.erase(id);
  return answer;
}

std::optional<SimKeyboard::Delivered> SimKeyboard::key(std::uint32_t key_code, bool down, std::uint64_t flags) {
  TapEvent e;
  e.type = down ? TapEvent::Type::KeyDown : TapEvent::Type::KeyUp;
  e.key_code = key_code;
  e.flags = flags;
  return deliver(e);
}

void SimKeyboard::drain() {
  // Events are handled in order: once this one is answered, every earlier one was handled.
  TapEvent nothing;
  // Other is neither down nor up, so no key state changes, though the callback does receive the
  // event. Marked posts queued earlier are handled first as well.
  nothing.type = TapEvent::Type::Other;
  (void)deliver(nothing);
}

// Changes the state without queueing an event, so the tap hears nothing of it.
void SimKeyboard::set_key_state(std::uint32_t key_code, bool down) {
  std::lock_guard lock(m_);
  if (key_code < key_state_.size()) key_state_[key_code] = down;
}
std::vector<std::pair<std::uint32_t, bool>> SimKeyboard::posts() {
  std::lock_guard lock(m_);
  return posts_;
}
void SimKeyboard::clear_posts() {
  std::lock_guard lock(m_);
  posts_.clear();
}
void SimKeyboard::set_tap_enabled(bool v) {
  std::lock_guard lock(m_);
  // Sets what enabled() reports; whether deliver queues an event depends on a tap existing, not on
  // this flag.
  tap_enabled_ = v;
}
void SimKeyboard::set_broken(std::optional<std::string> reason) {
  std::lock_guard lock(m_);
  broken_ = std::move(reason);
}
void SimKeyboard::set_create_failure(std::optional<std::string> reason) {
  std::lock_guard lock(m_);
  create_failure_ = std::move(reason);
}
void SimKeyboard::set_start_held(bool held) {
  std::lock_guard lock(m_);
  start_held_ = held;
  // Wakes a create_tap that is waiting so it checks the flag again.
  cv_.notify_all();
}
bool SimKeyboard::tap_enabled() {
  std::lock_guard lock(m_);
  return tap_enabled_;
}
// True from create_tap until that tap is destroyed, even while it is disabled.
bool SimKeyboard::tap_running() {
  std::lock_guard lock(m_);
  return tap_ != nullptr;
}
std::vector<std::uint32_t> SimKeyboard::swallowable() {
  std::lock_guard lock(m_);
  return swallowable_;
}

}  // namespace parlino::platform::sim
