#include "app/ui_error.h"

namespace parlino::app {

// The backend HTTP error's code, status and diagnostic id are copied in here once the backend
// client's error type exists.
locale::UiError ui_error_ref(const Error& error) { return locale::UiError::from_error(error, kActionFailedId); }

locale::UiError ui_error(Error error) { return ui_error_ref(error); }

}  // namespace parlino::app
