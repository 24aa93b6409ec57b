#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "platform/linux/desktop_app_names.h"
#include "platform/linux/proc_identity.h"
#include "platform/linux/x11_window_server.h"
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
    for (const char* name : {"editor", "viewer", "tool", "hidden", "quiet", "shadowed", "link-target", "python3",
                             "term", "monitor", "twin", "launcher", "writer"}) {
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
  for (const auto& c : cases)
    EXPECT_EQ(names.display_name({.executable = c.program}, c.language), c.name) << c.program << " " << c.language;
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
  for (const auto& c : cases)
    EXPECT_EQ(names.display_name({.executable = at(c.program)}, "en-US"), c.name) << c.program;
}

// The window's class and application id, then an interpreter's script, name an application before
// its program does.
TEST_F(DesktopAppNamesTest, TheWindowAndTheScriptNameTheApplicationBeforeItsProgram) {
  test::ScopedEnv env;
  env.set("PATH", bin.string());
  const fs::path scripts = dir.path() / "scripts";
  fs::create_directories(scripts);
  for (const char* name : {"browser.py", "notes.py", "tool.sh"}) std::ofstream(scripts / name) << "#!/bin/sh\n";
  fs::permissions(scripts / "tool.sh", fs::perms::owner_all);
  const auto script = [&](const char* name) { return (scripts / name).string(); };
  entry(low, "fake-browser.desktop",
        "Type=Application\nName=Fake Browser\nExec=python3 " + script("browser.py") + " %u\n");
  entry(low, "notes.desktop",
        "Type=Application\nName=Notes\nExec=python3 " + script("notes.py") + " --open notes.txt\n");
  entry(low, "tool.desktop", "Type=Application\nName=Script Tool\nExec=" + script("tool.sh") + "\n");
  entry(low, "term.desktop", "Type=Application\nName=Terminal\nExec=term\n");
  entry(low, "term-settings.desktop", "Type=Application\nName=Terminal Settings\nExec=term --preferences\n");
  // Exec says nothing of the window: StartupWMClass, the file id and the application id do.
  entry(low, "org.example.Viewer.desktop", "Type=Application\nName=Example Viewer\nExec=launcher --app=viewer\n");
  entry(low, "mail.desktop", "Type=Application\nName=Mail\nStartupWMClass=MailWindow\nExec=launcher --app=mail\n");
  entry(low, "Chat.desktop", "Type=Application\nName=Chat\nExec=launcher --app=chat\n");
  entry(low, "editor.desktop", "Type=Application\nName=Text Editor\nExec=editor\n");
  entry(low, "writer-app.desktop", "Type=Application\nName=Writer\nExec=writer --new\n");
  // Two entries claiming one class, and an entry run in a terminal claiming one.
  entry(low, "twin-a.desktop", "Type=Application\nName=Twin A\nStartupWMClass=Twin\nExec=twin\n");
  entry(low, "twin-b.desktop", "Type=Application\nName=Twin B\nStartupWMClass=Twin\nExec=twin --b\n");
  entry(low, "monitor.desktop",
        "Type=Application\nName=Monitor\nTerminal=true\nStartupWMClass=monitor\nExec=monitor\n");

  DesktopAppNames names(std::vector<fs::path>{high, low});
  const struct {
    const char* what;
    ApplicationIdentity application;
    std::optional<std::string> name;
  } cases[] = {
      {"the script's own entry", {.executable = at("python3"), .script = script("browser.py")}, "Fake Browser"},
      {"an entry that hands the script a file",
       {.executable = at("python3"), .script = script("notes.py")},
       std::nullopt},
      {"a script no entry starts",
       {.executable = at("python3"), .script = (dir.path() / "editor.py").string()},
       std::nullopt},
      {"a script its entry starts itself", {.executable = at("python3"), .script = script("tool.sh")}, "Script Tool"},
      {"an interpreter without a script", {.executable = at("python3")}, std::nullopt},
      {"a GTK script's window",
       {.executable = at("python3"),
        .script = script("browser.py"),
        .window_class = "Editor.py",
        .window_instance = "editor.py"},
       "Fake Browser"},
      {"the program alone, not its options", {.executable = at("term")}, "Terminal"},
      {"the file id by the instance",
       {.executable = at("launcher"), .window_class = "Term", .window_instance = "term"},
       "Terminal"},
      {"the Exec name by the class",
       {.executable = at("launcher"), .window_class = "Writer", .window_instance = "w"},
       "Writer"},
      {"StartupWMClass by the class",
       {.executable = at("launcher"), .window_class = "MailWindow", .window_instance = "mail"},
       "Mail"},
      {"StartupWMClass before the Exec name",
       {.executable = at("editor"), .window_class = "MailWindow", .window_instance = "editor"},
       "Mail"},
      {"the file id, case aside",
       {.executable = at("launcher"), .window_class = "chat", .window_instance = "launcher"},
       "Chat"},
      {"the application id",
       {.executable = at("launcher"), .window_class = "Chat", .application_id = "org.example.Viewer"},
       "Example Viewer"},
      {"an unknown application id",
       {.executable = at("launcher"), .window_class = "Chat", .application_id = "org.example.None"},
       "Chat"},
      {"a class two entries claim",
       {.executable = at("twin"), .window_class = "Twin", .window_instance = "twin"},
       "Twin A"},
      {"a terminal entry's class",
       {.executable = at("monitor"), .window_class = "Monitor", .window_instance = "monitor"},
       std::nullopt},
      {"a class nothing claims",
       {.executable = at("launcher"), .window_class = "Other", .window_instance = "other"},
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(names.display_name(c.application, "en-US"), c.name) << c.what;
}

// On a private display, a GTK program run as `python3 editor.py` and xfce4-terminal, named from
// what the window server and /proc tell of their windows and processes against the installed
// entries and a planted interpreter entry: the terminal by its own entry (not its settings'
// `xfce4-terminal --preferences`), the script by none (History then shows its file name), not by
// the planted "Fake Browser" of another script.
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
  test::ScopedEnv display;
  display.set("DISPLAY", xvfb->display());

  const fs::path script = dir.path() / "editor.py";
  std::ofstream(script) << "import gi\ngi.require_version('Gtk', '3.0')\nfrom gi.repository import Gtk, GLib\n"
                           "w = Gtk.Window(title='Editor')\nw.add(Gtk.Entry())\nw.show_all()\n"
                           "import sys\nGLib.idle_add(lambda: print('ready', file=sys.stderr, flush=True))\nGtk.main()\n";
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  const std::map<std::string, std::optional<std::string>> env{{"DISPLAY", xvfb->display()}, {"HOME", home.string()},
                                                              {"NO_AT_BRIDGE", "1"}};
  // Started in the script's folder, so that its relative path resolves against the process's.
  parlino::testing::BackgroundProcess editor(
      "/bin/sh", {"-c", "cd \"$0\" && exec " + python + " -u -W ignore editor.py", dir.path().string()}, env,
      dir.path() / "editor.log");
  parlino::testing::BackgroundProcess term(*terminal, {"--disable-server"}, env, dir.path() / "terminal.log");
  ASSERT_TRUE(editor.wait_for_log("ready", 30s)) << editor.log();
  // What the target's capture reads of each: the process's executable and script, its window's class.
  X11WindowServer server;
  ProcProcessTable processes;
  const auto identity_of = [&](pid_t pid) {
    ApplicationIdentity identity;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      auto windows = server.on_screen_windows();
      if (!windows) continue;
      for (const auto& w : *windows)
        if (w.owner_pid == pid && w.number) {
          const auto window_class = server.window_class(static_cast<std::uint64_t>(*w.number));
          identity = {.executable = processes.executable(pid).value_or(""),
                      .script = processes.script(pid),
                      .window_class = window_class.name,
                      .window_instance = window_class.instance,
                      .application_id = window_class.application_id};
          if (!identity.window_class.empty()) return identity;
        }
    }
    return identity;
  };
  const ApplicationIdentity editor_app = identity_of(editor.pid());
  const ApplicationIdentity terminal_app = identity_of(term.pid());
  EXPECT_EQ(editor_app.script, fs::canonical(script).string());
  EXPECT_TRUE(fs::path(editor_app.executable).filename().string().starts_with("python")) << editor_app.executable;
  EXPECT_EQ(editor_app.window_instance, "editor.py");
  ASSERT_FALSE(terminal_app.window_class.empty()) << term.log();
  EXPECT_EQ(terminal_app.script, "");
  EXPECT_EQ(terminal_app.window_instance, "xfce4-terminal");

  const fs::path browser = dir.path() / "browser.py";
  std::ofstream(browser) << "print()\n";
  entry(high, "fake-browser.desktop",
        "Type=Application\nName=Fake Browser\nExec=" + python + " " + browser.string() + " %u\n");
  std::vector<fs::path> folders{high};
  for (const auto& folder : xdg_application_folders()) folders.push_back(folder);
  DesktopAppNames names(folders);
  EXPECT_EQ(names.display_name(editor_app, "en-US"), std::nullopt) << editor_app.executable;
  EXPECT_EQ(names.display_name(terminal_app, "en-US"), "Xfce Terminal") << terminal_app.executable;
  EXPECT_EQ(names.display_name(terminal_app, "de-DE"), "Xfce-Terminal") << terminal_app.executable;
  // The script's own entry names it.
  EXPECT_EQ(
      names.display_name({.executable = editor_app.executable, .script = fs::canonical(browser).string()}, "en-US"),
      "Fake Browser");
}

