/*
 * The tests drive OnlineUpdates against a local server: accept reads the signed feed, downloads
 * the artifact and stages it through the maintenance service, and apply_when_idle then starts a
 * process through the simulated launcher. The tests change what the server answers through publish
 * and artifact_status. Each call of updater() builds a new object over the same folder, so a
 * second call stands for a restart in which only the files survive.
 */
#include <gtest/gtest.h>

#include "platform/sim/process_launcher.h"
#include "staged_fixture.h"
#include "support/runtime_fixture.h"
#include "support/update_host.h"
#include "updates/online_updates.h"

namespace parlino::updates {
namespace {

namespace fs = std::filesystem;
using namespace staged_test;

class OnlineUpdatesTest : public test::RuntimeTest {
 protected:
  StagedFixture f;
  test::UpdateHostServer server;
  // Shared with the maintenance settings, so a test can count the processes that were started.
  std::shared_ptr<platform::sim::SimProcessLauncher> launcher = std::make_shared<platform::sim::SimProcessLauncher>();
  // The sender goes to the maintenance service; the receiver stays here so that a test can see the
  // request to quit.
  std::pair<rt::Sender<tray::TrayAction>, rt::Receiver<tray::TrayAction>> controller = rt::channel<tray::TrayAction>();
  // Guards feed, artifact and artifact_status, which the request handler reads while a test may be
  // changing them. It must not be held while an update runs, because the handler needs it to
  // answer.
  std::mutex mutex;
  std::string feed;
  std::string artifact;
  std::uint16_t artifact_status = 200;
  std::vector<std::string> ready_shown;

