#include "app/delivery_commands.h"

#include <exception>

#include "delivery/paste.h"
#include "platform/key_poster.h"

namespace parlino::app {

shell::Json desktop_platform_status(const shell::App&) {
  return shell::Json{{"platform", "linux"},
                     {"permissions",
                      {{"event_posting", {{"supported", true}, {"authorized", platform::key_poster()->trusted()}}}}}};
}

void register_delivery_commands(shell::Dispatcher& d) {
  using namespace shell;
  // A task command: the permission request blocks, on the blocking pool.
  d.add("desktop_request_text_delivery_permission", Mode::Task,
        [](App app, Window caller) -> CommandResult<Json> {
          if (caller.label() != "main" && caller.label() != "settings")
            return std::unexpected(CommandError(std::string(kPermissionWindowNotAllowed)));
          bool requested = true;
          try {
            (void)delivery::request_posting_permission();
          } catch (const std::exception&) {
            requested = false;
          }
          auto status = desktop_platform_status(app);
          (void)app.emit(kPlatformStatusEvent, status);
          if (!requested) return std::unexpected(CommandError(std::string(kPermissionRequestFailed)));
          return status;
        },
        app_handle(), calling_window());
}

}  // namespace parlino::app
