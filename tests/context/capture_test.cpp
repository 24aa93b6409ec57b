// Target capture on the simulated desktop: the foreign field, its failures, and own windows.
#include <fmt/format.h>

#include "shell/main_thread.h"
#include "shell/headless/headless_shell.h"
#include "sim_desktop.h"

namespace parlino::context::test {
namespace {

using namespace std::chrono_literals;

class CaptureTest : public SimDesktop {};

TEST_F(CaptureTest, CapturesTheFocusedFieldAndReusesItsBinding) {
  auto before = ax->live_handles();
  auto target = captured();
  EXPECT_EQ(target.executable_path, "/usr/bin/editor");
  EXPECT_EQ(target.role, "AXTextField");
  EXPECT_EQ(target.window_number, kWindow);
  EXPECT_EQ(target.pid, static_cast<std::uint32_t>(kPid));
  EXPECT_TRUE(target.typable);
  EXPECT_GE(target.binding_id, 9223372036854775809ull);
  EXPECT_EQ(identity_token(target), fmt::format("macos-ax:4242:77:{}", target.binding_id));
  // The registry holds the window and the focused field, which is also the editor.
  EXPECT_EQ(ax->live_handles(), before + 2);
  EXPECT_EQ(captured().binding_id, target.binding_id);
  EXPECT_EQ(ax->live_handles(), before + 2);
}

// The capture takes the script the process runs and the class of the focused window, not of
// another window of the same process.
TEST_F(CaptureTest, TheTargetCarriesItsScriptAndWindowClass) {
  EXPECT_EQ(captured().script, "");
  EXPECT_EQ(captured().window_class, platform::WindowClass{});
  processes->set_script(kPid, "/home/me/editor.py");
  windows->set_window_class(kWindow,
                            {.instance = "editor.py", .name = "Editor.py", .application_id = "org.example.Editor"});
  windows->set_window_class(kWindow + 1, {.instance = "other", .name = "Other", .application_id = {}});
  const auto target = captured();
  EXPECT_EQ(target.script, "/home/me/editor.py");
  EXPECT_EQ(
      target.window_class,
      (platform::WindowClass{.instance = "editor.py", .name = "Editor.py", .application_id = "org.example.Editor"}));
}

TEST_F(CaptureTest, ASecureFieldIsNotTypable) {
  focus(password);
  auto target = captured();
  EXPECT_EQ(target.role, "AXSecureTextField");
  EXPECT_FALSE(target.typable);
}

TEST_F(CaptureTest, FailuresCarryTheirMessageAndKind) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"untrusted", [&] { ax->set_trusted(false); }, std::string(kPermissionRequired), "accessibility_denied"},
      {"no front", [&] { windows->set_frontmost(0); }, "there is no foreground macOS application",
       "foreground_query_failed"},
      {"two matching windows",
       [&] {
         windows->set_windows({platform::WindowEntry{kWindow, kPid, 0, kWindowRect},
                               platform::WindowEntry{kWindow + 1, kPid, 0, ax::Rect{100.5, 100, 800, 600}}});
       },
       "cannot uniquely associate the focused AX window with a native window", "external_focus_query_failed"},
      {"focus moves between reads",
       [&] {
         ax->script(app, "AXFocusedUIElement",
                    {Answer{ax::kSuccess, SimAccessibility::ref(field), {}}, Answer{ax::kSuccess, SimAccessibility::ref(label), {}}});
       },
       "focus changed while capturing the target", "external_focus_query_failed"},
      {"application switched",
       [&] {
         ax->on_read([&](NodeId, std::string_view name) {
           if (name == "AXWindow") windows->set_frontmost(kPid + 1);
         });
       },
       "focus changed while capturing the target", "external_focus_query_failed"},
      {"slow provider",
       [&] {
         ax->script(app, "AXFocusedWindow", {Answer{ax::kSuccess, SimAccessibility::ref(window), kQueryBudget + 1ms}});
       },
       "macOS accessibility query timed out", "native_query_timeout_or_unavailable"},
      {"path not UTF-8", [&] { processes->set(kPid, "/usr/bin/\xff\xfe", 1000, 5); },
       "target executable path is not UTF-8", "external_focus_query_failed"},
      {"pid reused", [&] { processes->report_pid(kPid, kPid + 7); }, "target process changed",
       "external_focus_query_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto size = registry().size();
    c.arrange();
    auto r = capture();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(capture_error_kind(r.error()), c.kind);
    EXPECT_EQ(registry().size(), size);
    // Back to the standard desktop.
    ax->set_trusted(true);
    ax->on_read({});
    windows->set_frontmost(kPid);
    windows->set_windows({platform::WindowEntry{kWindow, kPid, 0, kWindowRect}});
    ax->set(app, "AXFocusedUIElement", SimAccessibility::ref(field));
    ax->set(app, "AXFocusedWindow", SimAccessibility::ref(window));
    processes->set(kPid, "/usr/bin/editor", 1000, 5);
  }
}

