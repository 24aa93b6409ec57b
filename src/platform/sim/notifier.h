// Simulated notifier: records every notification; a test can make the next ones fail.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/notifier.h"

namespace parlino::platform::sim {

class SimNotifier final : public Notifier {
 public:
  struct Shown {
    std::string title;
    std::string body;
    bool operator==(const Shown&) const = default;
  };

  [[nodiscard]] Result<void> notify(std::string_view title, std::string_view body) override;

  // While set, every notification fails with this text and is not recorded.
  void fail_with(std::optional<std::string> error);
  std::vector<Shown> shown() const;  // in order

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::vector<Shown> shown_;
};

}  // namespace parlino::platform::sim
