#include "support/accessibility_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gio/gio.h>

#include "support/process.h"
#include "support/x11_client.h"

namespace parlino::test {
namespace {

constexpr const char* kLauncher = "/usr/libexec/at-spi-bus-launcher";
constexpr auto kDesktopStartBound = std::chrono::seconds(10);
constexpr int kDesktopNice = -10;

// fork + exec with extra environment; the child's stdin and stdout on pipes when asked.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::string>>& env, int* to_child, int* from_child) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (to_child && pipe2(in, O_CLOEXEC) != 0) return -1;
  if (from_child && pipe2(out, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (to_child) dup2(in[0], 0);
    if (from_child) dup2(out[1], 1);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (to_child) {
    close(in[0]);
    *to_child = in[1];
  }
  if (from_child) {
    close(out[1]);
    *from_child = out[0];
  }
  return pid;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  pid = 0;
}

// The accessibility bus address that the launcher published on the session bus, once it has.
std::string accessibility_address(const std::string& session) {
  GDBusConnection* bus = connect_to_bus(session);
  if (!bus) return {};
  std::string address;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000,
                                                nullptr, nullptr);
  if (reply) {
    const char* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    address = text;
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return address;
}

}  // namespace

std::unique_ptr<AccessibilityDesktop> AccessibilityDesktop::start(std::string& why_not) {
  if (!std::filesystem::exists(kLauncher)) {
    why_not = "at-spi2-core is not installed (no at-spi-bus-launcher)";
    return nullptr;
  }
  std::unique_ptr<AccessibilityDesktop> d(new AccessibilityDesktop());
  errno = 0;
  const int nice_value = getpriority(PRIO_PROCESS, 0);
  if (errno == 0 && nice_value > kDesktopNice && setpriority(PRIO_PROCESS, 0, kDesktopNice) == 0)
    d->lowered_from_ = nice_value;
  d->xvfb_ = Xvfb::start(why_not);
  if (!d->xvfb_) return nullptr;
  d->bus_ = PrivateBus::start(why_not);
  if (!d->bus_) return nullptr;
  d->runtime_ = std::make_unique<TempDir>();
  d->launcher_ = spawn(kLauncher, {"--launch-immediately"},
                       {{"DISPLAY", d->display()},
                        {"DBUS_SESSION_BUS_ADDRESS", d->session_bus()},
                        {"XDG_RUNTIME_DIR", d->runtime_dir()}},
                       nullptr, nullptr);
  auto until = std::chrono::steady_clock::now() + kDesktopStartBound;
  while (std::chrono::steady_clock::now() < until) {
    d->accessibility_bus_ = accessibility_address(d->session_bus());
    if (!d->accessibility_bus_.empty()) return d;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  why_not = "at-spi-bus-launcher did not publish an accessibility bus";
  return nullptr;
}

bool AccessibilityDesktop::start_window_manager(std::string& why_not) {
  auto openbox = testing::find_program("openbox");
  if (!openbox) {
    why_not = "openbox is not installed";
    return false;
  }
  window_manager_ = spawn(*openbox, {"--sm-disable"},
                          {{"DISPLAY", display()},
                           {"DBUS_SESSION_BUS_ADDRESS", session_bus()},
                           {"XDG_RUNTIME_DIR", runtime_dir()},
                           {"HOME", runtime_dir()}},
                          nullptr, nullptr);
  auto until = std::chrono::steady_clock::now() + kDesktopStartBound;
  while (std::chrono::steady_clock::now() < until) {
    if (window_manager_running(display())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  why_not = "openbox did not come up";
  return false;
}

AccessibilityDesktop::~AccessibilityDesktop() {
  stop(window_manager_);
  stop(launcher_);
  if (lowered_from_) (void)setpriority(PRIO_PROCESS, 0, *lowered_from_);
}

std::unique_ptr<GtkTarget> GtkTarget::start(const AccessibilityDesktop& desktop, std::vector<std::string> args,
                                            std::string& why_not, const std::string& program) {
  std::unique_ptr<GtkTarget> t(new GtkTarget());
  t->pid_ = spawn(program.empty() ? executable() : program, args,
                  {{"DISPLAY", desktop.display()},
                   {"DBUS_SESSION_BUS_ADDRESS", desktop.session_bus()},
                   {"XDG_RUNTIME_DIR", desktop.runtime_dir()},
                   {"GTK_THEME", "Adwaita"}},
                  &t->to_, &t->from_);
  std::istringstream ready(t->read_line());
  std::string word;
  long pid = 0;
  if (!(ready >> word >> pid >> t->first_ >> t->second_) || word != "ready") {
    why_not = "the GTK test program did not start";
    return nullptr;
  }
  return t;
}

std::string GtkTarget::executable() { return PARLINO_TEST_BINARY_DIR "/tests/parlino-gtk-target"; }

std::string GtkTarget::read_line(std::chrono::milliseconds bound) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{from_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    if (read(from_, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

bool GtkTarget::command(const std::string& line) {
  auto text = line + "\n";
  if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
  return read_line() == "ok";
}

std::optional<std::string> GtkTarget::await_entry_text(std::chrono::milliseconds bound) {
  constexpr std::string_view kAwait = "await text\n";
  if (write(to_, kAwait.data(), kAwait.size()) != static_cast<ssize_t>(kAwait.size())) return std::nullopt;
  auto line = read_line(bound);
  if (!line.starts_with("text ") || read_line() != "ok") return std::nullopt;
  return line.substr(5);
}

GtkTarget::~GtkTarget() {
  (void)command("quit");
  close(to_);
  close(from_);
  stop(pid_);
}

}  // namespace parlino::test
