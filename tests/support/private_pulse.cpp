/*
 * Runs a pulseaudio daemon from a generated script whose socket and FIFO lie in a temporary
 * directory, and queries it with pactl. First start and restart both go through launch(), which
 * replaces the daemon and polls until it answers. Directory, script and server address outlast a
 * restart, so clients keep the same PULSE_SERVER.
 */
#include "support/private_pulse.h"

#include <signal.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

extern char** environ;

namespace parlino::test {
namespace {

constexpr std::string_view kScript = R"(load-module module-native-protocol-unix socket=@DIR@/native auth-anonymous=1
load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers
load-module module-null-sink sink_name=headphones sink_properties=device.description=Headphones
load-module module-null-source source_name=quiet description=Quiet
load-module module-pipe-source source_name=pipe file=@DIR@/pipe format=s16le rate=16000 channels=1 source_properties=device.description=Pipe
set-default-source pipe
set-default-sink speakers
)";

std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  // The search resumes behind the inserted text, so a `to` that contains `from` cannot loop: "a"
  // to "aa" turns "aba" into "aabaa".
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

std::unique_ptr<PrivatePulse> PrivatePulse::start(std::string& why_not) {
  if (!testing::find_program("pulseaudio") || !testing::find_program("pactl")) {
    why_not = "pulseaudio is not available";
    return nullptr;
  }
  auto dir = std::make_unique<TempDir>();
  std::filesystem::create_directories(dir->path() / "home");
  std::filesystem::create_directories(dir->path() / "run");
  dir->write("default.pa", replace_all(std::string(kScript), "@DIR@", dir->path().string()));
  std::string server = "unix:" + (dir->path() / "native").string();
  std::unique_ptr<PrivatePulse> pulse(new PrivatePulse(std::move(dir), std::move(server)));
  if (!pulse->launch(why_not)) return nullptr;
  return pulse;
}

bool PrivatePulse::launch(std::string& why_not) {
  std::map<std::string, std::optional<std::string>> env{{"HOME", (dir_->path() / "home").string()},
                                                         {"XDG_RUNTIME_DIR", (dir_->path() / "run").string()}};
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    // Inherited PULSE_ settings are mapped to no value, which removes them from the daemon's
    // environment; PULSE_SERVER=x gives the key PULSE_SERVER.
    if (v.starts_with("PULSE_")) env.emplace(std::string(v.substr(0, v.find('='))), std::nullopt);
  }
  daemon_ = std::make_unique<testing::BackgroundProcess>(
      *testing::find_program("pulseaudio"),
      std::vector<std::string>{"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
                               "-F", (dir_->path() / "default.pa").string(), "--log-target=stderr"},
      env, dir_->path() / "pulseaudio.log", testing::RealTime::Allowed);  // as RealtimeKit lets it in a session
  if (!daemon_->started()) {
    why_not = "pulseaudio could not be started";
    return false;
  }
  // Ready once the server answers on its socket (bounded: it starts in well under a second).
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (daemon_->exited()) {
      why_not = "pulseaudio exited during start-up";
      return false;
    }
    // The socket file can exist before the server answers, so pactl has the last word; looking for
    // the file first saves starting pactl too early.
    if (std::filesystem::exists(dir_->path() / "native") && pactl({"info"}).exit_status == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  why_not = "pulseaudio did not answer within 10 s";
  return false;
}

void PrivatePulse::signal(int number) { daemon_->signal(number); }

bool PrivatePulse::restart(std::string& why_not) {
  // A daemon frozen with SIGSTOP acts on SIGTERM only once continued, so SIGCONT goes along.
  daemon_->signal(SIGCONT);
  daemon_->signal(SIGTERM);
  if (!daemon_->wait(std::chrono::seconds(10))) {
    why_not = "pulseaudio did not stop within 10 s";
    return false;
  }
  // launch() takes this file as the first sign of the new daemon, so one left by the old daemon
  // must go.
  std::filesystem::remove(dir_->path() / "native");
  return launch(why_not);
}

PrivatePulse::~PrivatePulse() {
  if (!daemon_) return;
  // A daemon that outlasts the wait is killed when daemon_ is destroyed, which happens before dir_
  // goes.
  daemon_->signal(SIGCONT);
  daemon_->signal(SIGTERM);
  (void)daemon_->wait(std::chrono::seconds(10));
}

testing::ProcessResult PrivatePulse::pactl(const std::vector<std::string>& args) const {
  testing::ProcessOptions options;
  options.environment["PULSE_SERVER"] = server_;
  options.timeout_seconds = 10;
  // Relies on start() having found pactl. Against a frozen server the run is killed at its 10 s
  // bound and gives exit status -1.
  return testing::run_process(*testing::find_program("pactl"), args, options);
}

bool PrivatePulse::sink_muted(const std::string& sink) const {
  // A failed query prints no "yes" either, so false does not prove that the sink exists.
  return pactl({"get-sink-mute", sink}).standard_output.find("yes") != std::string::npos;
}

}  // namespace parlino::test
