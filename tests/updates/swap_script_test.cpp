#include "updates/desktop/swap_script.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/linux/process_launcher.h"
#include "support/temp_dir.h"
#include "updates/desktop/archive.h"

namespace parlino::updates::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A missing file reads as an empty string, which the tests use: an absent failure record compares
// equal to "".
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates missing parent folders and replaces existing content. The mode is set explicitly, so the
// umask of the test run does not matter.
void write_file(const fs::path& path, std::string_view text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

// The application's environment: its session's variables beside ones never handed on.
constexpr const char* kApplicationEnvironment[] = {"HOME=/home/person",
                                                   "DISPLAY=:7",
                                                   "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
                                                   "XDG_RUNTIME_DIR=/run/user/1000",
                                                   "LC_ALL=de_DE.UTF-8",
                                                   "PARLINO_CONFIG=/home/person/parlino.toml",
                                                   "LD_PRELOAD=/tmp/evil.so",
                                                   "GITHUB_TOKEN=secret",
                                                   "PATH=/home/person/bin:/usr/bin",
                                                   nullptr};

// What the relaunched program saw of the application's environment: its session's variables, PATH
// set to the script's tools, nothing else handed on.
void expect_session_environment(const std::string& exported, const fs::path& tools) {
  // The values are searched in the single-quoted form in which the release's /bin/sh is expected
  // to print `export -p`.
  for (std::string_view kept : {"HOME='/home/person'", "DISPLAY=':7'", "DBUS_SESSION_BUS_ADDRESS='unix:path=/run/user/1000/bus'",
                                "XDG_RUNTIME_DIR='/run/user/1000'", "LC_ALL='de_DE.UTF-8'",
                                "PARLINO_CONFIG='/home/person/parlino.toml'"})
    EXPECT_NE(exported.find(kept), std::string::npos) << kept << " in\n" << exported;
  EXPECT_NE(exported.find("PATH='" + tools.string() + "'"), std::string::npos) << exported;
  // Searched as bare text, so neither the names nor the application's own PATH folder may turn up
  // in any variable.
  for (std::string_view dropped : {"LD_PRELOAD", "GITHUB_TOKEN", "/home/person/bin"})
    EXPECT_EQ(exported.find(dropped), std::string::npos) << dropped << " in\n" << exported;
}

// A child process standing in for the application: alive until killed.
class ParentProcess {
 public:
  ParentProcess() {
    char sleep[] = "/bin/sleep";
    char forever[] = "1000";
    char* argv[] = {sleep, forever, nullptr};
    // On failure the pid is set back to -1, as posix_spawn may leave it unspecified; exit() then
    // does nothing.
    if (::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, nullptr) != 0) pid_ = -1;
  }
  ~ParentProcess() { exit(); }
  pid_t pid() const { return pid_; }
  // Ends it and reaps it, as the application's exit does.
  void exit() {
    // Both guards matter. kill() with -1 would signal every process the user may signal, and a
    // reaped pid may already belong to another process. pid() keeps returning the old number,
    // which the tests hand to the script as a parent that is gone.
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Reaping is part of ending it: a killed child that nobody waited for remains as a zombie, and
    // its pid still exists.
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A temporary "opt" folder with an installed release, a staged one and the tools the script uses,
// some replaced by shims.
class SwapScriptTest : public ::testing::Test {
 protected:
  // Only the tools linked here can be found through the script's PATH. The staged release's seal
  // value becomes the requirement that swap() passes on; the installed one's is not needed.
  SwapScriptTest() {
    for (std::string_view tool : {"cp", "mktemp", "mv", "rm", "sha256sum", "setsid", "sleep"}) {
      fs::create_directories(tools());
      fs::create_symlink(fs::path("/usr/bin") / tool, tools() / tool);
    }
    make_release(dest(), "1.0.0", 2100000551);
    requirement_ = make_release(staged(), "2.0.0", 2100000552);
    write_file(log(), "");
    fs::create_directories(rolled_back().parent_path());
  }

  // The spaces and dollar signs in these paths show up missing quotes: an unquoted path would be
  // split, and an expanded one would turn $HOME or $x into something else.
  fs::path opt() const { return dir_ / "opt with space $HOME"; }
  fs::path dest() const { return opt() / "parlino"; }
  fs::path staged() const { return dir_ / "work $x" / "parlino"; }
  fs::path log() const { return dir_ / "work $x" / "apply.log"; }
  fs::path tools() const { return dir_ / "tools"; }
  fs::path started() const { return dir_ / "started.log"; }
  fs::path started_env() const { return dir_ / "started.env"; }
  fs::path rolled_back() const { return dir_ / "data $x" / "updates" / kRolledBackName; }

  // A release whose program notes its path in started.log and its environment in started.env.
  std::string make_release(const fs::path& at, std::string_view version, std::uint64_t sequence, bool sealed = true) {
    // The environment is written before the path is appended, so once a line appears in
    // started.log, started.env is complete. The environment file is overwritten at each start
    // while the log grows.
    write_file(at / "parlino",
               "#!/bin/sh\nexport -p > '" + started_env().string() + "'\nprintf '%s\\n' \"$0\" >> '" +
                   started().string() + "'\n",
               fs::perms(0755));
    write_file(at / "release-info",
               fmt::format("identifier=com.parlino.desktop\nversion={}\nrelease_sequence={}\n", version, sequence));
    write_file(at / "resources" / "strings.txt", std::string(version));
    // The seal comes last because it covers the files present at that moment; a file added or
    // changed later makes the script refuse the release.
    return sealed ? write_seal(at).value() : std::string();
  }

  void shim(std::string_view tool, std::string_view body) {
    // The tool is a symlink into /usr/bin, and writing through it would hit the system's own
    // program, so the link is removed first.
    fs::remove(tools() / tool);
    write_file(tools() / tool, "#!/bin/sh\n" + std::string(body) + "\n", fs::perms(0755));
  }

  // The defaults describe the staged release made by the constructor. A test that stages another
  // one has to set `requirement_` and pass the matching version and sequence. A script that could
  // not be run or timed out gives -1, which no test expects.
  int swap(pid_t parent, std::string_view version = "2.0.0", std::uint64_t sequence = 2100000552) {
    platform::linux_desktop::SpawnProcessLauncher launcher;
    SwapArguments args{parent, dest(), staged(), log(), requirement_, std::string(version), sequence, rolled_back()};
    auto status = launcher.run(swap_command(args, tools().string(), session_environment(kApplicationEnvironment)), 60s);
    EXPECT_TRUE(status) << status.error().message();
    return status.value_or(-1);
  }

  // The paths started by the script, once `count` have been recorded (bounded wait).
  std::vector<std::string> started_paths(std::size_t count) {
    std::vector<std::string> lines;
    // Polled, since the relaunched program may write its line after the script has returned. When
    // the time runs out, the lines found so far are returned and the caller's comparison fails.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms)) {
      // The whole file is read again in each round, so earlier lines must go or they would be
      // counted twice.
      lines.clear();
      std::istringstream in(read_file(started()));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count) break;
    }
    return lines;
  }

  std::string installed_version() const { return read_file(dest() / "release-info"); }
  // Counts the script's hidden work folders beside the installation; one that remains holds
  // something the script did not clean up.
  std::size_t script_work_folders() const {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(opt()))
      if (entry.path().filename().string().starts_with(".parlino-update.")) ++n;
    return n;
  }

  test::TempDir dir_;
  std::string requirement_;
};

