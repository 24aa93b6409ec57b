// Confirmation of question credits: an assistant question counts once the account service says
// the assistant accepted its task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "auth/session_manager.h"
#include "core/task.h"
#include "core/time.h"
#include "history/store.h"

namespace parlino::account::statistics_questions {

inline constexpr std::size_t kPassLimit = 10;
inline constexpr std::chrono::seconds kMinimumAge{10};
inline constexpr std::chrono::seconds kForgetAge{600};
inline constexpr std::chrono::seconds kRequestLimit{8};

// True when `kind` or else `accepted_service` is exactly the string "assistant".
bool confirms_question(const nlohmann::json& status);

// One pass over the account's oldest pending questions (at most 10), for the identity and revision
// the caller read. Malformed rows and questions the service refuses for good (a 4xx other than
// 401, 408 and 429) are dropped once 600 s old; an account change, a time-out, a transport error,
// 401, 408, 429 or a 5xx ends the pass.
rt::Task<Result<void>> reconcile(history::HistoryStore store, auth::SessionManager session,
                                 std::shared_ptr<auth::AuthManager> auth, std::string identity,
                                 std::uint64_t revision, std::function<SystemTime()> clock = wall_now);

}  // namespace parlino::account::statistics_questions