  OnlineUpdatesTest() {
    fs::create_directories(f.dir / "data");
    server.write_ca(f.dir / "ca.pem");
    // Only the feed and one artifact path are served. Any other request gets a 404, so an updater
    // that asks for a wrong address fails visibly.
    server.server().set_handler([this](const test::RecordedRequest& request) {
      std::lock_guard lock(mutex);
      if (request.target == server.feed_path()) return test::Reply::json(200, feed);
      if (request.target == artifact_path()) {
        test::Reply r;
        r.status = artifact_status;
        r.body = artifact;
        return r;
      }
      test::Reply missing;
      missing.status = 404;
      return missing;
    });
  }
  std::string artifact_path() const { return online::artifact_prefix() + "Parlino-1.1.0.bin"; }
  // The feed describes and signs f.candidate whatever bytes are passed in. Passing other bytes
  // therefore serves a wrong file under a genuine signature.
  void publish(std::string artifact_bytes) {
    std::lock_guard lock(mutex);
    feed = test::signed_feed(f.signer, f.candidate, up::kDomainV1, server.origin() + artifact_path());
    artifact = std::move(artifact_bytes);
  }
  std::shared_ptr<AppMaintenanceService> maintenance() {
    maintenance::MaintenanceSettings s;
    s.database = f.dir / "data" / "update-audit.db";
    s.host_root = f.root();
    s.installed_app = f.live();
    s.observation_store =
        std::make_shared<observation_store::LocalObservationStore>(f.dir.path(), f.dir / "observations.jsonl", true);
    s.trust_available = true;
    s.keyring = [this] { return f.keyring(); };
    s.launcher = launcher;
    std::map<std::string, update_runtime::AuditedUpdateHost> hosts;
    // Has to come before the next statement, which moves s away while this one still reads its
    // database path and observation store.
    hosts.emplace("app", update_runtime::AuditedUpdateHost(f.host(), store::UpdateStore(s.database), s.observation_store));
    auto service = std::make_shared<maintenance::MaintenanceService>(std::move(s), std::move(hosts));
    return std::make_shared<AppMaintenanceService>(std::nullopt, service, controller.first);
  }
  std::shared_ptr<online::OnlineUpdates> updater() {
    online::OnlineSettings settings;
    settings.host = desktop::UpdateHost::parse(server.host_setting()).value();
    settings.keyring = [this] { return f.keyring(); };
    // The installed release has sequence 100 and the candidate 101, so the feed offers something
    // newer.
    settings.running_sequence = f.installed.release_sequence;
    // The server's certificate is issued by the test's own authority, which the system roots do
    // not know.
    settings.extra_roots = {f.dir / "ca.pem"};
    settings.request_timeout = std::chrono::seconds(30);
    online::OnlineHooks hooks;
    hooks.show_update_ready = [this] { ready_shown.push_back("ready"); };
    return online::OnlineUpdates::make(settings, hooks, maintenance()).value();
  }
  std::vector<fs::path> downloads() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code a folder that does not exist gives an empty range instead of an
    // exception, so no folder counts as no downloads.
    for (const auto& e : fs::directory_iterator(f.dir / "data" / "update-downloads", ec)) out.push_back(e.path());
    return out;
  }
};

TEST_F(OnlineUpdatesTest, ASignedUpdateIsFoundDownloadedStagedAndPickedUpAfterARestart) {
  publish(f.candidate_bytes);
  auto updates = updater();
  // On a new updater with nothing staged, one accept does the check, the download and the staging.
  auto accepted = run(updates->accept());
  ASSERT_TRUE(accepted) << accepted.error().message();
  auto s = updates->state();
  EXPECT_EQ(s.phase, "ready");
  EXPECT_EQ(s.message_id, "native.update.ready_when_idle");
  EXPECT_FALSE(s.accepted);  // an accept that had to check first leaves the update staged, not accepted
  ASSERT_TRUE(s.staged_key);
  EXPECT_EQ(file_text(uh::candidate_path(f.root(), f.candidate)), f.candidate_bytes);
  for (const auto& p : downloads()) ADD_FAILURE() << "left behind: " << p;
  EXPECT_EQ(ready_shown.size(), 1u);

  // Restarted: the staged record is picked up without asking the feed.
  const auto feed_requests = server.server().request_count();
  auto restarted = updater();
  ASSERT_TRUE(run(restarted->accept()));
  s = restarted->state();
  EXPECT_EQ(s.phase, "ready");
  EXPECT_EQ(s.message_id, "native.update.ready_restart");
  EXPECT_FALSE(s.accepted);
  EXPECT_EQ(s.version, "1.1.0");
  EXPECT_EQ(server.server().request_count(), feed_requests);
  // Both updaters append to the same list, one entry each.
  EXPECT_EQ(ready_shown.size(), 2u);
  EXPECT_EQ(run(restarted->apply_when_idle()).value(), false);  // not accepted yet

  // A second accept marks it accepted; applying hands it to the bootstrapper and asks to quit.
  ASSERT_TRUE(run(restarted->accept()));
  EXPECT_EQ(restarted->state().message_id, "native.update.ready_when_idle");
  // The wait replaces the message while it is set; clearing it before the apply lets the update go
  // ahead.
  restarted->set_pending_result_wait(true);
  EXPECT_EQ(restarted->state().message_id, "native.update.pending_voice_result");
  restarted->set_pending_result_wait(false);
  ASSERT_EQ(run(restarted->apply_when_idle()).value(), true);
  EXPECT_EQ(restarted->state().phase, "restarting");
  EXPECT_EQ(launcher->started().size(), 1u);
  // The quit request must already be in the channel, since try_recv does not wait for one.
  EXPECT_TRUE(controller.second.try_recv());
}

TEST_F(OnlineUpdatesTest, ATamperedArtifactNeverReachesStaging) {
  std::string tampered = f.candidate_bytes;
  // Flipping one bit keeps the length, so the size check passes and only the hash can catch the
  // change.
  tampered.back() ^= 1;
  publish(tampered);
  auto updates = updater();
  auto r = run(updates->accept());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "download hash mismatch");
  EXPECT_FALSE(fs::exists(uh::candidate_path(f.root(), f.candidate)));
  EXPECT_FALSE(fs::exists(uh::journal_path(f.root())));
  EXPECT_TRUE(downloads().empty());
  EXPECT_FALSE(updates->state().staged_key);
  // Opens the audit database separately to show that the failed download left no update record.
  EXPECT_TRUE(store::UpdateStore(f.dir / "data" / "update-audit.db").update_records(10)->empty());
}

