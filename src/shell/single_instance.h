// The single-instance guard: the first process of a user owns a Unix socket in a private runtime
// directory; a later launch hands its arguments and working directory to it and ends.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace parlino::shell {

struct SecondLaunch {
  std::vector<std::string> args;  // program path first
  std::string cwd;
};

// The hand-over message: {"args": [...], "cwd": "..."}, at most kMaxHandOver bytes. Bytes that are
// not UTF-8 are written as replacement characters. The reader is strict: exactly these two keys,
// nesting and size bounded.
// A launch's arguments and environment take at most 2 MiB on Linux, and JSON writes a byte as at
// most six.
inline constexpr std::size_t kMaxHandOver = 6 * (std::size_t{2} << 20) + 4096;
[[nodiscard]] Result<std::string> write_second_launch(const SecondLaunch& launch);
[[nodiscard]] Result<SecondLaunch> read_second_launch(std::string_view message);

// $XDG_RUNTIME_DIR/<product_id>.instance, else a private /tmp/<product_id>-<uid>/instance; under
// PARLINO_TEST_DATA_ROOT, "instance" in the root's state directory.
[[nodiscard]] Result<std::filesystem::path> single_instance_socket(std::string_view product_id);

class SingleInstance {
 public:
  struct Forwarded {};  // another instance took the launch
  using Callback = std::function<void(SecondLaunch)>;

  // Becomes the primary instance, or forwards `launch` to the running one.
  [[nodiscard]] static Result<std::variant<std::unique_ptr<SingleInstance>, Forwarded>> acquire(
      const std::filesystem::path& socket, const SecondLaunch& launch);
  ~SingleInstance();  // stops listening and removes the socket

  // Listens on a thread of its own; the callback runs there, once per later launch.
  void listen(Callback callback);

 private:
  struct Listener;
  SingleInstance(std::filesystem::path socket, int fd);
  std::filesystem::path socket_;
  std::unique_ptr<Listener> listener_;
  int fd_;
};

}  // namespace parlino::shell
