// The token pair answered by a refresh or a sign-in.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/time.h"

namespace parlino::auth {

struct TokenResponse {
  std::string access_token;
  SystemTime access_expires_at;
  std::string refresh_token;
  SystemTime refresh_expires_at;
};
// All four keys are required (a missing one is named); other keys are ignored; the dates are
// RFC 3339 with an offset. Reads the same record embedded in a larger object.
void from_json(const nlohmann::json& j, TokenResponse& t);

}  // namespace parlino::auth
