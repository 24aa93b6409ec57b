// The private Linux desktop the end-to-end tests run the built application on: a private Xvfb with
// its accessibility bus (and openbox, where a case asks for a window manager), a private PulseAudio
// whose pipe source plays speech made by espeak-ng, gnome-keyring on the private session bus, and
// the development service as a child in scripted mode. The target is the GTK test program's
// focused entry; the keys are pressed and released on the server's keyboard device.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "context/capture.h"
#include "core/sqlite.h"
#include "devserver/devserver_process.h"
#include "platform/accessibility.h"
#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/proc_identity.h"
#include "platform/linux/x11_window_server.h"
#include "platform/window_server.h"
#include "support/accessibility_desktop.h"
#include "support/private_keyring.h"
#include "support/private_pulse.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/spoken_audio.h"
#include "support/temp_dir.h"
#include "support/x11_client.h"

// Last: Xlib's macros (None, Bool, ...) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace parlino::e2e::linux_desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kText = "hello from the linux desktop";
// The development service's cleanup of it.
inline constexpr std::string_view kCleanText = "Hello from the linux desktop.";
inline constexpr std::string_view kEmail = "desktop@parlino.test";
inline constexpr std::string_view kPassword = "linux-e2e-password";
inline constexpr auto kStartBound = 90s;  // a cold WebKit start under a loaded machine

// Polls `done` every 20 ms until it holds or `limit` has passed.
inline bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Writes s16le samples into the pipe source at the pace of real time from a thread of its own:
// silence, or what was queued to be played. The writes do not block: a source that nobody records
// from stops reading, and a chunk it does not take is offered again.
class PipeFeeder {
 public:
  explicit PipeFeeder(const fs::path& fifo)
      : thread_([this, fifo] {
          const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd < 0) return;
          std::array<std::int16_t, 160> chunk{};
          auto next = Clock::now();
          while (!stop_) {
            std::size_t taken = 0;
            {
              std::lock_guard lock(m_);
              chunk.fill(0);
              for (; taken < chunk.size() && taken < queue_.size(); ++taken) chunk[taken] = queue_[taken];
            }
            if (::write(fd, chunk.data(), sizeof chunk) == static_cast<ssize_t>(sizeof chunk)) {
              std::lock_guard lock(m_);
              queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(taken));
            }
            next += 10ms;
            std::this_thread::sleep_until(next);
          }
          ::close(fd);
        }) {}
  ~PipeFeeder() {
    stop_ = true;
    thread_.join();
  }

  void play(const std::vector<std::int16_t>& pcm) {
    std::lock_guard lock(m_);
    queue_.insert(queue_.end(), pcm.begin(), pcm.end());
  }
  bool played() {
    std::lock_guard lock(m_);
    return queue_.empty();
  }

 private:
  std::mutex m_;
  std::deque<std::int16_t> queue_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The key code of the physical key with the XKB name `name` ("RALT", "AD01"); 0 when none has it.
// A physical key keeps its code whatever the layout makes it type.
inline KeyCode keycode(const std::string& display, std::string_view name) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return 0;
  KeyCode key = 0;
  if (XkbDescPtr desc = XkbGetMap(d, 0, XkbUseCoreKbd)) {
    if (XkbGetNames(d, XkbKeyNamesMask, desc) == Success && desc->names && desc->names->keys)
      for (int kc = desc->min_key_code; kc <= desc->max_key_code && key == 0; ++kc)
        if (std::string_view(desc->names->keys[kc].name, strnlen(desc->names->keys[kc].name, XkbKeyNameLength)) == name)
          key = static_cast<KeyCode>(kc);
    XkbFreeKeyboard(desc, XkbAllComponentsMask, True);
  }
  XCloseDisplay(d);
  return key;
}

// Turns the server's auto-repeat on, repeating a held key every 30 ms after 250 ms.
inline bool auto_repeat_on(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XAutoRepeatOn(d);
  const bool set = XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 250, 30);
  XKeyboardState state{};
  XGetKeyboardControl(d, &state);
  XCloseDisplay(d);
  return set && state.global_auto_repeat == AutoRepeatModeOn;
}

// How often `text` occurs in `log` from `offset` on.
inline std::size_t occurrences(const std::string& log, std::string_view text, std::size_t offset = 0) {
  std::size_t count = 0;
  for (auto at = log.find(text, offset); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

// Keys pressed (true) or released, in order, on the server's keyboard device as a keyboard sends
// them (not through the XTest device, whose keys the shortcut's grab treats apart).
inline bool keys(const std::string& display, std::initializer_list<std::pair<KeyCode, bool>> events) {
  std::vector<std::pair<unsigned, bool>> typed;
  for (const auto& [key, down] : events) typed.emplace_back(key, down);
  return test::keyboard_device_keys(display, typed);
}

// The end of a log, without the periodic transport checkpoints.
inline std::string last_lines(const std::string& log, std::size_t count = 40) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find("checkpoint") == std::string::npos) lines.push_back(std::move(line));
  std::string out;
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

// The lines of a log that hold `text`.
inline std::string lines_with(const std::string& log, std::string_view text) {
  std::istringstream in(log);
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) out += line + "\n";
  return out;
}

