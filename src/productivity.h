// Writing toolkit: the snapshot cache and the operation queue kept in the local database.
#pragma once

#include <string>

#include "core/error.h"
#include "core/sqlite.h"

namespace parlino::productivity {

enum class MessageStyle { Formal, Casual, VeryCasual };
enum class CleanupMode { Raw, Cleanup, Custom };

// The writing profile that shapes smart cleanup and the message style.
struct CleanupProfile {
  MessageStyle message_style = MessageStyle::Formal;
  CleanupMode cleanup_mode = CleanupMode::Raw;
  std::string custom_cleanup_prompt;

  bool operator==(const CleanupProfile&) const = default;
};

// Creates the toolkit tables, repairs the queue and installs the frozen-toolkit triggers inside
// the schema bootstrap; never commits.
[[nodiscard]] Result<void> initialize_history_schema(sqlite::Connection& connection);

}  // namespace parlino::productivity
