// Updates on the real Linux backends: release A, installed in a folder the way a person installs
// it (no seal), signs in; the development service's feed then offers release B, which A, in the
// default manual mode, only offers until the person installs it from Settings › About; A then
// downloads and verifies it and has the swap install it after it exits. B starts on the same
// display and session bus, signed in, runs as B and is not offered B again; B to C keeps B as the
// backup and no hidden copy; a release whose program cannot be started is rolled back, C starts
// again and does not install that release again. Every release is the one program built for these
// tests (update_app/main.cpp) beside its own release-info; C and D are mandatory, so that each
// installs at the next idle moment without a click.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "devserver/update_feed.h"
#include "support/update_host.h"
#include "updates/desktop/feed.h"
// Last: the fixture brings Xlib's macros.
#include "e2e/linux_desktop.h"

namespace parlino::e2e::linux_desktop {
namespace {

constexpr auto kUpdateBound = 180s;  // 20 s to the first check, the download, the seal check, the swap

struct Release {
  std::string version;
  std::uint64_t sequence;
};
const Release kA{"1.0.0", 2100001000};
const Release kB{"1.0.1", 2100001001};
const Release kC{"1.0.2", 2100001002};
const Release kD{"1.0.3", 2100001003};

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string release_info(const Release& r) {
  return fmt::format("identifier=com.parlino.desktop\nversion={}\nrelease_sequence={}\n", r.version, r.sequence);
}

// The processes whose program is `program`.
std::vector<pid_t> processes_of(const fs::path& program) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link;
    if (fs::read_symlink(it->path() / "exe", link) == program) found.push_back(std::stoi(name));
  }
  return found;
}

// One variable of a process's environment.
std::optional<std::string> environment_of(pid_t pid, std::string_view name) {
  const std::string text = read_text(fs::path("/proc") / std::to_string(pid) / "environ");
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    const std::string_view entry(text.data() + at, end - at);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return std::string(entry.substr(name.size() + 1));
    at = end + 1;
  }
  return std::nullopt;
}

class LinuxUpdateTest : public LinuxDesktopTest {
 protected:
  void SetUp() override {
    LinuxDesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Orphans (the swap script, the releases it starts) become this process's children, so that
    // the test reaps the ones it ends.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ca_.write_certificate(dir / "update-ca.pem");
    program_ = read_text(fs::path(PARLINO_TEST_BINARY_DIR) / "parlino-update-test");
    ASSERT_FALSE(program_.empty());
    // Release A: the person's own installation.
    fs::create_directories(install());
    std::ofstream(install() / "parlino", std::ios::binary) << program_;
    fs::permissions(install() / "parlino", fs::perms(0755));
    fs::copy(fs::path(PARLINO_TEST_SOURCE_DIR) / "resources", install() / "resources", fs::copy_options::recursive);
    std::ofstream(install() / "release-info") << release_info(kA);
    feed_.set_handler([this](const test::RecordedRequest& r) {
      std::lock_guard lock(feed_mutex_);
      auto reply = served_ ? served_->answer(r) : std::nullopt;
      return reply ? std::move(*reply) : test::Reply::json(404, R"({"detail":"no release"})");
    });
  }
  void TearDown() override {
    for (pid_t pid : processes_of(install() / "parlino")) end_process(pid);
    LinuxDesktopTest::TearDown();
  }

  fs::path install() const { return dir / "opt" / "parlino"; }

  // Serves a release of the test's program, mandatory or one that waits for the person (not
  // executable when `runnable` is false).
  void serve(const Release& r, bool mandatory, bool runnable = true) {
    std::vector<test::ZipEntry> entries = {
        {"parlino/", "", 040755},
        {"parlino/parlino", program_, runnable ? 0100755u : 0100644u},
        {"parlino/release-info", release_info(r)},
    };
    for (const auto& file : fs::recursive_directory_iterator(fs::path(PARLINO_TEST_SOURCE_DIR) / "resources"))
      if (file.is_regular_file())
        entries.push_back({"parlino/resources/" +
                               fs::relative(file.path(), fs::path(PARLINO_TEST_SOURCE_DIR) / "resources").string(),
                           read_text(file.path())});
    const fs::path archive = dir / ("release-" + r.version + ".zip");
    std::ofstream(archive, std::ios::binary) << test::make_zip(entries);
    auto feed = devserver::UpdateFeed::open(archive, dir / "update.key", feed_.base_url(), mandatory);
    ASSERT_TRUE(feed) << feed.error().report();
    std::lock_guard lock(feed_mutex_);
    served_ = std::move(*feed);
  }

  // The application's environment with the settings that trust the feed.
  std::map<std::string, std::optional<std::string>> update_environment() {
    auto variables = environment();
    std::lock_guard lock(feed_mutex_);
    variables["PARLINO_TEST_UPDATE_HOST"] = "127.0.0.1:" + std::to_string(feed_.port());
    variables["PARLINO_TEST_UPDATE_PUBLIC_KEY"] = served_ ? served_->public_key_hex() : key_hex_;
    variables["PARLINO_TEST_UPDATE_CA"] = (dir / "update-ca.pem").string();
    return variables;
  }

