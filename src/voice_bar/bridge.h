// The capsule as the rest of the program reaches it: the page's commands (actions, layout reports,
// page load, destination answers) and the services of other subsystems (notices, sign-in card,
// language refresh, rewrite processing). One is registered as managed state, both under its own
// type and as the `transforms::RewriteCapsulePort` the transforms service looks up.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/task.h"
#include "voice_bar/capsule.h"
#include "transforms/rewrite_capsule.h"

namespace parlino::voice_bar {

inline constexpr std::string_view kBridgeRegistered = "Voice Bar bridge was already registered";
inline constexpr std::string_view kRetryUnavailable = "recording retry is no longer available";
inline constexpr std::string_view kRetryNeedsTask = "recording retry requires the current failure task";
inline constexpr std::string_view kControllerUnavailable = "voice session controller is unavailable";
inline constexpr std::string_view kDestinationFailed = "Voice Bar destination could not be opened";
inline constexpr std::chrono::seconds kCardSurfaceLimit{30};

// A destination action that was queued: the command waits for the main window's answer.
struct CardSurfaceRequest {
  Uuid request_id;
  std::uint64_t notice_id = 0;
  std::shared_ptr<rt::OneshotReceiver<bool>> answer;
  Instant deadline;
};

class CapsuleBridge final : public transforms::RewriteCapsulePort {
 public:
  explicit CapsuleBridge(std::shared_ptr<Capsule> capsule) : capsule_(std::move(capsule)) {}

  // The page's action text with the card's notice id: an error, nothing (queued or dropped), or
  // the request of a destination action.
  [[nodiscard]] Result<std::optional<CardSurfaceRequest>> queue_action(std::string_view action,
                                                                        std::optional<std::uint64_t> notice_id);
  // The command's wait for a destination: success once opened, else kDestinationFailed.
  [[nodiscard]] rt::Task<Result<void>> await_card_surface(CardSurfaceRequest request);
  void complete_card_surface(const Uuid& request_id, bool opened);
  void clear_card_surface_request(const Uuid& request_id);

  [[nodiscard]] Result<void> update_layout(const VoiceBarLayout& layout);
  // Re-sends the current frame to a freshly loaded page.
  [[nodiscard]] Result<void> sync_webview();
  void card_collapsed();

  void refresh_language();
  bool invalidate_notice(std::string_view key);
  void set_system_notice(std::optional<SystemNoticeCode> code, bool sign_in);
  void show_update_ready();
  void show_update_failed();
  bool show_rewrite_processing(std::uint64_t owner) override;
  void end_rewrite_processing(bool only_this_session, std::uint64_t owner) override;

  const std::shared_ptr<Capsule>& capsule() const { return capsule_; }

 private:
  std::shared_ptr<Capsule> capsule_;
};

}  // namespace parlino::voice_bar