TEST_F(SwapScriptTest, InstallsRelaunchesAndKeepsThePrevious) {
  ParentProcess parent;
  parent.exit();
  EXPECT_EQ(swap(parent.pid()), 0) << read_file(log());
  EXPECT_NE(installed_version().find("version=2.0.0"), std::string::npos);
  EXPECT_NE(read_file(dest().string() + ".previous/release-info").find("version=1.0.0"), std::string::npos);
  EXPECT_EQ(started_paths(1), std::vector<std::string>{(dest() / "parlino").string()});
  expect_session_environment(read_file(started_env()), tools());
  EXPECT_EQ(script_work_folders(), 0u);
  // The release is copied into place and not moved, so the staged folder is still there.
  EXPECT_TRUE(fs::exists(staged()));
  EXPECT_FALSE(fs::exists(rolled_back()));
  // The modes of the staged release, whatever the script's umask.
  EXPECT_EQ(fs::status(dest()).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dest() / "resources").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dest() / "parlino").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dest() / "release-info").permissions(), fs::perms(0644));
}

TEST_F(SwapScriptTest, AnInstallationWithoutASealIsRotatedByTheNextUpdate) {
  // The person's own installation: no seal. The first update keeps it as the backup.
  fs::remove_all(dest());
  make_release(dest(), "1.0.0", 2100000551, false);
  ParentProcess first;
  first.exit();
  ASSERT_EQ(swap(first.pid()), 0) << read_file(log());
  EXPECT_NE(read_file(dest().string() + ".previous/release-info").find("version=1.0.0"), std::string::npos);
  // The second replaces that backup with the release it updates, leaving no hidden copy.
  fs::remove_all(staged());
  // After the first swap 2.0.0 is installed and 1.0.0 is the backup. This one must end with 3.0.0
  // installed, 2.0.0 as the backup and 1.0.0 gone.
  requirement_ = make_release(staged(), "3.0.0", 2100000553);
  ParentProcess second;
  second.exit();
  ASSERT_EQ(swap(second.pid(), "3.0.0", 2100000553), 0) << read_file(log());
  EXPECT_NE(installed_version().find("version=3.0.0"), std::string::npos);
  EXPECT_NE(read_file(dest().string() + ".previous/release-info").find("version=2.0.0"), std::string::npos);
  EXPECT_EQ(script_work_folders(), 0u) << read_file(log());
}

