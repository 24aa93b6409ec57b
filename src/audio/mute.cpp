/*
 * Mutes the default output while a recording runs, through a separate helper process. On the
 * application side a guard shares a Control with a worker thread, which waits out a short delay,
 * launches the helper and watches it over two pipes: PING lines go in, status lines come back. The
 * helper keeps the output muted while its lease lives, moves the mute along when the default
 * output changes, and restores the output on its way out. Closing the control pipe is the signal
 * to stop.
 */
#include "audio/mute.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/bound_scale.h"
#include "core/file_io.h"
#include "core/io_error.h"
#include "core/log.h"
#include "core/named_thread.h"
#include "core/text.h"
#include "core/thread_set.h"
#include "core/utf8.h"
#include "platform/linux/desktop_entry.h"

extern char** environ;

namespace parlino::audio::mute {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "audio::mute";
constexpr std::string_view kInvalidArguments = "invalid audio helper arguments";
constexpr std::string_view kParentMismatch = "audio suppression helper parent identity mismatch";
// The helper rejects a larger delay on its command line, so kDelayBudget must not exceed this. It
// also caps the extra wait for a sound.
constexpr std::uint64_t kMaxDelayMs = 500;

// Application side.
constexpr auto kDelayBudget = 500ms;
// Each ping renews the helper's lease, so this must stay well below kLeasePingTimeout.
constexpr auto kPingInterval = 250ms;
// One round of the watch loop: pings, deadlines and the child's end are looked at about this often
// while no status arrives.
constexpr auto kStatusWait = 50ms;
constexpr auto kReadyDeadline = 30s;
// Counts only after "READY". With an "ALIVE" about every 250 ms, some eight in a row must fail to
// arrive.
constexpr auto kSilence = 2s;
// Has to cover the helper's whole way out: noticing the closed pipe, waiting up to kSettle for a
// mute to show, and restoring.
constexpr auto kGrace = 2s;
// After the end of the output StatusLines::wait() answers at once, so without this pause the watch
// loop would spin until the child can be reaped.
constexpr auto kEndedPause = 10ms;

// Helper side.
constexpr auto kLeasePoll = 25ms;
// The helper's wait for its parent's next ping, which also bounds its start up to "READY".
constexpr auto kLeasePingTimeout = rt::peer_bound(2000ms);
// Thirty minutes from the lease's start; pings do not extend it.
constexpr auto kLeaseMaximum = 1'800'000ms;
constexpr auto kAliveInterval = 250ms;
// How long a mute that was just set may still read as unmuted before it is no longer waited for.
constexpr auto kSettle = 100ms;
constexpr auto kSettlePoll = 5ms;

std::atomic<bool> g_enabled{true};
std::atomic<std::uint64_t> g_generation{0};
// 0 until a startup recovery or a helper's end sets it; then 1, or 3 when an output may still be
// muted.
std::atomic<std::uint8_t> g_recovery_state{0};

// The function-local statics in this file are built at their first use, so no initialisation order
// between source files matters.
std::mutex& program_mutex() {
  static std::mutex m;
  return m;
}
std::filesystem::path& program_path() {
  static std::filesystem::path p;
  return p;
}

// ---- the restore record ----
// A file naming the output the helper muted: written before it mutes, removed once the output is
// restored, so a helper killed in between leaves the restore to the next start. The application
// hands its path to the helper in the environment.

constexpr const char* kRecordVariable = "PARLINO_OUTPUT_MUTE_RECORD";
constexpr std::size_t kRecordLimit = 4096;

std::mutex& record_mutex() {
  static std::mutex m;
  return m;
}
std::filesystem::path& record_slot() {
  static std::filesystem::path p;
  return p;
}
std::filesystem::path record_path() {
  std::lock_guard lock(record_mutex());
  return record_slot();
}

// Without a configured path this succeeds and writes nothing. A failed write stops
// DeviceMute::start() before it mutes.
Result<void> write_record(const std::string& uid) {
  const auto path = record_path();
  if (path.empty()) return {};
  return platform::linux_desktop::write_entry(path, uid + "\n", 0600).context("cannot record the output mute");
}

// Failure is ignored: a record that stays behind only leads to another unmute at the next startup
// recovery.
void remove_record() {
  const auto path = record_path();
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove(path, ignored);
}

// The recorded output's identity; none without a record. An unreadable record is an error.
Result<std::optional<std::string>> read_record(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // Only a file known not to exist counts as no record; when even the existence check fails, the
    // error below is returned.
    if (!std::filesystem::exists(path, ec) && !ec) return std::optional<std::string>();
    return fail(io_error(errno, "cannot read the output mute record"));
  }
  // One byte more than the limit is requested, so a record of exactly 4096 bytes passes and a
  // longer one is noticed without reading it whole.
  std::string text(kRecordLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kRecordLimit) return fail("the output mute record is too long");
  // Trimming drops the newline that write_record() appends. A blank file gives an empty string
  // rather than none, so recover_startup() still removes it.
  return std::optional<std::string>(std::string(utf8::trim_whitespace(text)));
}

// The environment of the helper: ours, with the record's path in place of any inherited one.
std::vector<std::string> helper_environment() {
  // An inherited entry is dropped even when no path is set here; left in beside ours, it could be
  // the one getenv() finds.
  std::vector<std::string> out;
  const std::string prefix = std::string(kRecordVariable) + "=";
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(prefix)) out.emplace_back(*e);
  if (auto path = record_path(); !path.empty()) out.push_back(prefix + path.string());
  return out;
}

}  // namespace

// ---------------------------------------------------------------- application side

