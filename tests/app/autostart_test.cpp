// Launch at login over the simulated login item and login fallback (a private home folder, a
// scripted launchctl): the property list, the fallback, replacement with its restore, removal,
// status, and the two commands.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "autostart/autostart.h"
#include "autostart/fallback_entry.h"
#include "desktop_fixture.h"
#include "platform/sim/login_fallback.h"
#include "platform/sim/login_item.h"
#include "support/temp_dir.h"

namespace parlino::app {
namespace {

namespace fs = std::filesystem;
// Runs autostart::set_enabled and status against a fake login item and a fake launchctl, and
// checks the files in a temporary home and the recorded commands. The login item is asked first; a
// scripted status of 3, not found, passes the work to the fallback, which writes a property list
// and loads it with launchctl. This constant is the name under which that agent is printed or
// marked as loaded. Each test scripts the fakes before it calls autostart.
constexpr std::string_view kService = "gui/501/com.parlino.desktop.login";

// Reads in binary so that comparisons are byte for byte. A missing file gives an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Installs both fakes process-wide before each test and takes them out afterwards, so no test
// meets another's scripted state.
class AutostartTest : public test::DesktopTest {
 protected:
  AutostartTest() {
    platform::install_login_item(item);
    install_fallback();
  }
  ~AutostartTest() override {
    platform::install_login_item(nullptr);
    platform::install_login_fallback(nullptr);
  }
  // Installs a fresh fallback with an empty call list. The executable path contains a space, "&",
  // "<" and ">", so each property list written through it depends on correct escaping. The flag
  // says whether this process was itself started by the agent.
  void install_fallback(bool launched_by_fallback = false) {
    fallback = std::make_shared<platform::sim::SimLoginFallback>(home.path(), home.path() / "A&B <apps>" / "parlino",
                                                                 launched_by_fallback);
    platform::install_login_fallback(fallback);
  }
  fs::path plist() const { return home.path() / "Library/LaunchAgents/com.parlino.desktop.login.plist"; }

