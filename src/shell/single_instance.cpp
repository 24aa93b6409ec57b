/*
 * Makes this process the user's primary instance, or hands its launch to the one already listening
 * on a Unix stream socket. acquire() first connects as a client: on success it sends one JSON
 * message and waits for a one-word answer, otherwise it binds the path itself. listen() then
 * starts a thread that serves one peer at a time: check the user, read, parse, answer, run the
 * callback. Client and server share the answer words and the size limit, so both ends must change
 * together.
 */
#include "shell/single_instance.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/strict_json.h"
#include "core/named_thread.h"
#include "platform/paths.h"
#include "shell/shell.h"

namespace parlino::shell {
namespace {

// Each write_all or read_all call starts a fresh budget of this length, shared by all its polls.
constexpr int kIoTimeoutMs = 5000;
constexpr std::string_view kAck = "ok";
constexpr std::string_view kRefusal = "refused";

// Owns one descriptor, with -1 meaning none. Declaring the move constructor removes copying, so
// two objects never close the same descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

Result<sockaddr_un> address_of(const std::filesystem::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket.string();
  // `>=` keeps one byte for the terminating NUL: with the 108-byte sun_path of Linux, 107 bytes
  // fit and 108 are refused.
  if (path.size() >= sizeof addr.sun_path) return fail(fmt::format("socket path too long: {}", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

using Deadline = std::chrono::steady_clock::time_point;

Deadline io_deadline() { return std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs); }

// Readiness before the deadline of the whole exchange, so that a peer trickling bytes cannot hold it.
bool wait_for(int fd, short events, Deadline deadline) {
  pollfd p{fd, events, 0};
  int r;
  do {
    // Recomputed on each pass, so interrupting signals do not extend the wait. Rounding up turns
    // 0.4 ms left into a 1 ms poll; truncation would give 0 and report a timeout early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    r = ::poll(&p, 1, static_cast<int>(left.count()));
  } while (r < 0 && errno == EINTR);
  // Also true when poll reports only an error or a hang-up; the caller's next send or recv then
  // tells which.
  return r > 0;
}

Result<void> write_all(int fd, std::string_view data) {
  const Deadline deadline = io_deadline();
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return fail("timed out writing to the peer");
    // Without MSG_NOSIGNAL, a peer that has closed its end would kill this process with SIGPIPE
    // instead of giving an error.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(os_error(errno));
    data.remove_prefix(std::size_t(n));
  }
  return {};
}

// The peer's message up to its end of writing; more than `limit` bytes fail the read.
Result<std::string> read_all(int fd, std::size_t limit) {
  const Deadline deadline = io_deadline();
  std::string out;
  char buf[16384];
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline)) return fail("timed out reading from the peer");
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    // A peer that closes without sending anything yields an empty string, not an error; callers
    // judge the contents.
    if (n == 0) return out;
    // `out` never exceeds `limit`, so the subtraction cannot wrap. With a limit of 7, "refused"
    // passes and one more byte fails.
    if (std::size_t(n) > limit - out.size()) return fail(fmt::format("message longer than {} bytes", limit));
    out.append(buf, std::size_t(n));
  }
}

// The returned descriptor is raw, and the caller must close it; acquire() wraps it in an Fd at
// once.
Result<int> connect_to(const std::filesystem::path& socket) {
  auto addr = PARLINO_TRY(address_of(socket));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return fail(os_error(errno));
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(os_error(errno));
  return fd.release();
}

// Shutting down the write side is what ends the server's read_all; without it both ends would wait
// for each other until a deadline passes.
Result<void> forward(int fd, const SecondLaunch& launch) {
  const std::string message = PARLINO_TRY(write_second_launch(launch));
  PARLINO_TRY(write_all(fd, message));
  ::shutdown(fd, SHUT_WR);
  auto answer = PARLINO_TRY(read_all(fd, std::max(kAck.size(), kRefusal.size())));
  if (answer == kRefusal) return fail("the running instance refused the launch");
  // Covers an empty answer too, which is what a peer of another user gets: the server closes
  // without a word.
  if (answer != kAck) return fail("the running instance did not acknowledge the launch");
  return {};
}

// Compares the user the kernel recorded for the peer when it connected, not anything the message
// says. A failed lookup counts as another user.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

}  // namespace

