/*
 * Registers a URL scheme handler in temporary directories and checks the two files that result: a
 * desktop entry under the data directory and mimeapps.list under the config directory. The tests
 * redirect both locations through environment variables before calling register_url_scheme, so
 * that order matters: a call made earlier would write to the real user's directories. The merge of
 * mimeapps.list is also checked directly on strings, without touching the disk.
 */
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "shell/url_scheme.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace parlino::shell {
namespace {

TEST(UrlScheme, DesktopEntryHandlesTheSchemeUnderXdgDataHome) {
  parlino::test::TempDir home;
  parlino::test::ScopedEnv env;
  env.set("XDG_DATA_HOME", (home / "data").string())
      .set("XDG_CONFIG_HOME", (home / "config").string())
      .unset("PARLINO_TEST_DATA_ROOT");
  // The program path holds a space, a dollar sign and a percent sign, which all have special
  // meaning in an Exec line.
  auto path = register_url_scheme({"parlino", "Parlino", "parlino", "/opt/My Apps/par$lino%1"});
  ASSERT_TRUE(path) << path.error().report();
  EXPECT_EQ(*path, home / "data/applications/parlino.desktop");
  std::ifstream in(*path);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(text.find("MimeType=x-scheme-handler/parlino;\n"), std::string::npos) << text;
  // The file must read par\\$lino%%1 inside double quotes. Quoting puts a backslash before the
  // dollar sign, string escaping doubles that backslash, and %% stands for a plain percent sign.
  // The unquoted %u is where the launcher inserts the URL.
  EXPECT_NE(text.find("Exec=\"/opt/My Apps/par\\\\$lino%%1\" %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Name=Parlino\n"), std::string::npos);

  // The second call has identical arguments, so the modification time must survive it and no
  // temporary file may stay beside the entry.
  const auto written = std::filesystem::last_write_time(*path);
  ASSERT_TRUE(register_url_scheme({"parlino", "Parlino", "parlino", "/opt/My Apps/par$lino%1"}));
  EXPECT_EQ(std::filesystem::last_write_time(*path), written) << "an unchanged entry is not rewritten";
  EXPECT_FALSE(std::filesystem::exists(path->string() + ".tmp"));
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UrlScheme, TheEntryBecomesTheSchemesDefaultHandlerForGio) {
  parlino::test::TempDir home;
  parlino::test::ScopedEnv env;
  env.set("HOME", home.path().string())
      .set("XDG_DATA_HOME", (home / "data").string())
      .set("XDG_CONFIG_HOME", (home / "config").string())
      .unset("PARLINO_TEST_DATA_ROOT");
  std::filesystem::create_directories(home / "config");
  // The list already names another handler for the scheme. That line must go, the new one lands at
  // the end of its section, and the unrelated associations keep their text and order.
  home.write("config/mimeapps.list", "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
                                     "x-scheme-handler/parlino=old.desktop\ntext/html=browser.desktop\n");
  // GIO lists an entry only when its program exists.
  const auto program = std::filesystem::read_symlink("/proc/self/exe");
  ASSERT_TRUE(register_url_scheme({"parlino", "Parlino", "parlino", program}));
  EXPECT_EQ(read_text(home / "config/mimeapps.list"),
            "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
            "text/html=browser.desktop\nx-scheme-handler/parlino=parlino.desktop\n");

  // The file contents are checked before this point, so a machine without gio still covers the
  // merge.
  const auto gio = testing::find_program("gio");
  if (!gio) GTEST_SKIP() << "gio is not installed: the desktop's own lookup cannot be asked";
  testing::ProcessOptions options;
  // Pointing the system-wide search paths at a directory that does not exist keeps installed
  // entries from supplying the answer.
  options.environment = {{"XDG_DATA_DIRS", (home / "none").string()}, {"XDG_CONFIG_DIRS", (home / "none").string()}};
  const auto answer = testing::run_process(*gio, {"mime", "x-scheme-handler/parlino"}, options);
  EXPECT_EQ(answer.exit_status, 0) << answer.standard_error;
  EXPECT_NE(answer.standard_output.find(": parlino.desktop"), std::string::npos) << answer.standard_output;
}

TEST(UrlScheme, MimeappsDefaultsAreMergedIntoWhatIsThere) {
  struct Case {
    std::string before, after;
  };
  const std::string line = "x-scheme-handler/parlino=parlino.desktop\n";
  // The cases cover a missing section, which is appended after a blank line if text precedes it, a
  // replaced handler, and a list that is already right and stays byte for byte the same. The
  // parlinox key shows that keys are compared whole, not by prefix. That case also inserts before
  // the blank line that ends the section and supplies the missing final newline.
  const Case cases[] = {
      {"", "[Default Applications]\n" + line},
      {"[Added Associations]\na=b\n", "[Added Associations]\na=b\n\n[Default Applications]\n" + line},
      {"[Default Applications]\nx-scheme-handler/parlino=x.desktop\n", "[Default Applications]\n" + line},
      {"[Default Applications]\nx-scheme-handler/parlinox=x.desktop\n\n[Other]\nk=v",
       "[Default Applications]\nx-scheme-handler/parlinox=x.desktop\n" + line + "\n[Other]\nk=v\n"},
      {"# comment\n[Default Applications]\n" + line, "# comment\n[Default Applications]\n" + line},
  };
  for (const auto& c : cases)
    EXPECT_EQ(with_default_application(c.before, "x-scheme-handler/parlino", "parlino.desktop"), c.after) << c.before;
}

// The test data root takes precedence over both XDG variables, which are set here so that a write
// to either of them would show up as a directory.
TEST(UrlScheme, UnderATestDataRootBothFilesStayInTheRoot) {
  parlino::test::TempDir home;
  parlino::test::ScopedEnv env;
  env.set("XDG_DATA_HOME", (home / "data").string())
      .set("XDG_CONFIG_HOME", (home / "config").string())
      .set("PARLINO_TEST_DATA_ROOT", (home / "root").string());
  auto path = register_url_scheme({"parlino", "Parlino", "parlino", "/usr/bin/parlino"});
  ASSERT_TRUE(path) << path.error().report();
  EXPECT_EQ(*path, home / "root/parlino/data/applications/parlino.desktop");
  EXPECT_TRUE(std::filesystem::exists(home / "root/parlino/config/mimeapps.list"));
  EXPECT_FALSE(std::filesystem::exists(home / "data"));
  EXPECT_FALSE(std::filesystem::exists(home / "config"));
}

}  // namespace
}  // namespace parlino::shell
