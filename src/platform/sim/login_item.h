// Simulated login item: records every request; a test can script the next answers' failure.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/login_item.h"

namespace parlino::platform::sim {

class SimLoginItem final : public LoginItem {
 public:
  [[nodiscard]] Result<bool> set_enabled(bool enabled) override;
  // The scripted status, else 1 while enabled and 0 otherwise.
  [[nodiscard]] Result<int> status() const override;
  void script_status(std::optional<int> status);

  // While set, every request fails with this text and changes nothing.
  void fail_with(std::optional<std::string> error);
  std::vector<bool> requests() const;  // what was asked, in order
  bool enabled() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::vector<bool> requests_;
  bool enabled_ = false;
  std::optional<int> status_;
};

}  // namespace parlino::platform::sim
