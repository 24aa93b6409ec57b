#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "shell/url_scheme.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace parlino::shell {
namespace {

TEST(UrlScheme, DesktopEntryHandlesTheSchemeUnderXdgDataHome) {
  parlino::test::TempDir home;
  parlino::test::ScopedEnv env;
  env.set("XDG_DATA_HOME", (home / "data").string());
  auto path = register_url_scheme({"parlino", "Parlino", "parlino", "/opt/My Apps/par$lino%1"});
  ASSERT_TRUE(path) << path.error().report();
  EXPECT_EQ(*path, home / "data/applications/parlino.desktop");
  std::ifstream in(*path);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(text.find("MimeType=x-scheme-handler/parlino;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Exec=\"/opt/My Apps/par\\\\$lino%%1\" %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Name=Parlino\n"), std::string::npos);

  const auto written = std::filesystem::last_write_time(*path);
  ASSERT_TRUE(register_url_scheme({"parlino", "Parlino", "parlino", "/opt/My Apps/par$lino%1"}));
  EXPECT_EQ(std::filesystem::last_write_time(*path), written) << "an unchanged entry is not rewritten";
  EXPECT_FALSE(std::filesystem::exists(path->string() + ".tmp"));
}

}  // namespace
}  // namespace parlino::shell