struct HistoryRow {
  std::string status;
  std::string raw_text;
  std::string clean_text;
};

// The rows of the history database under `root`.
inline std::vector<HistoryRow> history_rows(const fs::path& root) {
  std::vector<HistoryRow> rows;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; it != end; it.increment(error)) {
    if (error || it->path().filename() != "history.db") continue;
    auto connection = sqlite::Connection::open(it->path());
    if (!connection) return rows;
    auto query = connection->prepare("SELECT COALESCE(status,''), raw_text, clean_text FROM history ORDER BY id");
    if (!query) return rows;
    while (query->step().value_or(false))
      rows.push_back({std::string(query->text(0).value()), std::string(query->text(1).value()),
                      std::string(query->text(2).value())});
    return rows;
  }
  return rows;
}

// The desktop, sound server, keyring and development service of one test, and the application's
// start on them.
class LinuxDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    desktop = test::AccessibilityDesktop::start(why_not);
    if (!desktop) GTEST_SKIP() << why_not;
    pulse = test::PrivatePulse::start(why_not);
    if (!pulse) GTEST_SKIP() << "no private PulseAudio: " << why_not;
    keyring = test::PrivateKeyring::start(desktop->session_bus(), test::LoginKeyring::Unlocked, why_not);
    if (!keyring) GTEST_SKIP() << why_not;
    speech = test::spoken(std::string(kText), dir.path(), why_not);
    if (!speech) GTEST_SKIP() << why_not;
    std::vector<std::string> flags{"--port", "0", "--scripted", "--transcript", std::string(kText), "--email",
                                   std::string(kEmail), "--password", std::string(kPassword), "--dictionary",
                                   (dir / "dictionary.json").string()};
    flags.insert(flags.end(), service_flags.begin(), service_flags.end());
    service = devserver::test_support::DevServerProcess::start(flags, why_not);
    ASSERT_TRUE(service) << why_not;
    for (const char* sub : {"root", "home", "runtime", "xdg-data", "xdg-config", "xdg-cache"}) {
      fs::create_directories(dir / sub);
      ::chmod((dir / sub).c_str(), 0700);
    }
  }
  void TearDown() override {
    platform::ax::install_accessibility(nullptr);
    platform::install_window_server(nullptr);
    platform::install_process_table(nullptr);
  }

  // The application's environment, as scripts/run gives it, on the private desktop, sound server
  // and session bus, with data in the test's root.
  std::map<std::string, std::optional<std::string>> environment() {
    const auto config = dir / "parlino.toml";
    std::ifstream in(fs::path(PARLINO_TEST_SOURCE_DIR) / "config" / "development.toml");
    std::ofstream out(config);
    for (std::string line; std::getline(in, line);)
      out << (line.starts_with("backend_base_url = ") ? "backend_base_url = \"" + service->base_url() + "\"" : line)
          << "\n";
    return {{"DISPLAY", desktop->display()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", std::nullopt},  // the test presses the gate's buttons over AT-SPI
            {"PARLINO_CONFIG", config.string()},
            {"PARLINO_BRANDING", std::nullopt},
            {"PARLINO_BRANDING_CONFIG", std::nullopt},
            {"PARLINO_TEST_DATA_ROOT", (dir / "root").string()},
            {"HOME", (dir / "home").string()},
            {"XDG_DATA_HOME", (dir / "xdg-data").string()},
            {"XDG_CONFIG_HOME", (dir / "xdg-config").string()},
            {"XDG_CACHE_HOME", (dir / "xdg-cache").string()},
            {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
            {"DBUS_SESSION_BUS_ADDRESS", desktop->session_bus()},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
            {"PULSE_SERVER", pulse->server()},
            {"PARLINO_DIAGNOSTICS_FILTER", "info"}};
  }

  // Starts the built application and waits until its main window's page has loaded, when the
  // start-up's work is over.
  std::unique_ptr<testing::BackgroundProcess> start_application(std::string log_name = "app.log") {
    auto app = std::make_unique<testing::BackgroundProcess>(testing::parlino_executable(), std::vector<std::string>{},
                                                            environment(), dir / log_name);
    EXPECT_TRUE(app->started());
    EXPECT_TRUE(app->wait_for_log("voice shortcut session controller ready", kStartBound)) << last_lines(app->log());
    EXPECT_TRUE(app->wait_for_log("page_load_finished", kStartBound)) << last_lines(app->log());
    return app;
  }

  // Makes a test browser the desktop's default for web links: it signs in on the development
  // service's approval page with the account's password and, with `hand_back`, gives the returned
  // link to xdg-open under the application's own scheme registration; it notes each step in
  // browser.log.
  void install_test_browser(bool hand_back) {
    fs::path scheme_entry;
    for (auto& e : fs::recursive_directory_iterator(dir / "root"))
      if (e.path().filename() == "parlino.desktop") scheme_entry = e.path();
    fs::path scheme_default;
    for (auto& e : fs::recursive_directory_iterator(dir / "root"))
      if (e.path().filename() == "mimeapps.list") scheme_default = e.path();
    ASSERT_FALSE(scheme_entry.empty()) << "the application registered no URL scheme";
    ASSERT_FALSE(scheme_default.empty()) << "the application named no default for its scheme";
    const fs::path script = dir / "browser.sh";
    {
      std::ofstream out(script);
      out << "#!/bin/sh\n"
          << "log='" << (dir / "browser.log").string() << "'\n"
          << "echo \"open $1\" >> \"$log\"\n"
          << "case \"$1\" in http://*) ;; *) exit 0 ;; esac\n"
          << "link=$(curl -s -o /dev/null -w '%{redirect_url}' --data \"${1#*\\?}&action=sign_in&email=" << kEmail
          << "&password=" << kPassword << "\" \"${1%%\\?*}\")\n"
          << "echo \"approved $link\" >> \"$log\"\n";
      if (hand_back)
        out << "XDG_DATA_HOME='" << scheme_entry.parent_path().parent_path().string() << "' XDG_CONFIG_HOME='"
            << scheme_default.parent_path().string() << "' exec xdg-open \"$link\"\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    fs::create_directories(dir / "xdg-data" / "applications");
    std::ofstream(dir / "xdg-data" / "applications" / "test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(dir / "xdg-config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
        << "x-scheme-handler/https=test-browser.desktop\n";
  }

  // Presses the voice shortcut's keys `events` on the keyboard and waits up to `bound` until the
  // application's log, from the press on, holds `handled`. The session drops a press whose keys it
  // handles more than 250 ms after their release ("shortcut input dropped from a stale queue"), as a
  // loaded machine can leave it; a press the log shows dropped is made again, as its user would.
  bool shortcut(testing::BackgroundProcess& app, std::initializer_list<std::pair<KeyCode, bool>> events,
                std::string_view handled, std::chrono::milliseconds bound = 60s) {
    const auto end = Clock::now() + bound;
    do {
      const auto from = app.log().size();
      if (!keys(desktop->display(), events)) return false;
      bool dropped = false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      const bool answered = within(std::max(left, 0ms), [&] {
        const auto log = app.log();
        if (log.find(handled, from) != std::string::npos) return true;
        dropped = log.find("shortcut input dropped from a stale queue", from) != std::string::npos;
        return dropped;
      });
      if (!answered) return false;
      if (!dropped) return true;
    } while (Clock::now() < end);
    return false;
  }

  std::string browser_log() const {
    std::ifstream in(dir / "browser.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Presses the gate's e-mail button over AT-SPI and waits until the browser sign-in completed.
  void sign_in_through_the_gate(testing::BackgroundProcess& app, bool hand_back) {
    install_test_browser(hand_back);
    if (HasFatalFailure()) return;
    std::string why_not;
    ASSERT_TRUE(desktop->press(app.pid(), test::AccessibilityDesktop::kPushButton, "Continue with email", 60s, why_not))
        << why_not << "\n" << last_lines(app.log());
    ASSERT_TRUE(within(60s, [&] { return browser_log().find("approved parlino://") != std::string::npos; }))
        << browser_log() << "\n" << service->output();
    ASSERT_TRUE(app.wait_for_log("browser login callback stage=completed", 60s)) << last_lines(app.log()) << browser_log();
    // The completed sign-in brings the main window to the front from the main thread, which may
    // come after a program the test starts next has taken the focus.
    const auto completed = app.log().find("browser login callback stage=completed");
    ASSERT_TRUE(within(60s, [&] {
      return app.log().find("main window brought to the front", completed) != std::string::npos;
    })) << last_lines(app.log());
  }

  // Waits until the GTK entry is the focused field as the application's own capture sees it (with
  // `field` false, until a focus that is no field is).
  bool target_focused(bool field = true) {
    env.set("DISPLAY", desktop->display());
    platform::ax::install_accessibility(
        std::make_shared<platform::linux_desktop::AtspiAccessibility>(desktop->accessibility_bus()));
    platform::install_window_server(std::make_shared<platform::linux_desktop::X11WindowServer>());
    platform::install_process_table(std::make_shared<platform::linux_desktop::ProcProcessTable>());
    return within(30s, [&] {
      auto target = context::capture();
      return target && (target->role == "AXTextField") == field && target->typable == field;
    });
  }

  // Further flags of the development service, set by a test's constructor.
  std::vector<std::string> service_flags;
  test::TempDir dir;
  test::ScopedEnv env;
  std::unique_ptr<test::AccessibilityDesktop> desktop;
  std::unique_ptr<test::PrivatePulse> pulse;
  std::unique_ptr<test::PrivateKeyring> keyring;
  std::optional<std::vector<std::int16_t>> speech;
  std::unique_ptr<devserver::test_support::DevServerProcess> service;
};

}  // namespace parlino::e2e::linux_desktop
