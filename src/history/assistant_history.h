// Saved assistant answers (`assistant_history`): the stored form, the save with its pruning and
// the object every read returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/sqlite.h"
#include "history/settings.h"

namespace parlino::history {

inline constexpr std::size_t kAssistantTextMaxScalars = 20000;
inline constexpr std::uint32_t kRecentAssistantMax = 50;

// One web source of an answer.
struct AssistantSourceRecord {
  std::uint32_t index = 0;
  std::string title;
  std::string url;
  std::string site_name;
  std::string snippet;
  std::string icon;
  std::optional<std::string> published_at;
};
// All seven keys, in field order; `published_at` null when absent.
void to_json(nlohmann::ordered_json& j, const AssistantSourceRecord& source);
// Other keys are ignored, a missing key takes its empty value; `siteName` and `publishedAt` are
// read too.
void from_json(const nlohmann::json& j, AssistantSourceRecord& source);

// The saved-answer object of a row of: id, created_at, question, answer, sources_json,
// thinking_ms, status.
[[nodiscard]] Result<nlohmann::json> assistant_history_value(const sqlite::Statement& row);

// Keeps the newest `retention` answers of the whole table; nothing for "forever".
[[nodiscard]] Result<void> prune_assistant_history(sqlite::Connection& connection, const Retention& retention);

}  // namespace parlino::history
