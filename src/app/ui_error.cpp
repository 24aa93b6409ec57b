#include "app/ui_error.h"

#include "net/backend_error.h"

namespace parlino::app {

locale::UiError ui_error_ref(const Error& error) {
  auto ui = locale::UiError::from_error(error, kActionFailedId);
  // A backend answer's own code, status and diagnostic id replace whatever the chain's UiError had.
  if (const net::BackendHttpError* backend = net::find_backend_http_error(error)) {
    ui.code = backend->code;
    ui.status = backend->status;
    ui.diagnostic_id = backend->diagnostic_id;
  }
  return ui;
}

locale::UiError ui_error(Error error) { return ui_error_ref(error); }

}  // namespace parlino::app
