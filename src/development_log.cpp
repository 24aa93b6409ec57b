#include "development_log.h"

#include "platform_paths.h"

namespace parlino::development_log {
namespace {

constexpr std::string_view kInvalidProductId = "invalid diagnostic product id";
constexpr std::string_view kCreateDirectoryFailed = "failed to create diagnostic log directory";

}  // namespace

// The JSON Lines writer comes with the diagnostic log module; the directory and its checks are in
// place so that start-up fails the same way it will then.
Result<std::filesystem::path> init(const config::DiagnosticsConfig&, std::string_view product_id) {
  if (!platform_paths::is_safe_product_id(product_id)) return fail(kInvalidProductId);
  return platform_paths::create_app_directory(product_id, platform_paths::AppDirectoryKind::Logs)
      .context(kCreateDirectoryFailed);
}

Result<void> flush() { return {}; }

void bind_recording(std::string_view, std::string_view) {}

void shutdown() {}

VoiceStartCheckpoint checkpoint_voice_start(std::string_view, std::string_view, std::optional<std::string_view>) {
  return VoiceStartCheckpoint{.status = "disabled", .durable = false, .elapsed_ms = 0};
}

void bind_keyboard_context(std::string_view, std::string_view) {}

}  // namespace parlino::development_log