class Control {
 public:
  ~Control() { close_pipe(); }
  // May be called repeatedly. The mutex keeps the descriptor from being closed, and its number
  // reused, while keep_alive() is writing to it.
  void close_pipe() {
    std::lock_guard lock(pipe_mutex);
    if (pipe >= 0) ::close(pipe);
    pipe = -1;
  }
  // The recording's channel is let go here, not when the helper has restored the output: the
  // recording ends with its capture (no report follows a release).
  void release() {
    {
      // The flag is atomic but still set under the mutex: otherwise a waiter could read it as
      // false, miss the notification and sleep until its deadline.
      std::lock_guard lock(wait_mutex);
      released.store(true);
    }
    released_cv.notify_all();
    {
      // report_failure() sends while holding this mutex, so once the channel is reset here no
      // report can follow.
      std::lock_guard lock(events_mutex);
      events.reset();
    }
    close_pipe();
  }
  // Waits until `until` or the release; whether it was released.
  bool released_before(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(wait_mutex);
    // The predicate covers a release that came before the call, as well as spurious wakeups.
    return released_cv.wait_until(lock, until, [this] { return released.load(); });
  }

  std::mutex wait_mutex;
  std::condition_variable released_cv;
  std::mutex pipe_mutex;
  int pipe = -1;
  std::atomic<bool> released{false};
  // Lets a single failure through per recording; the first reason reported wins.
  std::atomic<bool> failure_reported{false};
  std::mutex events_mutex;
  std::optional<EventSender> events;  // the recording's, until the release
};

namespace {

// Writes to the helper's control pipe. A helper that has gone makes the write fail with EPIPE instead
// of raising SIGPIPE in the process: the signal is blocked on this thread for the write, and one the
// write raised is taken back before the mask is restored.
bool write_control(int fd, std::string_view text) {
  sigset_t pipe_only;
  sigset_t previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  // A SIGPIPE that was pending before the write is not ours and must stay pending.
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, text.data(), text.size());
  if (n < 0 && errno == EPIPE && !already_pending) {
    // The zero timeout makes sigtimedwait() take a waiting signal or return at once, never block.
    const timespec now{};
    while (::sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // The pipe is nonblocking, so a full one, left by a helper that stopped reading, also counts as
  // failure.
  return n == static_cast<ssize_t>(text.size());
}

std::mutex& active_mutex() {
  static std::mutex m;
  return m;
}
// Weak, so that only the guard and the worker decide how long a Control lives; lock() gives null
// once both have let go.
std::weak_ptr<Control>& active() {
  static std::weak_ptr<Control> a;
  return a;
}
// Held for a helper's whole run. Were two to overlap, the second would find the output already
// muted, not own that mute, and lose it as soon as the first restored the output.
std::mutex& helper_serial() {
  static std::mutex m;
  return m;
}

// The helpers that may hold the output muted (from their launch until they are reaped), by
// generation, and what waits for those started before it to end.
struct OutputHolders {
  std::mutex mutex;
  std::set<std::uint64_t> running;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiting;  // latest generation waited for
};
OutputHolders& holders() {
  static OutputHolders h;
  return h;
}
void helper_launched(std::uint64_t generation) {
  std::lock_guard lock(holders().mutex);
  holders().running.insert(generation);
}
// Due callbacks are collected under the lock but run after it is dropped, so one may call
// after_output_restored() again without a deadlock.
void helper_reaped(std::uint64_t generation) {
  std::vector<std::function<void()>> due;
  {
    auto& h = holders();
    std::lock_guard lock(h.mutex);
    h.running.erase(generation);
    // With generation 5 still running, a callback waiting for 4 is due and one waiting for 5
    // stays. With none running, the maximum makes all those waiting due.
    const std::uint64_t oldest = h.running.empty() ? UINT64_MAX : *h.running.begin();
    std::erase_if(h.waiting, [&](auto& w) {
      if (w.first >= oldest) return false;
      due.push_back(std::move(w.second));
      return true;
    });
  }
  for (auto& then : due) then();
}

void report_failure(Control& control, std::string_view task_id, std::string_view reason) {
  std::lock_guard lock(control.events_mutex);
  // The exchange comes last, so the single report is used up only when it will really be sent.
  if (control.released.load() || !control.events || control.failure_reported.exchange(true)) return;
  log::warn(kTarget, "recording continues without muting other audio",
            {{"operation", "recording_audio_mute"}, {"task_id", task_id}, {"reason", reason}});
  (void)control.events->send(MuteFailed{std::string(reason)});
}

// A "FAILED " code: 1 to 64 lowercase ASCII letters, digits or underscores.
std::string failure_reason(std::string_view code) {
  bool valid = !code.empty() && code.size() <= 64;
  for (char c : code) valid = valid && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
  // An empty code, one of 65 characters or one like "Bad-Code" is replaced by the fixed reason.
  return valid ? std::string(code) : std::string("suppression_backend_failed");
}

// Lines of the child's standard output, read on "parlino-mute-status".
class StatusLines {
 public:
  struct Line {
    std::string text;
  };
  struct ReadError {
    int error;
  };
  struct Ended {};
  using Message = std::variant<Line, ReadError, Ended>;

  void push(Message m) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(m));
    }
    cv_.notify_all();
  }
  // The next message; once the end was taken it is answered again at once.
  std::optional<Message> wait(Clock::duration limit) {
    std::unique_lock lock(mutex_);
    if (ended_) return Message(Ended{});
    if (!cv_.wait_for(lock, limit, [&] { return !queue_.empty(); })) return std::nullopt;
    Message m = std::move(queue_.front());
    queue_.pop_front();
    // Only the end is sticky. After a ReadError the reader has stopped too, and later waits run
    // into their limit.
    ended_ = std::holds_alternative<Ended>(m);
    return m;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Message> queue_;
  bool ended_ = false;
};

