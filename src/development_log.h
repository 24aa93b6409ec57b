// The diagnostic log: started by the process entry once configuration and branding are loaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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

// The outcome of the durable voice-start checkpoint.
struct VoiceStartCheckpoint {
  std::string status;
  bool durable = false;
  std::uint64_t elapsed_ms = 0;
};
// Writes the durable checkpoint of a recording's start; status "disabled" (not durable, 0 ms)
// while the log is not running, which holds until its writer lands.
VoiceStartCheckpoint checkpoint_voice_start(std::string_view diagnostic_id, std::string_view task_id,
                                            std::optional<std::string_view> parent_task_id);
// Records which account a keyboard diagnostic context id belongs to; never fails. The log keeps
// no bindings yet, so this does nothing.
void bind_keyboard_context(std::string_view context_id, std::string_view account);

}  // namespace parlino::development_log
