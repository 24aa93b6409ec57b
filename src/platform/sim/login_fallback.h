// The simulated login fallback: a private home folder, a given executable and a launchctl that keeps
// the loaded services in memory. A test can make the next calls of one verb fail.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/login_fallback.h"

namespace parlino::platform::sim {

class SimLoginFallback final : public LoginFallback {
 public:
  SimLoginFallback(std::optional<std::filesystem::path> home, std::filesystem::path executable,
                   bool launched_by_fallback = false)
      : home_(std::move(home)), executable_(std::move(executable)), launched_by_fallback_(launched_by_fallback) {}

  [[nodiscard]] Result<std::filesystem::path> home() const override;
  [[nodiscard]] Result<std::filesystem::path> executable() const override;
  [[nodiscard]] Result<LaunchctlOutput> launchctl(const std::vector<std::string>& args) override;
  unsigned user_id() const override { return 501; }
  bool launched_by_fallback() const override { return launched_by_fallback_; }

  // The next call of `verb` ("print", "bootout", "bootstrap") exits 1 with `error` on stderr.
  void fail_next(std::string verb, std::string error);
  void set_loaded(const std::string& service, bool loaded);
  // Every call, its arguments joined by spaces.
  std::vector<std::string> calls() const;

 private:
  std::optional<std::filesystem::path> home_;
  std::filesystem::path executable_;
  bool launched_by_fallback_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> failures_;
  std::set<std::string> loaded_;
  std::vector<std::string> calls_;
};

}  // namespace parlino::platform::sim