  // Starts the installed release as the person does.
  std::unique_ptr<testing::BackgroundProcess> start_installed(const std::string& log_name) {
    auto app = std::make_unique<testing::BackgroundProcess>((install() / "parlino").string(), std::vector<std::string>{},
                                                            update_environment(), dir / log_name);
    EXPECT_TRUE(app->started());
    EXPECT_TRUE(app->wait_for_log("page_load_finished", kStartBound)) << last_lines(app->log());
    return app;
  }

  // The one process of the installed program, started by the swap, once it runs.
  pid_t relaunched() {
    std::vector<pid_t> found;
    within(kStartBound, [&] {
      found = processes_of(install() / "parlino");
      return found.size() == 1;
    });
    EXPECT_EQ(found.size(), 1u) << swap_logs();
    return found.empty() ? -1 : found.front();
  }

  void end_process(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const bool ended = within(60s, [&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // The updater's apply.log files, for failure messages.
  std::string swap_logs() const {
    std::string out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir / "root", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() == "apply.log") out += it->path().string() + ":\n" + read_text(it->path());
    return out;
  }

  // The app_version of the start that the process `pid` recorded in the diagnostic log, once it has.
  std::optional<std::string> started_version(pid_t pid) const {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir / "root", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".jsonl") continue;
      std::istringstream lines(read_text(it->path()));
      for (std::string line; std::getline(lines, line);) {
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_object() && record.value("kind", "") == "startup" &&
            record.value("diagnostic_process_id", std::int64_t{-1}) == pid)
          return record.value("app_version", "");
      }
    }
    return std::nullopt;
  }

  // Waits until the release the swap started, `pid`, has recorded its start as `r` and the swap has
  // ended: the swap removes its work folder beside the installation after the start.
  void expect_started_as(pid_t pid, const Release& r) {
    EXPECT_TRUE(within(kStartBound, [&] { return started_version(pid) == r.version; }))
        << started_version(pid).value_or("no start recorded") << "\n" << swap_logs();
    EXPECT_TRUE(within(60s, [&] { return hidden_copies().empty(); }))
        << fmt::format("{}", fmt::join(hidden_copies(), "\n")) << swap_logs();
    EXPECT_EQ(environment_of(pid, "DISPLAY"), desktop->display());
    EXPECT_EQ(environment_of(pid, "DBUS_SESSION_BUS_ADDRESS"), desktop->session_bus());
    EXPECT_EQ(environment_of(pid, "PARLINO_TEST_DATA_ROOT"), (dir / "root").string());
  }

  // The development service's answers to requests that only a signed-in app makes.
  std::size_t signed_in_requests() {
    service->read_pending(std::size_t{64} << 20);
    std::size_t n = 0;
    std::istringstream lines(service->output());
    for (std::string line; std::getline(lines, line);)
      if (line.ends_with(" GET /v1/me 200") || line.ends_with(" POST /v1/auth/refresh 200")) ++n;
    return n;
  }

  std::size_t requests_for(std::string_view target) const {
    std::size_t n = 0;
    for (const auto& request : feed_.requests())
      if (request.target == target) ++n;
    return n;
  }
  std::string archive_path(const Release& r) const { return updates::desktop::expected_artifact_path(r.version); }

  // The installation's entries that lack the modes of a shared installation.
  std::vector<std::string> wrong_modes() const {
    std::vector<std::string> wrong;
    const auto check = [&](const fs::path& path, fs::perms wanted) {
      const auto mode = fs::symlink_status(path).permissions();
      if (mode != wanted) wrong.push_back(fmt::format("{} {:o}", path.string(), static_cast<unsigned>(mode)));
    };
    check(install(), fs::perms(0755));
    for (const auto& entry : fs::recursive_directory_iterator(install()))
      check(entry.path(), entry.is_directory() || entry.path() == install() / "parlino" ? fs::perms(0755) : fs::perms(0644));
    return wrong;
  }
  std::vector<std::string> hidden_copies() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(install().parent_path()))
      if (entry.path().filename().string().starts_with(".parlino-update.")) found.push_back(entry.path().string());
    return found;
  }

  test::TestCa ca_;
  test::HttpServer feed_{test::ServerOptions{.tls = ca_.issue()}};
  std::mutex feed_mutex_;
  std::unique_ptr<devserver::UpdateFeed> served_;
  std::string key_hex_;
  std::string program_;
};

