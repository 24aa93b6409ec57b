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

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/named_thread.h"
#include "platform_paths.h"
#include "shell/shell.h"

namespace parlino::shell {
namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kIoTimeoutMs = 5000;
constexpr std::string_view kAck = "ok";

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
  if (path.size() >= sizeof addr.sun_path) return fail(fmt::format("socket path too long: {}", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  int r;
  do r = ::poll(&p, 1, kIoTimeoutMs);
  while (r < 0 && errno == EINTR);
  return r > 0;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT)) return fail("timed out writing to the running instance");
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(os_error(errno));
    data.remove_prefix(std::size_t(n));
  }
  return {};
}

Result<std::string> read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!wait_for(fd, POLLIN)) return fail("timed out reading from the peer");
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) return out;
    out.append(buf, std::size_t(n));
    if (out.size() > kMaxMessage) return fail("message too large");
  }
}

Result<int> connect_to(const std::filesystem::path& socket) {
  auto addr = PARLINO_TRY(address_of(socket));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return fail(os_error(errno));
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(os_error(errno));
  return fd.release();
}

Result<void> forward(int fd, const SecondLaunch& launch) {
  // Arguments and paths need not be UTF-8: such bytes travel as replacement characters.
  const std::string message = nlohmann::json{{"args", launch.args}, {"cwd", launch.cwd}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  PARLINO_TRY(write_all(fd, message));
  ::shutdown(fd, SHUT_WR);
  auto ack = PARLINO_TRY(read_all(fd));
  if (ack != kAck) return fail("the running instance did not acknowledge the launch");
  return {};
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

}  // namespace

Result<std::filesystem::path> single_instance_socket(std::string_view product_id) {
  // Launches with different test data roots are different instances.
  if (platform_paths::Environment::read().test_data_root)
    return PARLINO_TRY(platform_paths::create_app_directory(product_id, platform_paths::AppDirectoryKind::State)) /
           "instance";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return std::filesystem::path(runtime) / fmt::format("{}.instance", product_id);
  auto dir = std::filesystem::temp_directory_path() / fmt::format("{}-{}", product_id, ::getuid());
  PARLINO_TRY(platform_paths::ensure_private_dir(dir));
  return dir / "instance";
}

struct SingleInstance::Listener {
  Fd wake{::eventfd(0, EFD_CLOEXEC)};
  std::thread thread;
};

SingleInstance::SingleInstance(std::filesystem::path socket, int fd) : socket_(std::move(socket)), fd_(fd) {}

Result<std::variant<std::unique_ptr<SingleInstance>, SingleInstance::Forwarded>> SingleInstance::acquire(
    const std::filesystem::path& socket, const SecondLaunch& launch) {
  auto addr = PARLINO_TRY(address_of(socket));
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto peer = connect_to(socket)) {
      Fd fd(*peer);
      PARLINO_TRY(forward(fd.fd, launch).context("forwarding the launch to the running instance"));
      return Forwarded{};
    }
    // Nobody listens: a stale socket of an ended instance goes, then this process takes over.
    std::error_code ignored;
    std::filesystem::remove(socket, ignored);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return fail(os_error(errno));
    if (::bind(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      ::chmod(socket.c_str(), 0600);
      if (::listen(fd.fd, 8) != 0) return fail(os_error(errno));
      return std::unique_ptr<SingleInstance>(new SingleInstance(socket, fd.release()));
    }
    if (errno != EADDRINUSE) return fail(os_error(errno));  // another launch won the race: connect again
  }
  return fail(fmt::format("cannot take or reach the single-instance socket {}", socket.string()));
}

void SingleInstance::listen(Callback callback) {
  if (listener_) return;
  listener_ = std::make_unique<Listener>();
  listener_->thread = rt::spawn_named_thread("parlino-instance", [fd = fd_, wake = listener_->wake.fd,
                                                                     callback = std::move(callback)] {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      Fd peer(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (peer.fd < 0) continue;
      if (!same_user(peer.fd)) {
        log::warn(kTarget, "second-launch message from another user ignored", {{"operation", "single_instance"}});
        continue;
      }
      auto message = read_all(peer.fd);
      auto json = message ? nlohmann::json::parse(*message, nullptr, false) : nlohmann::json();
      SecondLaunch launch;
      try {
        launch.args = json.at("args").get<std::vector<std::string>>();
        launch.cwd = json.at("cwd").get<std::string>();
      } catch (const nlohmann::json::exception&) {
        log::warn(kTarget, "malformed second-launch message ignored", {{"operation", "single_instance"}});
        continue;
      }
      (void)write_all(peer.fd, kAck);
      callback(std::move(launch));
    }
  });
}

SingleInstance::~SingleInstance() {
  if (listener_) {
    const std::uint64_t one = 1;
    (void)!::write(listener_->wake.fd, &one, sizeof one);
    listener_->thread.join();
  }
  ::close(fd_);
  std::error_code ignored;
  std::filesystem::remove(socket_, ignored);
}

}  // namespace parlino::shell
