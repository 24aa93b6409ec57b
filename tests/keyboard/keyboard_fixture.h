// A keyboard engine on the simulated keyboard, with the process-wide keyboard state put back to
// its start values before each test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "context/foreground.h"
#include "keyboard/capture.h"
#include "keyboard/key_verdict.h"
#include "keyboard/engine.h"
#include "keyboard/processing.h"
#include "platform/sim/foreground_window.h"
#include "platform/sim/keyboard.h"

namespace parlino::test {

namespace mac = platform::sim::mac;

inline std::shared_ptr<platform::sim::SimForegroundWindow> sim_foreground() {
  static auto source = [] {
    auto s = std::make_shared<platform::sim::SimForegroundWindow>();
    platform::install_window_server(s);
    return s;
  }();
  return source;
}

// The backend status feed, installed once per process.
inline rt::Receiver<keyboard::StatusPair>& status_feed() {
  static auto feed = [] {
    auto [tx, rx] = rt::channel<keyboard::StatusPair>();
    keyboard::install_global_status_events(std::move(tx));
    return std::move(rx);
  }();
  return feed;
}

// The shortcut recording's reports, installed once per process.
inline rt::Receiver<keyboard::CaptureKeyEvent>& capture_feed() {
  static auto feed = [] {
    auto [tx, rx] = rt::channel<keyboard::CaptureKeyEvent>();
    keyboard::install_capture_events(std::move(tx));
    return std::move(rx);
  }();
  return feed;
}

// Waits up to 5 s for `done`.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Puts the process-wide keyboard state back to its start values: the held press, the per-key
// tables, key delivery, shortcut recording, the onboarding routing, the installed shortcuts and
// the unread statuses. Defined in keyboard_fixture.cpp, so that this header, which e2e includes,
// stays clear of the module's flags.
void reset_keyboard_state();

class KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_foreground()->set_active_window(0);
    (void)status_feed();
    sim = std::make_shared<platform::sim::SimKeyboard>();
    platform::install_keyboard_platform(sim);
    keyboard::use_keyboard_platform(sim);
    reset_keyboard_state();
  }
  void TearDown() override {
    engine.reset();
    reset_keyboard_state();
  }

  void start_engine() {
    auto started = keyboard::KeyboardEngine::start();
    ASSERT_TRUE(started) << started.error().message();
    engine = std::move(*started);
  }
  void start_ready() {
    start_engine();
    ASSERT_TRUE(eventually([] { return keyboard::KeyboardEngine::global_status().first; }));
  }

  // The shortcut events queued so far, binding-hold reports left out.
  std::vector<keyboard::KeyboardEvent> events() {
    std::vector<keyboard::KeyboardEvent> out;
    while (auto e = engine->events().try_recv())
      if (!std::holds_alternative<keyboard::BindingHold>(*e)) out.push_back(*e);
    return out;
  }

  // The shortcut events of the next `count`, waiting up to 5 s for them (work of other threads).
  std::vector<keyboard::KeyboardEvent> events_until(std::size_t count) {
    std::vector<keyboard::KeyboardEvent> out;
    (void)eventually([&] {
      for (auto& e : events()) out.push_back(std::move(e));
      return out.size() >= count;
    });
    return out;
  }

  // Whether the backend status feed published this reason since the test began.
  bool published(std::string_view reason) {
    while (auto s = status_feed().try_recv()) statuses.push_back(*s);
    for (const auto& s : statuses)
      if (s.second == reason) return true;
    return false;
  }

  bool swallowed(std::uint32_t key, bool down, std::uint64_t flags = 0) {
    auto answer = sim->key(key, down, flags);
    EXPECT_TRUE(answer.has_value());
    return answer && answer->verdict == platform::TapVerdict::Swallow;
  }

  std::shared_ptr<platform::sim::SimKeyboard> sim;
  std::vector<keyboard::StatusPair> statuses;
  std::unique_ptr<keyboard::KeyboardEngine> engine;
};

}  // namespace parlino::test