TEST_F(LinuxUpdateTest, AnUpdateInstallsRelaunchesInTheSessionAndRollsBackAReleaseThatCannotStart) {
  // A signs in while the feed has no release; its next start finds B.
  serve(kB, false);  // makes the development key, which A's settings pin
  key_hex_ = served_->public_key_hex();
  {
    std::lock_guard lock(feed_mutex_);
    served_.reset();
  }
  {
    auto first = start_installed("a-first.log");
    sign_in_through_the_gate(*first, false);
    if (HasFatalFailure()) return;
    first->signal(SIGTERM);
    ASSERT_EQ(first->wait(60s), 0) << last_lines(first->log());
  }
  serve(kB, false);
  std::string why_not;
  {
    auto a = start_installed("a.log");
    // A, in the default manual mode, offers B in the corner and downloads nothing. The person puts
    // the corner off (its install button would otherwise be the first "Update now" on screen) and
    // installs B from Settings › About.
    ASSERT_TRUE(desktop->press(a->pid(), test::AccessibilityDesktop::kPushButton, "Later", kUpdateBound, why_not))
        << why_not << last_lines(a->log());
    ASSERT_TRUE(desktop->press(a->pid(), test::AccessibilityDesktop::kPushButton, "Settings", 60s, why_not)) << why_not;
    ASSERT_TRUE(desktop->press(a->pid(), test::AccessibilityDesktop::kPushButton, "About", 60s, why_not)) << why_not;
    EXPECT_TRUE(desktop->read_text(a->pid(), "A new version is available.", 60s, why_not)) << why_not;
    EXPECT_EQ(requests_for(archive_path(kB)), 0u);
    ASSERT_TRUE(desktop->press(a->pid(), test::AccessibilityDesktop::kPushButton, "Update now", 60s, why_not))
        << why_not;
    // B is downloaded, verified and installed once A is idle; A exits.
    ASSERT_EQ(a->wait(kUpdateBound), 0) << last_lines(a->log()) << swap_logs();
  }
  const std::size_t signed_in_before_b = signed_in_requests();
  const pid_t b = relaunched();
  ASSERT_GT(b, 0);
  // On the same display and session bus, with its data, as B, signed in.
  expect_started_as(b, kB);
  EXPECT_EQ(read_text(install() / "release-info"), release_info(kB));
  EXPECT_EQ(read_text(install().string() + ".previous/release-info"), release_info(kA));
  EXPECT_TRUE(within(kStartBound, [&] { return signed_in_requests() > signed_in_before_b; })) << service->output();
  // Its About tab names B's version, and its check finds itself up to date: with A's sequence it
  // would take the feed's B for newer and install it again.
  ASSERT_TRUE(desktop->press(b, test::AccessibilityDesktop::kPushButton, "Settings", 60s, why_not)) << why_not;
  ASSERT_TRUE(desktop->press(b, test::AccessibilityDesktop::kPushButton, "About", 60s, why_not)) << why_not;
  EXPECT_EQ(desktop->read_text(b, "Current version: ", 60s, why_not), "Current version: " + kB.version) << why_not;
  EXPECT_TRUE(desktop->read_text(b, "Parlino is up to date.", kUpdateBound, why_not)) << why_not;
  EXPECT_EQ(requests_for(archive_path(kB)), 1u);
  EXPECT_EQ(processes_of(install() / "parlino"), std::vector<pid_t>{b});
  EXPECT_TRUE(wrong_modes().empty()) << fmt::format("{}", fmt::join(wrong_modes(), "\n"));

  // B to C: B becomes the backup, and no hidden copy stays.
  end_process(b);
  serve(kC, true);
  {
    auto again = start_installed("b.log");
    ASSERT_EQ(again->wait(kUpdateBound), 0) << last_lines(again->log()) << swap_logs();
  }
  const pid_t c = relaunched();
  ASSERT_GT(c, 0);
  expect_started_as(c, kC);
  EXPECT_EQ(read_text(install() / "release-info"), release_info(kC));
  EXPECT_EQ(read_text(install().string() + ".previous/release-info"), release_info(kB));
  EXPECT_TRUE(wrong_modes().empty()) << fmt::format("{}", fmt::join(wrong_modes(), "\n"));

  // D's program cannot be started: the swap puts C back and starts it in the session.
  end_process(c);
  serve(kD, true, false);
  {
    auto again = start_installed("c.log");
    ASSERT_EQ(again->wait(kUpdateBound), 0) << last_lines(again->log()) << swap_logs();
  }
  const pid_t restored = relaunched();
  ASSERT_GT(restored, 0);
  expect_started_as(restored, kC);
  EXPECT_EQ(read_text(install() / "release-info"), release_info(kC)) << swap_logs();
  EXPECT_EQ(read_text(install().string() + ".previous/release-info"), release_info(kB));
  // The restored C's check refuses D, still in the feed, instead of installing it again.
  ASSERT_TRUE(desktop->press(restored, test::AccessibilityDesktop::kPushButton, "Settings", 60s, why_not)) << why_not;
  ASSERT_TRUE(desktop->press(restored, test::AccessibilityDesktop::kPushButton, "About", 60s, why_not)) << why_not;
  EXPECT_TRUE(desktop->read_text(restored, "The update could not be installed. Try again.", kUpdateBound, why_not))
      << why_not << swap_logs();
  EXPECT_EQ(requests_for(archive_path(kD)), 1u);
  EXPECT_EQ(processes_of(install() / "parlino"), std::vector<pid_t>{restored});
}

}  // namespace
}  // namespace parlino::e2e::linux_desktop
