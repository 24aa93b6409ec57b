// Change counters kept by triggers (settings, history, voice), per-row revisions, the chat
// retention and the signature that guards a retention change.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/sqlite.h"
#include "history/settings.h"

namespace parlino::history::customer_experience {

enum class Counter { Settings, History, Voice };

inline constexpr std::string_view kChatRetentionKey = "chat_retention";

// Bootstrap step: the counter table, the revision columns and the triggers.
[[nodiscard]] Result<void> initialize(sqlite::Connection& connection);
[[nodiscard]] Result<std::uint64_t> revision(sqlite::Connection& connection, Counter counter);
[[nodiscard]] Result<Retention> chat_retention(sqlite::Connection& connection);
[[nodiscard]] Result<Retention> parse_chat_retention(const nlohmann::json& value);
nlohmann::json retention_value(const Retention& retention);
// Digest over the (id, customer_revision) of every history row outside the newest `limit`.
[[nodiscard]] Result<std::string> voice_retention_signature(sqlite::Connection& connection, std::uint32_t limit);
// SHA-256 of the compact JSON text (members in ascending key order), as lowercase hex.
std::string digest(const nlohmann::json& value);

}  // namespace parlino::history::customer_experience
