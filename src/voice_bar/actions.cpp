/*
 * Turns the page's action text, and the card number that may come with it, into one typed
 * VoiceBarAction. Words are compared whole and prefixes by their start, and the first match
 * returns. Actions that work on a card fail without a number, and text that matches nothing is an
 * error.
 */
#include "voice_bar/actions.h"

#include "output_mode/languages.h"

namespace parlino::voice_bar {

Result<VoiceBarAction> parse_action(std::string_view text, std::optional<std::uint64_t> card_id) {
  constexpr std::string_view kCancelFinish = "cancel-voice-finish:";
  constexpr std::string_view kRetryRecording = "retry-recording:";
  constexpr std::string_view kSelectTarget = "select-target:";
  auto card = [&]() -> Result<std::uint64_t> {
    if (!card_id) return fail(kMissingCardId);
    return *card_id;
  };
  // Each request gets a fresh id, by which it is matched later. The action keeps only a view of
  // the event name, so the name must be a constant, not a temporary string.
  auto surface = [&](std::string_view event) -> Result<VoiceBarAction> {
    const auto id = PARLINO_TRY(card());
    return action::OpenCardSurface{Uuid::new_v4(), event, id};
  };

  if (text == "cancel") return action::Cancel{};
  // The rest of the text is the task id, taken as it is: cancel-voice-finish:a1 gives a1, and
  // nothing after the colon gives an empty id.
  if (text.starts_with(kCancelFinish)) return action::CancelVoiceFinish{std::string(text.substr(kCancelFinish.size()))};
  if (text == "finish") return action::Finish{};
  if (text.starts_with(kRetryRecording)) {
    auto task = Uuid::parse(text.substr(kRetryRecording.size()));
    if (!task) return fail(kInvalidRetryTask);
    return action::RetryRecording{*task};
  }
  if (text == "retry-voice-finish") return action::RetryVoiceFinish{PARLINO_TRY(card())};
  if (text == "retry-insert") return action::RetryInsert{PARLINO_TRY(card())};
  if (text == "copy-result") return action::CopyResult{PARLINO_TRY(card())};
  if (text == "undo-cancel") return action::UndoCancel{PARLINO_TRY(card())};
  if (text == "dismiss-popup") return action::DismissPopup{PARLINO_TRY(card())};
  if (text == "open-microphone-permission") return action::OpenMicrophonePermission{};
  if (text == "open-accessibility-permission") return action::OpenAccessibilityPermission{};
  if (text == "open-result") return surface(kNavigateHistory);
  if (text == "open-account") return surface(kOpenAccount);
  if (text == "open-microphone-settings") return surface(kNavigateVoiceSettings);
  // Works both ways: with a card it opens that card's view, without one it becomes a plain action.
  if (text == "add-translation-target") {
    if (!card_id) return action::AddTranslationTarget{};
    return surface(kAddTranslationFavorite);
  }
  if (text == "open-sign-in") return action::OpenSignIn{};
  if (text == "open-translation-settings") return action::OpenTranslationSettings{};
  if (text.starts_with(kSelectTarget)) {
    auto language = output_mode::normalize_target_language(text.substr(kSelectTarget.size()));
    if (!language) return fail(kInvalidTarget);
    return action::SelectTarget{std::move(*language)};
  }
  if (text == "start-update") return action::StartUpdate{};
  return fail(kUnknownAction);
}

}  // namespace parlino::voice_bar
