// The diagnostic log: started by the process entry once configuration and branding are loaded.
#pragma once

#include <filesystem>
#include <string_view>

#include "config/app_config.h"
#include "core/error.h"

namespace parlino::development_log {

// Checks the product id, creates the private logs directory and starts the log; returns the
// directory the log writes to.
[[nodiscard]] Result<std::filesystem::path> init(const config::DiagnosticsConfig& config, std::string_view product_id);
[[nodiscard]] Result<void> flush();
// Ties later events of a recording or task id to the owning account. The log keeps no such
// bindings yet, so this does nothing until its writer lands.
void bind_recording(std::string_view id, std::string_view account_identity);
void shutdown();
// Records which account a keyboard diagnostic context id belongs to; never fails. The log keeps
// no bindings yet, so this does nothing.
void bind_keyboard_context(std::string_view context_id, std::string_view account);

}  // namespace parlino::development_log
