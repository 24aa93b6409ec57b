// Pages of the account website opened from the application: the account page with a one-time
// hand-off code, else its sign-in page; and the identity links.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/session_manager.h"
#include "core/error.h"
#include "core/task.h"

namespace parlino::auth {

// "overview" → "/account", "security" → "/account/security". With a code (20 to 256 of
// [A-Za-z0-9_-]): <website>/account?lang=<lang>#handoff=<code>; without one:
// <website>/account/login?next=<path>&lang=<lang>. Fails with unknownAccountPage or
// invalidWebCredential.
[[nodiscard]] Result<std::string> account_web_url(const SessionManager& session, std::string_view destination,
                                                  std::optional<std::string_view> code);
// Asks for a hand-off code and opens the page in the default browser (waiting at most 5 s for the
// launch); answers whether the code was used (single sign-on).
[[nodiscard]] rt::Task<Result<bool>> account_open_web(SessionManager session, std::string destination);
// Opens <website>/account?link=<provider>&lang=<lang> for a signed-in account; {"opened": true,
// "provider": provider}. A failure to open is browserOpenFailed.
[[nodiscard]] Result<nlohmann::json> open_identity_link(const SessionManager& session, std::string_view provider);

}  // namespace parlino::auth
