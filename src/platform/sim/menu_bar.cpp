/*
 * Keeps the last exported menu bar, its window and its choice handler in the host, where tests
 * read them. The handle returned by an export writes its updates back into the host under the
 * host's mutex.
 */
#include "platform/sim/menu_bar.h"

namespace parlino::platform::sim {

class SimExportedMenuBar final : public ExportedMenuBar {
 public:
  explicit SimExportedMenuBar(SimMenuBarHost& host) : host_(host) {}
  Result<void> update(const MenuBar& bar) override {
    std::lock_guard lock(host_.mutex_);
    // Only the bar changes here; the window and the handler stay those of the last export.
    host_.bar_ = bar;
    return {};
  }

 private:
  // A plain reference, so the host must outlive each handle it returned.
  SimMenuBarHost& host_;
};

Result<std::shared_ptr<ExportedMenuBar>> SimMenuBarHost::export_menu(std::uint64_t window_id, const MenuBar& bar,
                                                                     std::function<void(std::string_view)> on_choose) {
  std::lock_guard lock(mutex_);
  if (failure_) return fail(*failure_);
  bar_ = bar;
  window_ = window_id;
  on_choose_ = std::move(on_choose);
  return std::shared_ptr<ExportedMenuBar>(std::make_shared<SimExportedMenuBar>(*this));
}

Result<void> SimMenuBarHost::show_about(const AboutInfo& about) {
  std::lock_guard lock(mutex_);
  abouts_.push_back(about);
  return {};
}

void SimMenuBarHost::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

std::optional<MenuBar> SimMenuBarHost::exported() const {
  std::lock_guard lock(mutex_);
  return bar_;
}

std::optional<std::uint64_t> SimMenuBarHost::window() const {
  std::lock_guard lock(mutex_);
  return window_;
}

void SimMenuBarHost::choose(std::string_view id) const {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(mutex_);
    // The handler is copied and runs after the lock is released, since it may call back into the
    // host, for example to update the menu, and the mutex is not recursive.
    handler = on_choose_;
  }
  if (handler) handler(id);
}

std::vector<AboutInfo> SimMenuBarHost::abouts() const {
  std::lock_guard lock(mutex_);
  return abouts_;
}

}  // namespace parlino::platform::sim
