// A simulated key poster: records every posted event (macOS key code, direction, flags, tag),
// with switches for trust, held modifiers and creation failure, and hooks that let a test act as
// the focused application (a paste arrives) or press a key between the checks.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/key_poster.h"

namespace parlino::platform::sim {

struct PostedKey {
  std::uint32_t key_code = 0;
  bool down = false;
  std::uint64_t flags = 0;
  std::uint32_t tag = 0;
  bool operator==(const PostedKey&) const = default;
};

class SimKeyPoster final : public KeyPoster {
 public:
  bool trusted() override { return trusted_.load(); }
  bool request_permission() override {
    ++permission_requests_;
    return trusted_.load();
  }
  bool modifier_is_down() override;
  std::unique_ptr<KeySequence> create(SyntheticShortcut shortcut, std::uint64_t window_number) override;

  // ---- what tests drive ----
  void set_trusted(bool v) { trusted_.store(v); }
  void set_modifier_down(bool v) { modifier_down_.store(v); }
  // Modifier reads answer down this many more times, then up.
  void hold_modifier_for_reads(int reads) { held_reads_.store(reads); }
  void set_create_fails(bool v) { create_fails_.store(v); }
  // Runs after the events were created (before the poster's caller checks again).
  void set_on_create(std::function<void()> hook);
  // Runs after the four events of a shortcut were posted, with the shortcut and its window.
  void set_on_post(std::function<void(SyntheticShortcut, std::uint64_t window_number)> hook);
  std::vector<PostedKey> posted();
  int permission_requests() const { return permission_requests_.load(); }

 private:
  class Sequence;
  std::atomic<bool> trusted_{true}, modifier_down_{false}, create_fails_{false};
  std::atomic<int> held_reads_{0}, permission_requests_{0};
  std::mutex m_;
  std::function<void()> on_create_;
  std::function<void(SyntheticShortcut, std::uint64_t window_number)> on_post_;
  std::vector<PostedKey> posted_;
};

// macOS key codes of the synthetic shortcuts.
namespace shortcut_keys {
inline constexpr std::uint32_t kCommand = 55, kV = 9, kZ = 6;
inline constexpr std::uint64_t kCommandFlag = 0x100000;
}  // namespace shortcut_keys

}  // namespace parlino::platform::sim
