/*
 * Checks how a program is entered in and removed from the desktop's autostart directory, on real
 * files. The fixture points the configuration and home variables into a temporary directory, and
 * the tests then change them to steer where the entry goes. `set_enabled` gives the resulting
 * state or an error, and `status` tells whether the entry present belongs to this program. The
 * written text, the permissions and the leftovers are read back from disk, independently of the
 * class under test.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/login_item.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace parlino::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a missing entry shows up as a failed text
// comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  // `EXPECT` rather than `ASSERT`, which cannot be used in a function that returns a value. On
  // failure the zeroed struct gives mode 0.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permission bits along with set-user-ID,
  // set-group-ID and sticky.
  return st.st_mode & 07777;
}

// Runs each test against its own temporary configuration and home directories. The test data root
// is unset because it would move the entry elsewhere.
class XdgAutostartItemTest : public ::testing::Test {
 protected:
  XdgAutostartItemTest() {
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string())
        .set("HOME", (dir_ / "home").string())
        .unset("PARLINO_TEST_DATA_ROOT");
  }
  fs::path entry() const { return dir_ / "config/autostart/parlino.desktop"; }

  // Declared before `env_`, so the directory exists before the variables name it and is removed
  // only after `env_` is destroyed.
  test::TempDir dir_;
  test::ScopedEnv env_;
};

TEST_F(XdgAutostartItemTest, EnablingWritesTheEntryAndDisablingRemovesIt) {
  XdgAutostartItem item("parlino", "Parlino", "/opt/My Apps/parlino");
  auto enabled = item.set_enabled(true);
  ASSERT_TRUE(enabled) << enabled.error().report();
  // The value is the state after the call, separate from whether the call succeeded; the disabling
  // below succeeds with false.
  EXPECT_TRUE(*enabled);
  EXPECT_EQ(read_file(entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Parlino\n"
            "Exec=\"/opt/My Apps/parlino\" --autostart\n"
            "X-GNOME-Autostart-enabled=true\n"
            "NoDisplay=false\n");
  // Directories that did not exist are private; no temporary file stays behind.
  EXPECT_EQ(mode_of(dir_ / "config"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "config/autostart"), 0700u);
  EXPECT_FALSE(fs::exists(entry().string() + ".tmp"));
  EXPECT_EQ(item.status(), 1);
  // Another program's entry under our name is not ours.
  XdgAutostartItem other("parlino", "Parlino", "/usr/bin/other");
  // Both items have the same id and name and differ in the executable path, so the path must be
  // what decides.
  EXPECT_EQ(other.status(), 0);

  auto disabled = item.set_enabled(false);
  ASSERT_TRUE(disabled) << disabled.error().report();
  EXPECT_FALSE(*disabled);
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(item.status(), 0);
  // Already off: still a success.
  auto again = item.set_enabled(false);
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_FALSE(*again);
}

TEST_F(XdgAutostartItemTest, ExecutablePathIsQuotedAndEscaped) {
  // Inside the quotes `"`, `$`, `` ` `` and `\` take a backslash and `%` is doubled; the value's own
  // escaping then doubles every backslash.
  XdgAutostartItem item("parlino", "Par\\lino", "/opt/My Apps/p$a`r\\l\"i%1no");
  ASSERT_TRUE(item.set_enabled(true));
  const std::string text = read_file(entry());
  // In the file the path ends in p\\$a\\`r\\\\l\\"i%%1no, and the C++ literal doubles each
  // backslash once more. The single backslash between r and l becomes two by quoting and four by
  // the value's escaping; the one before $ is added by quoting and then doubled.
  EXPECT_NE(text.find("\nExec=\"/opt/My Apps/p\\\\$a\\\\`r\\\\\\\\l\\\\\"i%%1no\" --autostart\n"), std::string::npos)
      << text;
  // The name gets only the value's own escaping, so its one backslash becomes two.
  EXPECT_NE(text.find("\nName=Par\\\\lino\n"), std::string::npos) << text;
}

TEST_F(XdgAutostartItemTest, SecondEnableReplacesTheEntryAtomically) {
  ASSERT_TRUE(XdgAutostartItem("parlino", "Parlino", "/usr/bin/parlino").set_enabled(true));
  const std::string first = read_file(entry());
  std::ifstream reader(entry(), std::ios::binary);  // a reader holding the old entry open
  fs::create_directories(entry().parent_path());
  // Takes the name the writer uses for its temporary file, so the next write has to cope with a
  // file already there.
  std::ofstream(entry().string() + ".tmp") << "left by an interrupted write";

  // Same id with a new name and a new path, so the entry keeps its file name while both lines
  // change.
  auto second = XdgAutostartItem("parlino", "Parlino Beta", "/opt/parlino/parlino").set_enabled(true);
  ASSERT_TRUE(second) << second.error().report();
  EXPECT_TRUE(*second);
  const std::string replaced = read_file(entry());
  EXPECT_NE(replaced.find("\nName=Parlino Beta\n"), std::string::npos) << replaced;
  // A path without reserved characters goes unquoted: launchers that split on spaces read it too.
  EXPECT_NE(replaced.find("\nExec=/opt/parlino/parlino --autostart\n"), std::string::npos) << replaced;
  // The file was replaced, not rewritten in place: the open reader still sees the whole old entry.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), first);
  // The leftover neither stopped the write nor outlived it.
  EXPECT_FALSE(fs::exists(entry().string() + ".tmp"));
}

TEST_F(XdgAutostartItemTest, ConfigHomeFallsBackToHomeDotConfig) {
  // A relative path does not count as a configuration directory; the entry then goes below the
  // home directory.
  for (const char* value : {"", "relative/config"}) {
    SCOPED_TRACE(value);
    test::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", value);
    ASSERT_TRUE(XdgAutostartItem("parlino", "Parlino", "/usr/bin/parlino").set_enabled(true));
    EXPECT_TRUE(fs::exists(dir_ / "home/.config/autostart/parlino.desktop"));
    // Removes the entry, so the next round's check cannot be satisfied by a file from this one.
    ASSERT_TRUE(XdgAutostartItem("parlino", "Parlino", "/usr/bin/parlino").set_enabled(false));
  }
  // The same fallback with the variable missing altogether.
  env_.unset("XDG_CONFIG_HOME");
  ASSERT_TRUE(XdgAutostartItem("parlino", "Parlino", "/usr/bin/parlino").set_enabled(true));
  EXPECT_TRUE(fs::exists(dir_ / "home/.config/autostart/parlino.desktop"));
}

TEST_F(XdgAutostartItemTest, UnusableConfigDirectoryIsAnErrorWithTheSystemText) {
  XdgAutostartItem item("parlino", "Parlino", "/usr/bin/parlino");

  env_.unset("XDG_CONFIG_HOME").set("HOME", "relative/home");
  // Disabling needs the entry's path as much as enabling does, so both report the error instead of
  // treating an unknown place as already off.
  for (bool enabled : {true, false}) {
    auto result = item.set_enabled(enabled);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "neither XDG_CONFIG_HOME nor HOME names an absolute directory");
  }
  env_.unset("HOME");
  EXPECT_FALSE(item.set_enabled(true));

  // The configuration directory is a plain file.
  env_.set("XDG_CONFIG_HOME", dir_.write("config-file", "").string());
  // No directory can be made below a plain file, so the system's own error text must appear in the
  // message.
  auto result = item.set_enabled(true);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("Not a directory"), std::string::npos) << result.error().message();

  // The entry's name is taken by a directory that cannot be removed.
  env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
  // Creating a directory inside makes the entry itself a directory that is not empty. Removal must
  // fail here; reporting success would claim that autostart is off while the name is still taken.
  fs::create_directories(entry() / "inside");
  result = item.set_enabled(false);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("Is a directory"), std::string::npos) << result.error().message();
}

TEST_F(XdgAutostartItemTest, UnsafeProductIdIsRefused) {
  // The id becomes part of the entry's file name. With "../parlino" the file would land outside
  // the autostart directory, and "par/lino" would name a file in a subdirectory.
  for (const char* id : {"", ".parlino", "../parlino", "par/lino", "par lino"}) {
    SCOPED_TRACE(id);
    auto result = XdgAutostartItem(id, "Parlino", "/usr/bin/parlino").set_enabled(true);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("product id"), std::string::npos) << result.error().message();
  }
  // The refusal comes before anything is created; not even the configuration directory is there.
  EXPECT_FALSE(fs::exists(dir_ / "config"));
}

TEST_F(XdgAutostartItemTest, UnderATestDataRootTheEntryStaysInTheRoot) {
  const fs::path root = dir_ / "root";
  // The fixture still sets `XDG_CONFIG_HOME`, so this also shows that the test data root takes
  // precedence.
  env_.set("PARLINO_TEST_DATA_ROOT", root.string());
  ASSERT_TRUE(XdgAutostartItem("parlino", "Parlino", "/usr/bin/parlino").set_enabled(true));
  EXPECT_TRUE(fs::exists(root / "parlino/config/autostart/parlino.desktop"));
  EXPECT_FALSE(fs::exists(dir_ / "config")) << "nothing outside the root";
  // Disabling must find the same place as enabling, or the entry in the root would remain.
  ASSERT_TRUE(XdgAutostartItem("parlino", "Parlino", "/usr/bin/parlino").set_enabled(false));
  EXPECT_FALSE(fs::exists(root / "parlino/config/autostart/parlino.desktop"));
}

}  // namespace
}  // namespace parlino::platform::linux_desktop
