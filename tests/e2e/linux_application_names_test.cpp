// The applications History names, on the real Linux backends: the built application dictates into
// a GTK program run as `python3 editor.py` and into xfce4-terminal, beside desktop entries that
// start the same interpreter with another script and the same terminal with options.
#include <sys/types.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/history_commands.h"
#include "history/store.h"
#include "platform/application_names.h"
#include "e2e/linux_desktop.h"

namespace parlino::e2e {
namespace {

using namespace linux_desktop;

class LinuxApplicationNamesTest : public LinuxDesktopTest {
 protected:
  void TearDown() override {
    platform::install_application_names(nullptr);
    LinuxDesktopTest::TearDown();
  }

  // Waits until the application's own capture sees a window of `pid` in front, with a focus.
  bool captured(pid_t pid) {
    env.set("DISPLAY", desktop->display());
    platform::ax::install_accessibility(
        std::make_shared<platform::linux_desktop::AtspiAccessibility>(desktop->accessibility_bus()));
    platform::install_window_server(std::make_shared<platform::linux_desktop::X11WindowServer>());
    platform::install_process_table(std::make_shared<platform::linux_desktop::ProcProcessTable>());
    return within(30s, [&] {
      auto target = context::capture();
      return target && target->pid == static_cast<std::uint32_t>(pid);
    });
  }

  // One tapped dictation: the shortcut tapped, the speech played, the shortcut tapped again, and
  // the history row finished.
  void dictate(testing::BackgroundProcess& app, PipeFeeder& feeder, KeyCode right_alt, std::size_t rows) {
    const auto before = app.log().size();
    ASSERT_TRUE(shortcut(app, {{right_alt, true}, {right_alt, false}}, "voice session capture started"))
        << last_lines(app.log());
    feeder.play(*speech);
    feeder.play(std::vector<std::int16_t>(16000 * 3 / 10));
    ASSERT_TRUE(within(30s, [&] { return feeder.played(); })) << "the pipe source took no audio";
    ASSERT_TRUE(within(30s, [&] { return occurrences(app.log(), "starting hands-free recording", before) == 1; }))
        << last_lines(app.log());
    ASSERT_TRUE(shortcut(app, {{right_alt, true}, {right_alt, false}}, "recording stop requested"))
        << last_lines(app.log());
    EXPECT_EQ(occurrences(app.log(), "recording target capture unavailable", before), 0u) << last_lines(app.log());
    std::vector<HistoryRow> found;
    ASSERT_TRUE(within(60s,
                       [&] {
                         found = history_rows(dir / "root");
                         return found.size() == rows && found.back().status != "processing";
                       }))
        << found.size() << " rows\n"
        << last_lines(app.log());
  }
};

// History names the dictation into `python3 editor.py` after its script, not after the planted
// "Fake Browser" whose Exec starts python3 with another script, and the one into xfce4-terminal
// "Xfce Terminal", not after its settings' entry (`xfce4-terminal --preferences`).
TEST_F(LinuxApplicationNamesTest, HistoryNamesAPythonGtkProgramAndTheTerminalByTheirOwn) {
  const auto terminal = testing::find_program("xfce4-terminal");
  if (!terminal) GTEST_SKIP() << "xfce4-terminal is not installed";
  const std::string python = "/usr/bin/python3";
  if (testing::run_process(python, {"-c", "import gi; gi.require_version('Gtk', '3.0')"}).exit_status != 0)
    GTEST_SKIP() << "no GTK bindings for " << python;
  // A window manager gives each new window the focus, as a person's desktop does.
  std::string why_not;
  if (!desktop->start_window_manager(why_not)) GTEST_SKIP() << why_not;
  const KeyCode right_alt = keycode(desktop->display(), "RALT");
  ASSERT_NE(right_alt, 0);

  // An interpreter's entry of another script, where the application looks for entries.
  const fs::path browser = dir / "fake-browser.py";
  std::ofstream(browser) << "print()\n";
  fs::create_directories(dir / "xdg-data" / "applications");
  std::ofstream(dir / "xdg-data" / "applications" / "fake-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" << python << " " << browser.string() << " %u\n";
  const fs::path script = dir / "editor.py";
  std::ofstream(script) << "import gi\ngi.require_version('Gtk', '3.0')\nfrom gi.repository import Gtk\n"
                           "w = Gtk.Window(title='Editor')\nw.add(Gtk.Entry())\nw.connect('destroy', Gtk.main_quit)\n"
                           "w.show_all()\nw.present()\nGtk.main()\n";

  PipeFeeder feeder(pulse->pipe());
  auto app = start_application();
  ASSERT_TRUE(app);
  sign_in_through_the_gate(*app, false);
  if (HasFatalFailure()) return;

  const std::map<std::string, std::optional<std::string>> program_env{
      {"DISPLAY", desktop->display()},
      {"DBUS_SESSION_BUS_ADDRESS", desktop->session_bus()},
      {"XDG_RUNTIME_DIR", desktop->runtime_dir()},
      {"GTK_THEME", "Adwaita"},
      {"NO_AT_BRIDGE", std::nullopt},
      {"HOME", (dir / "home").string()},
      {"XDG_CONFIG_HOME", (dir / "xdg-config").string()}};
  testing::BackgroundProcess editor(python, {script.string()}, program_env, dir / "editor.log");
  ASSERT_TRUE(captured(editor.pid())) << editor.log();
  dictate(*app, feeder, right_alt, 1);
  if (HasFatalFailure()) return;

  testing::BackgroundProcess term(*terminal, {"--disable-server"}, program_env, dir / "terminal.log");
  ASSERT_TRUE(captured(term.pid())) << term.log();
  dictate(*app, feeder, right_alt, 2);
  if (HasFatalFailure()) return;
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0) << last_lines(app->log());

  // The entries as the History view's commands answer them, read from the application's database
  // and named on the same desktop.
  env.set("PARLINO_TEST_DATA_ROOT", (dir / "root").string()).set("XDG_DATA_HOME", (dir / "xdg-data").string());
  platform::install_application_names(nullptr);
  auto store = history::HistoryStore::open("parlino");
  ASSERT_TRUE(store.has_value()) << store.error().report();
  nlohmann::json items = nlohmann::json::array();
  {
    auto connection = store->connect();
    ASSERT_TRUE(connection.has_value());
    auto rows = connection->prepare("SELECT id, target_app FROM history ORDER BY id");
    ASSERT_TRUE(rows.has_value());
    while (rows->step().value_or(false))
      items.push_back({{"id", std::to_string(rows->int64(0).value())}, {"target_app", rows->text(1).value()}});
  }
  auto named = app::with_application_names(*store, nlohmann::json{{"items", items}});
  ASSERT_TRUE(named.has_value()) << named.error().report();
  const auto& shown = named->at("items");
  ASSERT_EQ(shown.size(), 2u) << shown.dump();
  EXPECT_EQ(shown[0].value("target_app_name", ""), "editor.py") << shown.dump();
  EXPECT_EQ(shown[1].value("target_app_name", ""), "Xfce Terminal") << shown.dump();
}

}  // namespace
}  // namespace parlino::e2e
