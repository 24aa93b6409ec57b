// Target capture against a real GTK program over AT-SPI, under a private Xvfb with a private
// session bus and accessibility bus.
#include <gtest/gtest.h>

#include <thread>

#include "context/text.h"
#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/proc_identity.h"
#include "platform/linux/x11_window_server.h"
#include "support/accessibility_desktop.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace parlino::context::test {
namespace {

using namespace std::chrono_literals;

class LinuxCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    desktop = parlino::test::AccessibilityDesktop::start(why_not);
    if (!desktop) GTEST_SKIP() << why_not;
    if (managed() && !desktop->start_window_manager(why_not)) GTEST_SKIP() << why_not;
    env.set("DISPLAY", desktop->display()).set("DBUS_SESSION_BUS_ADDRESS", desktop->session_bus());
    ax::install_accessibility(
        std::make_shared<platform::linux_desktop::AtspiAccessibility>(desktop->accessibility_bus()));
    platform::install_window_server(std::make_shared<platform::linux_desktop::X11WindowServer>());
    platform::install_process_table(std::make_shared<platform::linux_desktop::ProcProcessTable>());
    program = parlino::test::GtkTarget::start(*desktop, {}, why_not);
    ASSERT_TRUE(program) << why_not;
  }
  virtual bool managed() const { return false; }
  void TearDown() override {
    program.reset();
    ax::install_accessibility(nullptr);
    platform::install_window_server(nullptr);
    platform::install_process_table(nullptr);
  }

  // The program registers with the accessibility bus and takes the focus shortly after start.
  Result<TargetContext> settled_capture() {
    auto target = capture();
    for (int i = 0; i < 200 && (!target || target->role != "AXTextField"); ++i) {
      std::this_thread::sleep_for(50ms);
      target = capture();
    }
    return target;
  }

  parlino::test::ScopedEnv env;
  std::unique_ptr<parlino::test::AccessibilityDesktop> desktop;
  std::unique_ptr<parlino::test::GtkTarget> program;
};

TEST_F(LinuxCaptureTest, CapturesAndReadsTheFocusedEntry) {
  auto target = settled_capture();
  ASSERT_TRUE(target) << target.error().report();
  EXPECT_EQ(target->pid, static_cast<std::uint32_t>(program->pid()));
  EXPECT_EQ(target->window_number, program->first_window());
  EXPECT_TRUE(target->executable_path.ends_with("parlino-gtk-target")) << target->executable_path;
  EXPECT_EQ(target->role, "AXTextField");
  EXPECT_TRUE(target->typable);
  auto again = settled_capture();
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_EQ(again->binding_id, target->binding_id);

  // A bounded AT-SPI call that GTK answers late on a loaded machine ends a read; it is read again.
  auto snapshot = capture_text(*target, kTextLimit);
  for (int i = 0; i < 100 && !snapshot; ++i) {
    std::this_thread::sleep_for(20ms);
    snapshot = capture_text(*target, kTextLimit);
  }
  ASSERT_TRUE(snapshot) << snapshot.error().report();
  EXPECT_EQ(snapshot->text, "hello world");
  EXPECT_EQ(snapshot->caret, 5u);
  // The label's text extents exist once GTK has laid the window out; a call GTK answers later than
  // its 50 ms bound (a loaded machine) ends that read, so it is read again.
  auto guarded = capture_text_guarded(*target, kTextLimit, {});
  for (int i = 0; i < 100 && (!guarded || guarded->document.nearby.empty()); ++i) {
    std::this_thread::sleep_for(20ms);
    guarded = capture_text_guarded(*target, kTextLimit, {});
  }
  ASSERT_TRUE(guarded) << guarded.error().report();
  EXPECT_EQ(guarded->document.window_title, "Target editor");
  EXPECT_EQ(guarded->document.nearby, std::vector<std::string>{"Subject: quarterly plan"});
  auto verdict = revalidate(*target).verdict;
  for (int i = 0; i < 100 && verdict == TargetRevalidation::CaptureFailed; ++i) {
    std::this_thread::sleep_for(20ms);
    verdict = revalidate(*target).verdict;
  }
  EXPECT_EQ(verdict, TargetRevalidation::Valid);
}

