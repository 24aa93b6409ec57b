#include "platform/linux/proc_identity.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/application_names.h"

namespace parlino::platform::linux_desktop {
namespace {

constexpr std::size_t kPathBuffer = 4096;
// A command line longer than this is read no further: a script comes among its first words.
constexpr std::size_t kCommandLineLimit = 64 * 1024;

std::optional<std::string> link_target(const std::string& path) {
  std::string buffer(kPathBuffer, '\0');
  auto n = readlink(path.c_str(), buffer.data(), buffer.size());
  if (n <= 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::optional<std::uint64_t> boot_time() {
  std::ifstream in("/proc/stat");
  std::string key;
  std::uint64_t value = 0;
  std::string line;
  while (std::getline(in, line))
    if (std::istringstream(line) >> key >> value && key == "btime") return value;
  return std::nullopt;
}

}  // namespace

std::optional<ProcessRecord> ProcProcessTable::record(std::int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // "pid (comm) state ppid ..." where comm may hold spaces and parentheses: fields after the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::int64_t reported = 0;
  if (std::from_chars(stat.data(), stat.data() + stat.size(), reported).ec != std::errc()) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  std::uint64_t start_ticks = 0;
  // Field 22 (starttime) is the 20th after the command.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
    if (i == 22 && std::from_chars(field.data(), field.data() + field.size(), start_ticks).ec != std::errc())
      return std::nullopt;
  }
  auto hz = sysconf(_SC_CLK_TCK);
  auto boot = boot_time();
  if (hz <= 0 || !boot) return std::nullopt;
  auto ticks_per_second = static_cast<std::uint64_t>(hz);
  return ProcessRecord{reported, *boot + start_ticks / ticks_per_second,
                       (start_ticks % ticks_per_second) * 1000000 / ticks_per_second};
}

std::optional<std::string> ProcProcessTable::executable(std::int32_t pid) {
  return link_target("/proc/" + std::to_string(pid) + "/exe");
}

std::string ProcProcessTable::script(std::int32_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const auto exe = link_target(dir + "/exe");
  if (!exe) return {};
  std::ifstream in(dir + "/cmdline", std::ios::binary);
  std::string line(kCommandLineLimit, '\0');
  in.read(line.data(), static_cast<std::streamsize>(line.size()));
  line.resize(static_cast<std::size_t>(in.gcount()));
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start < line.size();) {
    const auto end = std::min(line.find('\0', start), line.size());
    arguments.emplace_back(line, start, end - start);
    start = end + 1;
  }
  return interpreter_script(*exe, arguments, link_target(dir + "/cwd").value_or(""));
}

std::int32_t ProcProcessTable::own_pid() { return static_cast<std::int32_t>(getpid()); }

}  // namespace parlino::platform::linux_desktop
