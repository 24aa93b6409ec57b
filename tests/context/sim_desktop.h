// A simulated desktop for target capture: an editor application (pid 4242) with one window
// holding a group with a label, an editable text field and a password field, frontmost, on the
// simulated accessibility, window server and process table (installed while it lives).
#pragma once

#include <gtest/gtest.h>

#include "context/capture.h"
#include "platform/sim/accessibility.h"

namespace parlino::context::test {

using platform::sim::Answer;
using platform::sim::NodeId;
using platform::sim::SimAccessibility;

inline constexpr std::int32_t kPid = 4242;
inline constexpr std::uint64_t kWindow = 77;
inline const ax::Rect kWindowRect{100, 100, 800, 600};

class SimEditorDesktop {
 public:
  SimEditorDesktop() {
    ax::install_accessibility(ax);
    platform::install_window_server(windows);
    platform::install_process_table(processes);
    processes->set(kPid, "/usr/bin/editor", 1000, 5);
    app = ax->add_node(kPid);
    window = ax->add_node(kPid);
    group = ax->add_node(kPid);
    label = ax->add_node(kPid);
    field = ax->add_node(kPid);
    password = ax->add_node(kPid);
    ax->set_application(kPid, app);
    ax->set(app, "AXRole", SimAccessibility::text("AXApplication"));
    ax->set(app, "AXFocusedWindow", SimAccessibility::ref(window));
    ax->set(app, "AXFocusedUIElement", SimAccessibility::ref(field));
    ax->set(app, "AXWindows", ax::Value{ax::Array{SimAccessibility::ref(window)}});
    element(window, "AXWindow", app, kWindowRect);
    ax->set(window, "AXTitle", SimAccessibility::text("notes.txt"));
    ax->set(window, "AXChildren", ax::Value{ax::Array{SimAccessibility::ref(group)}});
    element(group, "AXGroup", window, {110, 110, 700, 500});
    ax->set(group, "AXChildren",
            ax::Value{ax::Array{SimAccessibility::ref(label), SimAccessibility::ref(field), SimAccessibility::ref(password)}});
    element(label, "AXStaticText", group, {120, 120, 200, 20});
    set_text(label, u"Subject: quarterly plan");
    ax->set(label, "AXChildren", ax::Value{ax::Array{}});
    element(field, "AXTextField", group, {120, 150, 400, 30});
    ax->set(field, "AXEditable", ax::Value{true});
    ax->set(field, "AXEnabled", ax::Value{true});
    set_text(field, u"hello world");
    caret(field, 5);
    element(password, "AXTextField", group, {120, 200, 400, 30});
    ax->set(password, "AXSubrole", SimAccessibility::text("AXSecureTextField"));
    windows->set_windows({platform::WindowEntry{kWindow, kPid, 0, kWindowRect}});
    windows->set_frontmost(kPid);
  }
  virtual ~SimEditorDesktop() {
    ax::install_accessibility(nullptr);
    platform::install_window_server(nullptr);
    platform::install_process_table(nullptr);
  }

  // Role, parent, window, geometry and pid of a node.
  void element(NodeId node, std::string_view role, NodeId parent, ax::Rect rect) {
    ax->set(node, "AXRole", SimAccessibility::text(role));
    ax->set(node, "AXParent", SimAccessibility::ref(parent));
    if (node != window) ax->set(node, "AXWindow", SimAccessibility::ref(window));
    ax->set(node, "AXPosition", ax::Value{ax::Point{rect.x, rect.y}});
    ax->set(node, "AXSize", ax::Value{ax::Size{rect.width, rect.height}});
    ax->set_parameterized(node, "AXBoundsForRange", [rect](const ax::Value&) {
      return Answer{ax::kSuccess, ax::Value{ax::Rect{rect.x + 1, rect.y + 1, rect.width / 2, rect.height / 2}}, {}};
    });
  }
  void set_text(NodeId node, const std::u16string& text) {
    ax->set(node, "AXValue", SimAccessibility::text(text));
    ax->set(node, "AXNumberOfCharacters", ax::Value{std::int64_t(text.size())});
  }
  void caret(NodeId node, std::int64_t at) { select(node, at, 0); }
  void select(NodeId node, std::int64_t at, std::int64_t length) {
    ax->set(node, "AXSelectedTextRange", ax::Value{ax::Range{at, length}});
  }
  // Focus on another element of the window.
  void focus(NodeId node) { ax->set(app, "AXFocusedUIElement", SimAccessibility::ref(node)); }

  TargetContext captured() {
    auto target = capture();
    EXPECT_TRUE(target) << target.error().report();
    return target.value_or(TargetContext{});
  }

  std::shared_ptr<SimAccessibility> ax = std::make_shared<SimAccessibility>();
  std::shared_ptr<platform::sim::SimWindowServer> windows = std::make_shared<platform::sim::SimWindowServer>(ax);
  std::shared_ptr<platform::sim::SimProcessTable> processes = std::make_shared<platform::sim::SimProcessTable>();
  NodeId app, window, group, label, field, password;
};

class SimDesktop : public ::testing::Test, public SimEditorDesktop {};

}  // namespace parlino::context::test