  parlino::test::TempDir home;
  std::shared_ptr<platform::sim::SimLoginItem> item = std::make_shared<platform::sim::SimLoginItem>();
  std::shared_ptr<platform::sim::SimLoginFallback> fallback;
};

TEST_F(AutostartTest, ThePropertyListHasSeventeenLinesWithTheEscapedExecutable) {
  namespace plist = autostart::fallback_entry;
  // The apostrophe is the one quote character left as it is.
  EXPECT_EQ(plist::xml_escape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e'f");
  const std::string body = plist::fallback_entry_body("/Apps/A&B/parlino", "--autostart");
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 17);
  EXPECT_TRUE(body.ends_with("</dict>\n</plist>\n"));
  EXPECT_NE(body.find("\t\t<string>/Apps/A&amp;B/parlino</string>\n\t\t<string>--autostart</string>\n"), std::string::npos);
  EXPECT_NE(body.find("\t<string>com.parlino.desktop.login</string>\n"), std::string::npos);
  // The byte 0xFF is not valid UTF-8 and is replaced by the three bytes of the replacement
  // character, so the file stays readable as XML.
  EXPECT_NE(plist::fallback_entry_body("/a/\xff", "x").find("/a/\xEF\xBF\xBD"), std::string::npos) << "U+FFFD";
}

TEST_F(AutostartTest, ANotFoundLoginItemInstallsTheAgentOnceAndStatusReadsIt) {
  item->script_status(3);
  EXPECT_EQ(autostart::status(), autostart::LoginState::Disabled);
  ASSERT_EQ(autostart::set_enabled(true), true);
  const std::string body = read_all(plist());
  EXPECT_EQ(body, autostart::fallback_entry::fallback_entry_body((home.path() / "A&B <apps>/parlino").string(),
                                                                 "--autostart"));
  // The bootstrap has to come last, after the file it names has been written.
  EXPECT_EQ(fallback->calls().back(), fmt::format("bootstrap gui/501 {}", plist().string()));
  // No temporary sibling may stay next to the finished property list.
  EXPECT_FALSE(fs::exists(plist().string() + ".tmp"));
  EXPECT_EQ(autostart::status(), autostart::LoginState::Enabled);
  // Loaded with the same bytes: no bootout, no bootstrap.
  const auto calls = fallback->calls().size();
  ASSERT_EQ(autostart::set_enabled(true), true);
  EXPECT_EQ(fallback->calls().size(), calls + 1) << "only the print";
  // Disabling unloads and removes it; a second time a missing file is no error.
  EXPECT_EQ(autostart::set_enabled(false), false);
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_EQ(autostart::set_enabled(false), false);
  EXPECT_EQ(item->requests(), std::vector<bool>{}) << "a login item not found is never registered";
}

TEST_F(AutostartTest, AFailedBootstrapRestoresThePreviousAgent) {
  item->script_status(3);
  // No earlier file: the new one goes away and the launchctl text is the answer.
  fallback->fail_next("bootstrap", "  Bootstrap failed: 5: Input/output error\n");
  auto first = autostart::set_enabled(true);
  ASSERT_FALSE(first);
  // The launchctl text is trimmed: its leading spaces and final newline do not reach the message.
  EXPECT_EQ(first.error().message(), fmt::format("launchctl bootstrap gui/501 {} failed: Bootstrap failed: 5: Input/output error", plist().string()));
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_TRUE(autostart::autostart_default_should_retry(first.error().message()));
  // An earlier loaded agent with other bytes: written back and bootstrapped again.
  fs::create_directories(plist().parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // set_enabled looks at it.
  std::ofstream(plist()) << "earlier";
  // Marks the agent as loaded without a launchctl call, as if an earlier run had done it.
  fallback->set_loaded(std::string(kService), true);
  // Fails only the next bootstrap. The restoring one after it succeeds, which is why the status
  // ends as Enabled. The empty text brings out the "unknown launchctl error" wording.
  fallback->fail_next("bootstrap", "");
  auto second = autostart::set_enabled(true);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message().ends_with("failed: unknown launchctl error")) << second.error().message();
  // The old bytes are back, so a failed replacement leaves the user's working agent as it was.
  EXPECT_EQ(read_all(plist()), "earlier");
  const auto calls = fallback->calls();
  EXPECT_EQ(calls.back(), fmt::format("bootstrap gui/501 {}", plist().string()));
  EXPECT_EQ(autostart::status(), autostart::LoginState::Enabled);
}

TEST_F(AutostartTest, TheAgentsOwnLaunchOnlyRewritesTheFile) {
  item->script_status(3);
  // Replaces the fallback from the constructor with one that reports this process as launched by
  // the agent.
  install_fallback(true);
  fs::create_directories(plist().parent_path());
  std::ofstream(plist()) << "older";
  fallback->set_loaded(std::string(kService), true);
  ASSERT_EQ(autostart::set_enabled(true), true);
  // No bootout and no bootstrap: unloading the agent would end the job this process is running in.
  // The new file takes effect at a later load.
  EXPECT_EQ(fallback->calls(), std::vector<std::string>{fmt::format("print {}", kService)});
  EXPECT_NE(read_all(plist()), "older");
}

TEST_F(AutostartTest, TheLoginItemAnswersFirst) {
  // Enabled through the login item: an agent left from a fallback goes.
  fs::create_directories(plist().parent_path());
  std::ofstream(plist()) << "left";
  ASSERT_EQ(autostart::set_enabled(true), true);
  // One registration and nothing else; the fallback is touched only to remove its leftover file.
  EXPECT_EQ(item->requests(), std::vector<bool>{true});
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_EQ(autostart::status(), autostart::LoginState::Enabled);
  // Approval pending: an error, no fallback.
  item->script_status(2);
  auto approval = autostart::set_enabled(true);
  ASSERT_FALSE(approval);
  EXPECT_EQ(approval.error().message(), autostart::kRequiresApproval);
  // Retrying cannot help while the user's approval is missing, unlike the failed bootstrap, which
  // may be tried again.
  EXPECT_FALSE(autostart::autostart_default_should_retry(approval.error().message()));
  EXPECT_FALSE(fs::exists(plist()));
  item->script_status(7);
  // A status outside the known ones is an error, not taken for Disabled.
  EXPECT_FALSE(autostart::status());
  // Without launch fallback (this desktop), a refused registration is the answer, removing succeeds.
  item->script_status(std::nullopt);
  // Clearing the scripted status lets the fake answer from its own state again.
  ASSERT_EQ(autostart::set_enabled(false), false);
  platform::install_login_fallback(nullptr);
  item->fail_with("cannot write the entry");
  auto refused = autostart::set_enabled(true);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("cannot write the entry"), std::string::npos);
  item->fail_with(std::nullopt);
  EXPECT_EQ(autostart::set_enabled(false), false);
  item->script_status(3);
  auto absent = autostart::set_enabled(true);
  ASSERT_FALSE(absent);
  // Not found and with no fallback installed, there is nothing left to try, so this fixed message
  // is the answer.
  EXPECT_EQ(absent.error().message(), autostart::kLoginFallbackUnavailable);
}

TEST_F(AutostartTest, TheCommandsAnswerTheStateOrTheFallbackMessage) {
  start({"main", "voice-bar"});
  auto set = invoke("set_autostart", {{"enabled", true}}, "voice-bar");
  ASSERT_TRUE(set.ok) << set.value;
  EXPECT_EQ(set.value, true);
  EXPECT_EQ(invoke("autostart_status", shell::Json::object()).value, true);
  // Approval pending becomes an error for the status command too, although enabling succeeded just
  // before.
  item->script_status(2);
  auto approval = invoke("autostart_status", shell::Json::object());
  EXPECT_FALSE(approval.ok);
  // The page receives an object with a message id, not the plain error text.
  EXPECT_EQ(approval.value["id"], "native.app.action_failed") << approval.value;
}

}  // namespace
}  // namespace parlino::app
