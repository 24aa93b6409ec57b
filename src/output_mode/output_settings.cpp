#include "output_mode/output_settings.h"

#include <nlohmann/json.hpp>

namespace parlino::output_mode {

std::string_view output_mode_name(OutputMode mode) {
  switch (mode) {
    case OutputMode::Raw: return "raw";
    case OutputMode::RawTranslate: return "raw_translate";
    case OutputMode::SmartCleanup: return "smart_cleanup";
    case OutputMode::CleanupTranslate: return "cleanup_translate";
  }
  return "raw";
}

void to_json(nlohmann::ordered_json& j, const OutputSettings& s) {
  j = nlohmann::ordered_json::object();
  j["output_mode"] = output_mode_name(s.output_mode);
  j["voice_cleanup_enabled"] = s.voice_cleanup_enabled;
  j["translation_shortcut_cleanup_enabled"] = s.translation_shortcut_cleanup_enabled;
  j["translation_output_mode"] = output_mode_name(s.translation_output_mode);
  j["target_language"] = s.target_language ? nlohmann::ordered_json(*s.target_language) : nullptr;
  j["target_language_favorites"] = s.target_language_favorites;
  j["translation_hotkey"] = s.translation_hotkey;
}

}  // namespace parlino::output_mode
