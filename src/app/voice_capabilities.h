// The voice capabilities command: what the speech service offers the signed-in account, for the
// pages.
#pragma once

#include <expected>

#include <nlohmann/json.hpp>

#include "asr/lease/lease_manager.h"
#include "auth/session_manager.h"
#include "locale/message.h"

namespace parlino::app {

// Blocks its thread on the request: run it as a task command.
std::expected<nlohmann::json, locale::UiError> ui_voice_capabilities(const auth::SessionManager& session,
                                                                     const asr::lease::LeaseManager& manager);

}  // namespace parlino::app
