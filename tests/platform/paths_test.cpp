/*
 * Checks which directory create_app_directory picks for each kind, and what it and
 * ensure_private_dir do with whatever already exists on disk. The fixture gives every
 * PlatformPaths test a HOME in a temporary directory. A test then sets variables and lays out
 * files before the call, because both decide the result, and compares the path, error text and
 * permission bits afterwards. Two policies are kept apart: an ordinary user directory is tightened
 * to 0700, while a directory under PARLINO_TEST_DATA_ROOT with the wrong mode is refused and left
 * as it was.
 */
#include "platform/paths.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace parlino::platform::paths {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type but keeps the sticky and set-id bits, so 01700 does not compare equal to 0700. If
// lstat fails, the test records a failure and gets 0 from the zeroed struct.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every test runs with HOME inside a temporary directory and no XDG or test-root variables.
class PlatformPaths : public ::testing::Test {
 protected:
  // Only names the home directory without creating it, so a test that needs it to exist beforehand
  // must make it.
  PlatformPaths() {
    env_.set("HOME", (tmp_ / "home").string())
        .unset("PARLINO_TEST_DATA_ROOT")
        .unset("XDG_CONFIG_HOME")
        .unset("XDG_DATA_HOME")
        .unset("XDG_STATE_HOME")
        .unset("XDG_CACHE_HOME");
  }
  // Members are destroyed in reverse order, so env_ goes before the directory that its HOME points
  // into.
  TempDir tmp_;
  ScopedEnv env_;
};

TEST_F(PlatformPaths, HomeFallbackLocations) {
  const fs::path home = tmp_ / "home";
  struct Case {
    AppDirectoryKind kind;
    fs::path expected;
  };
  // Logs has no base of its own but sits inside the State directory. As State comes earlier in the
  // list, its directory already exists when Logs is created.
  for (const auto& c : {Case{AppDirectoryKind::Config, home / ".config/parlino"},
                        Case{AppDirectoryKind::Data, home / ".local/share/parlino"},
                        Case{AppDirectoryKind::State, home / ".local/state/parlino"},
                        Case{AppDirectoryKind::Cache, home / ".cache/parlino"},
                        Case{AppDirectoryKind::Logs, home / ".local/state/parlino/logs"}}) {
    auto dir = create_app_directory("parlino", c.kind);
    ASSERT_TRUE(dir) << dir.error().report();
    EXPECT_EQ(*dir, c.expected);
    EXPECT_TRUE(fs::is_directory(*dir));
    EXPECT_EQ(mode_of(*dir), 0700u) << *dir;
  }
}

TEST_F(PlatformPaths, XdgVariablesWinWhenAbsolute) {
  const fs::path home = tmp_ / "home";
  env_.set("XDG_CONFIG_HOME", (tmp_ / "cfg").string())
      .set("XDG_DATA_HOME", (tmp_ / "data").string())
      .set("XDG_STATE_HOME", (tmp_ / "state").string())
      .set("XDG_CACHE_HOME", (tmp_ / "cache").string());
  EXPECT_EQ(create_app_directory("parlino", AppDirectoryKind::Config).value(), tmp_ / "cfg/parlino");
  EXPECT_EQ(create_app_directory("parlino", AppDirectoryKind::Data).value(), tmp_ / "data/parlino");
  EXPECT_EQ(create_app_directory("parlino", AppDirectoryKind::State).value(), tmp_ / "state/parlino");
  EXPECT_EQ(create_app_directory("parlino", AppDirectoryKind::Cache).value(), tmp_ / "cache/parlino");
  // No variable is set for logs: they follow XDG_STATE_HOME, giving state/parlino/logs.
  EXPECT_EQ(create_app_directory("parlino", AppDirectoryKind::Logs).value(), tmp_ / "state/parlino/logs");

  // Relative or empty XDG values are ignored.
  env_.set("XDG_DATA_HOME", "relative/data").set("XDG_CACHE_HOME", "");
  // The fallback is decided for each variable separately, and the environment is read again on
  // each call, so these two move back under HOME after the earlier calls used the XDG paths.
  EXPECT_EQ(create_app_directory("parlino", AppDirectoryKind::Data).value(), home / ".local/share/parlino");
  EXPECT_EQ(create_app_directory("parlino", AppDirectoryKind::Cache).value(), home / ".cache/parlino");
}