void read_status(int fd, std::shared_ptr<StatusLines> lines) {
  // Carries an incomplete line over to the next read: "REA" followed by "DY\n" gives one "READY".
  // Text without a final newline is dropped at the end.
  std::string pending;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      lines->push(StatusLines::ReadError{errno});
      return;
    }
    if (n == 0) {
      lines->push(StatusLines::Ended{});
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      lines->push(StatusLines::Line{pending.substr(0, nl)});
      pending.erase(0, nl + 1);
    }
  }
}

// By default the helper is this same executable, started with the helper switch; /proc/self/exe
// reaches it even when its file was moved or replaced.
std::filesystem::path helper_program() {
  std::lock_guard lock(program_mutex());
  return program_path().empty() ? std::filesystem::path("/proc/self/exe") : program_path();
}

// Owns both ends of a pipe. take() hands one on and leaves -1, so the destructor closes just what
// was not taken, on early returns too.
struct Pipes {
  int fds[2] = {-1, -1};
  ~Pipes() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  int take(int i) { return std::exchange(fds[i], -1); }
};

// One helper child, from its launch until it is reaped, and the steps of its run.
class HelperRun {
 public:
  HelperRun(const std::shared_ptr<Control>& control, std::uint64_t generation, Clock::time_point started,
            const std::string& task_id)
      : control_(control), generation_(generation), started_(started), task_id_(task_id) {}

  // Once launched, the child is ours: whatever happens, it is reaped before this returns.
  Result<void> run() {
    // A failed launch must not reach finish(): pid_ is still 0, and kill(0, SIGKILL) would hit our
    // own process group.
    PARLINO_TRY(launch());
    if (auto attached = attach(); !attached) return finish(std::move(attached));
    return finish(watch());
  }

