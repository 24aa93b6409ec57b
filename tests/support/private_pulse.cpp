#include "support/private_pulse.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

std::unique_ptr<PrivatePulse> PrivatePulse::start(std::string& why_not) {
  const auto daemon = testing::find_program("pulseaudio");
  if (!daemon || !testing::find_program("pactl")) {
    why_not = "pulseaudio is not available";
    return nullptr;
  }
  auto dir = std::make_unique<TempDir>();
  std::filesystem::create_directories(dir->path() / "home");
  std::filesystem::create_directories(dir->path() / "run");
  auto script = dir->write("default.pa", replace_all(std::string(kScript), "@DIR@", dir->path().string()));

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("HOME=") || v.starts_with("XDG_RUNTIME_DIR=") || v.starts_with("PULSE_")) continue;
    env.emplace_back(v);
  }
  env.push_back("HOME=" + (dir->path() / "home").string());
  env.push_back("XDG_RUNTIME_DIR=" + (dir->path() / "run").string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{*daemon,           "-n",   "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                "--disable-shm=yes", "-F", script.string(),   "--log-target=stderr"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  auto log = (dir->path() / "pulseaudio.log").string();
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, daemon->c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    why_not = "pulseaudio could not be started";
    return nullptr;
  }
  std::string server = "unix:" + (dir->path() / "native").string();
  std::unique_ptr<PrivatePulse> pulse(new PrivatePulse(std::move(dir), std::move(server), pid));
  // Ready once the server answers on its socket (bounded: it starts in well under a second).
  for (int attempt = 0; attempt < 100; ++attempt) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pulse->pid_ = 0;
      why_not = "pulseaudio exited during start-up";
      return nullptr;
    }
    if (std::filesystem::exists(pulse->dir_->path() / "native") && pulse->pactl({"info"}).exit_status == 0)
      return pulse;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  why_not = "pulseaudio did not answer within 10 s";
  return nullptr;
}

PrivatePulse::~PrivatePulse() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

testing::ProcessResult PrivatePulse::pactl(const std::vector<std::string>& args) const {
  testing::ProcessOptions options;
  options.environment["PULSE_SERVER"] = server_;
  options.timeout_seconds = 10;
  return testing::run_process(*testing::find_program("pactl"), args, options);
}

bool PrivatePulse::sink_muted(const std::string& sink) const {
  return pactl({"get-sink-mute", sink}).standard_output.find("yes") != std::string::npos;
}

}  // namespace parlino::test
