// A flag that one holder at a time sets: `try_hold` hands out the hold, or nothing while another
// holder keeps it; the flag clears when the hold ends.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

namespace parlino {

class ExclusiveFlag {
 public:
  class Hold {
   public:
    Hold(Hold&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (flag_) flag_->store(false, std::memory_order_release);
    }

   private:
    friend class ExclusiveFlag;
    explicit Hold(std::atomic<bool>* flag) : flag_(flag) {}
    std::atomic<bool>* flag_;
  };

  [[nodiscard]] std::optional<Hold> try_hold() {
    bool expected = false;
    if (!held_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return std::nullopt;
    return Hold(&held_);
  }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace parlino