 private:
  // The child, its standard input and output on pipes, its errors discarded.
  Result<void> launch() {
    // Passes on what is left of the budget: 300 ms when 200 ms have gone by, 0 once MuteThread has
    // waited it out.
    auto since = Clock::now() - started_;
    auto delay =
        since >= kDelayBudget ? 0ms : std::chrono::duration_cast<std::chrono::milliseconds>(kDelayBudget - since);
    // The switch is followed by process id, generation and delay, such as "4321:7:0", the form
    // that parse_helper_arguments() takes apart.
    std::string argument = fmt::format("{}{}:{}:{}", kHelperSwitch, ::getpid(), generation_, delay.count());
    std::string program = helper_program().string();
    // Close-on-exec keeps the original descriptors out of the child, while the copies made by dup2
    // survive. A child that inherited the write end of its own input would never see that input
    // end.
    if (::pipe2(input_.fds, O_CLOEXEC) != 0) return fail(io_error(errno, "audio helper control pipe unavailable"));
    if (::pipe2(output_.fds, O_CLOEXEC) != 0) return fail(io_error(errno, "audio helper output pipe unavailable"));
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, input_.fds[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, output_.fds[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {program.data(), argument.data(), nullptr};
    auto environment = helper_environment();
    // These pointers refer to the strings in `environment`, which must stay unchanged until the
    // spawn has returned.
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // posix_spawn() returns the error number itself, so rc is reported and not errno.
    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(io_error(rc, "cannot launch audio suppression helper"));
    // From here finish() must run, as it takes the generation out again. Closing the child's ends
    // in this process matters as well: with the write end of its output open here, the status
    // reader would never reach the end.
    helper_launched(generation_);
    ::close(input_.take(0));
    ::close(output_.take(1));
    return {};
  }

  // The control pipe handed to the recording (kept here once it has been released), and the
  // reader of the child's status lines.
  Result<void> attach() {
    int write_end = input_.take(1);
    // A blocking write to a helper that does not read would hold pipe_mutex, and the recording's
    // release would then hang on it.
    int flags = ::fcntl(write_end, F_GETFL);
    if (flags < 0 || ::fcntl(write_end, F_SETFL, flags | O_NONBLOCK) < 0) {
      local_pipe_ = write_end;
      return fail(io_error(errno, "cannot make audio helper control nonblocking"));
    }
    {
      std::lock_guard lock(control_->pipe_mutex);
      // Checked under pipe_mutex because release() sets its flag before it closes the pipe. Either
      // the release comes first and is seen here, or it comes later and closes the end handed
      // over.
      if (!control_->released.load() && g_enabled.load()) {
        if (control_->pipe >= 0) ::close(control_->pipe);
        control_->pipe = write_end;
      } else {
        local_pipe_ = write_end;
      }
    }
    try {
      status_ = rt::spawn_named_thread("parlino-mute-status", [fd = output_.take(0), lines = lines_]() {
        read_status(fd, lines);
        ::close(fd);
      });
    } catch (const std::system_error& e) {
      return fail(io_error(e.code().value(), "cannot start audio helper status reader"));
    }
    return {};
  }

  // Pings the child and reads its status until it has ended.
  Result<void> watch() {
    // The last ping is dated a second back so that the first round pings at once; the helper's
    // lease is already running.
    ready_deadline_ = Clock::now() + kReadyDeadline;
    last_alive_ = Clock::now();
    last_ping_ = Clock::now() - 1s;
    for (;;) {
      keep_alive();
      if (auto message = lines_->wait(kStatusWait)) handle(*message);
      // Reaping comes after the message is handled, and nothing else than the child's end or a
      // failed waitpid() leaves the loop.
      if (auto ended = reap_if_ended()) return std::move(*ended);
    }
  }

  // While recording: a ping each interval, and the child given up on when it stays silent. After
  // the release or a stop: the pipe closed and the grace counted, then the child killed.
  void keep_alive() {
    auto now = Clock::now();
    if (control_->released.load() || stopping_since_) {
      close_pipe();
      // The grace is counted from the first round that sees the release, not from the release
      // itself.
      if (!stopping_since_) stopping_since_ = now;
      if (now - *stopping_since_ >= kGrace) {
        kill_child();
        abnormal_ = true;
      }
      return;
    }
    if (now - last_ping_ >= kPingInterval) {
      last_ping_ = now;
      bool sent = false;
      {
        std::lock_guard lock(control_->pipe_mutex);
        if (control_->pipe >= 0) sent = write_control(control_->pipe, "PING\n");
      }
      // Nothing is reported here; the run ends with an error, and MuteThread then reports
      // "helper_unavailable".
      if (!sent) give_up();
    }
    // A child already stopping or killed is not called unresponsive. Before "READY" only the 30 s
    // deadline counts, afterwards the time since the last "READY" or "ALIVE".
    if (!stopping_since_ && !killed_ &&
        ((ready_ && now - last_alive_ >= kSilence) || (!ready_ && now >= ready_deadline_))) {
      report_failure(*control_, task_id_, "helper_unresponsive");
      give_up();
    }
  }

  // Turns a message into state changes for the next round; lines it does not know are ignored.
  void handle(const StatusLines::Message& message) {
    if (const auto* line = std::get_if<StatusLines::Line>(&message)) {
      std::string_view text = line->text;
      if (text == "READY") {
        ready_ = true;
        last_alive_ = Clock::now();
      } else if (text == "ALIVE") {
        last_alive_ = Clock::now();
      } else if (text.starts_with("FAILED ")) {
        // The 7 characters of "FAILED " are cut off, leaving the code.
        report_failure(*control_, task_id_, failure_reason(text.substr(7)));
        begin_stopping();
        abnormal_ = true;
      } else if (text.starts_with("RESTORE_FAILED ")) {
        log::warn(kTarget, "audio suppression recovery requires another attempt",
                  {{"operation", "recording_audio_mute"}, {"task_id", task_id_}});
        // No stop is begun here, because the helper sends this line when it is already on its way
        // out. The flag makes finish() set the recovery state to 3.
        restore_failed_ = true;
        abnormal_ = true;
      }
    } else if (std::holds_alternative<StatusLines::ReadError>(message)) {
      // Without its status the child can no longer be judged, so it is stopped and the run counts
      // as failed.
      begin_stopping();
      abnormal_ = true;
    } else {
      // A closed output alone is not a failure: the helper may be exiting normally, and its exit
      // status decides.
      begin_stopping();
      std::this_thread::sleep_for(kEndedPause);
    }
  }

  // The run's outcome once the child has ended: clean only after an exit 0 that followed the release.
  std::optional<Result<void>> reap_if_ended() {
    int st = 0;
    pid_t w = ::waitpid(pid_, &st, WNOHANG);
    // An interrupted call falls through to the next test and counts as still running.
    if (w < 0 && errno != EINTR)
      return Result<void>(fail(io_error(errno, "cannot wait for the audio suppression helper")));
    if (w != pid_) return std::nullopt;
    // Set at once, since the process id may now be given to another process; kill_child() relies
    // on this flag.
    reaped_ = true;
    const int exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (WIFSIGNALED(st)) killed_ = true;
    // What the child wrote before it ended still counts: read its output to the end.
    if (status_.joinable()) status_.join();
    // The reader has been joined, so the queue is complete and a zero wait is enough to drain it.
    // A late "RESTORE_FAILED" is therefore seen before the result is decided.
    for (auto message = lines_->wait(0ms); message && std::holds_alternative<StatusLines::Line>(*message);
         message = lines_->wait(0ms))
      handle(*message);
    // An exit 0 before the release, for instance after the lease's thirty minutes, is an error:
    // the recording went on without the mute.
    if (exit_status == 0 && !abnormal_ && control_->released.load()) return Result<void>();
    return Result<void>(fail("audio suppression helper ended without a clean stop"));
  }

  // Reaps the child (killed when it still runs) and records whether the output may still be muted.
  Result<void> finish(Result<void> result) {
    close_pipe();
    // Reached when attach() or waitpid() failed; the child then gets no grace.
    if (!reaped_) {
      kill_child();
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
      reaped_ = true;
    }
    // The reader uses the descriptor until the child's output ends, and a std::thread destroyed
    // while joinable would terminate the process.
    if (status_.joinable()) status_.join();
    if (ready_ && (killed_ || restore_failed_)) {
      g_recovery_state.store(3);
      log::warn(kTarget, "output mute restore is pending",
                {{"operation", "recording_audio_mute"}, {"task_id", task_id_}, {"reason", "restore_failed"}});
    } else {
      g_recovery_state.store(1);
    }
    // Comes after the reaping, so the callbacks run, on this worker thread, when the child can no
    // longer touch the output.
    helper_reaped(generation_);
    return result;
  }

  void close_pipe() {
    control_->close_pipe();
    if (local_pipe_ >= 0) ::close(std::exchange(local_pipe_, -1));
  }
  // The return value is tested so that killed_ is set only when the signal went out.
  void kill_child() {
    if (!reaped_ && ::kill(pid_, SIGKILL) == 0) killed_ = true;
  }
  void begin_stopping() {
    close_pipe();
    // The first time is kept; a later call must not lengthen the grace.
    if (!stopping_since_) stopping_since_ = Clock::now();
  }
  // Before "READY" nothing is muted yet and the child may be killed at once; after it, the child
  // always gets the grace to restore the output.
  void give_up() {
    abnormal_ = true;
    if (ready_) {
      begin_stopping();
    } else {
      close_pipe();
      kill_child();
    }
  }

  // A reference into the MuteThread that runs this object and outlives it, like task_id_ below.
  const std::shared_ptr<Control>& control_;
  const std::uint64_t generation_;
  const Clock::time_point started_;
  const std::string& task_id_;
  Pipes input_, output_;
  pid_t pid_ = 0;
  // The control pipe's write end when the Control did not take it, or -1.
  int local_pipe_ = -1;
  std::shared_ptr<StatusLines> lines_ = std::make_shared<StatusLines>();
  std::thread status_;
  bool ready_ = false;
  bool killed_ = false;
  bool restore_failed_ = false;
  bool reaped_ = false;
  // Rules out a clean result even when the child exits with 0.
  bool abnormal_ = false;
  Clock::time_point ready_deadline_, last_alive_, last_ping_;
  // Empty while the recording runs; once set, no more pings are sent.
  std::optional<Clock::time_point> stopping_since_;
};

// What must be heard whole before the output is muted, as the set-up installed it.
struct SoundToFinish {
  std::mutex mutex;
  std::function<std::optional<Clock::time_point>()> end;
};
SoundToFinish& sound_to_finish() {
  static SoundToFinish s;
  return s;
}
std::optional<Clock::time_point> sound_end() {
  // The function is copied under the lock and called outside it, so it may take its own locks or
  // replace itself through set_sound_to_finish().
  std::function<std::optional<Clock::time_point>()> end;
  {
    std::lock_guard lock(sound_to_finish().mutex);
    end = sound_to_finish().end;
  }
  return end ? end() : std::nullopt;
}

struct MuteThread {
  std::string task_id;
  std::uint64_t generation;
  Clock::time_point started;
  std::shared_ptr<Control> control;

  void run() {
    // The delay is waited out here, so that a sound requested during it (the start cue) is let
    // finish before the helper mutes, at most the largest delay longer; the helper then starts
    // with what is left of the delay (nothing). A recording that ends within it starts no helper.
    if (control->released_before(started + kDelayBudget)) return;
    // A sound with 200 ms left is waited out, one with 3 s left is cut at 500 ms, and an end
    // already past causes no wait.
    if (auto end = sound_end())
      if (control->released_before(std::min(*end, Clock::now() + std::chrono::milliseconds(kMaxDelayMs)))) return;
    std::lock_guard serial(helper_serial());
    // Asked again because the wait for an earlier helper can last as long as its grace, and this
    // recording may have ended meanwhile.
    if (control->released.load() || !g_enabled.load()) return;
    auto result = HelperRun(control, generation, started, task_id).run();
    if (!result) {
      log::warn(kTarget, "other-application audio suppression unavailable",
                {{"operation", "recording_audio_mute"},
                 {"task_id", task_id},
                 {"generation", generation},
                 {"error", result.error().message()}});
      // Has no effect when a more exact reason was reported during the run or the recording has
      // released its channel.
      report_failure(*control, task_id, "helper_unavailable");
    }
  }
};

// The guards' workers: each runs until its helper has ended (after a release, within the helper's
// grace). Ended ones are joined at the next start, the rest by join_workers().
rt::ThreadSet& workers() {
  static rt::ThreadSet threads;
  return threads;
}
}  // namespace

void join_workers() {
  {
    // The release is what ends the worker, which does not look at its stop token. Earlier
    // recordings need none, as each start releases the one before. The lock is dropped before the
    // join.
    std::lock_guard lock(active_mutex());
    if (auto control = active().lock()) control->release();
  }
  workers().stop_and_join();
}

void set_sound_to_finish(std::function<std::optional<std::chrono::steady_clock::time_point>()> end) {
  std::lock_guard lock(sound_to_finish().mutex);
  sound_to_finish().end = std::move(end);
}

// With no helper running, `then` runs at once on the caller's thread; otherwise it runs on the
// worker that reaps the last helper waited for.
void after_output_restored(std::function<void()> then) {
  {
    auto& h = holders();
    std::lock_guard lock(h.mutex);
    if (!h.running.empty()) {
      // The highest generation running now is the one to wait for; helpers launched later do not
      // hold the callback back.
      h.waiting.emplace_back(*h.running.rbegin(), std::move(then));
      return;
    }
  }
  then();
}

void set_enabled(bool enabled) {
  // The flag changes before the active Control is looked up, while start() publishes its Control
  // before it reads the flag again. Whichever comes first, a recording started at the same moment
  // is released.
  g_enabled.store(enabled);
  if (enabled) return;
  std::lock_guard lock(active_mutex());
  if (auto control = active().lock()) control->release();
}

// Being disabled is no error: the result is then an empty optional.
Result<std::optional<RecordingMuteGuard>> RecordingMuteGuard::start(std::string recording_id, EventSender events) {
  if (!g_enabled.load()) return std::optional<RecordingMuteGuard>();
  auto control = std::make_shared<Control>();
  control->events.emplace(std::move(events));
  {
    std::lock_guard lock(active_mutex());
    // One recording mutes at a time. The earlier one's helper restores the output before the new
    // worker gets past helper_serial().
    if (auto earlier = active().lock()) earlier->release();
    active() = control;
  }
  // Generations start at 1, because the helper rejects 0.
  std::uint64_t generation = g_generation.fetch_add(1) + 1;
  MuteThread context{std::move(recording_id), generation, Clock::now(), control};
  try {
    workers().start("parlino-audio-mute", [c = std::move(context)](std::stop_token) mutable { c.run(); });
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context("cannot start audio suppression worker"));
  }
  if (!g_enabled.load()) control->release();
  return std::optional<RecordingMuteGuard>(RecordingMuteGuard(std::move(control)));
}

