// Opening a web address of an answer, or one of the main window's document and help links, in the
// default browser.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/web_url.h"

namespace parlino::assistant {

inline constexpr std::size_t kMaxSourceUrlCharacters = 8192;

// At most 8,192 characters, no white space or control characters, an http or https URL with a
// host; else the error "invalid source URL".
[[nodiscard]] Result<WebUrl> validate_source_url(std::string_view url);
// Checks the address and starts the browser with it, without waiting; "failed to open source URL"
// when it cannot be started.
[[nodiscard]] Result<void> open_source(std::string_view url);

}  // namespace parlino::assistant
