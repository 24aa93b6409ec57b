// Runs a child process with a chosen environment and collects its exit status and output; or
// keeps one running with pipes on its standard input and output, to talk to it and kill it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlino::testing {

struct ProcessResult {
  int exit_status = -1;  // -1 when the child did not exit normally
  std::string standard_output;
  std::string standard_error;
};

struct ProcessOptions {
  // Variables set (value) or removed (nullopt) on top of the current environment.
  std::map<std::string, std::optional<std::string>> environment;
  // At the bound the child's process group is killed; before, the stacks of the child's threads
  // are added to its standard error (for a hang to show where it is) unless this is false.
  int timeout_seconds = 60;
  bool stacks_at_bound = true;
};

// Runs the child in a process group of its own and reads its output until it ends. Once the child
// has ended, what a process it left holds open is read for two seconds more, then its group is
// killed.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// Whether a background child may raise its threads to real-time scheduling. A user's session
// grants that only through RealtimeKit, to a sound server for one, and within its bounds; a child of
// a test running as root could take it without any bound. WebKit raises its IPC threads whenever it
// can, and a busy one then kept every other thread of the application off a loaded two-core machine
// for up to the kernel's real-time budget of 950 ms a second.
enum class RealTime { Refused, Allowed };

// A child running in the background: the environment changed as in ProcessOptions, standard input
// empty, standard output discarded and standard error in `log`; killed when the object goes
// unless it has ended.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& program, std::vector<std::string> args,
                    const std::map<std::string, std::optional<std::string>>& environment, std::filesystem::path log,
                    RealTime real_time = RealTime::Refused);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string log() const;
  // Polls the log until it holds `text`; false at the bound, or when the child ended without it.
  bool wait_for_log(std::string_view text, std::chrono::seconds bound);
  void signal(int number);
  // The exit status (128 + signal for a killed child) once it has ended within the bound.
  std::optional<int> wait(std::chrono::seconds bound);
  bool exited();

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The program's path in a directory of PATH (/usr/bin:/bin when PATH is unset); none when absent.
std::optional<std::string> find_program(const std::string& name);

// A child that inherits the environment and standard error, reads the lines the test writes and
// writes lines the test reads; killed with SIGKILL and reaped at `kill` or when the handle goes.
class KillableChild {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Throws when the pipes or the process cannot be made.
  KillableChild(const std::string& program, const std::vector<std::string>& args);
  KillableChild(const KillableChild&) = delete;
  KillableChild& operator=(const KillableChild&) = delete;
  ~KillableChild();

  // The next line of its output; none at the end of its output or when the deadline passes.
  std::optional<std::string> read_line(Deadline deadline);
  // False when the child no longer reads.
  bool write_line(std::string_view line);
  // SIGKILL, then reaps it.
  void kill();
  // Lines it wrote before it was killed that were not read yet.
  std::vector<std::string> rest();

 private:
  // Reads what is there into `pending_`; false at the end of the output or the deadline.
  bool fill(Deadline deadline);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;
  bool output_ended_ = false;
};

// build/parlino of the current build tree.
std::string parlino_executable();

// A complete config.toml for the built application, its backend at `backend_base_url`.
std::string app_config(std::string_view backend_base_url);

}  // namespace parlino::testing
