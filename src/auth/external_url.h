// Handing account links to the default browser: the one rule a link must pass, the launch, and
// the account website's origin those links start with.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/web_url.h"

namespace parlino::auth {

inline constexpr std::size_t kMaxExternalUrlBytes = 4096;
inline constexpr std::string_view kBrowserOpenFailedId = "native.auth.browserOpenFailed";

// At most 4,096 bytes, an absolute URL with a host and no user information, of the https scheme
// (or http towards a loopback host); the parsed URL, whose serialisation is what gets opened.
// Fails with "native.auth.invalidExternalUrl" or "native.auth.unsafeExternalUrl".
[[nodiscard]] Result<WebUrl> validate_external_url(std::string_view text);
// Checks the link and starts the default browser with it, without waiting;
// "native.auth.externalUrlOpenFailed" when it cannot be started.
[[nodiscard]] Result<void> open_external_url(std::string_view text);
// Checks the link and opens it, waiting at most 5 s for the browser to be launched;
// "native.auth.externalUrlOpenFailed" when that does not happen.
[[nodiscard]] Result<void> open_account_web_url(std::string_view text);

// The account website's origin: the brand's website, or, with a plain-http loopback account
// service (a development set-up), the service's own origin, which then serves the pages.
std::string account_website_origin(std::string_view brand_website, std::string_view backend_base_url);

}  // namespace parlino::auth
