// The output and translation settings as values: the output mode, the cleanup flags, the
// translation target with its favourites and the translation shortcut. The history store keeps them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace parlino::output_mode {

enum class OutputMode { Raw, RawTranslate, SmartCleanup, CleanupTranslate };
std::string_view output_mode_name(OutputMode mode);  // "raw", "raw_translate", ...

struct OutputSettings {
  OutputMode output_mode = OutputMode::SmartCleanup;
  bool voice_cleanup_enabled = true;
  bool translation_shortcut_cleanup_enabled = true;
  OutputMode translation_output_mode = OutputMode::CleanupTranslate;
  std::optional<std::string> target_language;
  std::vector<std::string> target_language_favorites;
  std::string translation_hotkey;

  bool operator==(const OutputSettings&) const = default;
};
// Members in the order of the record; `target_language` null when absent.
void to_json(nlohmann::ordered_json& j, const OutputSettings& s);

}  // namespace parlino::output_mode
