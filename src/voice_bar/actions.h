// The voice bar's actions as the controller receives them: parsed from the page's action text and
// card id (the number of the card's notice).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/uuid.h"

namespace parlino::voice_bar {

inline constexpr std::string_view kMissingCardId = "missing card id";
inline constexpr std::string_view kUnknownAction = "unsupported Voice Bar action";
inline constexpr std::string_view kInvalidRetryTask = "invalid recording retry task";
inline constexpr std::string_view kInvalidTarget = "invalid translation target";

// Events the main window receives when a card opens one of its views.
inline constexpr std::string_view kNavigateHistory = "parlino:navigate-history";
inline constexpr std::string_view kOpenAccount = "parlino:open-account";
inline constexpr std::string_view kNavigateVoiceSettings = "parlino:navigate-voice-settings";
inline constexpr std::string_view kAddTranslationFavorite = "parlino:add-translation-favorite";
inline constexpr std::string_view kOpenSignIn = "parlino:open-sign-in";

namespace action {
struct Cancel {};
struct CancelVoiceFinish {
  std::string task_id;
};
struct Finish {};
struct RetryRecording {
  Uuid task_id;
};
struct RetryVoiceFinish {
  std::uint64_t card_id;
};
struct RetryInsert {
  std::uint64_t card_id;
};
struct CopyResult {
  std::uint64_t card_id;
};
struct UndoCancel {
  std::uint64_t card_id;
};
struct OpenMicrophonePermission {};
struct OpenAccessibilityPermission {};
// A card asks for a view of the main window; the bar confirms it with DestinationOpened.
struct OpenCardSurface {
  Uuid request_id;
  std::string_view event;
  std::uint64_t card_id;
};
struct DestinationOpened {
  std::uint64_t card_id;
};
struct OpenSignIn {};
struct OpenTranslationSettings {};
struct AddTranslationTarget {};
struct SelectTarget {
  std::string language;  // normalised
};
struct StartUpdate {};
struct DismissPopup {
  std::uint64_t card_id;
};
}  // namespace action

using VoiceBarAction =
    std::variant<action::Cancel, action::CancelVoiceFinish, action::Finish, action::RetryRecording,
                 action::RetryVoiceFinish, action::RetryInsert, action::CopyResult, action::UndoCancel,
                 action::OpenMicrophonePermission, action::OpenAccessibilityPermission, action::OpenCardSurface,
                 action::DestinationOpened, action::OpenSignIn, action::OpenTranslationSettings,
                 action::AddTranslationTarget, action::SelectTarget, action::StartUpdate, action::DismissPopup>;

// The action of a page's action text and card id.
[[nodiscard]] Result<VoiceBarAction> parse_action(std::string_view text, std::optional<std::uint64_t> card_id);

}  // namespace parlino::voice_bar
