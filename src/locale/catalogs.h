// The message catalogues compiled into the program (generated from i18n/locales/*.json).
#pragma once

#include <span>
#include <string_view>

namespace parlino::locale {

struct MessageCatalog {
  std::string_view tag;   // locale tag, such as "en-US"
  std::string_view json;  // one flat JSON object: message id -> ICU MessageFormat pattern
};

extern const std::span<const MessageCatalog> MESSAGE_CATALOGS;

}  // namespace parlino::locale
