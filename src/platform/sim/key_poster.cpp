/*
 * Turns a shortcut into four recorded key events and runs the test's hooks around them. create
 * makes the sequence and runs one hook; post appends the events and runs the other. A sequence
 * refers to its poster, which must outlive it. Hooks are copied under m_ and run after its
 * release, so they may call posted or set new hooks.
 */
#include "platform/sim/key_poster.h"

namespace parlino::platform::sim {

class SimKeyPoster::Sequence final : public KeySequence {
 public:
  Sequence(SimKeyPoster& poster, SyntheticShortcut shortcut, std::uint64_t window_number)
      : poster_(poster), shortcut_(shortcut), window_number_(window_number) {}
  void post() override {
    using namespace shortcut_keys;
    auto key = shortcut_ == SyntheticShortcut::Paste ? kV : kZ;
    std::function<void(SyntheticShortcut, std::uint64_t window_number)> hook;
    {
      std::lock_guard lock(poster_.m_);
      // Paste records 55 down, 9 down, 9 up, 55 up; the last carries no flag because Command is
      // then released. One lock covers all four, so two sequences cannot interleave.
      for (auto e : {PostedKey{kCommand, true, kCommandFlag, kSyntheticEventTag},
                     PostedKey{key, true, kCommandFlag, kSyntheticEventTag},
                     PostedKey{key, false, kCommandFlag, kSyntheticEventTag},
                     PostedKey{kCommand, false, 0, kSyntheticEventTag}})
        poster_.posted_.push_back(e);
      hook = poster_.on_post_;
    }
    if (hook) hook(shortcut_, window_number_);
  }

 private:
  SimKeyPoster& poster_;
  SyntheticShortcut shortcut_;
  std::uint64_t window_number_;
};

bool SimKeyPoster::modifier_is_down() {
  if (modifier_down_.load()) return true;
  int held = held_reads_.load();
  while (held > 0)
    if (held_reads_.compare_exchange_weak(held, held - 1)) return true;
  return false;
}

std::unique_ptr<KeySequence> SimKeyPoster::create(SyntheticShortcut shortcut, std::uint64_t window_number) {
  if (create_fails_.load()) return nullptr;
  auto sequence = std::make_unique<Sequence>(*this, shortcut, window_number);
  std::function<void()> hook;
  {
    std::lock_guard lock(m_);
    hook = on_create_;
  }
  if (hook) hook();
  return sequence;
}

void SimKeyPoster::set_on_create(std::function<void()> hook) {
  std::lock_guard lock(m_);
  on_create_ = std::move(hook);
}

void SimKeyPoster::set_on_post(std::function<void(SyntheticShortcut, std::uint64_t window_number)> hook) {
  std::lock_guard lock(m_);
  on_post_ = std::move(hook);
}

std::vector<PostedKey> SimKeyPoster::posted() {
  std::lock_guard lock(m_);
  return posted_;
}

}  // namespace parlino::platform::sim
