#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace parlino::testing {
namespace {

std::vector<std::string> merged_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
#if defined(__SANITIZE_ADDRESS__)
  // A child with a display runs GTK, whose accessibility bridge (like GLib and libdbus below it) keeps
  // no frame pointers: it records allocation stacks with the slow unwinder, so that a leak inside the
  // bridge names its library (tools/lsan_libraries) instead of ending at g_malloc, where it could not be
  // told from ours. A headless child keeps the fast one, which starts the application several times
  // faster; an ASAN_OPTIONS that chooses the unwinder is kept.
  const auto set = [&](const char* name) { return env.contains(name) && !env[name].empty(); };
  if ((set("DISPLAY") || set("WAYLAND_DISPLAY")) && env["ASAN_OPTIONS"].find("fast_unwind_on_malloc") == std::string::npos)
    env["ASAN_OPTIONS"] += env["ASAN_OPTIONS"].empty() ? "fast_unwind_on_malloc=0" : ":fast_unwind_on_malloc=0";
#endif
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// How long the output of a child that has ended is still read, and how often it is looked at
// whether it has.
constexpr auto kOutputAfterExit = std::chrono::seconds(2);
constexpr auto kExitLook = std::chrono::milliseconds(100);

// The stacks of the threads of the running process `pid` as gdb prints them, where it is installed.
std::string thread_stacks(pid_t pid) {
  const auto gdb = find_program("gdb");
  if (!gdb) return "(gdb is not installed)\n";
  ProcessOptions options;
  options.timeout_seconds = 60;
  options.stacks_at_bound = false;
  const auto run = run_process(*gdb, {"-p", std::to_string(pid), "-batch", "-nx", "-ex", "thread apply all bt"}, options);
  return run.standard_output + run.standard_error;
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // A process group of its own, so that what it leaves behind can be ended with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = merged_environment(options.environment);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));

  // Whether the child has ended, leaving it unreaped (its process group alive) until waitpid.
  const auto gone = [pid] {
    siginfo_t info{};
    return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  ProcessResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.standard_output, &result.standard_error};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  auto until = deadline;
  bool running = true;
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), kExitLook.count()))) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (running && gone()) {
      // A process it started (a web engine's) may hold its pipes open after it: what it wrote is
      // read a short while longer, then the rest of its group is ended.
      running = false;
      until = std::min(deadline, std::chrono::steady_clock::now() + kOutputAfterExit);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // One that closed its output is waited for until the bound: its process descriptor turns readable
  // when it ends. Its output closes as it exits, a moment before it can be waited for, so a look
  // every 100 ms instead added up to 100 ms to most runs.
  if (running && open_fds == 0) {
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd end{ended, POLLIN, 0};
    while ((running = !gone())) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (ended < 0) std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, kExitLook));
      else if (poll(&end, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    }
    if (ended >= 0) close(ended);
  }
  // Still running at its bound, or gone while a process it left holds its pipes: its group ends.
  if (running || open_fds > 0) {
    if (running && options.stacks_at_bound) {
      result.standard_error += fmt::format("\n[still running at its bound of {} s; its threads:]\n", options.timeout_seconds);
      result.standard_error += thread_stacks(pid);
    }
    kill(-pid, SIGKILL);
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

KillableChild::KillableChild(const std::string& program, const std::vector<std::string>& args) {
  // Its input is a socket, so that writing to a child that died fails instead of raising SIGPIPE.
  int input[2], output[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) throw std::runtime_error("socketpair failed");
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(input[1]);
  close(output[1]);
  to_child_ = input[0];
  from_child_ = output[0];
  if (rc != 0) {
    pid_ = -1;
    close(to_child_);
    close(from_child_);
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
}

KillableChild::~KillableChild() {
  kill();
  close(to_child_);
  close(from_child_);
}

bool KillableChild::fill(Deadline deadline) {
  while (!output_ended_) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{from_child_, POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(from_child_, buffer, sizeof buffer);
    if (n > 0) {
      pending_.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0 || errno != EINTR) output_ended_ = true;
  }
  return false;
}

std::optional<std::string> KillableChild::read_line(Deadline deadline) {
  for (;;) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

bool KillableChild::write_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  return send(to_child_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

void KillableChild::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::vector<std::string> KillableChild::rest() {
  // The child is gone: its output ends once the pipe is drained.
  std::vector<std::string> lines;
  while (auto line = read_line(std::chrono::steady_clock::now() + std::chrono::seconds(10))) lines.push_back(*line);
  return lines;
}

BackgroundProcess::BackgroundProcess(const std::string& program, std::vector<std::string> args,
                                     const std::map<std::string, std::optional<std::string>>& environment,
                                     std::filesystem::path log, RealTime real_time)
    : log_(std::move(log)) {
  auto env_text = merged_environment(environment);
  std::vector<char*> envp, argv;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program_text = program;
  argv.push_back(program_text.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto spawn = [&] {
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  };
  if (real_time == RealTime::Allowed) {
    spawn();
  } else {
    // The bounding set belongs to a thread and passes to the children it starts, so a thread of its
    // own drops CAP_SYS_NICE for this child alone. A child of root then starts without the
    // capability (the inheritable set is empty) and cannot take real-time scheduling. Where the
    // call fails, the test was not privileged to begin with.
    std::thread([&] {
      (void)::prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);
      spawn();
    }).join();
  }
  posix_spawn_file_actions_destroy(&actions);
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string BackgroundProcess::log() const {
  std::ifstream in(log_);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool BackgroundProcess::wait_for_log(std::string_view text, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(text) != std::string::npos) return true;
    if (exited()) return log().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void BackgroundProcess::signal(int number) {
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

std::optional<int> BackgroundProcess::wait(std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!exited() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return status_;
}

bool BackgroundProcess::exited() {
  if (status_) return true;
  if (pid_ <= 0) return false;
  int raw = 0;
  if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return true;
}

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  for (;;) {
    const auto colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::string parlino_executable() { return std::string(PARLINO_TEST_BINARY_DIR) + "/parlino"; }

std::string app_config(std::string_view backend_base_url) {
  return fmt::format(R"(backend_base_url = "{}"
[asr]
lease_wait_timeout_ms = 1500
language_hints = []
[audio]
max_session_seconds = 300
wasapi_buffer_ms = 40
[smart_cleanup]
timeout_ms = 4000
[diagnostics]
mode = "jsonl"
include_content = false
max_file_bytes = 1048576
backup_count = 3
)", backend_base_url);
}

}  // namespace parlino::testing
