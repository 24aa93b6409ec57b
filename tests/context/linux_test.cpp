// Target capture against a real GTK program over AT-SPI, under a private Xvfb with a private
// session bus and accessibility bus.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "context/foreground.h"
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
    stop_focus_monitor();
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

// Whether two answers are the same; elements are compared by the backend.
bool same_answer(ax::Accessibility& backend, const ax::Value& a, const ax::Value& b) {
  if (a.v.index() != b.v.index()) return false;
  if (const auto* x = std::get_if<ax::Element>(&a.v)) return backend.equal(*x, std::get<ax::Element>(b.v));
  if (const auto* x = std::get_if<ax::Array>(&a.v)) {
    const auto& y = std::get<ax::Array>(b.v);
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i)
      if (!same_answer(backend, (*x)[i], y[i])) return false;
    return true;
  }
  if (const auto* x = std::get_if<ax::Text>(&a.v)) return x->units == std::get<ax::Text>(b.v).units;
  if (const auto* x = std::get_if<ax::Point>(&a.v)) return x->x == std::get<ax::Point>(b.v).x && x->y == std::get<ax::Point>(b.v).y;
  if (const auto* x = std::get_if<ax::Size>(&a.v))
    return x->width == std::get<ax::Size>(b.v).width && x->height == std::get<ax::Size>(b.v).height;
  if (const auto* x = std::get_if<ax::Range>(&a.v))
    return x->location == std::get<ax::Range>(b.v).location && x->length == std::get<ax::Range>(b.v).length;
  if (const auto* x = std::get_if<bool>(&a.v)) return *x == std::get<bool>(b.v);
  if (const auto* x = std::get_if<std::int64_t>(&a.v)) return *x == std::get<std::int64_t>(b.v);
  return std::holds_alternative<std::monostate>(a.v);
}

