// Re-proof of a captured target, the focus proofs, the focus identity and re-activation.
#include "context/foreground.h"
#include "sim_desktop.h"

namespace parlino::context::test {
namespace {

using namespace std::chrono_literals;
using V = TargetRevalidation;

class ProofTest : public SimDesktop {};

TEST_F(ProofTest, RevalidationVerdicts) {
  struct Case {
    std::string name;
    std::function<void()> change;
    V verdict;
  };
  const std::vector<Case> cases = {
      {"unchanged", [] {}, V::Valid},
      {"window closed", [&] { windows->set_windows({}); }, V::WindowGone},
      {"window owned by another process",
       [&] { windows->set_windows({platform::WindowEntry{kWindow, kPid + 1, 0, kWindowRect}}); }, V::ProcessChanged},
      {"another application in front", [&] { windows->set_frontmost(kPid + 1); }, V::ForegroundChanged},
      {"pid taken by another executable", [&] { processes->set(kPid, "/usr/bin/other", 1000, 5); },
       V::ProcessChanged},
      {"same executable started again", [&] { processes->set(kPid, "/usr/bin/editor", 2000, 5); },
       V::ProcessChanged},
      {"another window of the target in front",
       [&] {
         auto other = ax->add_node(kPid);
         ax->set(app, "AXFocusedWindow", SimAccessibility::ref(other));
       },
       V::ForegroundChanged},
      {"another field focused", [&] { focus(label); }, V::FocusChanged},
      {"permission withdrawn", [&] { ax->set_trusted(false); }, V::CaptureFailed},
      {"retained window gone", [&] { ax->set(app, "AXWindows", ax::Value{ax::Array{}}); }, V::WindowGone},
      {"binding expired", [&] { ax->advance(3601s); }, V::CaptureFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = captured();
    auto handles = ax->live_handles();
    c.change();
    auto r = revalidate(target);
    EXPECT_EQ(name(r.verdict), name(c.verdict));
    EXPECT_EQ(r.target.has_value(), c.verdict == V::Valid);
    if (r.target) {
      EXPECT_EQ(*r.target, target);
    }
    if (c.verdict != V::FocusChanged) {
      EXPECT_EQ(ax->live_handles(), handles);
    }
    EXPECT_EQ(ContextEngine::revalidate_selection_target(target), c.verdict);
    // Back to the standard desktop.
    ax->set_trusted(true);
    windows->set_windows({platform::WindowEntry{kWindow, kPid, 0, kWindowRect}});
    windows->set_frontmost(kPid);
    processes->set(kPid, "/usr/bin/editor", 1000, 5);
    ax->set(app, "AXFocusedWindow", SimAccessibility::ref(window));
    ax->set(app, "AXWindows", ax::Value{ax::Array{SimAccessibility::ref(window)}});
    focus(field);
  }
}

// The steps of one re-proof (the window's owner, its binding, the capture again) share one read of
// the window list, and a proof proves its binding once; the next re-proof reads both afresh and
// sees the window gone.
TEST_F(ProofTest, AReproofReadsTheWindowListOnce) {
  auto target = captured();
  const int before = windows->list_reads();
  EXPECT_EQ(revalidate(target).verdict, V::Valid);
  EXPECT_EQ(windows->list_reads(), before + 1);
  windows->set_windows({});
  EXPECT_EQ(revalidate(target).verdict, V::WindowGone);
  EXPECT_EQ(windows->list_reads(), before + 2);
  {
    WindowScope outer;
    windows->set_windows({platform::WindowEntry{kWindow, kPid, 0, kWindowRect}});
    EXPECT_EQ(revalidate(target).verdict, V::Valid);
    windows->set_windows({});
    EXPECT_EQ(revalidate(target).verdict, V::Valid) << "a nested re-proof read the list again";
    ax->set(app, "AXWindows", ax::Value{ax::Array{}});
    EXPECT_EQ(revalidate(target).verdict, V::Valid) << "a nested re-proof proved the binding again";
  }
  EXPECT_EQ(revalidate(target).verdict, V::WindowGone);
  windows->set_windows({platform::WindowEntry{kWindow, kPid, 0, kWindowRect}});
  EXPECT_EQ(revalidate(target).verdict, V::WindowGone) << "the retained window is no longer listed";
}

TEST_F(ProofTest, FocusProofAgainstAToken) {
  auto target = captured();
  auto q = Query::start();
  auto token = identity_token(target);
  EXPECT_TRUE(same_focused_inner(q, target, token).value());
  auto calls = ax->calls();
  EXPECT_FALSE(same_focused_inner(q, target, "macos-ax:4242:77:1").value());
  EXPECT_EQ(ax->calls(), calls);  // no native call for another token
  focus(label);
  auto without_editor = captured();
  EXPECT_FALSE(same_focused_inner(q, without_editor, identity_token(without_editor)).value());
}

TEST_F(ProofTest, FocusIdentityNamesTheRecentBindingOfTheFrontWindow) {
  EXPECT_EQ(native_focus_identity(), std::pair(kWindow, kWindow));
  auto target = captured();
  EXPECT_EQ(native_focus_identity(), std::pair(kWindow, target.binding_id));
  ax->advance(250ms);
  EXPECT_EQ(native_focus_identity(), std::pair(kWindow, kWindow));
  windows->fail_windows("no list");
  EXPECT_EQ(native_focus_identity(), (std::pair<std::uint64_t, std::uint64_t>(0, 0)));
}

TEST_F(ProofTest, ActivationWaitsUpTo250Ms) {
  struct Case {
    std::string name;
    std::optional<std::chrono::milliseconds> comes_to_front;  // none: never
    bool window_closes;
    bool answer;
    std::chrono::milliseconds at_most;
  };
  const std::vector<Case> cases = {
      {"front after 120 ms", 120ms, false, true, 130ms},
      {"never in front", std::nullopt, false, false, 260ms},
      {"window closed", std::nullopt, true, false, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = captured();
    windows->set_frontmost(kPid + 1);
    windows->on_activate([&](std::int32_t pid, std::uint64_t number) {
      EXPECT_EQ(pid, kPid);
      EXPECT_EQ(number, kWindow);
      if (c.window_closes) windows->set_windows({});
      if (c.comes_to_front) windows->front_after(*c.comes_to_front, kPid);
      return platform::Activation::Done;
    });
    auto start = now();
    EXPECT_EQ(ContextEngine::activate_selection_target(target), c.answer);
    EXPECT_LE(now() - start, c.at_most);
    windows->on_activate({});
    windows->set_windows({platform::WindowEntry{kWindow, kPid, 0, kWindowRect}});
    windows->set_frontmost(kPid);
  }
}

TEST_F(ProofTest, ActivationFailures) {
  auto target = captured();
  windows->on_activate([](std::int32_t, std::uint64_t) { return platform::Activation::Exited; });
  EXPECT_EQ(activate(target).error().message(), "original application has exited");
  windows->on_activate([](std::int32_t, std::uint64_t) { return platform::Activation::Refused; });
  EXPECT_EQ(activate(target).error().message(), "macOS refused application activation");
  windows->on_activate({});
  EXPECT_TRUE(activate(target));
  EXPECT_EQ(windows->raises(), 1);
  ax->set_trusted(false);
  EXPECT_EQ(activate(target).error().message(), kPermissionRequired);
}

TEST_F(ProofTest, TheMonitorPublishesTheFocusIdentity) {
  start_focus_monitor();
  auto target = captured();
  for (int i = 0; i < 500 && foreground_window() != kWindow; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(foreground_window(), kWindow);
  auto focused = focused_element();
  ASSERT_TRUE(focused);
  EXPECT_TRUE(focused->id == kWindow || focused->id == target.binding_id) << focused->id;
}

// Stopping joins the thread, so nothing reads the window server after it; a later start runs anew.
TEST_F(ProofTest, TheMonitorStopsJoinedAndStartsAgain) {
  for (int round = 0; round < 3; ++round) {
    start_focus_monitor();
    EXPECT_TRUE(focus_monitor_running());
    stop_focus_monitor();
    EXPECT_FALSE(focus_monitor_running());
  }
  stop_focus_monitor();  // a second stop is harmless
}

}  // namespace
}  // namespace parlino::context::test
