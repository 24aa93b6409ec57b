/*
 * Turns a card id into its kind byte by exact comparison with a fixed table; an unknown id gives
 * none. Two microphone ids share a byte, as do the two result ids, so a byte cannot always be
 * turned back into its id.
 */
#include <array>
#include <utility>

#include "voice_bar/voice_bar.h"

namespace parlino::voice_bar {

std::optional<std::uint8_t> notice_kind(std::string_view card_id) {
  static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 10> kKinds{{
      {"microphone_permission", kNoticeMicrophonePermission},
      {"accessibility_permission", kNoticeAccessibility},
      {"microphone_unavailable", kNoticeMicrophone},
      {"microphone_disconnected", kNoticeMicrophone},
      {"sign_in_required", kNoticeSignIn},
      {"translation_language_required", kNoticeTranslationLanguage},
      {"late_voice_result", kNoticeResult},
      {"recognition_result", kNoticeResult},
      {"recording_cancelled", kNoticeRecordingCancelled},
      {"silence_check", kNoticeSilenceCheck},
  }};
  for (auto [id, kind] : kKinds)
    if (id == card_id) return kind;
  return std::nullopt;
}

}  // namespace parlino::voice_bar
