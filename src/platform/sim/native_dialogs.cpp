/*
 * Plays the user for menus and confirmations. A menu is answered at once from the queued choices,
 * while a confirmation parks its callback until respond() or abandon() takes it, oldest first.
 * Requests are kept as history apart from the open callbacks, so an answered confirmation still
 * shows in confirmations() but no longer counts as open.
 */
#include "platform/sim/native_dialogs.h"

namespace parlino::platform::sim {

Result<std::optional<std::size_t>> SimNativeDialogs::menu(std::uint64_t parent_id,
                                                          const std::vector<NativeMenuItem>& items, ContentPoint at) {
  WhileOpen hook;
  {
    std::lock_guard lock(mutex_);
    menus_.push_back({parent_id, items, at});
    hook = while_open_;
  }
  // Runs without the lock and before the queue is read, so the hook can call choose() to supply
  // the answer for this very menu.
  if (hook) hook();
  std::lock_guard lock(mutex_);
  if (choices_.empty()) return std::optional<std::size_t>();
  auto answer = std::move(choices_.front());
  choices_.pop_front();
  return answer;
}

Result<void> SimNativeDialogs::confirm(std::uint64_t parent_id, const ConfirmDialog& dialog,
                                       std::function<void(int)> done) {
  std::lock_guard lock(mutex_);
  confirmations_.push_back({parent_id, dialog});
  open_.push_back(std::move(done));
  return {};
}

Result<void> SimNativeDialogs::alert(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  alerts_.emplace_back(title, body);
  return {};
}

void SimNativeDialogs::choose(Result<std::optional<std::size_t>> answer) {
  std::lock_guard lock(mutex_);
  choices_.push_back(std::move(answer));
}

void SimNativeDialogs::while_menu_open(WhileOpen hook) {
  std::lock_guard lock(mutex_);
  while_open_ = std::move(hook);
}

bool SimNativeDialogs::respond(int response) {
  std::function<void(int)> done;
  {
    std::lock_guard lock(mutex_);
    if (open_.empty()) return false;
    // Taken off the queue before it is called, so a callback that opens another confirmation or
    // responds again neither deadlocks nor meets itself.
    done = std::move(open_.front());
    open_.pop_front();
  }
  done(response);
  return true;
}

bool SimNativeDialogs::abandon() {
  // Declared outside the locked block so that destroying the callback, and whatever it captured,
  // happens without the mutex held.
  std::function<void(int)> dropped;
  {
    std::lock_guard lock(mutex_);
    if (open_.empty()) return false;
    dropped = std::move(open_.front());
    open_.pop_front();
  }
  return true;  // released here, outside the lock
}

std::vector<SimNativeDialogs::MenuRequest> SimNativeDialogs::menus() const {
  std::lock_guard lock(mutex_);
  return menus_;
}

std::vector<SimNativeDialogs::ConfirmRequest> SimNativeDialogs::confirmations() const {
  std::lock_guard lock(mutex_);
  return confirmations_;
}

std::size_t SimNativeDialogs::open_confirmations() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

std::vector<std::pair<std::string, std::string>> SimNativeDialogs::alerts() const {
  std::lock_guard lock(mutex_);
  return alerts_;
}

}  // namespace parlino::platform::sim
