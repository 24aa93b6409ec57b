#include "support/xvfb.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/process.h"

namespace parlino::test {

std::unique_ptr<Xvfb> Xvfb::start(std::string& why_not, const std::string& screen) {
  auto program = testing::find_program("Xvfb");
  if (!program) {
    why_not = "Xvfb is not installed";
    return nullptr;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    why_not = "pipe failed";
    return nullptr;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // The server ends with the test process, and holds none of its descriptors (a lock held by
    // whatever runs the tests must not outlive them in a server).
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The server writes the display number it chose to fd 3.
    dup2(fds[1], 3);
    close_range(4, ~0U, 0);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execl(program->c_str(), "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", screen.c_str(), "-noreset",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // Generous bound: the server usually answers within a second.
  while (number.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0) {
    char buf[32];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, std::size_t(n));
  }
  close(fds[0]);
  if (number.empty() || number.find('\n') == std::string::npos) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    why_not = "Xvfb did not report a display";
    return nullptr;
  }
  number.resize(number.find('\n'));
  return std::unique_ptr<Xvfb>(new Xvfb(pid, ":" + number));
}

Xvfb::~Xvfb() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

}  // namespace parlino::test
