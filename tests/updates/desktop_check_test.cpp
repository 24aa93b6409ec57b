/*
 * Checks how the desktop updater turns a feed reply into a phase, a message, a candidate and,
 * where allowed, a staged release. A test sets the reply on host_, builds an updater with make(),
 * runs a check and reads state(). The hooks record events, required versions and reads of the mode
 * under mutex_, because background work calls them from other threads. A derived fixture pauses
 * the runtime's clock so that hours of schedule pass at once.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/linux/process_launcher.h"
#include "support/runtime_fixture.h"
#include "support/temp_dir.h"
#include "support/update_host.h"
#include "updates/desktop/updater.h"

namespace parlino::updates::desktop {
namespace {

namespace fs = std::filesystem;
using update_host::PinnedUpdateKeyring;

// The updater against the update host on loopback, with a real installed release folder.
class DesktopUpdatesTest : public test::RuntimeTest {
 protected:
  // The options are passed on so that a derived fixture can start the runtime with a paused clock.
  explicit DesktopUpdatesTest(rt::Options options = {.worker_threads = 2}) : RuntimeTest(options) {
    host_.write_ca(dir_ / "ca.pem");
    fs::create_directories(installed());
    std::ofstream(installed() / "parlino") << "#!/bin/sh\n";
    fs::permissions(installed() / "parlino", fs::perms(0755));
    // The sequence is what a feed is measured against: 2100000551 counts as current, and the
    // 2100000552 that release() uses by default counts as newer.
    std::ofstream(installed() / "release-info") << "identifier=com.parlino.desktop\nversion=1.0.0\nrelease_sequence=2100000551\n";
  }
  // The updater's background work (a download the test no longer waits for) calls the hooks, which
  // use the members below: it ends before they go.
  ~DesktopUpdatesTest() override { runtime_.shutdown(); }

  // The folder name contains a space, so a path that is split at spaces on its way would not be
  // found.
  fs::path installed() const { return dir_ / "opt dir" / "parlino"; }
  fs::path updates_dir() const { return dir_ / "data" / "updates"; }

  // Builds a fresh updater over the same folders and host, so a test can drop the state in memory
  // and keep what is on disk. Without an argument the keyring holds the test signer's key; an
  // explicit one replaces it.
  std::shared_ptr<DesktopUpdates> make(std::optional<PinnedUpdateKeyring> keyring = std::nullopt) {
    DesktopSettings settings;
    settings.host = UpdateHost::parse(host_.host_setting()).value();
    const std::string keys = host_.signer().key_list_entry();
    // Both branches are wrapped in std::function because the two lambdas have different types and
    // the conditional needs a common one.
    settings.keyring = keyring ? std::function<PinnedUpdateKeyring()>([k = *keyring] { return k; })
                               : std::function<PinnedUpdateKeyring()>(
                                     [keys] { return PinnedUpdateKeyring::parse_embedded(keys, ""); });
    settings.extra_roots = {dir_ / "ca.pem"};
    settings.executable = installed() / "parlino";
    settings.data_dir = dir_ / "data";
    settings.launcher = std::make_shared<platform::linux_desktop::SpawnProcessLauncher>();
    DesktopHooks hooks;
    hooks.emit = [this](std::string_view event, nlohmann::json payload) {
      std::lock_guard lock(mutex_);
      // The phase is read before the payload is moved into events_ on the next line; swapping the
      // two would read a moved-from value.
      if (event == kUpdateChangedEvent) phase_times_.emplace_back(payload["phase"], rt::Clock::now());
      events_.emplace_back(std::string(event), std::move(payload));
    };
    hooks.update_mode = [this] {
      std::lock_guard lock(mutex_);
      // Counted so that a test can tell a remembered mode from one read again. An empty mode_
      // stands for a store with no choice in it, which the updater reports as manual.
      ++mode_reads_;
      return Result<std::optional<std::string>>(mode_);
    };
    hooks.require_release = [this](std::string version) {
      std::lock_guard lock(mutex_);
      required_.push_back(std::move(version));
    };
    return DesktopUpdates::make(std::move(settings), std::move(hooks)).value();
  }

  Result<void> check_inner(DesktopUpdates& updates) { return run(updates.check_inner()); }
  // Returns a marker instead of a message on success, so an unexpected success shows up as an
  // ordinary string difference.
  std::string failure(DesktopUpdates& updates) {
    auto r = check_inner(updates);
    return r ? std::string("(succeeded)") : r.error().message();
  }
  std::vector<nlohmann::json> events_named(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& [event, payload] : events_)
      if (event == name) out.push_back(payload);
    return out;
  }
  std::size_t work_folders() const {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(updates_dir(), ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
  // The archive is built with the same version and sequence that the feed will announce, so a test
  // that changes one of them does so on purpose.
  test::PublishedRelease release(std::uint64_t sequence = 2100000552) {
    test::PublishedRelease r;
    r.sequence = sequence;
    r.archive = test::make_zip(test::release_entries(r.version, sequence, dir_ / "started.log"));
    return r;
  }
  // An updater remembers the mode it has read. Call this before its first read, or follow it with
  // forget_mode().
  void automatic() {
    std::lock_guard lock(mutex_);
    mode_ = "automatic";
  }

  test::TempDir dir_;
  test::UpdateHostServer host_;
  // Held by the hooks while they touch the members below, since they can run at the same time as
  // the test's own thread.
  std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<std::string> required_;
  // The phase of each update-changed event with the runtime clock's time, which the schedule test
  // measures intervals from.
  std::vector<std::pair<std::string, rt::Clock::time_point>> phase_times_;
  std::optional<std::string> mode_;
  int mode_reads_ = 0;
};

TEST_F(DesktopUpdatesTest, FirstStateIsNotCheckedAndHidden) {
  auto updates = make();
  // Comparing the dumped text fixes the order of the members as well as their values.
  EXPECT_EQ(updates->snapshot().value().dump(),
            R"({"message_descriptor":{"id":"native.update.not_checked","values":{}},"phase":"idle",)"
            R"("message":"native.update.not_checked","version":null,"mode":"manual"})");
  EXPECT_EQ(updates->sidebar_status().dump(), R"({"state":"hidden"})");
}

TEST_F(DesktopUpdatesTest, FeedOutcomesSetTheirPhases) {
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string phase;
    std::string message_id;
  };
  // The published version is 2.0.0 and the installed one 1.0.0, yet the same sequence gives
  // "current": the sequence decides, not the version. A 404 is a successful check that found no
  // release, not a failure.
  const Case cases[] = {
      {"same sequence", [&] { host_.publish(release(2100000551)); }, "current", "native.update.up_to_date"},
      {"newer", [&] { host_.publish(release(2100000552)); }, "available", "native.update.available"},
      {"no release", [&] { host_.set_feed_reply(test::Reply::json(404, "")); }, "unavailable", "native.update.no_release"},
  };
  for (const auto& c : cases) {
    c.publish();
    auto updates = make();
    ASSERT_TRUE(check_inner(*updates)) << c.name;
    EXPECT_EQ(updates->state().phase, c.phase) << c.name;
    EXPECT_EQ(updates->state().message_id, c.message_id) << c.name;
  }
  // The mode is manual, so no archive is fetched and the last request is the one for the feed.
  const auto requests = host_.server().requests();
  ASSERT_FALSE(requests.empty());
  ASSERT_TRUE(requests.back().header("Cache-Control"));
  EXPECT_EQ(*requests.back().header("Cache-Control"), "no-cache");

  // With no key in the keyring the check still succeeds, but reports that updates are unavailable
  // for this version.
  auto without_key = make(PinnedUpdateKeyring{});
  ASSERT_TRUE(check_inner(*without_key));
  EXPECT_EQ(without_key->state().message_id, "native.update.unavailable_version");
}

// The controller ticks every second while a release is available: the store is read for the mode
// once, and again only after the mode was changed.
TEST_F(DesktopUpdatesTest, TicksWithAnAvailableReleaseReadTheModeOnceUntilItChanges) {
  host_.publish(release());
  auto updates = make();
  ASSERT_TRUE(check_inner(*updates));
  ASSERT_EQ(updates->state().phase, "available");
  // Taking the snapshot makes the updater read the mode, so the count taken below already includes
  // that first read.
  ASSERT_EQ(updates->snapshot().value()["mode"], "manual");
  const auto reads = [&] {
    std::lock_guard lock(mutex_);
    return mode_reads_;
  };
  const int known = reads();
  // The mode is manual and nothing is staged, so each tick answers false.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(run(updates->apply_when_idle()), false);
  EXPECT_EQ(reads(), known) << "the idle tick's install check read the store although the mode was known";
  for (int i = 0; i < 5; ++i) updates->auto_download_if_enabled();
  // auto_download_if_enabled() hands no result back, and a read it caused could come later from
  // another thread. This watches the count for up to one second and stops early if it moves.
  const auto grows = [&](int from) {
    const auto until = rt::Clock::now() + std::chrono::seconds(1);
    while (reads() == from && rt::Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return reads() != from;
  };
  EXPECT_FALSE(grows(known)) << "a tick read the store although the mode was known";

  automatic();
  // Without this the remembered "manual" would stand and the next call would download nothing.
  updates->forget_mode();
  updates->auto_download_if_enabled();
  // Download, unpacking and staging run in the background, so the state is polled, with a bound
  // that turns a hang into a failure.
  const auto until = rt::Clock::now() + std::chrono::seconds(30);
  while (!updates->state().staged && rt::Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(updates->state().staged) << "the changed mode was not read: no automatic download";
}

TEST_F(DesktopUpdatesTest, RedirectAndOversizedFeedsFail) {
  auto updates = make();
  test::Reply redirect = test::Reply::json(302, "");
  redirect.header("Location", host_.origin() + "/elsewhere");
  host_.set_feed_reply(redirect);
  // check(true) turns the failure into an error snapshot and itself succeeds, unlike
  // check_inner(), which returns the error.
  auto checked = run(updates->check(true));
  ASSERT_TRUE(checked);
  EXPECT_EQ((*checked)["phase"], "error");
  EXPECT_EQ((*checked)["message_descriptor"]["id"], "native.update.check_failed");

  const std::string feed = host_.feed_for(release());
  // Trailing spaces are valid in JSON, so the padding changes nothing but the length. Exactly
  // kMaxFeedBytes is accepted, and the one extra space below is refused.
  std::string exact = feed + std::string(kMaxFeedBytes - feed.size(), ' ');
  host_.set_feed_reply(test::Reply::json(200, exact));
  EXPECT_TRUE(check_inner(*updates));
  EXPECT_EQ(updates->state().phase, "available");
  host_.set_feed_reply(test::Reply::json(200, exact + " "));
  EXPECT_EQ(failure(*updates), "update feed exceeds limit");
}

TEST_F(DesktopUpdatesTest, FeedValidationRefusals) {
  auto updates = make();
  // The edit is made after the release was signed. Changing manifestJson therefore breaks the
  // signature, while changes to r before the call are covered by it.
  auto feed_with = [&](test::PublishedRelease r, auto edit) {
    auto feed = nlohmann::ordered_json::parse(host_.feed_for(r));
    edit(feed);
    host_.set_feed_reply(test::Reply::json(200, feed.dump()));
  };
  // Spoils the manifest along with the signature's encoding. The encoding error still being the
  // one reported shows that it is checked before the manifest is parsed.
  auto broken_manifest = [](nlohmann::ordered_json& f) { f["manifestJson"] = "{"; };
  struct Case {
    std::string name;
    std::function<void()> serve;
    std::string message;
  };
  // The non-hex case has the right length, 127 + 1 = 128 digits, so its last character alone is
  // wrong. The oversized case declares 2^29 + 1 bytes; it and the beta case are properly signed,
  // so the manifest's content refuses them. An empty message means that the check must fail, with
  // the wording left open.
  const Case cases[] = {
      {"127 digits", [&] { feed_with(release(), [&](auto& f) { f["signatureHex"] = std::string(127, 'a'); broken_manifest(f); }); },
       "invalid update signature encoding"},
      {"129 digits", [&] { feed_with(release(), [&](auto& f) { f["signatureHex"] = std::string(129, 'a'); broken_manifest(f); }); },
       "invalid update signature encoding"},
      {"non-hex", [&] { feed_with(release(), [&](auto& f) { f["signatureHex"] = std::string(127, 'a') + "g"; broken_manifest(f); }); },
       "invalid update signature encoding"},
      {"oversized", [&] { auto r = release(); r.declared_bytes = 536870913; feed_with(r, [](auto&) {}); },
       "incompatible update manifest"},
      {"beta", [&] { auto r = release(); r.channel = update_policy::UpdateChannel::Beta; feed_with(r, [](auto&) {}); },
       "incompatible update manifest"},
      {"flag flipped", [&] { feed_with(release(), [](auto& f) {
         std::string m = f["manifestJson"];
         // The replaced text is 17 characters long: 11 for the quoted name, 1 for the colon and 5
         // for false.
         m.replace(m.find("\"mandatory\":false"), 17, "\"mandatory\":true");
         f["manifestJson"] = m; }); },
       "update manifest signature is invalid"},
      {"other host", [&] { feed_with(release(), [](auto& f) { f["artifactUrl"] = "https://example.com/x.zip"; }); },
       "untrusted update URL"},
      {"fifth member", [&] { feed_with(release(), [](auto& f) { f["extra"] = ""; }); }, ""},
  };
  for (const auto& c : cases) {
    c.serve();
    const std::string message = failure(*updates);
    if (c.message.empty())
      EXPECT_NE(message, "(succeeded)") << c.name;
    else
      EXPECT_EQ(message, c.message) << c.name;
    // One updater serves all cases, so this also shows that a refused feed leaves no candidate for
    // the next step to pick up.
    EXPECT_FALSE(updates->state().candidate) << c.name;
  }
  // Upper-case signature digits are accepted.
  feed_with(release(), [](auto& f) {
    std::string sig = f["signatureHex"];
    for (auto& ch : sig) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    f["signatureHex"] = sig;
  });
  EXPECT_TRUE(check_inner(*updates));
}

TEST(TrustedArtifactUrl, AcceptsOnlyTheExactAddress) {
  const UpdateHost host{"updates.parlino.app", 443};
  const std::string path = expected_artifact_path("2.0.0");
  struct Case {
    std::string url;
    bool trusted;
  };
  // Port 443 may be written or left out, as it is the default for https. Even an empty query is
  // refused, and so is the path of 2.0.1, which is well formed but belongs to another version than
  // the one asked for.
  const Case cases[] = {
      {"https://updates.parlino.app" + path, true},
      {"https://updates.parlino.app:443" + path, true},
      {"https://updates.parlino.app:8443" + path, false},
      {"http://updates.parlino.app" + path, false},
      {"https://other.parlino.app" + path, false},
      {"https://updates.parlino.app" + path + "?", false},
      {"https://updates.parlino.app" + path + "#x", false},
      {"https://user@updates.parlino.app" + path, false},
      {"https://updates.parlino.app" + expected_artifact_path("2.0.1"), false},
  };
  for (const auto& c : cases) {
    auto r = trusted_artifact_url(c.url, "2.0.0", host);
    EXPECT_EQ(r.has_value(), c.trusted) << c.url;
    if (!r) {
      EXPECT_EQ(r.error().message(), "untrusted update URL");
    }
  }
  // A port other than the default passes when it is the host's own.
  EXPECT_TRUE(trusted_artifact_url("https://127.0.0.1:8443" + path, "2.0.0", UpdateHost{"127.0.0.1", 8443}));
}

TEST_F(DesktopUpdatesTest, OnlyAFlagUnderTheV2SignatureMakesAReleaseMandatory) {
  // The mode is manual here. Under the first domain the flag is ignored: the release is offered,
  // not downloaded, and the gate hears nothing.
  auto v1 = release();
  v1.mandatory = true;
  v1.domain = std::string(update_policy::kDomainV1);
  host_.publish(v1);
  auto updates = make();
  ASSERT_TRUE(check_inner(*updates));
  EXPECT_EQ(updates->state().phase, "available");
  EXPECT_TRUE(required_.empty());

  auto v2 = release();
  v2.mandatory = true;
  host_.publish(v2);
  // Under the other domain the same flag overrides manual mode: this one check downloads and
  // stages the release and marks the installation as requested, without the person asking.
  auto result = check_inner(*updates);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(required_, std::vector<std::string>{"2.0.0"});
  EXPECT_EQ(updates->state().phase, "ready");
  EXPECT_TRUE(updates->state().install_requested);
}

TEST_F(DesktopUpdatesTest, AReleaseWhoseSwapFailedIsNeverInstalledAgainButANewerOneIs) {
  fs::create_directories(updates_dir());
  // Holds the sequence of a release whose swap was undone. It lies on disk, so each new updater
  // below finds it.
  std::ofstream(updates_dir() / kRolledBackName) << "2100000552\n";
  automatic();
  struct Case {
    std::string name;
    std::uint64_t sequence;
    bool mandatory;
    std::string phase;
    std::string message_id;
  };
  const Case cases[] = {
      {"the failed release", 2100000552, false, "error", "native.update.install_failed"},
      {"the failed release, mandatory", 2100000552, true, "error", "native.update.install_failed"},
      {"a newer release", 2100000553, false, "ready", "native.update.ready_when_idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = release(c.sequence);
    r.mandatory = c.mandatory;
    host_.publish(r);
    // Counts from here, as the server keeps its total across cases. One request is the feed alone;
    // two are the feed and the archive.
    const std::size_t requests = host_.server().request_count();
    auto updates = make();
    auto checked = check_inner(*updates);
    ASSERT_TRUE(checked) << checked.error().message();
    EXPECT_EQ(updates->state().phase, c.phase);
    EXPECT_EQ(updates->state().message_id, c.message_id);
    // The failed release is neither downloaded nor required by the gate.
    const bool refused = c.phase == "error";
    EXPECT_EQ(host_.server().request_count() - requests, refused ? 1u : 2u);
    // Dropping the candidate keeps later steps from downloading it, and the mandatory flag makes
    // no difference to that.
    EXPECT_EQ(updates->state().candidate.has_value(), !refused);
    EXPECT_TRUE(required_.empty());
  }
  // An install request finds nothing to install.
  auto r = release(2100000552);
  host_.publish(r);
  auto updates = make();
  // This updater has made no check of its own before the request.
  run(updates->run_install_request());
  EXPECT_EQ(updates->state().message_id, "native.update.install_incomplete");
  EXPECT_FALSE(updates->state().staged);
}

class DesktopScheduleTest : public DesktopUpdatesTest {
 protected:
  // With auto-advance off, time moves just when a test calls rt::advance, which makes exact
  // intervals testable.
  DesktopScheduleTest() : DesktopUpdatesTest({.start_paused = true, .auto_advance = false}) {}
};

TEST_F(DesktopScheduleTest, ChecksTwentySecondsAfterStartThenSixHoursAfterEachEnds) {
  // The installed sequence, so each check ends as current and no archive request disturbs the
  // count.
  host_.publish(release(2100000551));
  auto updates = make();
  const auto started = rt::Clock::now();
  // The updater is a parameter, not a capture: parameters are copied into the coroutine's frame,
  // whereas captures stay in the lambda object.
  run([](std::shared_ptr<DesktopUpdates> u) -> rt::Task<void> {
    u->start();
    // One millisecond short of twenty seconds, so no request may have been made yet.
    co_await rt::advance(std::chrono::milliseconds(19'999));
  }(updates));
  EXPECT_EQ(host_.server().request_count(), 0u);
  // Thirteen hours cover the checks at about 20 seconds, 6 hours and 12 hours, but not the one at
  // 18, hence the three expected below.
  run([]() -> rt::Task<void> { co_await rt::advance(std::chrono::hours(13)); }());
  std::vector<rt::Clock::time_point> checking, ended;
  {
    std::lock_guard lock(mutex_);
    // A phase other than "checking" marks the end of a check, so the two lists pair up by index.
    for (const auto& [phase, at] : phase_times_) (phase == "checking" ? checking : ended).push_back(at);
  }
  ASSERT_EQ(checking.size(), 3u);
  ASSERT_EQ(ended.size(), 3u);
  EXPECT_EQ(checking[0] - started, std::chrono::seconds(20));
  // Measured from the end of the check before, not from its start: a slow check moves the next one
  // back. 21600 seconds are six hours.
  EXPECT_EQ(checking[1] - ended[0], std::chrono::seconds(21600));
  EXPECT_EQ(checking[2] - ended[1], std::chrono::seconds(21600));
  EXPECT_EQ(host_.server().request_count(), 3u);
}

}  // namespace
}  // namespace parlino::updates::desktop