RecordingMuteGuard& RecordingMuteGuard::operator=(RecordingMuteGuard&& other) noexcept {
  // Without this test a self-assignment would release the guard's own recording.
  if (this != &other) {
    release();
    control_ = std::move(other.control_);
  }
  return *this;
}

RecordingMuteGuard::~RecordingMuteGuard() { release(); }

// Returns without waiting for the helper. The worker holds its own share of the Control, so
// dropping ours here is fine, and a second call does nothing.
void RecordingMuteGuard::release() {
  if (control_) control_->release();
  control_.reset();
}

void set_helper_program(std::filesystem::path program) {
  std::lock_guard lock(program_mutex());
  program_path() = std::move(program);
}

void set_restore_record(std::filesystem::path path) {
  std::lock_guard lock(record_mutex());
  record_slot() = std::move(path);
}

// Unmutes the output named by a record left on disk. A failing step returns early and leaves the
// record for another attempt; an output that is no longer present counts as done.
Result<void> recover_startup() {
  const auto path = record_path();
  auto restore = [&]() -> Result<void> {
    if (path.empty()) return {};
    auto uid = PARLINO_TRY(read_record(path));
    if (!uid) return {};
    if (!uid->empty()) {
      auto out = platform::audio::output_mute();
      auto device = PARLINO_TRY(out->device_with_uid(*uid).context("cannot find the muted output"));
      if (device && PARLINO_TRY(out->muted(*device).context("cannot read the output mute")))
        PARLINO_TRY(out->set_muted(*device, false).context("cannot unmute the output"));
      log::info(kTarget, "output mute of an interrupted recording restored",
                {{"operation", "recording_audio_mute"}, {"output_found", device.has_value()}});
    }
    // Removed only now, after the unmute has succeeded or proved unnecessary.
    remove_record();
    return {};
  }();
  g_recovery_state.store(restore ? 1 : 3);
  return restore;
}