TEST_F(SwapScriptTest, WaitsForTheParentThenGivesUp) {
  // The script's pauses end at once, so its waiting runs out quickly. The parent is not affected,
  // as it starts /bin/sleep by its full path.
  shim("sleep", "exit 0");
  ParentProcess parent;
  EXPECT_EQ(swap(parent.pid()), 2);
  EXPECT_EQ(read_file(log()), "parent did not exit\n");
  EXPECT_NE(installed_version().find("version=1.0.0"), std::string::npos);
  // The application is still running, so nothing may be launched, and giving up does not count
  // against the release.
  EXPECT_FALSE(fs::exists(started()));
  EXPECT_FALSE(fs::exists(rolled_back()));
}

TEST_F(SwapScriptTest, FailuresBeforeTheMoveLeaveTheInstallationAndRelaunchIt) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int status;
    bool recorded;  // the failed release is not installed again
  };
  // The first, second and fourth case fail on the release or its copy, and its sequence is
  // recorded. In the third the cp shim sends TERM to its parent, the script itself; that says
  // nothing about the release, so no record is written.
  const Case cases[] = {
      {"staged file changed", [&] { write_file(staged() / "resources" / "strings.txt", "changed"); }, 4, true},
      {"copy fails", [&] { shim("cp", "exit 1"); }, 4, true},
      {"terminated", [&] { shim("cp", "kill -TERM \"$PPID\"; exit 1"); }, 3, false},
      {"unlisted file", [&] { write_file(staged() / "extra", "x"); }, 4, true},
  };
  // started.log is not cleared between cases, so the third case, for example, waits for three
  // lines.
  std::size_t launches = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts afresh: the staged release is rebuilt and sealed, cp is linked to the real
    // tool again and the old record is removed. Only then does arrange() do its damage, so the
    // seal does not cover it.
    fs::remove_all(staged());
    requirement_ = make_release(staged(), "2.0.0", 2100000552);
    fs::remove(tools() / "cp");
    fs::create_symlink("/usr/bin/cp", tools() / "cp");
    fs::remove(rolled_back());
    c.arrange();
    ParentProcess parent;
    parent.exit();
    EXPECT_EQ(swap(parent.pid()), c.status) << read_file(log());
    EXPECT_NE(installed_version().find("version=1.0.0"), std::string::npos);
    EXPECT_EQ(started_paths(++launches).size(), launches);
    expect_session_environment(read_file(started_env()), tools());
    EXPECT_EQ(script_work_folders(), 0u);
    EXPECT_FALSE(fs::exists(dest().string() + ".previous"));
    EXPECT_EQ(fs::exists(rolled_back()), c.recorded);
    EXPECT_EQ(read_file(rolled_back()), c.recorded ? "2100000552\n" : "");
  }
}

