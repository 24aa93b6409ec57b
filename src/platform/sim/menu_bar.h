// Simulated application menus: exports are records; a test chooses entries as the desktop's
// menu would, or makes the desktop show no application menus.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/menu_bar.h"

namespace parlino::platform::sim {

class SimMenuBarHost final : public MenuBarHost {
 public:
  [[nodiscard]] Result<std::shared_ptr<ExportedMenuBar>> export_menu(
      std::uint64_t window_id, const MenuBar& bar, std::function<void(std::string_view id)> on_choose) override;
  [[nodiscard]] Result<void> show_about(const AboutInfo& about) override;

  // While set, exporting fails with this text.
  void fail_with(std::optional<std::string> error);
  // The menu bar exported last, as last updated, and its window; none before an export.
  std::optional<MenuBar> exported() const;
  std::optional<std::uint64_t> window() const;
  // As the desktop reports a choice, on the calling thread.
  void choose(std::string_view id) const;
  std::vector<AboutInfo> abouts() const;

 private:
  friend class SimExportedMenuBar;
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::optional<MenuBar> bar_;
  std::optional<std::uint64_t> window_;
  std::function<void(std::string_view)> on_choose_;
  std::vector<AboutInfo> abouts_;
};

}  // namespace parlino::platform::sim
