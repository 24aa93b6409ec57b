// Simulated menus and dialogs: menus answer from a queue (nothing chosen when it is empty),
// confirmations wait for a test's response, alerts are recorded; every request is recorded.
#pragma once

#include <deque>
#include <mutex>

#include "platform/native_dialogs.h"

namespace parlino::platform::sim {

class SimNativeDialogs final : public NativeDialogs {
 public:
  struct MenuRequest {
    std::uint64_t parent_id = 0;
    std::vector<NativeMenuItem> items;
    ContentPoint at;
  };
  struct ConfirmRequest {
    std::uint64_t parent_id = 0;
    ConfirmDialog dialog;
  };
  // Runs on the main thread while a menu is open, before it answers.
  using WhileOpen = std::function<void()>;

  [[nodiscard]] Result<std::optional<std::size_t>> menu(std::uint64_t parent_id, const std::vector<NativeMenuItem>& items,
                                                        ContentPoint at) override;
  [[nodiscard]] Result<void> confirm(std::uint64_t parent_id, const ConfirmDialog& dialog,
                                     std::function<void(int response)> done) override;
  [[nodiscard]] Result<void> alert(const std::string& title, const std::string& body) override;

  void choose(Result<std::optional<std::size_t>> answer);
  void while_menu_open(WhileOpen hook);
  // Answers the oldest open confirmation; false when none is open.
  bool respond(int response);
  // Drops the oldest open confirmation unanswered; false when none is open.
  bool abandon();
  std::vector<MenuRequest> menus() const;
  std::vector<ConfirmRequest> confirmations() const;
  std::size_t open_confirmations() const;
  std::vector<std::pair<std::string, std::string>> alerts() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Result<std::optional<std::size_t>>> choices_;
  WhileOpen while_open_;
  std::vector<MenuRequest> menus_;
  std::vector<ConfirmRequest> confirmations_;
  std::deque<std::function<void(int)>> open_;
  std::vector<std::pair<std::string, std::string>> alerts_;
};

}  // namespace parlino::platform::sim
