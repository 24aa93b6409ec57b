// The development service's update feed against the real desktop updater: the feed it signs with
// its kept key is trusted by a client pinned to that key, and the release it serves is staged.
#include "devserver/update_feed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/linux/process_launcher.h"
#include "support/runtime_fixture.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"
#include "support/update_host.h"
#include "updates/desktop/updater.h"

namespace parlino::devserver {
namespace {

namespace fs = std::filesystem;
using updates::desktop::DesktopUpdates;

// Installs a 1.0.0 with sequence 2100000551 and packs a release 2.0.0 with sequence 2100000552,
// one step newer, so a client that accepts the feed has something to stage. All the files live
// under one temporary directory.
class DevUpdateFeedTest : public test::RuntimeTest {
 protected:
  DevUpdateFeedTest() {
    ca_.write_certificate(dir_ / "ca.pem");
    fs::create_directories(installed());
    // The stream is a temporary that closes at the end of the statement, so the bytes are on the
    // file system before a client reads the installation.
    std::ofstream(installed() / "parlino") << "#!/bin/sh\n";
    std::ofstream(installed() / "release-info") << "identifier=com.parlino.desktop\nversion=1.0.0\nrelease_sequence=2100000551\n";
    std::ofstream(dir_ / "release.zip", std::ios::binary)
        << test::make_zip(test::release_entries("2.0.0", 2100000552, dir_ / "started.log"));
  }

  fs::path installed() const { return dir_ / "opt" / "parlino"; }
  std::string host_setting() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  // Two clients built here differ only in the key they pin: server, CA, executable and data
  // directory are the same, so a different outcome comes from the key or from what an earlier
  // client left behind.
  std::shared_ptr<DesktopUpdates> client(const std::string& public_key_hex) {
    updates::desktop::DesktopSettings settings;
    settings.host = updates::desktop::UpdateHost::parse(host_setting()).value();
    // The text is captured by value because public_key_hex is a reference that may be gone when
    // the updater calls the keyring later.
    settings.keyring = [keys = "utcngez-nljywto-9350=" + public_key_hex] {
      return updates::update_host::PinnedUpdateKeyring::parse_embedded(keys, "");
    };
    // The server's certificate is issued by ca_, which no system store knows; without this root
    // the TLS handshake would fail before any feed is read.
    settings.extra_roots = {dir_ / "ca.pem"};
    settings.executable = installed() / "parlino";
    settings.data_dir = dir_ / "data";
    settings.launcher = std::make_shared<platform::linux_desktop::SpawnProcessLauncher>();
    updates::desktop::DesktopHooks hooks;
    hooks.update_mode = [] { return Result<std::optional<std::string>>(std::string("automatic")); };
    return DesktopUpdates::make(std::move(settings), std::move(hooks)).value();
  }

  test::TempDir dir_;
  test::TestCa ca_;
  // Declared after ca_ because its initializer calls ca_.issue(), and members are built in order
  // of declaration. It is also destroyed first, before the directory is removed.
  test::HttpServer server_{test::ServerOptions{.tls = ca_.issue()}};
};

TEST_F(DevUpdateFeedTest, TheClientPinnedToTheKeptKeyStagesTheServedRelease) {
  // Nothing has written update.key yet, so this first open has to create it, and the second open
  // below finds it.
  auto feed = UpdateFeed::open(dir_ / "release.zip", dir_ / "update.key", server_.base_url());
  ASSERT_TRUE(feed) << feed.error().report();
  EXPECT_EQ((*feed)->version(), "2.0.0");
  EXPECT_EQ((*feed)->sequence(), 2100000552u);
  // The comparison is exact: mode 0600 passes, while 0640 or 0700 would fail.
  EXPECT_EQ(fs::status(dir_ / "update.key").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The seed is kept: a restart signs with the same key.
  auto again = UpdateFeed::open(dir_ / "release.zip", dir_ / "update.key", server_.base_url());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->public_key_hex(), (*feed)->public_key_hex());
  // Set after the feed is opened, since opening needs the server's address. A request the feed has
  // no answer for becomes a 404. The lambda borrows the local feed, so requests must end before
  // this body does.
  server_.set_handler([&](const test::RecordedRequest& r) { return (*feed)->answer(r).value_or(test::Reply::json(404, "")); });

  auto updates = client((*feed)->public_key_hex());
  auto checked = run(updates->check_inner());
  ASSERT_TRUE(checked) << checked.error().report();
  const auto state = updates->state();
  EXPECT_EQ(state.phase, "ready");
  ASSERT_TRUE(state.staged);
  EXPECT_TRUE(fs::exists(state.staged->app / "release-info"));
  EXPECT_EQ(updates->sidebar_status().dump(), R"({"state":"ready","percent":100})");

  // A client pinned to another key refuses the feed.
  auto stranger = client(test::UpdateSigner().public_key_hex());
  EXPECT_FALSE(run(stranger->check_inner()));
}

TEST_F(DevUpdateFeedTest, ABadKeyFileOrAnArchiveWithoutItsReleaseInfoIsRefused) {
  // Three digits where 64 are required.
  std::ofstream(dir_ / "short.key") << "abc\n";
  auto bad_key = UpdateFeed::open(dir_ / "release.zip", dir_ / "short.key", server_.base_url());
  ASSERT_FALSE(bad_key);
  EXPECT_NE(bad_key.error().report().find("not 64 hexadecimal digits"), std::string::npos);
  // A valid archive holding just the executable, so the refusal comes from the missing entry and
  // not from a damaged ZIP.
  std::ofstream(dir_ / "bare.zip", std::ios::binary) << test::make_zip({{"parlino/parlino", "#!/bin/sh\n", 0100755}});
  auto bare = UpdateFeed::open(dir_ / "bare.zip", dir_ / "update.key", server_.base_url());
  ASSERT_FALSE(bare);
  EXPECT_NE(bare.error().report().find("no readable parlino/release-info"), std::string::npos);
  auto missing = UpdateFeed::open(dir_ / "none.zip", dir_ / "update.key", server_.base_url());
  ASSERT_FALSE(missing);
}

}  // namespace
}  // namespace parlino::devserver
