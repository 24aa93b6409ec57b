// Sets or unsets environment variables for a scope and restores the previous values after it.
// The environment is process-wide: use it only from the test's own thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parlino::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace parlino::test
