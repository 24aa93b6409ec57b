// The development service as a child process: started with arguments, its banner read up to the
// line that says where it listens, stopped with a signal.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace parlino::devserver::test_support {

inline std::string devserver_executable() {
  std::string path = PARLINO_TEST_BINARY_DIR;
  path += "/tools/parlino-devserver";
  return path;
}

class DevServerProcess {
 public:
  // None when the child does not print its whole banner within 60 s (its output is in `why`).
  static std::unique_ptr<DevServerProcess> start(const std::vector<std::string>& args, std::string& why) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
    std::vector<std::string> argv_text{devserver_executable()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    std::unique_ptr<DevServerProcess> child(new DevServerProcess(pid, out[0]));
    // The banner ends with the account's line.
    const auto banner_complete = [&] {
      const auto at = child->output_.find("development account:");
      return at != std::string::npos && child->output_.find('\n', at) != std::string::npos;
    };
    while (!banner_complete()) {
      if (!child->read_some(std::chrono::seconds(60))) {
        why = "the service did not start: " + child->output_;
        return nullptr;
      }
    }
    const std::string marker = "listening on ";
    const auto at = child->output_.find(marker) + marker.size();
    child->base_url_ = child->output_.substr(at, child->output_.find('\n', at) - at);
    return child;
  }

  ~DevServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(fd_);
  }

  const std::string& base_url() const { return base_url_; }
  pid_t pid() const { return pid_; }
  // Everything printed so far.
  const std::string& output() const { return output_; }
  // Reads what the child printed meanwhile, so that a long run's output never fills the pipe and
  // stops it; keeps only the last `keep` characters.
  void read_pending(std::size_t keep) {
    while (read_some(std::chrono::seconds(0))) {
    }
    if (output_.size() > keep) output_.erase(0, output_.size() - keep);
  }

  // Sends `signal` and reads the output to its end; the exit status, -1 unless it exited (within 30 s).
  int stop(int signal) {
    kill(pid_, signal);
    while (read_some(std::chrono::seconds(30))) {
    }
    if (!ended_) return -1;  // still running; the destructor kills it
    int status = 0;
    waitpid(pid_, &status, 0);  // its output ended with it
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  DevServerProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}

  // Appends what the child printed; false at its end or after `limit` without output.
  bool read_some(std::chrono::seconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_;
  int fd_;
  bool ended_ = false;
  std::string output_;
  std::string base_url_;
};

}  // namespace parlino::devserver::test_support
