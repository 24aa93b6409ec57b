// The application's quit path as the dictation controller uses it: the menu-bar item's and the
// installer's requests, and the save handshake with the windows before a quit.
#pragma once

#include <string>
#include <variant>

#include "core/channel.h"
#include "core/error.h"
#include "core/task.h"

namespace parlino::tray {

namespace action {
// The system asked to terminate; the answer waits for the controller.
struct Quit {
  std::string request_id;
};
// The update installer asks the application to quit.
struct ShutdownRequest {};
}  // namespace action
using TrayAction = std::variant<action::Quit, action::ShutdownRequest>;
using ActionReceiver = rt::Receiver<TrayAction>;

class Termination {
 public:
  virtual ~Termination() = default;
  // Asks the application to quit through the normal termination path.
  [[nodiscard]] virtual Result<void> request_quit() = 0;
  // The save handshake with the windows, bounded by its own time-out: whether the quit may go on.
  virtual rt::Task<Result<bool>> prepare_shutdown(std::string request_id) = 0;
  [[nodiscard]] virtual Result<void> cancel_shutdown(const std::string& request_id) = 0;
};

}  // namespace parlino::tray