std::uint8_t recovery_state() { return g_recovery_state.load(); }

// ---------------------------------------------------------------- helper side

namespace {

// Shared by the reader thread, which writes the two atomics, and the helper's main loop, which
// asks whether to go on.
struct LeaseState {
  Clock::time_point started = Clock::now();
  // Counted from `started`; the initial 0 gives the first ping the full timeout from the lease's
  // start.
  std::atomic<std::uint64_t> last_ping_ms{0};
  std::atomic<bool> ended{false};

  bool alive() const {
    if (ended.load()) return false;
    auto elapsed = Clock::now() - started;
    if (elapsed >= kLeaseMaximum) return false;
    // With a timeout of 2000 ms and the last ping at 5000 ms, the lease lapses at 7000 ms.
    return elapsed - std::chrono::milliseconds(last_ping_ms.load()) < kLeasePingTimeout;
  }
  // True when the lease is over, false when `timeout` passed with the lease alive.
  bool wait(Clock::duration timeout) const {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      // Tested before the deadline, so even a zero timeout notices a lease that is over.
      if (!alive()) return true;
      auto now = Clock::now();
      if (now >= deadline) return false;
      // Sleeps in short steps, so the end of the lease is noticed within about 25 ms even during a
      // long wait.
      std::this_thread::sleep_for(std::min<Clock::duration>(kLeasePoll, deadline - now));
    }
  }
};

// Reads the parent's pings on `threads` until the input ends or the helper stops the set.
Result<std::shared_ptr<LeaseState>> start_lease(int input, rt::ThreadSet& threads) {
  auto state = std::make_shared<LeaseState>();
  try {
    threads.start("parlino-mute-lease", [state, input](std::stop_token stop) {
      std::string pending;
      char buffer[256];
      while (!stop.stop_requested()) {
        pollfd ready{input, POLLIN, 0};
        // The timeout lets the loop see a stop request; a blocking read would hold up the join
        // when the helper returns while its parent keeps the pipe open.
        const int polled = ::poll(&ready, 1, static_cast<int>(kLeasePoll.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) break;
        if (polled == 0) continue;
        ssize_t n = ::read(input, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 means that the write end was closed, by a release or by the parent's death.
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t nl;
        bool other = false;
        while ((nl = pending.find('\n')) != std::string::npos) {
          std::string_view line(pending.data(), nl);
          if (line.ends_with('\r')) line.remove_suffix(1);
          // Only "PING", with or without a carriage return, keeps the lease; another complete line
          // ends it.
          if (line != "PING") {
            other = true;
            break;
          }
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - state->started).count();
          state->last_ping_ms.store(static_cast<std::uint64_t>(ms));
          pending.erase(0, nl + 1);
        }
        if (other) break;
      }
      // Reached on each way out of the loop, so the main loop never waits on a reader that has
      // gone.
      state->ended.store(true);
    });
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context("cannot start the helper lease"));
  }
  return state;
}

// Sends the status lines that HelperRun::handle() reads. The newline is added here; without it the
// other side would not see a complete line.
class Reporter {
 public:
  explicit Reporter(int fd) : fd_(fd) {}
  // A closed standard output is ignored.
  void report(std::string_view text) {
    std::lock_guard lock(mutex_);
    (void)file_io::write_all(fd_, std::string(text) + "\n");
  }

