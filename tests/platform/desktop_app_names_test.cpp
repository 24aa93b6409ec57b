#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/desktop_app_names.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace parlino::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;

class DesktopAppNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin);
    for (const char* name : {"editor", "viewer", "tool", "hidden", "quiet", "shadowed", "link-target", "python3", "term",
                             "monitor", "twin", "launcher"}) {
      std::ofstream(bin / name) << "#!/bin/sh\n";
      fs::permissions(bin / name, fs::perms::owner_all);
    }
    fs::create_symlink(bin / "link-target", bin / "link");
  }

  void entry(const fs::path& folder, const std::string& file, const std::string& body) {
    fs::create_directories((folder / file).parent_path());
    std::ofstream(folder / file) << "[Desktop Entry]\n" << body;
  }
  std::string at(const char* name) const { return (bin / name).string(); }

  test::TempDir dir;
  fs::path bin = dir.path() / "bin";
  fs::path high = dir.path() / "high" / "applications";
  fs::path low = dir.path() / "low" / "applications";
};

// An entry names the program its Exec starts, in the language asked for, however Exec writes it.
TEST_F(DesktopAppNamesTest, EntriesNameTheProgramTheirExecStarts) {
  test::ScopedEnv env;
  env.set("PATH", bin.string());
  entry(low, "editor.desktop",
        "Type=Application\nName=Text Editor\nName[de]=Texteditor\nName[pt_BR]=Editor de texto\nExec=" + at("editor") +
            " %U\n");
  entry(low, "viewer.desktop", "Type=Application\nName=Viewer\nExec=viewer --new-window %f\n");    // on PATH
  entry(low, "sub/tool.desktop", "Type=Application\nName=Tool\nExec=env LANG=C FOO=1 tool -x\n");  // env first
  entry(low, "link.desktop", "Type=Application\nName=Linked\nExec=" + at("link") + "\n");          // a symlink
  entry(low, "hidden.desktop", "Type=Application\nName=Gone\nHidden=true\nExec=" + at("hidden") + "\n");
  entry(low, "quiet.desktop", "Type=Application\nName=Helper\nNoDisplay=true\nExec=" + at("quiet") + "\n");
  entry(low, "web.desktop", "Type=Link\nName=Website\nURL=https://example.test\n");
  entry(low, "broken.desktop", "Type=Application\nName=Broken\nExec=\"unclosed\n");
  entry(high, "shadowed.desktop", "Type=Application\nName=Mine\nExec=" + at("shadowed") + "\n");
  entry(low, "shadowed.desktop", "Type=Application\nName=Theirs\nExec=" + at("shadowed") + "\n");

  DesktopAppNames names(std::vector<fs::path>{high, low});
  const struct {
    std::string program;
    std::string language;
    std::optional<std::string> name;
  } cases[] = {
      {at("editor"), "de-DE", "Texteditor"},       // the language without its region
      {at("editor"), "pt-BR", "Editor de texto"},  // the language with it
      {at("editor"), "fr-FR", "Text Editor"},      // untranslated
      {at("editor"), "", "Text Editor"},
      {at("viewer"), "en-US", "Viewer"},
      {at("tool"), "en-US", "Tool"},
      {at("link-target"), "en-US", "Linked"},  // as /proc/<pid>/exe names it
      {at("link"), "en-US", "Linked"},
      {at("shadowed"), "en-US", "Mine"},  // the earlier folder's entry of the same id
      {at("hidden"), "en-US", std::nullopt},
      {at("quiet"), "en-US", std::nullopt},
      {"/usr/bin/no-such-program", "en-US", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(names.display_name(c.program, c.language), c.name) << c.program << " " << c.language;
}

// A program is named only by an entry that may have opened any window of it.
TEST_F(DesktopAppNamesTest, OnlyAnEntryThatMayHaveOpenedTheWindowNamesIt) {
  test::ScopedEnv env;
  env.set("PATH", bin.string());
  // An interpreter's entries each hand it a script (or a module) of their own.
  entry(low, "fake-browser.desktop", "Type=Application\nName=Fake Browser\nExec=python3 /opt/fake/browser.py %u\n");
  entry(low, "notes.desktop", "Type=Application\nName=Notes\nExec=python3 -m notes\n");
  // The program itself, and the same program opened on its settings.
  entry(low, "term.desktop", "Type=Application\nName=Terminal\nExec=term\n");
  entry(low, "term-settings.desktop", "Type=Application\nName=Terminal Settings\nExec=term --preferences\n");
  // Run in a terminal: the window is the terminal's.
  entry(low, "monitor.desktop", "Type=Application\nName=Monitor\nTerminal=true\nExec=monitor\n");
  // Two entries that start the program alike and disagree on its name.
  entry(low, "twin-a.desktop", "Type=Application\nName=Twin A\nExec=twin %F\n");
  entry(low, "twin-b.desktop", "Type=Application\nName=Twin B\nExec=twin\n");
  // Only entries with options, agreeing on the name.
  entry(low, "launcher.desktop", "Type=Application\nName=Launcher\nExec=launcher --new-window\n");
  entry(low, "launcher-private.desktop", "Type=Application\nName=Launcher\nExec=launcher --private %u\n");

  DesktopAppNames names(std::vector<fs::path>{high, low});
  const struct {
    const char* program;
    std::optional<std::string> name;
  } cases[] = {
      {"python3", std::nullopt},  // neither "Fake Browser" nor "Notes": the program's file name is shown
      {"term", "Terminal"},       // not "Terminal Settings"
      {"monitor", std::nullopt},
      {"twin", std::nullopt},
      {"launcher", "Launcher"},
  };
  for (const auto& c : cases) EXPECT_EQ(names.display_name(at(c.program), "en-US"), c.name) << c.program;
}

// On a private display, a GTK program run as `python3 editor.py` and xfce4-terminal, named from
// their /proc/<pid>/exe against the installed entries and a planted interpreter entry: the
// terminal by its own entry (not its settings' `xfce4-terminal --preferences`), the script by
// none (History then shows the interpreter's file name), not by the planted "Fake Browser".
TEST_F(DesktopAppNamesTest, RealProgramsAreNamedOnlyByTheirOwnEntries) {
  using namespace std::chrono_literals;
  const auto terminal = parlino::testing::find_program("xfce4-terminal");
  if (!terminal) GTEST_SKIP() << "xfce4-terminal is not installed";
  const std::string python = "/usr/bin/python3";
  if (parlino::testing::run_process(python, {"-c", "import gi; gi.require_version('Gtk', '3.0')"}).exit_status != 0)
    GTEST_SKIP() << "no GTK bindings for " << python;
  std::string why_not;
  auto xvfb = test::Xvfb::start(why_not);
  if (!xvfb) GTEST_SKIP() << why_not;

  const fs::path script = dir.path() / "editor.py";
  std::ofstream(script) << "import gi\ngi.require_version('Gtk', '3.0')\nfrom gi.repository import Gtk, GLib\n"
                           "w = Gtk.Window(title='Editor')\nw.add(Gtk.Entry())\nw.show_all()\n"
                           "import sys\nGLib.idle_add(lambda: print('ready', file=sys.stderr, flush=True))\nGtk.main()\n";
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  const std::map<std::string, std::optional<std::string>> env{{"DISPLAY", xvfb->display()}, {"HOME", home.string()},
                                                              {"NO_AT_BRIDGE", "1"}};
  parlino::testing::BackgroundProcess editor(python, {"-u", script.string()}, env, dir.path() / "editor.log");
  parlino::testing::BackgroundProcess term(*terminal, {"--disable-server"}, env, dir.path() / "terminal.log");
  ASSERT_TRUE(editor.wait_for_log("ready", 30s)) << editor.log();
  // The program each process runs, as the target's capture reads it.
  const auto program_of = [](pid_t pid) {
    std::error_code ec;
    for (int i = 0; i < 300; ++i) {
      const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      if (!ec && exe.filename().string().find("terminal") != std::string::npos) return exe.string();
      if (!ec && exe.filename().string().starts_with("python")) return exe.string();
      std::this_thread::sleep_for(10ms);
    }
    return std::string();
  };
  const std::string editor_program = program_of(editor.pid());
  const std::string terminal_program = program_of(term.pid());
  ASSERT_FALSE(editor_program.empty());
  ASSERT_FALSE(terminal_program.empty()) << term.log();

  entry(high, "fake-browser.desktop", "Type=Application\nName=Fake Browser\nExec=" + python + " /opt/fake/browser.py %u\n");
  std::vector<fs::path> folders{high};
  for (const auto& folder : xdg_application_folders()) folders.push_back(folder);
  DesktopAppNames names(folders);
  EXPECT_EQ(names.display_name(editor_program, "en-US"), std::nullopt) << editor_program;
  EXPECT_EQ(names.display_name(terminal_program, "en-US"), "Xfce Terminal") << terminal_program;
  EXPECT_EQ(names.display_name(terminal_program, "de-DE"), "Xfce-Terminal") << terminal_program;
}

TEST_F(DesktopAppNamesTest, FoldersFollowTheXdgBaseDirectories) {
  test::ScopedEnv env;
  env.set("HOME", "/home/someone").unset("XDG_DATA_HOME").unset("XDG_DATA_DIRS");
  EXPECT_EQ(xdg_application_folders(),
            (std::vector<fs::path>{"/home/someone/.local/share/applications", "/usr/local/share/applications",
                                   "/usr/share/applications"}));
  env.set("XDG_DATA_HOME", "/data/home").set("XDG_DATA_DIRS", "/a:relative:/b/");
  EXPECT_EQ(xdg_application_folders(),
            (std::vector<fs::path>{"/data/home/applications", "/a/applications", "/b/applications"}));
}

}  // namespace
}  // namespace parlino::platform::linux_desktop
