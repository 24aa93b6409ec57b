// How often a thread of this process went to sleep and was woken: the voluntary context switches
// the kernel counts for it, found by its name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace parlino::test {

// The count so far of this process's thread named `name` (as the kernel keeps it: the first 15
// characters); none without such a thread.
inline std::optional<std::uint64_t> thread_wakeups(std::string_view name) {
  const std::string kept(name.substr(0, 15));
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != kept) continue;
    std::ifstream status(task.path() / "status");
    while (std::getline(status, line))
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stoull(line.substr(24));
  }
  return std::nullopt;
}

}  // namespace parlino::test