TEST_F(LinuxCaptureTest, RevalidationFollowsTheDesktop) {
  auto target = settled_capture();
  ASSERT_TRUE(target) << target.error().report();
  ASSERT_TRUE(program->command("front 2"));
  TargetRevalidation verdict = TargetRevalidation::Valid;
  for (int i = 0; i < 100 && (verdict == TargetRevalidation::Valid || verdict == TargetRevalidation::CaptureFailed);
       ++i) {
    std::this_thread::sleep_for(20ms);
    verdict = revalidate(*target).verdict;
  }
  EXPECT_EQ(name(verdict), "ForegroundChanged");
  EXPECT_TRUE(ContextEngine::activate_selection_target(*target));
  ASSERT_TRUE(program->command("close 1"));
  EXPECT_EQ(name(revalidate(*target).verdict), "WindowGone");
}

TEST_F(LinuxCaptureTest, APasswordEntryIsSecure) {
  ASSERT_TRUE(settled_capture());
  ASSERT_TRUE(program->command("focus password"));
  auto target = capture();
  for (int i = 0; i < 100 && (!target || target->role != "AXSecureTextField"); ++i) {
    std::this_thread::sleep_for(20ms);
    target = capture();
  }
  ASSERT_TRUE(target) << target.error().report();
  EXPECT_EQ(target->role, "AXSecureTextField");
  EXPECT_FALSE(target->typable);
}

TEST_F(LinuxCaptureTest, TheProbeReportsTheFocusedEntry) {
  ASSERT_TRUE(settled_capture());
  parlino::test::TempDir root;
  parlino::testing::ProcessOptions options;
  options.environment = {{"DISPLAY", desktop->display()},
                         {"DBUS_SESSION_BUS_ADDRESS", desktop->session_bus()},
                         {"PARLINO_CONFIG", PARLINO_TEST_SOURCE_DIR "/config/development.toml"},
                         {"PARLINO_TEST_DATA_ROOT", root.path().string()},
                         {"HOME", root.path().string()},
                         {"PARLINO_DIAGNOSTICS_FILTER", std::nullopt}};  // a probe shows its result unasked
  auto probe = parlino::testing::run_process(parlino::testing::parlino_executable(), {"--probe-target"}, options);
  EXPECT_EQ(probe.exit_status, 0) << probe.standard_error;
  EXPECT_NE(probe.standard_error.find("foreground target probe passed"), std::string::npos) << probe.standard_error;
  EXPECT_NE(probe.standard_error.find("is_editable=true"), std::string::npos) << probe.standard_error;
  options.environment["DISPLAY"] = std::nullopt;
  auto headless = parlino::testing::run_process(parlino::testing::parlino_executable(), {"--probe-target"}, options);
  EXPECT_EQ(headless.exit_status, 1);
  EXPECT_NE(headless.standard_error.find("Error: the window server is unavailable\n"), std::string::npos)
      << headless.standard_error;
  EXPECT_EQ(headless.standard_error.find("Caused by"), std::string::npos) << headless.standard_error;
}

// The same desktop with openbox framing the windows.
class LinuxManagedCaptureTest : public LinuxCaptureTest {
 protected:
  bool managed() const override { return true; }

  // The first window's entry in the window list, once its client area is at `x`, `y` (any place
  // when not given).
  std::optional<NativeWindow> first_window(std::optional<std::pair<double, double>> at = {}) {
    for (int i = 0; i < 250; ++i) {
      if (auto list = native_windows())
        for (const auto& w : *list)
          if (w.number == program->first_window() && (!at || (w.bounds.x == at->first && w.bounds.y == at->second)))
            return w;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

TEST_F(LinuxManagedCaptureTest, TheFramedWindowIsAssociatedWhereverItMoves) {
  auto target = settled_capture();
  ASSERT_TRUE(target) << target.error().report();
  EXPECT_EQ(target->window_number, program->first_window());
  EXPECT_EQ(target->role, "AXTextField");
  auto framed = first_window();
  ASSERT_TRUE(framed && framed->frame);
  EXPECT_TRUE(framed->active);
  // The window manager's decoration makes the frame larger than the client area.
  EXPECT_GT(framed->frame->height, framed->bounds.height);

  ASSERT_TRUE(program->command("move 300 200"));
  auto moved = first_window(std::pair{300.0 + (framed->bounds.x - framed->frame->x),
                                      200.0 + (framed->bounds.y - framed->frame->y)});
  ASSERT_TRUE(moved) << "the window manager did not move the window";
  auto verdict = revalidate(*target).verdict;
  for (int i = 0; i < 100 && verdict == TargetRevalidation::CaptureFailed; ++i) {
    std::this_thread::sleep_for(20ms);
    verdict = revalidate(*target).verdict;
  }
  EXPECT_EQ(name(verdict), "Valid");
  auto again = settled_capture();
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_EQ(again->window_number, program->first_window());
  EXPECT_EQ(again->binding_id, target->binding_id);
}

}  // namespace
}  // namespace parlino::context::test