// An interpreter's script is the first operand that is a file; inline code and modules are none.
TEST(InterpreterScript, TheFirstOperandThatIsAFile) {
  test::TempDir dir;
  std::ofstream(dir.path() / "editor.py") << "\n";
  std::ofstream(dir.path() / "run.sh") << "\n";
  fs::create_directories(dir.path() / "lib");
  fs::create_symlink(dir.path() / "editor.py", dir.path() / "link.py");
  const std::string editor = fs::canonical(dir.path() / "editor.py").string();
  const std::string run = fs::canonical(dir.path() / "run.sh").string();
  const struct {
    std::string executable;
    std::vector<std::string> arguments;
    std::string script;
  } cases[] = {
      {"/usr/bin/python3.11", {"python3", "editor.py"}, editor},  // relative to the process's folder
      {"/usr/bin/python3.11", {"python3", "-u", "-W", "ignore", editor, "--flag"}, editor},
      {"/usr/bin/python3.11", {"python3", "link.py"}, editor},  // canonical
      {"/usr/bin/python3.11", {"python3", "-c", "print()", editor}, ""},
      {"/usr/bin/python3.11", {"python3", "-m", "editor"}, ""},
      {"/usr/bin/python3.11", {"python3"}, ""},
      {"/usr/bin/python3.11", {"python3", "missing.py"}, ""},
      {"/usr/bin/perl", {"perl", "-I", "lib", "editor.py"}, editor},  // a folder is no script
      {"/usr/bin/perl", {"perl", "-ne", "print", "editor.py"}, ""},
      {"/usr/bin/bash", {"bash", "-e", "run.sh"}, run},  // bash -e: exit on error, not code
      {"/usr/bin/bash", {"bash", "-lc", "run.sh"}, ""},
      {"/usr/bin/dash", {"sh", "--", "run.sh"}, run},
      {"/usr/bin/node", {"node", "--eval", "1", "run.sh"}, ""},
      {"/usr/bin/node", {"node", "--inspect", "run.sh"}, run},
      {"/usr/bin/gedit", {"gedit", "editor.py"}, ""},  // not an interpreter
      {"/usr/bin/3", {"3", "editor.py"}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(interpreter_script(c.executable, c.arguments, dir.path()), c.script)
        << c.executable << " " << fmt::format("{}", fmt::join(c.arguments, " "));
  // Without the process's folder a relative path names nothing.
  EXPECT_EQ(interpreter_script("/usr/bin/python3", std::vector<std::string>{"python3", "editor.py"}, ""), "");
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
