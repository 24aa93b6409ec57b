// Writing toolkit: the style profile, the toolkit frozen on a recording, the toolkit's failure and
// the schema of its tables in the local database. The cached snapshot and the queue are
// productivity/snapshot.h and productivity/local_state.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/sqlite.h"

namespace parlino::productivity {

// The toolkit's failure: one code, "productivity_" and lower-case words joined by "_".
struct ProductivityFailure {
  std::string_view code;
};
std::string display_text(const ProductivityFailure& failure);

inline constexpr std::string_view kAccountUnavailable = "productivity_account_unavailable";
inline constexpr std::string_view kInvalidCache = "productivity_invalid_cache";

enum class MessageStyle { Formal, Casual, VeryCasual };
enum class CleanupMode { Raw, Cleanup, Custom };

// The writing profile that shapes smart cleanup and the message style.
struct CleanupProfile {
  MessageStyle message_style = MessageStyle::Formal;
  CleanupMode cleanup_mode = CleanupMode::Raw;
  std::string custom_cleanup_prompt;

  // The prompt has at most 8000 characters and no NUL, and is not blank in the custom mode.
  bool validate() const;
  bool operator==(const CleanupProfile&) const = default;
};

// The in-memory JSON value: "cleanup_mode", "custom_cleanup_prompt", "message_style".
void to_json(nlohmann::json& j, const CleanupProfile& profile);

// One expansion rule, made from an enabled snippet.
struct SnippetRule {
  std::string id;
  std::string trigger;
  std::string replacement;

  bool operator==(const SnippetRule&) const = default;
};

// The toolkit in force when a recording started, stored once on its owner row.
struct FrozenProductivity {
  CleanupProfile cleanup_profile;
  std::vector<SnippetRule> snippets;

  // At most 500 rules, each with a UUID id, a valid trigger, a replacement of 1 to 20000
  // characters without NUL and a trigger key of its own; a valid profile.
  bool validate() const;
  bool operator==(const FrozenProductivity&) const = default;
};

// Compact JSON text, keys in declared order; throws nlohmann::json::exception on text that is not
// UTF-8.
std::string write_frozen(const FrozenProductivity& frozen);
// Strict: every key required, no other key, none twice, strings only; contents unchecked.
[[nodiscard]] Result<FrozenProductivity> read_frozen(std::string_view json);

// The trigger trimmed of white space, with ASCII capitals lowered.
std::string trigger_key(std::string_view trigger);
// 1 to 128 characters, no white space at either end, no control character.
bool valid_trigger(std::string_view trigger);

// Creates the toolkit tables, repairs the queue and installs the frozen-toolkit triggers inside
// the schema bootstrap; never commits.
[[nodiscard]] Result<void> initialize_history_schema(sqlite::Connection& connection);

}  // namespace parlino::productivity