 private:
  std::mutex mutex_;
  int fd_;
};

Error device_error(Error e, std::string_view operation) {
  return std::move(e).context(fmt::format("audio output {} failed", operation));
}

// Holds the mute of one output and remembers whether this helper caused it. Moving hands that
// ownership on, and the destructor restores as a last resort, ignoring errors.
class DeviceMute {
 public:
  static Result<DeviceMute> start(platform::audio::OutputMute& out, std::uint32_t device, const LeaseState& lease) {
    auto uid = out.device_uid(device);
    if (!uid) return fail(device_error(std::move(uid.error()), "read output device identity"));
    if (!*uid) return fail("output device was disconnected");
    // The query above takes time, so the lease is asked again before the output is touched.
    if (!lease.alive()) return fail("recording ended before output mute started");
    DeviceMute mute(out, device, **uid);
    auto muted = out.muted(device);
    if (!muted) return fail(device_error(std::move(muted.error()), "read output mute"));
    // An output that is muted already is left alone: the state stays NotOwned, no record is
    // written and restore() will not unmute it.
    if (!*muted) {
      PARLINO_TRY(write_record(**uid));
      auto set = out.set_muted(device, true);
      if (!set)
        return fail(device_error(std::move(set.error()), "set output mute").context("Failed to mute the default output device"));
      mute.state_ = State::Pending;
      mute.deadline_ = Clock::now() + kSettle;
      // If the mute already shows, it is owned at once and restore() needs no settling wait.
      mute.observe_mute();
    }
    return mute;
  }
  DeviceMute(DeviceMute&& o) noexcept
      : out_(o.out_), device_(o.device_), uid_(std::move(o.uid_)), state_(std::exchange(o.state_, State::NotOwned)),
        deadline_(o.deadline_) {}
  // Restores what this object holds before taking over the other's mute. The source becomes
  // NotOwned, so its destructor does not unmute the output.
  DeviceMute& operator=(DeviceMute&& o) noexcept {
    if (this != &o) {
      (void)restore();
      out_ = o.out_;
      device_ = o.device_;
      uid_ = std::move(o.uid_);
      state_ = std::exchange(o.state_, State::NotOwned);
      deadline_ = o.deadline_;
    }
    return *this;
  }
  ~DeviceMute() { (void)restore(); }

  std::uint32_t device() const { return device_; }
  const std::string& uid() const { return uid_; }

  void observe_mute() {
    if (state_ == State::NotOwned) return;
    auto muted = out_->muted(device_);
    // A failed reading says nothing about the mute, so the state is kept.
    if (!muted) return;
    if (state_ == State::Pending && *muted) state_ = State::Owned;
    // A mute once seen and now gone was lifted by someone else, so it is no longer ours to undo.
    if (state_ == State::Owned && !*muted) state_ = State::NotOwned;
  }

  // Errors return with the state unchanged, so a later call or the destructor tries again.
  Result<void> restore() {
    if (state_ == State::NotOwned) return {};
    if (state_ == State::Pending) {
      auto uid = out_->device_uid(device_);
      if (!uid) return fail(device_error(std::move(uid.error()), "read output device identity"));
      if (*uid == uid_) {
        // While the mute has not shown yet, the output reads as unmuted. Leaving then would let
        // the mute arrive afterwards and stay, so it is awaited up to the deadline.
        while (state_ == State::Pending && Clock::now() < deadline_) {
          std::this_thread::sleep_for(kSettlePoll);
          observe_mute();
        }
      }
    }
    // Read anew after the wait, because the device number may by now belong to another output,
    // which must not be unmuted.
    auto uid = out_->device_uid(device_);
    if (!uid) return fail(device_error(std::move(uid.error()), "read output device identity"));
    if (!*uid || **uid != uid_) {
      state_ = State::NotOwned;
      remove_record();
      return {};
    }
    auto muted = out_->muted(device_);
    if (!muted) return fail(device_error(std::move(muted.error()), "read output mute"));
    // If the output is unmuted already, only the ownership and the record are dropped.
    if (*muted) {
      auto set = out_->set_muted(device_, false);
      if (!set) return fail(device_error(std::move(set.error()), "set output mute"));
    }
    state_ = State::NotOwned;
    remove_record();
    return {};
  }

 private:
  // Pending: set but not yet seen in a reading. Owned: seen muted. NotOwned: nothing to restore.
  enum class State { NotOwned, Pending, Owned };
  DeviceMute(platform::audio::OutputMute& out, std::uint32_t device, std::string uid)
      : out_(&out), device_(device), uid_(std::move(uid)) {}

  platform::audio::OutputMute* out_;
  std::uint32_t device_;
  std::string uid_;
  State state_ = State::NotOwned;
  Clock::time_point deadline_{};
};

Result<std::uint32_t> read_default_output(platform::audio::OutputMute& out) {
  auto device = out.default_output();
  if (!device) return fail(device_error(std::move(device.error()), "read default output device"));
  if (*device == 0) return fail("default output device is unavailable");
  return *device;
}

}  // namespace

