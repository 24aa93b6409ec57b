/*
 * Checks the sign-in, fetches the capabilities for the account revision read just before, and
 * converts them to the pages' JSON; each failure comes back as a UiError.
 */
#include "app/voice_capabilities.h"

#include "account/access.h"
#include "app/ui_error.h"
#include "core/runtime.h"

namespace parlino::app {

std::expected<nlohmann::json, locale::UiError> ui_voice_capabilities(const auth::SessionManager& session,
                                                                     const asr::lease::LeaseManager& manager) {
  if (auto signed_in = account::access::require_signed_in(session); !signed_in)
    return std::unexpected(ui_error_ref(signed_in.error()));
  const std::uint64_t revision = session.account_revision();
  // Holds the calling thread until the request has ended.
  auto capabilities = rt::Runtime::current().block_on(manager.capabilities_at_revision(revision));
  if (!capabilities)
    return std::unexpected(account::access::capability_error(session, std::move(capabilities.error())));
  // Building the JSON can throw; catching it here turns that into an ordinary error answer.
  try {
    return asr::lease::capabilities_page_json(*capabilities);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(ui_error_ref(Error(JsonError{parlino::detail::json_exception_message(e)})));
  }
}

}  // namespace parlino::app
