// Backend tasks addressed by their id: the path of a task, its status and its abandonment.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace parlino::auth {

inline constexpr std::string_view kTaskIdCondition = "Condition failed: `!task_id.is_empty() && !task_id.contains('/')`";

// "/v1/tasks/" + the id + `suffix`. The id may not be empty, ".", ".." or contain "/"; every byte
// outside A-Z a-z 0-9 "-._~" is percent-encoded.
[[nodiscard]] Result<std::string> task_path(std::string_view task_id, std::string_view suffix);

}  // namespace parlino::auth