// The desktop updater's rule: 400 or above fails on the status; a redirect is not followed and its
// body is refused by the archive's own checks.
TEST_F(OnlineUpdatesTest, TheArchiveAnswerFailsOnAnErrorStatusAndARedirectOnItsBody) {
  // A null body means the correct artifact is served, which leaves the status as the only cause of
  // failure. The redirect body is 30 bytes long where the manifest signs 44, hence the size
  // mismatch.
  const struct {
    std::uint16_t status;
    const char* body;
    const char* error;
  } cases[] = {
      {302, "<a href=\"/elsewhere\">moved</a>", "update size mismatch"},
      {503, nullptr, "update archive answered HTTP 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    publish(c.body ? std::string(c.body) : f.candidate_bytes);
    {
      std::lock_guard lock(mutex);
      // publish leaves the status alone, so it is set for each case. The inner block releases the
      // lock before the update starts.
      artifact_status = c.status;
    }
    auto r = run(updater()->accept());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(downloads().empty());
    EXPECT_FALSE(fs::exists(uh::candidate_path(f.root(), f.candidate)));
  }
}

TEST_F(OnlineUpdatesTest, FeedValidationRefusesUntrustedAddressesAndBadSignatures) {
  const auto host = desktop::UpdateHost::parse(server.host_setting()).value();
  const std::string good_url = server.origin() + artifact_path();
  // Only the address and the signature vary; the manifest and key id stay correct, so a refusal
  // can come only from what the caller changed.
  auto feed_with = [&](std::string url, std::optional<std::string> signature = std::nullopt) {
    desktop::SignedFeed feed{test::manifest_json(f.candidate, false), f.signer.key_id(),
                             signature.value_or(f.signature_hex(f.candidate)), std::move(url)};
    return online::validate_online_feed(feed, f.keyring(), host);
  };
  ASSERT_TRUE(feed_with(good_url)) << feed_with(good_url).error().message();
  const std::string origin = server.origin();
  // Each address departs from the good one in a single respect: scheme, port, query, fragment,
  // user name and password, or path.
  const std::string untrusted[] = {
      "http://127.0.0.1:" + std::to_string(host.port) + artifact_path(),
      "https://127.0.0.1:8443" + artifact_path(),
      good_url + "?x=1",
      good_url + "#f",
      "https://user:pw@127.0.0.1:" + std::to_string(host.port) + artifact_path(),
      origin + "/macos/Parlino-1.1.0.bin",
      origin + "/linux/Parlino-1.1.0.bin",
  };
  for (const auto& url : untrusted) EXPECT_EQ(feed_with(url).error().message(), "untrusted update URL") << url;
  const std::string sig = f.signature_hex(f.candidate);
  // A signature is 128 hex digits. These two have 127 and 129 and fail on length, while the "zz"
  // one keeps the length and fails on the digit.
  EXPECT_EQ(feed_with(good_url, sig.substr(1)).error().message(), "invalid update signature encoding");
  EXPECT_EQ(feed_with(good_url, sig + "0").error().message(), "invalid update signature encoding");
  EXPECT_EQ(feed_with(good_url, "zz" + sig.substr(2)).error().message(), "invalid digit found in string");
  std::string flipped = sig;
  // Still 128 valid hex digits, so it passes the encoding checks and fails in the signature
  // verification itself.
  flipped[0] = flipped[0] == '0' ? '1' : '0';
  EXPECT_EQ(feed_with(good_url, flipped).error().message(), "update manifest signature is invalid");
}

}  // namespace
}  // namespace parlino::updates
