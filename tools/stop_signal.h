// How a tool's main thread waits for SIGINT or SIGTERM. A handler rather than a blocked mask and
// sigwait: libraries may start threads before main (WebKit's allocator does), and a signal taken by
// such a thread would end the process without its shutdown.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace parlino::tools {

// One per process: from its construction on, SIGINT and SIGTERM only end wait().
class StopSignals {
 public:
  StopSignals() {
    if (pipe2(pipe_, O_CLOEXEC) != 0) {
      std::perror("pipe2");
      std::exit(1);
    }
    struct sigaction action {};
    action.sa_handler = &StopSignals::on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks until one of the two arrives; returns it.
  int wait() {
    char byte = 0;
    while (read(pipe_[0], &byte, 1) < 0 && errno == EINTR) {
    }
    return received_.load();
  }

 private:
  static void on_signal(int signal) {
    const int saved = errno;
    received_.store(signal);
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = write(pipe_[1], &byte, 1);
    errno = saved;
  }

  static inline int pipe_[2] = {-1, -1};
  static inline std::atomic<int> received_{0};
};

}  // namespace parlino::tools
