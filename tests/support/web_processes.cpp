/*
 * Scans /proc for live children of this process whose executable is WebKitWebProcess.
 */
#include "support/web_processes.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace parlino::test {

std::set<int> web_processes() {
  std::set<int> out;
  const std::string parent = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can end between the listing and this read; it is then skipped.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command may hold spaces, the state and ppid follow the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    // For "123 (a b) S 77 1" this reads the state S and the parent 77.
    std::string state, ppid;
    rest >> state >> ppid;
    std::error_code ec;
    // The executable's name is compared because the kernel cuts the command name to 15 characters
    // and WebKitWebProcess has 16.
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (!ec && ppid == parent && state != "Z" && exe.filename() == "WebKitWebProcess") out.insert(std::stoi(pid));
  }
  return out;
}

}  // namespace parlino::test
