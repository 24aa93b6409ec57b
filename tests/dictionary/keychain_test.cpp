// The dictionary switches' keychain items in a real Secret Service: gnome-keyring on a private
// session bus, with the test run again as a child on that bus (libsecret keeps the first bus).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "dictionary_fixture.h"
#include "platform/linux/secret_store.h"
#include "support/private_bus.h"
#include "support/private_keyring.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace parlino::dictionary::test {
namespace {

using parlino::test::RecordedRequest;
using parlino::test::Reply;

// Runs one test body in two processes, told apart by this environment variable. The parent starts
// a private bus and keyring, then runs its own binary again with the variable set and the bus
// address in the environment. The child takes the first branch, where the real secret store is
// installed and the settings sync is checked against it. The parent judges the child by its exit
// status and its printed summary.
constexpr const char* kKeychainChild = "PARLINO_DICTIONARY_KEYCHAIN_CHILD";

class KeychainTest : public DictionaryTest {};

TEST_F(KeychainTest, TheLocalOptOutLivesInTheSecretService) {
  if (std::getenv(kKeychainChild)) {
    auto keychain = std::make_shared<platform::linux_desktop::SecretServiceStore>();
    platform::install_secret_store(keychain);
    // The opt-out has to be stored before the sync, which is expected to find it there.
    ASSERT_TRUE(keychain->write(kPrefs, "dictionary-cloud-learning-enabled-u1", "0"));
    std::vector<std::string> patches;
    serve([&](const RecordedRequest& r) {
      if (r.target == "/v1/me") return Reply::json(200, R"({"id":"u1"})");
      if (r.method == "PATCH") patches.push_back(r.body);
      // The service says true even in answer to the PATCH, so the false checked below can only
      // come from the stored opt-out, which wins and is pushed to the service.
      return Reply::json(200, R"({"cloud_learning_enabled":true,"generation":4})");
    });
    auto synced = run(client->sync_account_settings());
    ASSERT_TRUE(synced) << synced.error().report();
    EXPECT_EQ((*synced)["cloud_learning_enabled"], false);
    EXPECT_EQ(patches, std::vector<std::string>{R"({"cloud_learning_enabled":false})"});
    ASSERT_TRUE(run(client->set_cloud_learning(true)));
    EXPECT_EQ(platform::get_secret(*keychain, kPrefs, "dictionary-cloud-learning-enabled-u1").value(), "1");
    // Takes the real keychain out again before the fixture goes away.
    platform::install_secret_store(store);
    return;
  }
  std::string why_not;
  auto bus = parlino::test::PrivateBus::start(why_not);
  // A machine without a bus or keyring reports a skip with its reason, not a failure.
  if (!bus) GTEST_SKIP() << "no private session bus: " << why_not;
  auto daemon = parlino::test::PrivateKeyring::start(bus->address(), parlino::test::LoginKeyring::Unlocked, why_not);
  if (!daemon) GTEST_SKIP() << "no Secret Service can be started here: " << why_not;
  parlino::test::TempDir home;
  testing::ProcessOptions options;
  options.environment = {{kKeychainChild, "1"},
                         {"HOME", home.path().string()},
                         {"XDG_RUNTIME_DIR", home.path().string()},
                         {"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                         {"DISPLAY", std::nullopt},
                         {"WAYLAND_DISPLAY", std::nullopt}};
  options.timeout_seconds = 60;
  // Resolves to the path of the running test binary, wherever it was built or started from.
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The filter spells out this test's name, so renaming the suite or the test means changing it
  // here too.
  const auto result =
      testing::run_process(self, {"--gtest_filter=KeychainTest.TheLocalOptOutLivesInTheSecretService"}, options);
  EXPECT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;
  // Exit status 0 is not enough: GoogleTest also returns it when the test was skipped or the
  // filter matched nothing. The summary line shows that one test really passed.
  EXPECT_NE(result.standard_output.find("[  PASSED  ] 1 test"), std::string::npos) << result.standard_output;
}

}  // namespace
}  // namespace parlino::dictionary::test
