// Presence heartbeat and backend prewarm: one background loop that tells the account service the
// client is alive every 90 s (15 s after a heartbeat that did not reach it) and asks it to prepare
// for a dictation when one is likely soon.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "auth/session_manager.h"
#include "core/error.h"

namespace parlino::auth {
class AuthManager;
}

namespace parlino::account::presence {

enum class PresenceReason : std::uint8_t { Startup = 0, LoginRecovery = 1, SystemWake = 2, NetworkRecovery = 3 };
std::string_view wire_name(PresenceReason reason);

// The service answered with a status (some error of the chain is a BackendHttpError).
bool is_backend_response(const Error& error);
// The service answered 404, 405 or 501.
bool is_unsupported(const Error& error);

class PresenceService {
 public:
  PresenceService(std::shared_ptr<auth::AuthManager> manager, auth::SessionManager session);
  ~PresenceService();  // closes the reason channel, which ends the loop
  PresenceService(const PresenceService&) = delete;
  PresenceService& operator=(const PresenceService&) = delete;

  // Subscribes the loop to the reasons and spawns it on the current runtime. Once only.
  void start();
  // Asks for a prewarm; false when no loop listens. With more than 16 reasons queued the oldest
  // is dropped.
  bool send(PresenceReason reason) const;

  struct Reasons;

 private:
  std::shared_ptr<auth::AuthManager> manager_;
  auth::SessionManager session_;
  std::shared_ptr<Reasons> reasons_;
};

}  // namespace parlino::account::presence
