// Simulated URL opener: records every URL it was given; a test can make the next ones fail or act
// on each one (a test browser).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/url_opener.h"

namespace parlino::platform::sim {

class SimUrlOpener final : public UrlOpener {
 public:
  struct Opened {
    std::string url;
    bool waited = false;  // through open_and_wait
    bool operator==(const Opened&) const = default;
  };
  // Runs on the opener's caller after the URL was recorded.
  using Handler = std::function<void(const std::string& url)>;

  [[nodiscard]] Result<void> open(std::string_view url) override;
  [[nodiscard]] Result<void> open_and_wait(std::string_view url) override;

  // While set, every open fails with this text and records nothing.
  void fail_with(std::optional<std::string> error);
  void on_open(Handler handler);
  std::vector<Opened> opened() const;  // in order

 private:
  [[nodiscard]] Result<void> record(std::string_view url, bool waited);

  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  Handler handler_;
  std::vector<Opened> opened_;
};

}  // namespace parlino::platform::sim
