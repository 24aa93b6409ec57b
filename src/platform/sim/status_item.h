// Simulated status area: items are records; a test chooses menu entries and clicks as the
// desktop's panel would, or makes the area unavailable.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/status_item.h"

namespace parlino::platform::sim {

class SimStatusItem final : public StatusItem {
 public:
  explicit SimStatusItem(StatusItemOptions options) : options_(std::move(options)) {}
  const std::string& id() const override { return options_.id; }
  [[nodiscard]] Result<void> set_menu(std::vector<MenuEntry> menu) override;

  std::vector<MenuEntry> menu() const;
  std::string tooltip() const { return options_.tooltip; }
  const StatusIcon& icon() const { return options_.icon; }
  // As the panel reports them, on the calling thread.
  void choose(std::string_view id) const;
  void click(MouseButton button) const;

 private:
  mutable std::mutex mutex_;
  StatusItemOptions options_;
};

class SimStatusArea final : public StatusArea {
 public:
  [[nodiscard]] Result<std::shared_ptr<StatusItem>> create(StatusItemOptions options) override;
  // While set, creating fails with this text.
  void fail_with(std::optional<std::string> error);
  // The items created so far that still exist.
  std::vector<std::shared_ptr<SimStatusItem>> items() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::vector<std::weak_ptr<SimStatusItem>> items_;
};

}  // namespace parlino::platform::sim