Result<std::string> write_second_launch(const SecondLaunch& launch) {
  // Arguments and paths need not be UTF-8: such bytes travel as replacement characters.
  std::string message = nlohmann::json{{"args", launch.args}, {"cwd", launch.cwd}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (message.size() > kMaxHandOver)
    return fail(fmt::format("the launch's arguments take more than {} bytes", kMaxHandOver));
  return message;
}

Result<SecondLaunch> read_second_launch(std::string_view message) {
  if (message.size() > kMaxHandOver) return fail(fmt::format("message longer than {} bytes", kMaxHandOver));
  const strict_json::Value root = PARLINO_TRY(strict_json::parse(message));
  const auto fields = PARLINO_TRY(strict_json::Fields::exact(root, "second launch", {"args", "cwd"}));
  SecondLaunch launch;
  const strict_json::Value& args = *PARLINO_TRY(fields.required("args"));
  if (args.kind != strict_json::Value::Kind::Array)
    return fail(strict_json::data_error("`args` is not an array"));
  launch.args.reserve(args.items.size());
  for (const strict_json::Value& arg : args.items) launch.args.push_back(PARLINO_TRY(strict_json::as_text(arg, "args")));
  launch.cwd = PARLINO_TRY(fields.text("cwd"));
  return launch;
}

Result<std::filesystem::path> single_instance_socket(std::string_view product_id) {
  // Launches with different test data roots are different instances.
  if (platform::paths::Environment::read().test_data_root)
    return PARLINO_TRY(platform::paths::create_app_directory(product_id, platform::paths::AppDirectoryKind::State)) /
           "instance";
  // An empty variable counts as unset; otherwise the path would be relative to each launch's
  // working directory, and launches would miss each other.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return std::filesystem::path(runtime) / fmt::format("{}.instance", product_id);
  // The temporary directory is shared between users, so the uid keeps their sockets apart.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("{}-{}", product_id, ::getuid());
  PARLINO_TRY(platform::paths::ensure_private_dir(dir));
  return dir / "instance";
}

struct SingleInstance::Listener {
  // Nothing reads this counter, so after the destructor's one write it stays readable and the stop
  // signal cannot be lost.
  Fd wake{::eventfd(0, EFD_CLOEXEC)};
  std::thread thread;
};

SingleInstance::SingleInstance(std::filesystem::path socket, int fd) : socket_(std::move(socket)), fd_(fd) {}

Result<std::variant<std::unique_ptr<SingleInstance>, SingleInstance::Forwarded>> SingleInstance::acquire(
    const std::filesystem::path& socket, const SecondLaunch& launch) {
  auto addr = PARLINO_TRY(address_of(socket));
  // Losing the bind to another launch leads back to connecting, now to the winner; the count keeps
  // this from looping forever.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto peer = connect_to(socket)) {
      Fd fd(*peer);
      // A failure after connecting is returned, not retried, so a process that reached a running
      // instance does not take over its path.
      PARLINO_TRY(forward(fd.fd, launch).context("forwarding the launch to the running instance"));
      return Forwarded{};
    }
    // Nobody listens: a stale socket of an ended instance goes, then this process takes over.
    std::error_code ignored;
    // bind fails with EADDRINUSE on an existing file even when no process listens there. A failed
    // removal needs no check because bind then reports it.
    std::filesystem::remove(socket, ignored);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return fail(os_error(errno));
    if (::bind(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      ::chmod(socket.c_str(), 0600);
      // From here the kernel queues connections, so a launch can connect before listen() starts
      // the thread; its answer waits until then.
      if (::listen(fd.fd, 8) != 0) return fail(os_error(errno));
      return std::unique_ptr<SingleInstance>(new SingleInstance(socket, fd.release()));
    }
    if (errno != EADDRINUSE) return fail(os_error(errno));  // another launch won the race: connect again
  }
  return fail(fmt::format("cannot take or reach the single-instance socket {}", socket.string()));
}

void SingleInstance::listen(Callback callback) {
  // A second call changes nothing: the first callback stays in use.
  if (listener_) return;
  listener_ = std::make_unique<Listener>();
  // The thread captures descriptor numbers, not `this`; they stay valid because the destructor
  // joins before closing them.
  listener_->thread = rt::spawn_named_thread("parlino-instance", [fd = fd_, wake = listener_->wake.fd,
                                                                     callback = std::move(callback)] {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before accepting, so queued launches do not delay the stop.
      if (fds[1].revents) return;
      Fd peer(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (peer.fd < 0) continue;
      if (!same_user(peer.fd)) {
        log::warn(kTarget, "second-launch message from another user ignored", {{"operation", "single_instance"}});
        continue;
      }
      // Later launches, and the destructor's join, wait while this peer is read.
      auto message = read_all(peer.fd, kMaxHandOver);
      Result<SecondLaunch> launch = message ? read_second_launch(*message) : Result<SecondLaunch>(fail(std::move(message.error())));
      if (!launch) {
        log::warn(kTarget, "malformed second-launch message refused",
                  {{"operation", "single_instance"}, {"error", launch.error().report()}});
        (void)write_all(peer.fd, kRefusal);
        continue;
      }
      (void)write_all(peer.fd, kAck);
      // The peer closes only at the end of this pass, and forward() reads up to that close. The
      // callback must therefore return well within kIoTimeoutMs, or the sender reports a timeout
      // although its launch was taken.
      callback(std::move(*launch));
    }
  });
}

// Must not run on the listener thread, for instance from the callback, since a thread cannot join
// itself.
SingleInstance::~SingleInstance() {
  if (listener_) {
    const std::uint64_t one = 1;
    (void)!::write(listener_->wake.fd, &one, sizeof one);
    // Joined before fd_ is closed, as the thread still polls that number and the system could
    // reuse it.
    listener_->thread.join();
  }
  ::close(fd_);
  std::error_code ignored;
  std::filesystem::remove(socket_, ignored);
}

}  // namespace parlino::shell
