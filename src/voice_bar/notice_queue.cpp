/*
 * Answers what a notice kind is called, how urgent it is and whether it persists from one table,
 * and maps bytes and reason codes to kinds. The queue in the header compares these ranks to decide
 * which card is current, so changing a rank changes which card interrupts which. A new kind needs
 * a row here before `kind_of` accepts its byte.
 */
#include "voice_bar/notice_queue.h"

#include <array>

namespace parlino::voice_bar::capsule_notice {
namespace {

struct KindRow {
  NoticeKind kind;
  std::string_view name;
  int rank;
  bool persistent;
};

// A recording-cancelled card, rank 1, replaces a current recognition result, rank 2; a silence
// check, rank 4, waits behind it. The persistent kinds are exactly those of rank 0.
constexpr std::array<KindRow, 9> kKindRows{{
    {NoticeKind::MicrophonePermission, "microphone-permission", 0, true},
    {NoticeKind::AccessibilityPermission, "accessibility-permission", 0, true},
    {NoticeKind::MicrophoneUnavailable, "microphone-unavailable", 0, true},
    {NoticeKind::SignInRequired, "sign-in-required", 0, true},
    {NoticeKind::TranslationLanguage, "translation-language", 3, false},
    {NoticeKind::RecognitionResult, "recognition-result", 2, false},
    {NoticeKind::VoiceFinishFailure, "voice-finish-failure", 2, false},
    {NoticeKind::RecordingCancelled, "recording-cancelled", 1, false},
    {NoticeKind::SilenceCheck, "silence-check", 4, false},
}};

const KindRow& row(NoticeKind kind) {
  for (const auto& r : kKindRows)
    if (r.kind == kind) return r;
  return kKindRows.front();  // every enumerator has a row
}

}  // namespace

std::optional<NoticeKind> kind_of(std::uint8_t byte) {
  // Byte 4 has no row, so it gives none instead of a value outside the enum.
  for (const auto& r : kKindRows)
    if (static_cast<std::uint8_t>(r.kind) == byte) return r.kind;
  return std::nullopt;
}

std::string_view name(NoticeKind kind) { return row(kind).name; }
int rank(NoticeKind kind) { return row(kind).rank; }
bool persistent(NoticeKind kind) { return row(kind).persistent; }

std::optional<NoticeKind> notice_kind(std::string_view reason) {
  static constexpr std::array<std::pair<std::string_view, NoticeKind>, 11> kReasons{{
      {"microphone_permission", NoticeKind::MicrophonePermission},
      {"accessibility_required", NoticeKind::AccessibilityPermission},
      {"microphone", NoticeKind::MicrophoneUnavailable},
      {"microphone_unavailable", NoticeKind::MicrophoneUnavailable},
      {"microphone_disconnected", NoticeKind::MicrophoneUnavailable},
      {"sign_in_required", NoticeKind::SignInRequired},
      {"translation_language_required", NoticeKind::TranslationLanguage},
      {"late_voice_result", NoticeKind::RecognitionResult},
      {"recognition_result", NoticeKind::RecognitionResult},
      {"recording_cancelled", NoticeKind::RecordingCancelled},
      {"silence_check", NoticeKind::SilenceCheck},
  }};
  for (auto [code, kind] : kReasons)
    if (code == reason) return kind;
  return std::nullopt;
}

}  // namespace parlino::voice_bar::capsule_notice