Result<void> run_helper(std::uint32_t parent_pid, std::chrono::milliseconds delay, platform::audio::OutputMute& out,
                        int input, int output_fd) {
  // A parent that died after the launch no longer matches, since the system gives its child a new
  // parent. The helper then leaves before touching the output.
  if (parent_pid != static_cast<std::uint32_t>(::getppid()) || parent_pid == static_cast<std::uint32_t>(::getpid()))
    return fail(kParentMismatch);
  rt::ThreadSet threads;  // the lease's reader, stopped and joined when the helper returns
  auto lease = PARLINO_TRY(start_lease(input, threads));
  // A recording that ends within the delay is a clean exit without any mute.
  if (lease->wait(delay)) return {};

  Reporter reporter(output_fd);
  auto changed = std::make_shared<std::atomic<bool>>(false);
  // The watch is set before the default output is read, so a change in between raises the flag
  // instead of being lost. The callback only sets that flag; the work is done in the loop below.
  if (auto watch = out.watch_default_output([changed] { changed->store(true, std::memory_order_release); }); !watch) {
    reporter.report("FAILED output_mute_start_failed");
    return fail(device_error(std::move(watch.error()), "watch default output"));
  }
  auto first = [&]() -> Result<DeviceMute> {
    auto device = PARLINO_TRY(read_default_output(out));
    return DeviceMute::start(out, device, *lease);
  }();
  if (!first) {
    out.unwatch_default_output();
    reporter.report("FAILED output_mute_start_failed");
    return fail(std::move(first.error()));
  }
  DeviceMute held = std::move(*first);
  // Sent only after the first mute was set or found in place, because the application judges
  // recovery and grace by this line.
  reporter.report("READY");
  auto last_report = Clock::now();

  Result<void> loop_result;
  for (;;) {
    if (lease->wait(kLeasePoll)) break;
    // Cleared before the device is read, so another change during the switch is handled in the
    // next round.
    if (changed->exchange(false, std::memory_order_acq_rel)) {
      auto follow = [&]() -> Result<bool> {
        auto device = PARLINO_TRY(read_default_output(out));
        // A notification may name the output already held. The identity is compared too, as the
        // same number can stand for a newly connected device.
        if (device == held.device()) {
          auto uid = out.device_uid(device);
          if (!uid) return fail(device_error(std::move(uid.error()), "read output device identity"));
          if (*uid && **uid == held.uid()) return true;
        }
        // The old output is restored before the new one is muted: the record names just one
        // output, and the next mute would overwrite it.
        PARLINO_TRY(held.restore());
        // False ends the loop without an error: the recording stopped during the switch, and
        // nothing is muted now.
        if (!lease->alive()) return false;
        auto next = PARLINO_TRY(DeviceMute::start(out, device, *lease));
        held = std::move(next);
        return true;
      }();
      if (!follow) {
        reporter.report("FAILED output_mute_lost");
        loop_result = fail(std::move(follow.error()));
        break;
      }
      if (!*follow) break;
    }
    held.observe_mute();
    if (Clock::now() - last_report >= kAliveInterval) {
      reporter.report("ALIVE");
      last_report = Clock::now();
    }
  }

  Result<void> result = std::move(loop_result);
  // Runs after a failed switch as well. An earlier error is kept as the result, and the failed
  // restore is still reported.
  if (auto restored = held.restore(); !restored) {
    reporter.report("RESTORE_FAILED output_mute_cleanup_failed");
    if (result) result = fail(std::move(restored.error()));
  }
  out.unwatch_default_output();
  if (!result) return fail(std::move(result.error()).context("default output mute"));
  return {};
}

// None means an ordinary start; an error means that the helper was asked for with arguments it
// cannot use.
std::optional<Result<HelperArguments>> parse_helper_arguments(std::span<const std::string> args) {
  if (args.size() < 2 || !std::string_view(args[1]).starts_with(kHelperSwitch)) return std::nullopt;
  auto parse = [&]() -> Result<HelperArguments> {
    if (args.size() > 2) return fail(kInvalidArguments);
    std::string_view rest = std::string_view(args[1]).substr(kHelperSwitch.size());
    std::string_view parts[3];
    for (int i = 0; i < 3; ++i) {
      auto colon = rest.find(':');
      // The first two parts need a colon after them and the third must have none: "12:3:0" passes,
      // "12:3" and "12:3:0:1" fail.
      if ((i < 2) == (colon == std::string_view::npos)) return fail(kInvalidArguments);
      parts[i] = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    HelperArguments out{};
    out.parent_pid = static_cast<std::uint32_t>(PARLINO_TRY(text::parse_unsigned(parts[0], UINT32_MAX)));
    out.generation = PARLINO_TRY(text::parse_unsigned(parts[1]));
    out.delay_ms = PARLINO_TRY(text::parse_unsigned(parts[2]));
    if (out.parent_pid == 0 || out.generation == 0 || out.delay_ms > kMaxDelayMs) return fail(kInvalidArguments);
    return out;
  };
  return parse();
}

// An ordinary start gets none and goes on as the application. For a helper SIGPIPE is ignored, so
// a report to a parent that has gone fails with an error instead of ending the process before it
// restores the output.
std::optional<Result<void>> run_helper_if_requested(std::span<const std::string> args) {
  auto parsed = parse_helper_arguments(args);
  if (!parsed) return std::nullopt;
  if (!*parsed) return Result<void>(std::unexpected(std::move(parsed->error())));
  ::signal(SIGPIPE, SIG_IGN);
  // The path comes from helper_environment() in the parent; without it the helper mutes but keeps
  // no record.
  if (const char* record = std::getenv(kRecordVariable); record && *record) set_restore_record(record);
  auto output = platform::audio::output_mute();
  // Descriptors 0 and 1 are the pipes that HelperRun::launch() put in place.
  return run_helper((*parsed)->parent_pid, std::chrono::milliseconds((*parsed)->delay_ms), *output, 0, 1);
}

}  // namespace parlino::audio::mute
