// The watch of a field after an insertion against a real GTK entry over AT-SPI, under a private
// Xvfb with a private accessibility bus: a correction typed through XTest, then the chat's Return
// or the focus moving to another window ends the watch with the corrected text.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "context/capture.h"
#include "editing/observation.h"
#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/proc_identity.h"
#include "platform/linux/x11_window_server.h"
#include "support/accessibility_desktop.h"
#include "support/scoped_env.h"
#include "support/x11_client.h"

namespace parlino::editing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kJon = "I met Jon yesterday";

// The real reader, counting its successful reads so that the test acts only after the baseline and once the
// correction had time to settle.
class CountingReader final : public BoundTextReader {
 public:
  explicit CountingReader(std::unique_ptr<BoundTextReader> inner) : inner_(std::move(inner)) {}
  Result<context::BoundTextSnapshot> read_bound_snapshot(std::size_t limit) override {
    auto read = inner_->read_bound_snapshot(limit);
    if (read) ++reads;
    return read;
  }
  bool same_focus() override { return inner_->same_focus(); }
  std::atomic<int> reads{0};

 private:
  std::unique_ptr<BoundTextReader> inner_;
};

// Waits, with a bound, until `done` holds.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class LinuxWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    desktop = parlino::test::AccessibilityDesktop::start(why_not);
    if (!desktop) GTEST_SKIP() << why_not;
    if (!desktop->start_window_manager(why_not)) GTEST_SKIP() << why_not;
    env.set("DISPLAY", desktop->display()).set("DBUS_SESSION_BUS_ADDRESS", desktop->session_bus());
    platform::ax::install_accessibility(
        std::make_shared<platform::linux_desktop::AtspiAccessibility>(desktop->accessibility_bus()));
    platform::install_window_server(std::make_shared<platform::linux_desktop::X11WindowServer>());
    platform::install_process_table(std::make_shared<platform::linux_desktop::ProcProcessTable>());
    program = parlino::test::GtkTarget::start(*desktop, {}, why_not);
    ASSERT_TRUE(program) << why_not;
    ASSERT_TRUE(program->command(fmt::format("set {}", kJon)));
    ASSERT_TRUE(program->command("caret 8"));  // after "I met Jo"
  }
  void TearDown() override {
    cancelled = true;  // a watch left running by a failed step ends at its next poll
    if (watch.valid()) watch.wait();
    program.reset();
    platform::ax::install_accessibility(nullptr);
    platform::install_window_server(nullptr);
    platform::install_process_table(nullptr);
  }

  // Captures and binds the focused entry (the program registers and takes the focus shortly after
  // start) and starts the watch on a thread of its own.
  void start_watch() {
    // On a loaded machine a bounded AT-SPI call that GTK answers late, or a capture taken before the
    // window manager had activated the window, ends the watch before its baseline; it is started
    // again from a new capture, as the next dictation would.
    ASSERT_TRUE(wait_for([&] {
      auto list = context::native_windows();
      return list && std::ranges::any_of(*list, [&](const context::NativeWindow& w) {
               return w.number == program->first_window() && w.active;
             });
    })) << "the window manager did not activate the editor";
    std::string stopped;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto target = context::capture();
      for (int i = 0; i < 200 && (!target || target->role != "AXTextField"); ++i) {
        std::this_thread::sleep_for(50ms);
        target = context::capture();
      }
      ASSERT_TRUE(target) << target.error().report();
      auto bound = bind_focused_field(*target);
      if (!bound) {
        stopped = bound.error().report();
        continue;
      }
      reader = std::make_shared<CountingReader>(std::move(*bound));
      watch = std::async(std::launch::async, [r = reader, c = &cancelled] {
        return watch_bound_field(*r, kJon, [c] { return !c->load(); });
      });
      ASSERT_TRUE(wait_for([&] { return reader->reads >= 1 || watch.wait_for(0s) == std::future_status::ready; }));
      if (watch.wait_for(0s) != std::future_status::ready) return;
      const auto early = watch.get();
      stopped = std::holds_alternative<edit_diff::Reason>(early) ? std::string(std::get<edit_diff::Reason>(early)) : "observed";
    }
    FAIL() << "the watch never took its baseline: " << stopped;
  }

  // Types the "h" of "John" after the baseline was read, and waits until the watch read the new text
  // often enough for it to count as stable.
  void correct() {
    ASSERT_TRUE(parlino::test::type_into_window(desktop->display(), "Target editor", "h"));
    ASSERT_EQ(program->await_entry_text(10s, kJon.size() + 1), "I met John yesterday");
    const int seen = reader->reads;
    ASSERT_TRUE(wait_for([&] { return reader->reads >= seen + 5 || watch.wait_for(0s) == std::future_status::ready; }));
    if (watch.wait_for(0s) == std::future_status::ready) {
      const auto early = watch.get();
      FAIL() << "the watch ended before the correction settled: "
             << (std::holds_alternative<edit_diff::Reason>(early) ? std::get<edit_diff::Reason>(early) : std::get<edit_diff::EditObservation>(early).trigger);
    }
  }

  // The watch's outcome; a watch still running after the bound counts as a stop.
  ObservationOutcome finished() {
    if (watch.wait_for(20s) != std::future_status::ready) return edit_diff::Reason("watch_did_not_end");
    return watch.get();
  }

  parlino::test::ScopedEnv env;
  std::unique_ptr<parlino::test::AccessibilityDesktop> desktop;
  std::unique_ptr<parlino::test::GtkTarget> program;
  std::shared_ptr<CountingReader> reader;
  std::atomic<bool> cancelled{false};
  std::future<ObservationOutcome> watch;
};

TEST_F(LinuxWatchTest, ATypedCorrectionSentWithReturnIsObserved) {
  ASSERT_NO_FATAL_FAILURE(start_watch());
  ASSERT_NO_FATAL_FAILURE(correct());
  keyboard::signal_enter();
  ASSERT_TRUE(program->command("clear"));  // the chat sends and empties the field
  const auto outcome = finished();
  const auto* observation = std::get_if<edit_diff::EditObservation>(&outcome);
  ASSERT_TRUE(observation) << "stopped: " << std::get<edit_diff::Reason>(outcome);
  EXPECT_EQ(observation->trigger, "press_enter");
  ASSERT_EQ(observation->changes.size(), 1u);
  EXPECT_EQ(observation->changes[0], (edit_diff::EditChange{8, 8, "", "h"}));
}

TEST_F(LinuxWatchTest, FocusMovingToAnotherWindowEndsWithTheStableText) {
  ASSERT_NO_FATAL_FAILURE(start_watch());
  ASSERT_NO_FATAL_FAILURE(correct());
  ASSERT_TRUE(program->command("front 2"));
  const auto outcome = finished();
  const auto* observation = std::get_if<edit_diff::EditObservation>(&outcome);
  ASSERT_TRUE(observation) << "stopped: " << std::get<edit_diff::Reason>(outcome);
  EXPECT_EQ(observation->trigger, "focus_changed");
  EXPECT_EQ(edit_diff::reconstruct_edited_text(observation->inserted_text, observation->changes), "I met John yesterday");
}

}  // namespace
}  // namespace parlino::editing
