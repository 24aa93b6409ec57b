/*
 * Answers launchctl commands from an in-memory set of loaded services. Each call is logged first,
 * then checked against the failure set for its verb, and only then interpreted, so the log also
 * holds calls that failed or made no sense. Tests can seed or clear the set directly, and one
 * mutex guards log, failures and set.
 */
#include "platform/sim/login_fallback.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace parlino::platform::sim {

Result<std::filesystem::path> SimLoginFallback::home() const {
  if (!home_) return fail("macOS home directory is unavailable");
  return *home_;
}

Result<std::filesystem::path> SimLoginFallback::executable() const { return executable_; }

Result<LaunchctlOutput> SimLoginFallback::launchctl(const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("{}", fmt::join(args, " ")));
  if (args.empty()) return LaunchctlOutput{64, "", "usage"};
  const std::string& verb = args[0];
  // The failure is used up by this call. It is looked up before the argument count is checked, so
  // a malformed call spends it too.
  if (auto it = failures_.find(verb); it != failures_.end()) {
    LaunchctlOutput failed{1, "", it->second};
    failures_.erase(it);
    return failed;
  }
  // print <service>; bootout <service>; bootstrap <domain> <path>: the service is the path's label.
  if (verb == "print" && args.size() == 2) return LaunchctlOutput{loaded_.contains(args[1]) ? 0 : 113, "", ""};
  if (verb == "bootout" && args.size() == 2) {
    if (loaded_.erase(args[1]) == 0) return LaunchctlOutput{3, "", "No such process"};
    return LaunchctlOutput{};
  }
  if (verb == "bootstrap" && args.size() == 3) {
    // With "gui/501" and "/tmp/a.b.plist" the service is "gui/501/a.b": stem drops only the last
    // extension.
    const std::string service = args[1] + "/" + std::filesystem::path(args[2]).stem().string();
    if (!std::filesystem::exists(args[2])) return LaunchctlOutput{5, "", "Input/output error"};
    loaded_.insert(service);
    return LaunchctlOutput{};
  }
  return LaunchctlOutput{64, "", "unknown subcommand"};
}

void SimLoginFallback::fail_next(std::string verb, std::string error) {
  std::lock_guard lock(mutex_);
  // One failure is kept per verb; a second one set before the first is used replaces it.
  failures_[std::move(verb)] = std::move(error);
}

void SimLoginFallback::set_loaded(const std::string& service, bool loaded) {
  std::lock_guard lock(mutex_);
  if (loaded) loaded_.insert(service);
  else loaded_.erase(service);
}

std::vector<std::string> SimLoginFallback::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace parlino::platform::sim
