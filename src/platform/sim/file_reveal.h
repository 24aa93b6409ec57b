// Simulated file reveal: records every file it was asked to show; a test can make the next ones fail.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_reveal.h"

namespace parlino::platform::sim {

class SimFileReveal final : public FileReveal {
 public:
  [[nodiscard]] Result<void> reveal(const std::filesystem::path& file) override;

  // While set, every reveal fails with this text and records nothing.
  void fail_with(std::optional<std::string> error);
  std::vector<std::filesystem::path> revealed() const;  // in order

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::vector<std::filesystem::path> revealed_;
};

}  // namespace parlino::platform::sim
