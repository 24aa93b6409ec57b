// A simulated keyboard: a fake tap fed by tests with key events in macOS key codes, modifier
// flags and media keys; a key-state table; marked posts recorded and fed back to the tap; switches
// for trust, Secure Input, the session, a disabled, slow, failing or broken tap; a manual clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/keyboard_tap.h"

namespace parlino::platform::sim {

class SimKeyboard final : public KeyboardPlatform, public std::enable_shared_from_this<SimKeyboard> {
 public:
  SimKeyboard();

  std::optional<std::string> unavailable() override { return std::nullopt; }
  Result<std::unique_ptr<KeyboardTap>> create_tap(Callback callback) override;
  bool key_state(std::uint32_t key_code) override;
  void post_marked(std::uint32_t key_code, bool down) override;
  bool trusted() override { return trusted_.load(); }
  Result<void> prompt_trust() override;
  bool secure_input() override { return secure_input_.load(); }
  bool session_active() override { return session_active_.load(); }
  std::optional<std::uint32_t> physical_code(std::uint32_t key_code) override;
  std::optional<std::uint32_t> key_code(std::uint32_t physical_code) override;
  std::vector<std::uint32_t> key_codes() override;
  std::chrono::steady_clock::time_point now() override;

  // ---- what tests drive ----
  struct Delivered {
    TapVerdict verdict;
    std::uint64_t flags;  // the event's flags after the callback
  };
  // Hands one event to the running tap and waits (at most 5 s) for the callback's answer; none
  // when no tap runs. Key events update the key-state table first unless `update_state` is false.
  std::optional<Delivered> deliver(TapEvent event, bool update_state = true);
  std::optional<Delivered> key(std::uint32_t key_code, bool down, std::uint64_t flags = 0);
  // Waits until every queued event (marked re-injections included) was handled.
  void drain();
  void set_key_state(std::uint32_t key_code, bool down);
  std::vector<std::pair<std::uint32_t, bool>> posts();
  void clear_posts();

  void set_trusted(bool v) { trusted_.store(v); }
  void set_secure_input(bool v) { secure_input_.store(v); }
  void set_session_active(bool v) { session_active_.store(v); }
  void set_tap_enabled(bool v);       // the system disabled the tap (false)
  bool tap_enabled();
  void set_reenable_fails(bool v) { reenable_fails_.store(v); }
  void set_broken(std::optional<std::string> reason);
  void set_create_failure(std::optional<std::string> reason);
  void set_start_held(bool held);     // tap creation waits until released
  std::uint32_t prompts() const { return prompts_.load(); }
  bool tap_running();
  std::vector<std::uint32_t> swallowable();
  void advance(std::chrono::nanoseconds by);
  // Reads the time from `clock` instead (another simulated world's, so that both keep one time);
  // its own again without one.
  void use_clock(std::function<std::chrono::steady_clock::time_point()> clock);

 private:
  class Tap;
  struct Pending {
    TapEvent event;
    std::uint64_t id = 0;
  };

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Pending> queue_;
  std::map<std::uint64_t, Delivered> answers_;
  std::uint64_t next_id_ = 1;
  Tap* tap_ = nullptr;
  bool start_held_ = false;
  std::optional<std::string> create_failure_;
  std::optional<std::string> broken_;
  bool tap_enabled_ = true;
  std::vector<std::uint32_t> swallowable_;
  std::vector<std::pair<std::uint32_t, bool>> posts_;
  std::array<bool, 256> key_state_{};

  std::atomic<bool> trusted_{true}, secure_input_{false}, session_active_{true}, reenable_fails_{false};
  std::atomic<std::uint32_t> prompts_{0};
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_ns_{0};
  std::mutex clock_m_;
  std::function<std::chrono::steady_clock::time_point()> clock_;  // guarded by clock_m_
};

// macOS key codes of some keys, for tests.
namespace mac {
inline constexpr std::uint32_t kA = 0, kSpace = 49, kReturn = 36, kEscape = 53, kKeypadEnter = 76, kShift = 56,
                               kRightShift = 60, kOption = 58, kRightOption = 61, kControl = 59, kK = 40;
}  // namespace mac

}  // namespace parlino::platform::sim
