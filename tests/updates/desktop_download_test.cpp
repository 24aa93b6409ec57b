/*
 * Follows a release from the download through size, digest and archive checks to a sealed, staged
 * folder and the start of the swap. The mode hook answers "automatic", so the single check that
 * fetch() runs does all of this up to staging; tests then look at state(), the files under
 * updates_dir() and the recorded events. Nothing is really installed, since the launcher records
 * the swap's command instead of starting it. The refusal tests compare the error and expect no
 * work folder to remain, and the sweep tests put old folders and links in place before the first
 * check.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "platform/linux/process_launcher.h"
#include "support/runtime_fixture.h"
#include "support/temp_dir.h"
#include "support/update_host.h"
#include "updates/desktop/archive.h"
#include "updates/desktop/updater.h"

namespace parlino::updates::desktop {
namespace {

namespace fs = std::filesystem;
using update_host::PinnedUpdateKeyring;

// The real launcher, refusing to run anything on a runtime worker thread. A detached process (the
// swap, which would wait for this process to exit) is recorded, not started.
class OffWorkerLauncher final : public platform::ProcessLauncher {
 public:
  explicit OffWorkerLauncher(const rt::Runtime& runtime) : runtime_(runtime) {}
  Result<int> run(const platform::ProcessCommand& command, std::chrono::milliseconds limit) override {
    // Checked before the command starts, because run() blocks until the command ends or the limit
    // passes, and a blocked worker would hold up other tasks.
    runtime_.check_block_on_thread();
    return real_.run(command, limit);
  }
  Result<void> spawn_detached(const platform::ProcessCommand& command) override {
    std::lock_guard lock(mutex_);
    detached_.push_back(command);
    // Reports success, so the updater goes on to its "restarting" state as if the swap were
    // waiting.
    return {};
  }
  std::vector<platform::ProcessCommand> detached() const {
    // Returns a copy made under the lock, so the caller can read it while another command is being
    // recorded.
    std::lock_guard lock(mutex_);
    return detached_;
  }
  Result<std::unique_ptr<platform::ChildProcess>> start(const platform::ProcessCommand& command) override {
    return real_.start(command);
  }

 private:
  // A reference, so the launcher must not be used after the runtime is gone.
  const rt::Runtime& runtime_;
  platform::linux_desktop::SpawnProcessLauncher real_;
  // Mutable because detached() is const and still has to lock.
  mutable std::mutex mutex_;
  std::vector<platform::ProcessCommand> detached_;
};

class DesktopDownloadTest : public test::RuntimeTest {
 protected:
  DesktopDownloadTest() {
    host_.write_ca(dir_ / "ca.pem");
    fs::create_directories(installed());
    std::ofstream(installed() / "parlino") << "#!/bin/sh\n";
    // No release sequence is given here, and the published release still counts as newer than this
    // installation.
    std::ofstream(installed() / "release-info") << "identifier=com.parlino.desktop\nversion=1.0.0\n";
  }
  // The updater's background work (an emit after the event a test waited for) calls the hooks,
  // which use the members below: it ends before they go.
  ~DesktopDownloadTest() override { runtime_.shutdown(); }

  fs::path installed() const { return dir_ / "opt" / "parlino"; }
  fs::path updates_dir() const { return dir_ / "data" / "updates"; }

  std::shared_ptr<DesktopUpdates> make() {
    DesktopSettings settings;
    settings.host = UpdateHost::parse(host_.host_setting()).value();
    settings.keyring = [keys = host_.signer().key_list_entry()] { return PinnedUpdateKeyring::parse_embedded(keys, ""); };
    settings.extra_roots = {dir_ / "ca.pem"};
    settings.executable = installed() / "parlino";
    settings.data_dir = dir_ / "data";
    // Shared by the updaters that a test makes, so detached() gathers the swaps of them all.
    settings.launcher = launcher_;
    DesktopHooks hooks;
    hooks.emit = [this](std::string_view event, nlohmann::json payload) {
      std::lock_guard lock(mutex_);
      // The payload is moved away just for status events; the next line reads it for another event
      // name, so it is still whole there.
      if (event == kUpdateStatusEvent) statuses_.push_back(std::move(payload));
      if (event == kUpdateChangedEvent) changes_.push_back(payload["message_descriptor"]["id"]);
    };
    // The mode's store and the seal check block: never on the runtime's workers (fatal there).
    hooks.update_mode = [this] {
      runtime_.check_block_on_thread();
      return Result<std::optional<std::string>>(std::string("automatic"));
    };
    return DesktopUpdates::make(std::move(settings), std::move(hooks)).value();
  }

  // Publishes the archive and runs a check, which downloads it in automatic mode.
  Result<void> fetch(DesktopUpdates& updates, std::string archive, std::optional<test::Reply> served = std::nullopt) {
    test::PublishedRelease r;
    r.archive = std::move(archive);
    host_.publish(r);
    // Set after publishing, so the signed manifest goes on describing the good archive while the
    // server sends something else. That difference is what the size and digest tests rely on.
    if (served) host_.set_archive_reply(std::move(*served));
    return run(updates.check_inner());
  }
  // Uses a new updater for each attempt, so an earlier failure cannot influence the next. Returns
  // a marker on success, which makes it comparable with the expected text.
  std::string fetch_failure(std::string archive, std::optional<test::Reply> served = std::nullopt) {
    auto updates = make();
    auto r = fetch(*updates, std::move(archive), std::move(served));
    if (r) return "(succeeded)";
    EXPECT_FALSE(updates->state().staged);
    return r.error().message();
  }
  // Counts what lies directly in the updates folder. If the folder does not exist the iterator
  // sets ec and the count is 0, so "never created" and "cleaned up" look the same.
  std::size_t work_folders() const {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(updates_dir(), ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
  std::string good_archive() const { return test::make_zip(test::release_entries("2.0.0", 2100000552, dir_ / "started.log")); }

  test::TempDir dir_;
  test::UpdateHostServer host_;
  // runtime_ belongs to the base class, so it is already constructed when this initializer uses
  // it.
  std::shared_ptr<OffWorkerLauncher> launcher_ = std::make_shared<OffWorkerLauncher>(runtime_);
  std::mutex mutex_;
  std::vector<nlohmann::json> statuses_;
  std::vector<std::string> changes_;  // the message id of each update-changed event
};

TEST_F(DesktopDownloadTest, StagesASealedReleaseReportingEachPercentOnce) {
  // Large enough to arrive in many pieces.
  auto entries = test::release_entries("2.0.0", 2100000552, dir_ / "started.log");
  // Three MiB whose bytes vary but are the same on each run.
  std::string noise(3 << 20, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919) >> 5);
  entries.push_back({"parlino/resources/model.bin", noise});
  auto updates = make();
  auto r = fetch(*updates, test::make_zip(entries));
  ASSERT_TRUE(r) << r.error().message();

  const auto state = updates->state();
  EXPECT_EQ(state.phase, "ready");
  EXPECT_EQ(state.message_id, "native.update.ready_when_idle");
  ASSERT_TRUE(state.staged);
  EXPECT_EQ(state.staged->destination, installed());
  EXPECT_TRUE(fs::exists(state.staged->app / kSealName));
  // The log is created while staging, before a swap exists to write to it. The downloaded zip is
  // gone again by then.
  EXPECT_TRUE(fs::exists(state.staged->work_dir / "apply.log"));
  EXPECT_FALSE(fs::exists(state.staged->work_dir / "artifact.zip"));
  // Under the data directory: folders the user's alone, the log too.
  EXPECT_EQ(fs::status(updates_dir()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(state.staged->work_dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(state.staged->work_dir / "apply.log").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(updates->sidebar_status().dump(), R"({"state":"ready","percent":100})");

  std::vector<int> percents;
  for (const auto& s : statuses_)
    if (s["state"] == "downloading") percents.push_back(s["percent"]);
  // More than two reports show that progress was sent along the way and not just at the end; the
  // strict rise below then rules out a repeated percent.
  ASSERT_GT(percents.size(), 2u);
  for (std::size_t i = 1; i < percents.size(); ++i) EXPECT_LT(percents[i - 1], percents[i]);
  EXPECT_EQ(percents.back(), 100);

  // The staged release has the modes the installation gets, whatever the umask: 0755 for folders
  // and the program (an execute bit in the archive), 0644 for every other file and the seal.
  const auto umask_was = ::umask(077);
  auto again = make();
  ASSERT_TRUE(fetch(*again, test::make_zip(entries)));
  ::umask(umask_was);
  const fs::path release = again->state().staged->app;
  std::size_t seen = 0;
  for (const auto& entry : fs::recursive_directory_iterator(release)) {
    // The mode of the entry itself; status() would report the target's if the entry were a link.
    const auto mode = entry.symlink_status().permissions();
    if (entry.is_directory() || entry.path() == release / "parlino")
      EXPECT_EQ(mode, fs::perms(0755)) << entry.path();
    else
      EXPECT_EQ(mode, fs::perms(0644)) << entry.path();
    ++seen;
  }
  // The recursive walk does not visit the folder it starts from, so that one is checked
  // separately.
  EXPECT_EQ(fs::status(release).permissions(), fs::perms(0755));
  // Keeps the loop from passing on an almost empty release.
  EXPECT_GE(seen, 5u);
}

TEST_F(DesktopDownloadTest, AnIdleTickInstallsARequestedReleaseThroughTheSwapReadingTheModeOffTheWorkers) {
  auto updates = make();
  ASSERT_TRUE(fetch(*updates, good_archive()));
  EXPECT_EQ(run(updates->apply_when_idle()), false);  // staged, not requested
  EXPECT_TRUE(launcher_->detached().empty());
  // Marks the staged release as requested, which is what lets the next idle tick start the swap.
  run(updates->run_install_request());
  ASSERT_EQ(run(updates->apply_when_idle()), true);
  EXPECT_EQ(updates->state().phase, "restarting");
  const auto staged = *updates->state().staged;
  const auto swaps = launcher_->detached();
  ASSERT_EQ(swaps.size(), 1u);
  ASSERT_GE(swaps[0].args.size(), 3u);
  // The first two arguments are left out of the comparison. The rest are positional, so their
  // order is a contract with the swap: the process to wait for, the installed folder, the staged
  // one, the log, the requirement, the version, the sequence and the file that records a
  // rolled-back release.
  EXPECT_EQ(std::vector<std::string>(swaps[0].args.begin() + 2, swaps[0].args.end()),
            (std::vector<std::string>{"parlino-update", std::to_string(::getpid()), installed().string(),
                                      staged.app.string(), staged.log.string(), staged.requirement, "2.0.0",
                                      "2100000552", (updates_dir() / kRolledBackName).string()}));
}

TEST_F(DesktopDownloadTest, AWaitingVoiceResultHoldsARequestedInstallAndThePagesHearItFromTheBlockingPool) {
  auto updates = make();
  ASSERT_TRUE(fetch(*updates, good_archive()));
  run(updates->run_install_request());
  // The event comes from another thread, later than the state change, so this polls up to 500
  // times at 10 ms, about five seconds. The lock is released before each sleep, or the hook could
  // not add the event being waited for.
  const auto told = [this](std::string_view id) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (std::ranges::find(changes_, id) != changes_.end()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // As the controller's tick calls it: on a runtime worker, where the mode's store is fatal.
  const auto tick = [this](std::shared_ptr<DesktopUpdates> u, bool pending) {
    {
      // Forgets earlier events, so that told() cannot be satisfied by one sent before this tick.
      // Staging and the install request may already have sent the same id.
      std::lock_guard lock(mutex_);
      changes_.clear();
    }
    run([](std::shared_ptr<DesktopUpdates> u, bool pending) -> rt::Task<void> {
      u->set_pending_result_wait(pending);
      co_return;
    }(std::move(u), pending));
  };
  tick(updates, true);
  // The state has changed as soon as the call returns; just the event is handed to another thread,
  // since building it needs the mode.
  EXPECT_EQ(updates->state().message_id, "native.update.pending_voice_result");
  EXPECT_TRUE(told("native.update.pending_voice_result"));
  tick(updates, false);
  EXPECT_EQ(updates->state().message_id, "native.update.ready_when_idle");
  EXPECT_TRUE(told("native.update.ready_when_idle"));
}

TEST_F(DesktopDownloadTest, SizeAndDigestFailuresLeaveNothingBehind) {
  const std::string archive = good_archive();
  auto reply = [](std::string body, test::BodyEnd end) {
    test::Reply r;
    r.body = std::move(body);
    r.end = end;
    return r;
  };
  std::string flipped = archive;
  // Flips one bit and keeps the length, so the size checks pass and the digest has to catch it.
  flipped[flipped.size() / 2] ^= 0x01;
  struct Case {
    std::string name;
    test::Reply served;
    std::string message;
  };
  // A complete body announces its length, so a wrong one is refused as a mismatch. A chunked body
  // announces none, and the bytes must be counted as they arrive: one too many is refused against
  // the signed size, and one too few when the body ends.
  const Case cases[] = {
      {"declared length", reply(archive.substr(1), test::BodyEnd::Complete), "update size mismatch"},
      {"one byte more", reply(archive + "x", test::BodyEnd::Chunked), "update exceeds signed size"},
      {"one byte less", reply(archive.substr(1), test::BodyEnd::Chunked), "incomplete update download"},
      {"flipped byte", reply(flipped, test::BodyEnd::Complete), "download hash mismatch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fetch_failure(archive, c.served), c.message) << c.name;
    EXPECT_EQ(work_folders(), 0u) << c.name;
  }
}

TEST_F(DesktopDownloadTest, ArchiveRulesRefuseBeforeUnpacking) {
  const auto good = test::release_entries("2.0.0", 2100000552, dir_ / "started.log");
  auto with = [&](std::vector<test::ZipEntry> extra) {
    auto entries = good;
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  auto without = [&](std::string_view name) {
    auto entries = good;
    std::erase_if(entries, [&](const test::ZipEntry& e) { return e.name == name; });
    return entries;
  };
  std::vector<test::ZipEntry> many;
  // These entries include neither a program nor a release-info, yet the count is what gets
  // reported, so it is checked before the contents.
  for (int i = 0; i < 8193; ++i) many.push_back({fmt::format("parlino/resources/{}", i), ""});
  // The original entry is taken out first; adding a second one would be refused as a duplicate
  // before its identifier mattered.
  auto wrong_identifier = without("parlino/release-info");
  wrong_identifier.push_back({"parlino/release-info", "identifier=com.example.other\nversion=2.0.0\n"});
  struct Case {
    std::string name;
    std::vector<test::ZipEntry> entries;
    std::string message;
  };
  // Mode 0120777 is a symbolic link with full permissions, and it is refused even under __MACOSX,
  // where ordinary entries are skipped. The duplicates are spelled with "/./" and "//" to show
  // that names are compared after normalizing. The string "\x01" is closed before "b" because a
  // hex escape would otherwise take that letter as another digit.
  const Case cases[] = {
      {"too many entries", many, "update archive has too many entries"},
      {"link", with({{"parlino/resources/link", "strings.txt", 0120777}}), "update archive contains a symbolic link"},
      {"link under __MACOSX", with({{"__MACOSX/parlino/link", "x", 0120777}}), "update archive contains a symbolic link"},
      {"dot-dot", with({{"parlino/../evil", "x"}}), "unsafe update archive path"},
      {"control character", with({{"parlino/a\x01" "b", "x"}}), "unsafe update archive path"},
      {"absolute", with({{"/parlino/x", "x"}}), "update archive path is absolute"},
      {"backslash", with({{"parlino\\x", "x"}}), "update archive path is not portable"},
      {"other root", with({{"other/x", "x"}}), "update archive root must be parlino"},
      {"two release-info", with({{"parlino/./release-info", "identifier=com.parlino.desktop\n"}}),
       "invalid release-info entry"},
      {"two executables", with({{"parlino//parlino", "x", 0100755}}), "duplicate app executable"},
      {"no executable", without("parlino/parlino"), "update archive is not a Parlino app"},
      {"wrong identifier", wrong_identifier, "update bundle identifier is not Parlino"},
      {"not a zip", {}, "update archive is not a zip file"},
  };
  for (const auto& c : cases) {
    // The case without entries stands for bytes that are no zip at all: 64 times the letter z.
    const std::string archive = c.entries.empty() ? std::string(64, 'z') : test::make_zip(c.entries);
    EXPECT_EQ(fetch_failure(archive), c.message) << c.name;
    EXPECT_EQ(work_folders(), 0u) << c.name;
  }
  // Entries under __MACOSX and empty or "." parts are skipped, not refused.
  EXPECT_EQ(fetch_failure(test::make_zip(with({{"__MACOSX/._parlino", "x"}, {"parlino/./resources//x", "y"}}))),
            "(succeeded)");
}

TEST_F(DesktopDownloadTest, AFolderThatCannotTakeTheProbeIsRefused) {
  // A probe left over by this process id; and, where permissions bind, a read-only folder.
  const fs::path probe = installed().parent_path() / (".parlino-update-probe-" + std::to_string(::getpid()));
  std::ofstream(probe) << "";
  EXPECT_EQ(fetch_failure(good_archive()), "this folder does not allow Parlino to replace itself");
  EXPECT_EQ(work_folders(), 0u);
  // Must go before the next part, or the same refusal would come from the leftover file and say
  // nothing about permissions.
  fs::remove(probe);
  // Root may write to a read-only folder, so this part would not fail as expected there.
  if (::geteuid() != 0) {
    fs::permissions(installed().parent_path(), fs::perms(0555));
    EXPECT_EQ(fetch_failure(good_archive()), "this folder does not allow Parlino to replace itself");
    // Restored so that the temporary folder can be deleted afterwards.
    fs::permissions(installed().parent_path(), fs::perms(0755));
  }
}

TEST_F(DesktopDownloadTest, TheFirstCheckOfARunRemovesOldTreesKeepingTheirLogs) {
  // Laid out like the work folder of an earlier run: an unpacked tree with a log beside it.
  const fs::path old = updates_dir() / "0f3e1c9a-0000-4000-8000-000000000000";
  fs::create_directories(old / "parlino" / "resources");
  std::ofstream(old / "parlino" / "parlino") << "old";
  std::ofstream(old / "apply.log") << "swap log";
  auto updates = make();
  ASSERT_TRUE(fetch(*updates, good_archive()));
  EXPECT_FALSE(fs::exists(old / "parlino"));
  EXPECT_TRUE(fs::exists(old / "apply.log"));
  // A later check drops the folder of the update it staged and leaves the old logs alone.
  const fs::path staged = updates->state().staged->work_dir;
  ASSERT_TRUE(run(updates->check_inner()));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(fs::exists(old / "apply.log"));
}

TEST_F(DesktopDownloadTest, TheSweepNeverFollowsALinkOutOfItsOwnFolder) {
  // The person's files: a folder with files and sub-folders, as a work folder would look.
  const fs::path person = dir_ / "person";
  fs::create_directories(person / "photos" / "2026");
  std::ofstream(person / "photos" / "2026" / "a.jpg") << "a";
  std::ofstream(person / "photos" / "b.jpg") << "b";
  std::ofstream(person / "notes.txt") << "notes";
  // Sorted because the order in which a directory is walked is not specified.
  const auto files_of_the_person = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(person)) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = files_of_the_person();
  // Two folders and three files. Without this count, two empty lists would compare equal and prove
  // nothing.
  ASSERT_EQ(before.size(), 5u);

  // "updates" itself a link to the person's folder.
  fs::create_directories(dir_ / "data");
  fs::create_directory_symlink(person, updates_dir());
  // The outcome of this fetch is ignored: refusing and staging are both acceptable, as long as the
  // person's files stay.
  auto first = make();
  (void)fetch(*first, good_archive());
  EXPECT_EQ(files_of_the_person(), before);

  // A real "updates" whose work folder holds links to the person's folder and file.
  fs::remove(updates_dir());
  const fs::path old = updates_dir() / "0f3e1c9a-0000-4000-8000-000000000000";
  fs::create_directories(old);
  // The links sit at three places a sweep could step through: where the unpacked tree would be,
  // beside it as a file, and as a whole work folder.
  fs::create_directory_symlink(person / "photos", old / "parlino");
  fs::create_symlink(person / "notes.txt", old / "notes");
  fs::create_directory_symlink(person, updates_dir() / "0f3e1c9a-0000-4000-8000-000000000001");
  auto second = make();
  ASSERT_TRUE(fetch(*second, good_archive()));
  EXPECT_EQ(files_of_the_person(), before);
  // symlink_status looks at the link itself, so a link left dangling would count as present too,
  // where plain fs::exists would call it absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(old / "parlino")));  // the link went, not what it named
  // A later check drops the staged work folder, and only it.
  ASSERT_TRUE(run(second->check_inner()));
  EXPECT_EQ(files_of_the_person(), before);
}

// The inner optional separates a name to skip from one to unpack, while a refused name is an
// error. An empty name and "./" have no parts left after normalizing, so both are skipped like the
// __MACOSX entry.
TEST(SafeZipPath, MapsNamesUnderTheRoot) {
  EXPECT_EQ(safe_zip_path("parlino/./a//b").value(), std::optional<fs::path>("parlino/a/b"));
  EXPECT_EQ(safe_zip_path("").value(), std::nullopt);
  EXPECT_EQ(safe_zip_path("./").value(), std::nullopt);
  EXPECT_EQ(safe_zip_path("__MACOSX/x").value(), std::nullopt);
}

}  // namespace
}  // namespace parlino::updates::desktop
