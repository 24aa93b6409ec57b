// The login item's fallback: a per-user property list under the home folder's Library/LaunchAgents
// that starts the program at login, loaded with launchctl. This desktop has none (the default
// backend is absent); the simulated backend runs the same steps against a private home folder and
// a scripted launchctl.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace parlino::platform {

struct LaunchctlOutput {
  int status = 0;
  std::string out;
  std::string err;
};

class LoginFallback {
 public:
  virtual ~LoginFallback() = default;
  // The user's home folder; an error text when it is not known.
  [[nodiscard]] virtual Result<std::filesystem::path> home() const = 0;
  // The program the entry starts; an error text when it cannot be found.
  [[nodiscard]] virtual Result<std::filesystem::path> executable() const = 0;
  // Runs launchctl with the arguments to its end; an error when it cannot be run.
  [[nodiscard]] virtual Result<LaunchctlOutput> launchctl(const std::vector<std::string>& args) = 0;
  virtual unsigned user_id() const = 0;
  // Whether this process was started by the entry (with the login-launch argument).
  virtual bool launched_by_fallback() const = 0;
};

// The process-wide backend; none on this desktop unless one was installed.
std::shared_ptr<LoginFallback> login_fallback();
void install_login_fallback(std::shared_ptr<LoginFallback> fallback);

}  // namespace parlino::platform
