#include "output_mode/output_selection.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "locale/message.h"
#include "output_mode/languages.h"

namespace parlino::output_mode {
namespace {

std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

constexpr std::uint64_t kPromptCharsCap = 8000;

}  // namespace

bool is_translation_mode(OutputMode mode) { return mode == OutputMode::RawTranslate || mode == OutputMode::CleanupTranslate; }
bool is_cleanup_mode(OutputMode mode) { return mode == OutputMode::SmartCleanup || mode == OutputMode::CleanupTranslate; }

Result<OutputMode> read_output_mode(std::string_view name) {
  for (auto mode : {OutputMode::Raw, OutputMode::RawTranslate, OutputMode::SmartCleanup, OutputMode::CleanupTranslate})
    if (output_mode::output_mode_name(mode) == name) return mode;
  return fail(fmt::format("unknown variant `{}`, expected one of `raw`, `raw_translate`, `smart_cleanup`, "
                          "`cleanup_translate`",
                          name));
}

Result<std::optional<OutputMode>> read_optional_output_mode(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return fail("invalid type: expected an output mode string");
  return PARLINO_TRY(read_output_mode(value.get_ref<const std::string&>()));
}

Result<OutputSelection> OutputSelection::create(OutputMode mode, std::optional<std::string_view> target_language) {
  if (!output_mode::is_translation_mode(mode)) return OutputSelection{mode, std::nullopt, std::nullopt};
  auto target = target_language ? normalize_target_language(*target_language) : std::nullopt;
  if (!target) return fail(locale::LocalizedMessage(std::string(kChooseTranslationLanguageFirst)));
  return OutputSelection{mode, std::move(target), std::nullopt};
}

OutputSelection seal_translation_selection(const OutputSelection& selection,
                                           const std::optional<std::string>& stop_target) {
  OutputSelection sealed = selection;
  if (!selection.is_translation_mode()) return sealed;
  auto target = stop_target ? normalize_target_language(*stop_target) : std::nullopt;
  if (!target && selection.target_language) target = normalize_target_language(*selection.target_language);
  sealed.target_language = std::move(target);
  return sealed;
}

std::optional<CleanupProfile> OutputSelection::normalized_cleanup_profile() const {
  if (!is_cleanup_mode() || !cleanup_profile) return std::nullopt;
  CleanupProfile profile = *cleanup_profile;
  if (profile.cleanup_mode == productivity::CleanupMode::Raw) profile.cleanup_mode = productivity::CleanupMode::Cleanup;
  if (profile.cleanup_mode != productivity::CleanupMode::Custom) profile.custom_cleanup_prompt.clear();
  return profile;
}

Result<std::optional<CleanupProfile>> OutputSelection::cleanup_profile_for_policy(
    const std::optional<CleanupProfilePolicy>& policy) const {
  auto profile = normalized_cleanup_profile();
  if (!profile) return std::nullopt;
  if (policy && policy->supported()) {
    if (profile->cleanup_mode != productivity::CleanupMode::Custom) return profile;
    if (utf8::trim_whitespace(profile->custom_cleanup_prompt).empty()) return fail(kCustomRulesEmpty);
    if (code_points(profile->custom_cleanup_prompt) > std::min(policy->max_prompt_chars, kPromptCharsCap))
      return fail(kCustomRulesTooLong);
    return profile;
  }
  if (cleanup_profile->message_style != productivity::MessageStyle::Formal ||
      cleanup_profile->cleanup_mode == productivity::CleanupMode::Custom)
    return fail(kRulesUnsupported);
  return std::nullopt;
}

}  // namespace parlino::output_mode
