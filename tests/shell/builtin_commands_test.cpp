// The built-in command table and the built-in commands the pages use, on the headless shell.
#include <gtest/gtest.h>

#include "shell/authority.h"
#include "shell/headless/headless_shell.h"
#include "shell_fixture.h"

namespace parlino::shell {
namespace {

// Every window opens the same page, so the labels are the only thing that differs between them.
ShellConfig windows(std::initializer_list<const char*> labels) {
  ShellConfig c;
  for (const char* l : labels) c.windows.push_back(test::window_options(l, "/index.html"));
  return c;
}

// Only app_info is set and no invoke handler is installed, so a successful answer can come only
// from the built-in commands.
struct Fixture {
  HeadlessShell shell;
  explicit Fixture(ShellConfig config)
      : shell(std::move(config), [] {
          Handlers h;
          h.app_info = {"Parlino", "0.1.20"};
          return h;
        }()) {
    EXPECT_TRUE(shell.start());
  }
  Answer call(std::string_view label, std::string command) {
    auto answer = shell.invoke(label, std::move(command), Json::object());
    // The answer may need the shell's loop to turn, so the loop is pumped until the future is
    // ready; a plain get() on this same thread could block for good.
    shell.pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return answer.get();
  }
};

TEST(BuiltinCommands, TheTableHoldsNinetySixSortedKeysForEightWindows) {
  const auto keys = allowed_builtin_keys();
  EXPECT_EQ(keys.size(), 96u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Equal keys are neighbours in a sorted list, so finding no equal neighbours proves that there
  // are no duplicates.
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
  EXPECT_EQ(granted_window_labels().size(), 8u);
}

TEST(BuiltinCommands, GrantsDependOnKeyWindowAndOrigin) {
  struct Case {
    std::string_view key, label;
    bool local, allowed;
  };
  // A grant needs all three to fit: "tool" is refused a key that "voice-bar" has, "main" loses a
  // key when the origin is not local, and "plugin:App" fails because case counts.
  const Case cases[] = {
      {"plugin:app|version", "voice-bar", true, true},
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|is_maximized", "settings", true, true},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:window|maximize", "main", true, false},
      {"plugin:app|set_app_theme", "main", true, false},
      {"plugin:notification|notify", "main", true, false},
      {"plugin:deep-link|get_current", "voice-bar", true, false},
      {"plugin:app|version", "tool", true, false},
      {"plugin:window|minimize", "tool", true, false},
      {"plugin:app|version", "main", false, false},
      {"plugin:window|close", "main", false, false},
      {"plugin:App|version", "main", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(builtin_allowed(c.key, c.label, c.local), c.allowed) << c.key << " " << c.label;
}

TEST(BuiltinCommands, PagesUseTheWindowAndAppCommands) {
  Fixture f(windows({"main", "voice-bar", "tool"}));
  auto version = f.call("voice-bar", "plugin:app|version");
  EXPECT_TRUE(version.ok);
  EXPECT_EQ(version.value, "0.1.20");
  EXPECT_EQ(f.call("main", "plugin:app|name").value, "Parlino");

  EXPECT_EQ(f.call("main", "plugin:window|is_maximized").value, false);
  EXPECT_TRUE(f.call("main", "plugin:window|toggle_maximize").ok);
  EXPECT_EQ(f.call("main", "plugin:window|is_maximized").value, true);
  // The second toggle undoes the first, so the record ends up not maximized, as it began.
  EXPECT_TRUE(f.call("main", "plugin:window|internal_toggle_maximize").ok);
  EXPECT_EQ(f.shell.record("main")->maximized, false);
  EXPECT_TRUE(f.call("main", "plugin:window|start_dragging").ok);
  EXPECT_EQ(f.shell.record("main")->drags, 1u);
  EXPECT_TRUE(f.call("main", "plugin:window|minimize").ok);
  EXPECT_TRUE(f.shell.record("main")->minimized);

  for (const char* refused : {"plugin:window|set_size", "plugin:notification|notify"}) {
    for (const char* label : {"main", "voice-bar", "tool"}) {
      auto a = f.call(label, refused);
      EXPECT_FALSE(a.ok) << refused << " " << label;
    }
  }
  auto tool = f.call("tool", "plugin:window|minimize");
  EXPECT_FALSE(tool.ok);
  // The record is checked as well as the answer, because a refusal must also leave the window
  // unchanged.
  EXPECT_FALSE(f.shell.record("tool")->minimized);
  auto unimplemented = f.call("main", "plugin:path|join");
  EXPECT_FALSE(unimplemented.ok);
  EXPECT_EQ(unimplemented.value, command_not_found("plugin:path|join"));

  EXPECT_TRUE(f.call("voice-bar", "plugin:window|close").ok);
  EXPECT_FALSE(f.shell.record("voice-bar"));
  // Refused calls count as answered too: 8 calls on the version, name and window state, 6 in the
  // refusal loops, then minimize, join and close make 17.
  EXPECT_EQ(f.shell.answers_given(), 17u);
}

TEST(BuiltinCommands, ARemotePageIsRefusedEveryBuiltin) {
  Fixture f(windows({"main"}));
  for (const char* key : {"plugin:app|version", "plugin:window|minimize", "plugin:window|start_dragging"}) {
    // ok starts as true, so a responder that is never called cannot pass for a refusal.
    bool answered = false, ok = true;
    Invocation inv{key, Json::object(), *f.shell.app().window("main"), f.shell.app(),
                   Responder(key, [&](bool good, AnswerValue) { answered = true, ok = good; })};
    Handlers handlers;
    // With app_info filled in, the version command would have something to return, so its failure
    // comes from the page's origin.
    handlers.app_info = {"Parlino", "0.1.20"};
    deliver_invocation(handlers, std::move(inv), "https://example.com/index.html");
    EXPECT_TRUE(answered);
    EXPECT_FALSE(ok) << key;
  }
  EXPECT_FALSE(f.shell.record("main")->minimized);
}

}  // namespace
}  // namespace parlino::shell
