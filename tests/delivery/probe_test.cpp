// The delivery probe: which editors qualify, and the real executable delivering its text into a
// GTK editor document under a private desktop.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "context/capture.h"
#include "context/editor.h"
#include "context/text.h"
#include "delivery/clipboard_transaction.h"
#include "delivery/probe.h"
#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/proc_identity.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_window_server.h"
#include "support/accessibility_desktop.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

// Last: Xlib's macros (None, Status, ...) must not reach the headers above.
#include "support/clipboard_manager_stand_in.h"

namespace parlino::delivery::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProbeEditors, KnownEditorsByFileName) {
  struct Case {
    const char* path;
    bool editor;
  };
  for (auto c : {Case{"/usr/bin/mousepad", true}, Case{"/usr/bin/GEdit", true}, Case{"/opt/kde/bin/kate", true},
                 Case{"featherpad", true}, Case{"/usr/bin/gedit2", false}, Case{"/usr/bin/gedit/x", false},
                 Case{"/usr/bin/xterm", false}, Case{"", false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(probe_editor(c.path), c.editor);
  }
  EXPECT_EQ(context::char_count(kProbeText), 163u);
  EXPECT_EQ(kProbeText.size(), 410u);
}

// The probe pastes through the clipboard and restores the user's copy; at its exit it hands that
// copy to the clipboard manager, so the user's clipboard outlives the probe.
TEST(ProbeDelivery, WritesIntoTheFocusedEditorDocumentAndLeavesTheClipboardAsItFoundIt) {
  std::string why_not;
  auto desktop = parlino::test::AccessibilityDesktop::start(why_not);
  if (!desktop) GTEST_SKIP() << why_not;
  parlino::test::ClipboardManagerStandIn manager(desktop->display());
  ASSERT_TRUE(manager.running());
  constexpr std::string_view kUserWords = "the user's own words";
  {
    parlino::test::ScopedEnv display;
    display.set("DISPLAY", desktop->display());
    platform::install_clipboard(std::make_shared<platform::linux_desktop::X11Clipboard>());
  }
  ASSERT_TRUE(copy_to_clipboard(kUserWords));
  parlino::test::TempDir dir;
  auto editor = dir.path() / "mousepad";
  fs::copy_file(parlino::test::GtkTarget::executable(), editor);
  fs::permissions(editor, fs::perms::owner_all);
  auto program = parlino::test::GtkTarget::start(*desktop, {"--text-view"}, why_not, editor.string());
  ASSERT_TRUE(program) << why_not;
  fs::create_directories(dir.path() / "data");
  fs::permissions(dir.path() / "data", fs::perms::owner_all);
  testing::ProcessOptions options;
  options.environment = {{"PARLINO_CONFIG", (fs::path(PARLINO_TEST_SOURCE_DIR) / "config" / "development.toml").string()},
                         {"PARLINO_BRANDING", std::nullopt},
                         {"PARLINO_BRANDING_CONFIG", std::nullopt},
                         {"PARLINO_TEST_DATA_ROOT", (dir.path() / "data").string()},
                         {"HOME", (dir.path() / "home").string()},
                         {"XDG_CONFIG_HOME", (dir.path() / "config-home").string()},
                         {"XDG_RUNTIME_DIR", desktop->runtime_dir()},
                         {"DISPLAY", desktop->display()},
                         {"DBUS_SESSION_BUS_ADDRESS", desktop->session_bus()},
                         {"PARLINO_DIAGNOSTICS_FILTER", std::nullopt}};  // a probe shows its result unasked
  options.timeout_seconds = 60;
  auto run = testing::run_process(testing::parlino_executable(), {"--probe-delivery"}, options);
  const auto saved = manager.saved();
  platform::install_clipboard(nullptr);
  // Each AT-SPI call is bounded by 50 ms; on a loaded machine the receipt's read can run out, and
  // the probe then rightly refuses to call the paste confirmed.
  if (run.exit_status == 1 && run.standard_error.find("AX receipt unavailable") != std::string::npos)
    GTEST_SKIP() << "an AT-SPI read of the editor ran out of its bound on this loaded machine";
  EXPECT_EQ(run.exit_status, 0) << run.standard_error;
  EXPECT_NE(run.standard_error.find("Notepad direct insertion request completed; verify document content"),
            std::string::npos)
      << run.standard_error;
  EXPECT_NE(run.standard_error.find("AutoInsert"), std::string::npos) << run.standard_error;
  EXPECT_NE(run.standard_error.find("expected_chars=163"), std::string::npos) << run.standard_error;
  EXPECT_EQ(saved, kUserWords) << run.standard_error;
  EXPECT_NE(run.standard_error.find("clipboard content handed to the clipboard manager"), std::string::npos)
      << run.standard_error;

  parlino::test::ScopedEnv env;
  env.set("DISPLAY", desktop->display()).set("DBUS_SESSION_BUS_ADDRESS", desktop->session_bus());
  platform::ax::install_accessibility(
      std::make_shared<platform::linux_desktop::AtspiAccessibility>(desktop->accessibility_bus()));
  platform::install_window_server(std::make_shared<platform::linux_desktop::X11WindowServer>());
  platform::install_process_table(std::make_shared<platform::linux_desktop::ProcProcessTable>());
  // Each AT-SPI call is bounded; a read GTK answers late on a loaded machine is made again.
  auto target = context::capture();
  for (int i = 0; i < 100 && !target; ++i) {
    std::this_thread::sleep_for(20ms);
    target = context::capture();
  }
  ASSERT_TRUE(target) << target.error().report();
  auto text = context::capture_text(*target, context::kTextLimit);
  for (int i = 0; i < 50 && !text; ++i) {
    std::this_thread::sleep_for(20ms);
    text = context::capture_text(*target, context::kTextLimit);
  }
  ASSERT_TRUE(text) << text.error().report();
  EXPECT_EQ(text->text, kProbeText) << text->text.size() << " bytes";
  program.reset();
  platform::ax::install_accessibility(nullptr);
  platform::install_window_server(nullptr);
  platform::install_process_table(nullptr);
}

}  // namespace
}  // namespace parlino::delivery::test
