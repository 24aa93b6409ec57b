// Account failures as the UiError values that commands return to the pages.
#pragma once

#include "auth/session_manager.h"
#include "core/error.h"
#include "locale/message.h"

namespace parlino::account::access {

// "auth.sign_in_required" while credential storage is ready, "auth.storage_unavailable" otherwise.
locale::UiError unavailable(bool credential_storage_ready);
// The sign-in gate; its own failure is replaced by the UiError of unavailable().
[[nodiscard]] Result<void> require_signed_in(const auth::SessionManager& session);
// The cached identity; during an account change the plain identity failure passes through.
[[nodiscard]] Result<auth::CachedIdentity> cached_identity(const auth::SessionManager& session);
// The UiError of a failed voice-capabilities lookup.
locale::UiError capability_error(const auth::SessionManager& session, Error error);

}  // namespace parlino::account::access