// Attributes read together (in one batch, with the query's memo of roles, parents and the
// application) answer as each read alone does, outside a query and inside one: for the application,
// its focused window, the entry with a caret and with a selection, and the password entry.
TEST_F(LinuxCaptureTest, AttributesReadTogetherAnswerAsEachReadAlone) {
  ASSERT_TRUE(settled_capture());
  auto& backend = *ax::accessibility();
  const std::vector<std::string_view> app_names{"AXFocusedWindow", "AXFocusedUIElement", "AXWindows", "AXRole"};
  const std::vector<std::string_view> field_names{
      "AXRole", "AXSubrole", "AXEnabled", "AXEditable", "AXHidden", "AXPosition", "AXSize", "AXNumberOfCharacters",
      "AXSelectedTextRange", "AXSelectedTextRanges", "AXSelectedText", "AXParent", "AXWindow", "AXValue"};
  struct Case {
    std::string name;
    std::string arrange;  // a command to the program first
    bool in_query;
    std::string range;  // the field's selected range read together, "location+length"
  };
  const std::vector<Case> cases{{"caret, outside a query", "caret 5", false, "5+0"},
                                {"caret, in a query", "caret 5", true, "5+0"},
                                {"selection, in a query", "select 2 7", true, "2+5"},
                                {"password entry, in a query", "focus password", true, "0+0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(program->command(c.arrange));
    ax::set_call_deadline(c.in_query ? std::chrono::steady_clock::now() + 30s : std::chrono::steady_clock::time_point{});
    ax::Element app;
    ASSERT_EQ(backend.application(program->pid(), app), ax::kSuccess);
    // The program answers a moment later than the command: until the focus and the selection have
    // settled, the two readings may differ, so they are compared until they agree (at most 5 s).
    std::string differs;
    for (int attempt = 0; attempt < 250; ++attempt) {
      differs.clear();
      ax::Value field;
      if (backend.copy_attribute(app, "AXFocusedUIElement", field) != ax::kSuccess) {
        differs = "no focused element";
        continue;
      }
      for (const auto& [element, names] : {std::pair{app, app_names}, std::pair{std::get<ax::Element>(field.v), field_names}}) {
        std::vector<int> codes(names.size());
        std::vector<ax::Value> together(names.size());
        backend.copy_attributes(element, names, codes, together);
        if (names == field_names) {
          const auto* range = std::get_if<ax::Range>(&together[8].v);
          const auto seen = range ? fmt::format("{}+{}", range->location, range->length) : "none";
          if (seen != c.range) differs += "range " + seen + " ";
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
          ax::Value alone;
          const int code = backend.copy_attribute(element, names[i], alone);
          if (code != codes[i] || (code == ax::kSuccess && !same_answer(backend, alone, together[i])))
            differs += std::string(names[i]) + " ";
        }
      }
      if (differs.empty()) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(differs, "");
    ax::set_call_deadline({});
  }
  // The password entry is named secure either way.
  ax::Element app;
  ASSERT_EQ(backend.application(program->pid(), app), ax::kSuccess);
  ax::Value field, subrole;
  ASSERT_EQ(backend.copy_attribute(app, "AXFocusedUIElement", field), ax::kSuccess);
  ASSERT_EQ(backend.copy_attribute(std::get<ax::Element>(field.v), "AXSubrole", subrole), ax::kSuccess);
  EXPECT_EQ(std::get<std::string>(std::get<ax::Text>(subrole.v).units), "AXSecureTextField");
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

// Every read after a focus check starts from the focus the last one found; once the focus moved to
// another field of the same window, each of them sees the new one.
TEST_F(LinuxCaptureTest, AFocusMovedWithinTheWindowIsSeenByEveryCheck) {
  auto entry = settled_capture();
  ASSERT_TRUE(entry) << entry.error().report();
  const auto token = identity_token(*entry);
  ASSERT_EQ(name(revalidate(*entry).verdict), "Valid");
  ASSERT_TRUE(same_focused_text_identity(*entry, token).value_or(false));
  ASSERT_TRUE(program->command("focus password"));
  auto moved = capture();
  for (int i = 0; i < 100 && (!moved || moved->role != "AXSecureTextField"); ++i) {
    std::this_thread::sleep_for(20ms);
    moved = capture();
  }
  ASSERT_TRUE(moved) << moved.error().report();
  EXPECT_EQ(moved->role, "AXSecureTextField");
  EXPECT_EQ(moved->window_number, entry->window_number);
  EXPECT_NE(moved->binding_id, entry->binding_id);
  EXPECT_EQ(name(revalidate(*entry).verdict), "FocusChanged");
  EXPECT_FALSE(same_focused_text_identity(*entry, token).value_or(true));
  EXPECT_FALSE(text_snapshot_for_identity(*moved, identity_token(*moved), kTextLimit)) << "a secure field is never read";
  // And back: the entry's own binding holds again.
  ASSERT_TRUE(program->command("front 1"));
  auto back = capture();
  for (int i = 0; i < 100 && (!back || back->role != "AXTextField"); ++i) {
    std::this_thread::sleep_for(20ms);
    back = capture();
  }
  ASSERT_TRUE(back) << back.error().report();
  EXPECT_EQ(back->binding_id, entry->binding_id);
  EXPECT_EQ(name(revalidate(*entry).verdict), "Valid");
  auto text = text_snapshot_for_identity(*entry, token, kTextLimit);
  ASSERT_TRUE(text) << text.error().report();
  EXPECT_EQ(text->identity, token);
}

// A proof's reads are sent together from what the last proof of its name read, and answered once
// per proof: each later proof of the same name still reads the field afresh. The texts have one
// length, so that a text answered for an earlier proof would be asked with the same range.
TEST_F(LinuxCaptureTest, EachProofOfANameReadsTheFieldAfresh) {
  auto target = settled_capture();
  ASSERT_TRUE(target) << target.error().report();
  const auto token = identity_token(*target);
  for (const std::string text : {"first draft", "other draft", "first draft", "third draft"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(program->command("set " + text));
    std::string seen;
    for (int i = 0; i < 250 && seen != text; ++i) {
      ax::ReadPlan proof("field_probe");
      auto snapshot = text_snapshot_for_identity(*target, token, kTextLimit);
      seen = snapshot ? snapshot->text : "(" + snapshot.error().message() + ")";
      if (seen != text) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(seen, text);
  }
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

  // The first window's entry in the window list, once the window manager has made it the active
  // window and its client area is at `x`, `y` (any place when not given).
  std::optional<NativeWindow> first_window(std::optional<std::pair<double, double>> at = {}) {
    for (int i = 0; i < 250; ++i) {
      if (auto list = native_windows())
        for (const auto& w : *list)
          if (w.number == program->first_window() && w.active &&
              (!at || (w.bounds.x == at->first && w.bounds.y == at->second)))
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
  // The focused window is the active one: the window manager marks it so once it has taken the focus.
  auto framed = first_window();
  ASSERT_TRUE(framed) << "the window manager did not make the focused window active";
  ASSERT_TRUE(framed->frame);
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


// The voluntary and involuntary context switches of this process's thread named `name`; none when
// no thread has that name.
std::optional<long> context_switches(std::string_view name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream status(task.path() / "status");
    long total = 0;
    for (std::string row; std::getline(status, row);)
      if (row.find("ctxt_switches:") != std::string::npos) total += std::stol(row.substr(row.find(':') + 1));
    return total;
  }
  return std::nullopt;
}

TEST_F(LinuxManagedCaptureTest, TheFocusMonitorWaitsForTheWindowManagersAnnouncements) {
  ASSERT_TRUE(settled_capture());
  ASSERT_TRUE(first_window()) << "the window manager did not make the focused window active";
  start_focus_monitor();
  const auto published = [](std::uint64_t window) {
    for (int i = 0; i < 250 && foreground_window() != window; ++i) std::this_thread::sleep_for(20ms);
    return foreground_window() == window;
  };
  EXPECT_TRUE(published(program->first_window()));
  std::this_thread::sleep_for(400ms);  // past the capture's recent use, which asks for one more sample
  // The thread's name as the kernel keeps it: 15 characters.
  const auto before = context_switches("parlino-focus-m");
  ASSERT_TRUE(before);
  std::this_thread::sleep_for(1s);
  // A sample costs a few dozen round trips to the server; sampling every 50 ms would be hundreds.
  EXPECT_LE(*context_switches("parlino-focus-m") - *before, 4);

  ASSERT_TRUE(program->command("front 2"));
  EXPECT_TRUE(published(program->second_window()));
  stop_focus_monitor();
}

}  // namespace
}  // namespace parlino::context::test
