/*
 * Starts helper programs with posix_spawn and deals with how they end. Spawn prepares the child's
 * descriptors, signals, arguments and environment; run waits for the exit within a time limit,
 * start hands the pid to a ChildProcess that can kill and reap it, and spawn_detached drops the
 * pid. The latter two put the child in a session of its own.
 */
#include "platform/linux/process_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace parlino::platform::linux_desktop {

namespace {

class Spawn {
 public:
  Spawn() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  ~Spawn() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;

  Result<pid_t> start(const ProcessCommand& command, bool new_session) {
    ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    // The signal mask and ignored signals would otherwise carry over through exec, so a helper
    // could start with signals blocked or ignored just because this process has them so.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes_, &empty);
    ::posix_spawnattr_setsigdefault(&attributes_, &all);
    ::posix_spawnattr_setflags(&attributes_, flags);

    // argv and envp borrow the strings of the command, which must stay unchanged until posix_spawn
    // returns. The program path is also argv[0], and the child sees just the listed environment,
    // nothing inherited.
    std::vector<char*> argv{const_cast<char*>(command.program.c_str())};
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : command.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, command.program.c_str(), &actions_, &attributes_, argv.data(), envp.data());
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) return fail(os_error(rc));
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

class SpawnedChild final : public ChildProcess {
 public:
  explicit SpawnedChild(pid_t pid) : pid_(pid) {}
  void kill() override {
    // Once reaped, the pid may belong to another process.
    if (!reaped_) ::kill(pid_, SIGKILL);
  }
  void wait() override {
    int status = 0;
    while (!reaped_ && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// A death by signal maps to 128 plus the signal number, so SIGKILL (9) gives 137.
int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<int> SpawnProcessLauncher::run(const ProcessCommand& command, std::chrono::milliseconds limit) {
  Spawn spawn;
  const pid_t pid = PARLINO_TRY(spawn.start(command, false));
  // The pidfd turns readable when the child exits, which lets poll wait with a time limit that
  // waitpid lacks.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool timed_out = false;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int ready;
    do ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(limit.count(), INT32_MAX)));
    while (ready < 0 && errno == EINTR);
    timed_out = ready == 0;
    ::close(pidfd);
  }
  // A killed child is still reaped below, so it leaves no zombie.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return fail(os_error(errno));
  if (timed_out) return fail(kHelperTimedOut);
  return exit_code(status);
}

Result<void> SpawnProcessLauncher::spawn_detached(const ProcessCommand& command) {
  Spawn spawn;
  PARLINO_TRY(spawn.start(command, true));
  return {};
}

Result<std::unique_ptr<ChildProcess>> SpawnProcessLauncher::start(const ProcessCommand& command) {
  Spawn spawn;
  const pid_t pid = PARLINO_TRY(spawn.start(command, true));
  return std::unique_ptr<ChildProcess>(std::make_unique<SpawnedChild>(pid));
}

}  // namespace parlino::platform::linux_desktop