TEST_F(PlatformPaths, ProductIdMustBeSafe) {
  for (std::string_view id : {".parlino", "par/lino", "par lino", "", "par\xc3\xa9"}) {
    auto dir = create_app_directory(id, AppDirectoryKind::Data);
    ASSERT_FALSE(dir) << id;
    EXPECT_EQ(dir.error().message(), "product_id contains characters that are unsafe for a private application directory");
  }
  // A dot is refused only at the start: ".parlino" fails above, while "par.lino" passes and
  // becomes the directory name unchanged.
  for (std::string_view id : {"par.lino", "par_lino", "Par-Lino2"}) {
    auto dir = create_app_directory(id, AppDirectoryKind::Data);
    ASSERT_TRUE(dir) << id << ": " << dir.error().report();
    EXPECT_EQ(dir->filename(), id);
  }
}

TEST_F(PlatformPaths, HomeMustBeAbsolute) {
  for (const char* home : {"", "home/user"}) {
    env_.set("HOME", home);
    auto dir = create_app_directory("parlino", AppDirectoryKind::Data);
    ASSERT_FALSE(dir) << home;
    EXPECT_EQ(dir.error().message(), "an absolute HOME directory is required to locate Parlino user data");
  }
  // An unset variable is a separate case from an empty one, since getenv then returns null. Both
  // must end in the same error.
  env_.unset("HOME");
  auto dir = create_app_directory("parlino", AppDirectoryKind::Data);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "an absolute HOME directory is required to locate Parlino user data");
}

TEST_F(PlatformPaths, ExistingDirectoryIsMadePrivateParentsKeepTheirMode) {
  const fs::path data = tmp_ / "home/.local/share/parlino";
  fs::create_directories(data);
  // Modes are set explicitly so that the starting state does not depend on the umask. The call
  // must then turn 0755 into 0700 on the last directory alone.
  fs::permissions(data, fs::perms(0755));
  fs::permissions(tmp_ / "home", fs::perms(0755));
  ASSERT_TRUE(create_app_directory("parlino", AppDirectoryKind::Data));
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(tmp_ / "home"), 0755u);
}

TEST_F(PlatformPaths, NewParentsArePrivate) {
  // None of the three levels exists yet, so each is created by this call and must be 0700, not
  // just the last one.
  ASSERT_TRUE(ensure_private_dir(tmp_ / "a/b/c"));
  EXPECT_EQ(mode_of(tmp_ / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp_ / "a/b"), 0700u);
  EXPECT_EQ(mode_of(tmp_ / "a/b/c"), 0700u);
}

TEST_F(PlatformPaths, SymlinkAndFileAreRefused) {
  const fs::path real = tmp_ / "real";
  fs::create_directory(real);
  // The link leads to a real directory, so a check that followed it would accept it.
  fs::create_directory_symlink(real, tmp_ / "link");
  tmp_.write("file", "x");
  for (const fs::path& p : {tmp_ / "link", tmp_ / "file"}) {
    auto r = ensure_private_dir(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), "Parlino private directory must be a real directory: " + p.string());
    // The error stands alone here, with no underlying cause, unlike a failed creation, which has
    // two links.
    EXPECT_EQ(r.error().links().size(), 1u);
  }
  // The data directory through a symbolic link is refused the same way.
  fs::create_directories(tmp_ / "home/.local/share");
  fs::create_directory_symlink(real, tmp_ / "home/.local/share/parlino");
  auto dir = create_app_directory("parlino", AppDirectoryKind::Data);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(),
            "Parlino private directory must be a real directory: " + (tmp_ / "home/.local/share/parlino").string());
}

TEST_F(PlatformPaths, CreationFailureCarriesTheOsError) {
  tmp_.write("blocker", "x");
  // A regular file stands where a parent directory is needed, so the system cannot create anything
  // beneath it.
  auto r = ensure_private_dir(tmp_ / "blocker/sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to create private Parlino directory " + (tmp_ / "blocker/sub").string());
  EXPECT_EQ(r.error().links().size(), 2u);
}

TEST_F(PlatformPaths, TestRootIsCreatedPrivate) {
  const fs::path root = tmp_ / "missing/root";
  env_.set("PARLINO_TEST_DATA_ROOT", root.string());
  auto dir = create_app_directory("parlino", AppDirectoryKind::Data);
  ASSERT_TRUE(dir) << dir.error().report();
  EXPECT_EQ(*dir, root / "parlino/data");
  for (const fs::path& p : {root, root / "parlino", root / "parlino/data"}) EXPECT_EQ(mode_of(p), 0700u) << p;
  // Under the test root each kind is a direct child of the product directory, so logs is a sibling
  // of data and not nested in state.
  EXPECT_EQ(create_app_directory("parlino", AppDirectoryKind::Logs).value(), root / "parlino/logs");
}

