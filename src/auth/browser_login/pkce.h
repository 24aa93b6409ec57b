// The PKCE pair of a browser sign-in (RFC 7636, method S256).
#pragma once

#include <string>
#include <string_view>

namespace parlino::auth::browser_login {

// The code challenge of `verifier`: its SHA-256 digest in unpadded base64url (43 characters).
std::string challenge(std::string_view verifier);

}  // namespace parlino::auth::browser_login
