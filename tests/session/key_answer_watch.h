// When the session controller answered each key, from its own log events: the key entries by
// event, outcome and reason ("voice_down accepted stop_recording"), and the cancellation request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"

namespace parlino::session::test_support {

inline constexpr std::string_view kKeyReached = "shortcut input reached the session controller";
inline constexpr std::string_view kCancelRequested = "user requested recording cancellation";

class KeyAnswerWatch {
 public:
  using SteadyClock = std::chrono::steady_clock;

  explicit KeyAnswerWatch(std::chrono::seconds limit) : limit_(limit) {}

  // Waits for an answer `what` logged after `since`; its arrival, or none at the limit.
  std::optional<SteadyClock::time_point> wait(std::string_view what, SteadyClock::time_point since) {
    std::unique_lock lock(m_);
    std::optional<SteadyClock::time_point> found;
    cv_.wait_for(lock, limit_, [&] {
      for (const Answer& a : answers_)
        if (a.what == what && a.at >= since) found = a.at;
      return found.has_value();
    });
    return found;
  }

 private:
  struct Answer {
    SteadyClock::time_point at;
    std::string what;
  };

  static std::string describe(const log::Event& e) {
    if (e.message != kKeyReached) return e.message;
    const auto text = [&](std::string_view name) {
      const log::FieldValue* f = e.field(name);
      return f ? f->to_string() : std::string();
    };
    return fmt::format("{} {} {}", text("keyboard_event"), text("keyboard_outcome"), text("keyboard_reason"));
  }

  std::chrono::seconds limit_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
  // Last, so that it ends before what its callback touches.
  log::Subscription subscription_ = log::subscribe(*log::Filter::parse("info"), [this](const log::Event& e) {
    if (e.message != kKeyReached && e.message != kCancelRequested) return;
    const auto at = SteadyClock::now();
    std::lock_guard lock(m_);
    answers_.push_back({at, describe(e)});
    cv_.notify_all();
  });
};

}  // namespace parlino::session::test_support