TEST_F(PlatformPaths, TestRootIsNeverRepaired) {
  const fs::path root = tmp_ / "root";
  fs::create_directory(root);
  fs::permissions(root, fs::perms(0755));
  env_.set("PARLINO_TEST_DATA_ROOT", root.string());
  auto dir = create_app_directory("parlino", AppDirectoryKind::Data);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(),
            "PARLINO_TEST_DATA_ROOT directory must be a real directory owned by the current user with mode 0700: " +
                root.string());
  EXPECT_EQ(mode_of(root), 0755u);
  // The root is checked before anything is created inside it, so a refusal leaves no product
  // directory behind.
  EXPECT_FALSE(fs::exists(root / "parlino"));

  // A sticky bit is refused too, and so is a private kind directory under a private root with 0750.
  fs::permissions(root, fs::perms(01700));
  EXPECT_FALSE(create_app_directory("parlino", AppDirectoryKind::Data));
  fs::permissions(root, fs::perms(0700));
  fs::create_directories(root / "parlino/data");
  // The root and the product directory are both made 0700, which leaves the 0750 on data as the
  // sole reason for the refusal.
  fs::permissions(root / "parlino", fs::perms(0700));
  fs::permissions(root / "parlino/data", fs::perms(0750));
  EXPECT_FALSE(create_app_directory("parlino", AppDirectoryKind::Data));
  EXPECT_EQ(mode_of(root / "parlino/data"), 0750u);
}

TEST_F(PlatformPaths, TestRootThroughSymlinkIsRefused) {
  const fs::path real = tmp_ / "real";
  fs::create_directory(real);
  // The target has the required mode, so the link itself is what gets refused, and the message
  // names the link's path.
  fs::permissions(real, fs::perms(0700));
  fs::create_directory_symlink(real, tmp_ / "link");
  env_.set("PARLINO_TEST_DATA_ROOT", (tmp_ / "link").string());
  auto dir = create_app_directory("parlino", AppDirectoryKind::Data);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(),
            "PARLINO_TEST_DATA_ROOT directory must be a real directory owned by the current user with mode 0700: " +
                (tmp_ / "link").string());
}

TEST_F(PlatformPaths, TestRootRulesBeforeFileAccess) {
  struct Case {
    std::string root;
    std::string_view product;
    std::string_view message;
  };
  const std::string absolute = (tmp_ / "never").string();
  // The third root would resolve back to the accepted path, yet its ".." is enough to refuse it.
  // In the last case the root is fine and "other" has only permitted characters, so the product
  // name alone fails.
  for (const auto& c : {
           Case{"relative/root", "parlino", "PARLINO_TEST_DATA_ROOT must be an absolute path without parent traversal"},
           Case{"", "parlino", "PARLINO_TEST_DATA_ROOT must be an absolute path without parent traversal"},
           Case{absolute + "/../never", "parlino",
                "PARLINO_TEST_DATA_ROOT must be an absolute path without parent traversal"},
           Case{absolute, "other", "PARLINO_TEST_DATA_ROOT requires the canonical parlino product identity"},
       }) {
    env_.set("PARLINO_TEST_DATA_ROOT", c.root);
    auto dir = create_app_directory(c.product, AppDirectoryKind::Data);
    ASSERT_FALSE(dir) << c.root;
    EXPECT_EQ(dir.error().message(), c.message) << c.root;
  }
  // The valid root was used with a wrong product, so its absence shows that the rules ran before
  // any directory was made.
  EXPECT_FALSE(fs::exists(tmp_ / "never"));
}

// The root is passed as an argument and need not exist, so this test does without the fixture.
TEST(TestDirectoryFor, BuildsLayoutWithoutTouchingFiles) {
  EXPECT_EQ(test_directory_for("/nonexistent/root", "parlino", AppDirectoryKind::Cache).value(),
            fs::path("/nonexistent/root/parlino/cache"));
  EXPECT_EQ(test_directory_for("/r", "parlino", AppDirectoryKind::Config).value(), fs::path("/r/parlino/config"));
  EXPECT_EQ(test_directory_for("/r", "parlino", AppDirectoryKind::State).value(), fs::path("/r/parlino/state"));
}

}  // namespace
}  // namespace parlino::platform::paths