// Under a window manager the accessibility window may report the frame around the client area;
// the process's windows that match are narrowed to the active one.
TEST_F(CaptureTest, TheWindowIsAssociatedByFrameOwnerAndActivity) {
  using platform::WindowEntry;
  const ax::Rect client{101, 124, 798, 575};  // kWindowRect less a frame of 1, 1, 24 and 1
  const ax::Rect elsewhere{300, 300, 200, 100};
  struct Case {
    std::string name;
    std::vector<WindowEntry> windows;
    std::optional<std::uint64_t> number;  // none: refused
  };
  const std::vector<Case> cases = {
      {"client bounds", {WindowEntry{kWindow, kPid, 0, kWindowRect}}, kWindow},
      {"frame bounds", {WindowEntry{kWindow, kPid, 0, client, kWindowRect}}, kWindow},
      {"client without a frame elsewhere", {WindowEntry{kWindow, kPid, 0, client, elsewhere}}, std::nullopt},
      {"another process's window in the same place",
       {WindowEntry{kWindow + 1, kPid + 1, 0, client, kWindowRect, true}, WindowEntry{kWindow, kPid, 0, kWindowRect}},
       kWindow},
      {"two in place, one active",
       {WindowEntry{kWindow + 1, kPid, 0, kWindowRect}, WindowEntry{kWindow, kPid, 0, client, kWindowRect, true}},
       kWindow},
      {"two in place, neither active",
       {WindowEntry{kWindow + 1, kPid, 0, kWindowRect}, WindowEntry{kWindow, kPid, 0, client, kWindowRect}},
       std::nullopt},
      {"active but elsewhere",
       {WindowEntry{kWindow + 1, kPid, 0, elsewhere, std::nullopt, true}, WindowEntry{kWindow, kPid, 0, kWindowRect}},
       kWindow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    windows->set_windows(c.windows);
    auto target = capture();
    if (c.number) {
      ASSERT_TRUE(target) << target.error().report();
      EXPECT_EQ(target->window_number, *c.number);
      EXPECT_EQ(revalidate(*target).verdict, TargetRevalidation::Valid);
    } else {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error().message(), "cannot uniquely associate the focused AX window with a native window");
    }
  }
}

TEST_F(CaptureTest, MalformedWindowEntriesAreSkippedAndHugeListsRefused) {
  windows->set_windows({platform::WindowEntry{0, kPid, 0, kWindowRect}, platform::WindowEntry{kWindow, {}, 0, kWindowRect},
                        platform::WindowEntry{std::int64_t(1) << 32, kPid, 0, kWindowRect},
                        platform::WindowEntry{kWindow, kPid, 0, kWindowRect}});
  auto list = native_windows().value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].number, kWindow);
  windows->set_windows(std::vector<platform::WindowEntry>(8193, platform::WindowEntry{kWindow, kPid, 0, kWindowRect}));
  EXPECT_EQ(native_windows().error().message(), "window server list exceeds the limit");
}

TEST_F(CaptureTest, AppNameIsTheStemOrThePath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/editor", "editor"}, {"/opt/app/archive.tar.gz", "archive.tar"}, {"/", "/"}, {"/usr/bin/\xff.x", "/usr/bin/\xff.x"}};
  for (const auto& [path, name] : cases) EXPECT_EQ((TargetContext{path, "", 0, 0, 1, false}.app_name()), name) << path;
}

// A process registers one application, as the real one does: every run of the test below
// uses this shell, started on the main thread at its first use and kept until exit.
shell::HeadlessShell& own_shell() {
  static auto* shell = [] {
    shell::ShellConfig config;
    for (std::string label : {"main", "settings"}) {
      shell::WindowOptions w;
      w.label = label;
      w.url = "/index.html";
      config.windows.push_back(w);
    }
    auto* started = new shell::HeadlessShell(std::move(config), {});
    if (started->start()) shell::main_thread::register_app(started->app());
    return started;
  }();
  return *shell;
}

TEST_F(CaptureTest, OwnWindowsAreCapturedWithoutAccessibility) {
  auto& shell = own_shell();
  ASSERT_TRUE(shell::main_thread::registered_app());
  ASSERT_TRUE(shell::main_thread::is_main_thread());
  shell.window_event("main", shell::WindowEvent::focus(false));
  processes->set(processes->own_pid(), "/usr/bin/parlino", 10);
  windows->set_frontmost(processes->own_pid());
  ax->set_trusted(false);
  auto none = capture();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Parlino has no focused native window");
  EXPECT_EQ(capture_error_kind(none.error()), "own_focused_window_unavailable");

  shell.window_event("main", shell::WindowEvent::focus(true));
  auto main = *shell.app().window("main");
  auto settings = *shell.app().window("settings");
  report_own_typable_focus(main, true);
  report_own_typable_focus(settings, false);  // another window's report clears nothing
  auto target = captured();
  EXPECT_EQ(target.role, "DOMTextInput");
  EXPECT_TRUE(target.typable);
  EXPECT_EQ(target.window_number, main.native_id().value());
  EXPECT_EQ(target.binding_id, target.window_number);
  EXPECT_EQ(native_focus_identity(), std::pair(target.window_number, target.window_number));
  report_own_typable_focus(main, false);
  target = captured();
  EXPECT_EQ(target.role, "ParlinoWebviewWindow");
  EXPECT_FALSE(target.typable);
}

}  // namespace
}  // namespace parlino::context::test