TEST_F(SwapScriptTest, AFailureAfterTheMoveRestoresThePrevious) {
  // The new release's program cannot be started: the open fails after the move. An earlier
  // failure's record is replaced.
  fs::permissions(staged() / "parlino", fs::perms(0644));
  // The mode was changed after sealing. The status is 7 and not the 4 of a failed check, so the
  // release gets past verification and fails only when it is opened.
  write_file(rolled_back(), "2100000540\n");
  ParentProcess parent;
  parent.exit();
  EXPECT_EQ(swap(parent.pid()), 7) << read_file(log());
  EXPECT_NE(installed_version().find("version=1.0.0"), std::string::npos);
  // A single start is recorded, at the usual path: the previous release is back in its place
  // before it is launched.
  EXPECT_EQ(started_paths(1), std::vector<std::string>{(dest() / "parlino").string()});
  // The previous release is relaunched in the person's session too.
  expect_session_environment(read_file(started_env()), tools());
  EXPECT_EQ(script_work_folders(), 0u);
  EXPECT_EQ(read_file(rolled_back()), "2100000552\n");
  // No temporary file may remain beside the record.
  EXPECT_FALSE(fs::exists(rolled_back().string() + ".tmp"));
}

TEST_F(SwapScriptTest, AForeignBackupIsNeverReplaced) {
  // A folder of the person's without the app's identifier, and a file.
  write_file(dest().string() + ".previous/release-info", "identifier=com.example.other\n");
  ParentProcess folder;
  folder.exit();
  // A backup that cannot be rotated does not fail the update: the status is still 0.
  EXPECT_EQ(swap(folder.pid()), 0) << read_file(log());
  EXPECT_EQ(read_file(dest().string() + ".previous/release-info"), "identifier=com.example.other\n");
  fs::remove_all(dest().string() + ".previous");
  // The first run leaves the replaced app in a work folder. It is removed so that the count at the
  // end sees only the second run's folder, and 1.0.0 is installed again for that run.
  for (const auto& entry : fs::directory_iterator(opt()))
    if (entry.path().filename().string().starts_with(".parlino-update.")) fs::remove_all(entry.path());
  fs::remove_all(dest());
  make_release(dest(), "1.0.0", 2100000551);

  write_file(dest().string() + ".previous", "not a release");
  ParentProcess parent;
  parent.exit();
  EXPECT_EQ(swap(parent.pid()), 0);
  EXPECT_EQ(read_file(dest().string() + ".previous"), "not a release");
  EXPECT_NE(installed_version().find("version=2.0.0"), std::string::npos);
  EXPECT_NE(read_file(log()).find("could not rotate the backup; previous app retained at " + opt().string() +
                                  "/.parlino-update."),
            std::string::npos)
      << read_file(log());
  // This folder is the one named in the log, where the previous app is kept because its usual
  // place is taken.
  EXPECT_EQ(script_work_folders(), 1u);
}

TEST_F(SwapScriptTest, VerificationOfOneFolder) {
  platform::linux_desktop::SpawnProcessLauncher launcher;
  // Runs the seal check alone, without a swap: 0 means the folder matches, 1 that it does not. The
  // calls below change one argument at a time.
  auto verify = [&](std::string_view requirement, std::string_view version, std::uint64_t sequence) {
    return launcher.run(verify_command(staged(), requirement, version, sequence, tools().string()), 30s).value();
  };
  EXPECT_EQ(verify(requirement_, "2.0.0", 2100000552), 0);
  EXPECT_EQ(verify(requirement_, "2.0.1", 2100000552), 1);
  EXPECT_EQ(verify(requirement_, "2.0.0", 2100000553), 1);
  EXPECT_EQ(verify(std::string(64, '0'), "2.0.0", 2100000552), 1);
  // The link points to a listed file beside it and is refused all the same. It comes last because
  // it spoils the folder for further checks.
  fs::create_symlink("strings.txt", staged() / "resources" / "link");
  EXPECT_EQ(verify(requirement_, "2.0.0", 2100000552), 1);
}

}  // namespace
}  // namespace parlino::updates::desktop
