// The post-insert learning trace: one JSON line per learning step in "dictionary-learning.jsonl"
// beside the diagnostic log. Records hold user text, so they are written only while the diagnostic
// log runs with `diagnostics.include_content`; the log event is emitted either way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace parlino::learning_trace {

inline constexpr std::string_view kTarget = "parlino_client::learning_trace";
inline constexpr std::string_view kFileName = "dictionary-learning.jsonl";
inline constexpr std::string_view kRotatedFileName = "dictionary-learning.jsonl.1";
// A file of at least this many bytes is rotated before the next record.
inline constexpr std::uintmax_t kRotateAtBytes = 8'388'609;

// Where records go; none drops them.
struct Destination {
  std::filesystem::path directory;
};

// The diagnostic log's folder while it runs with content included.
std::optional<Destination> current_destination();

// Appends one record {at, data, event, session_id}; a missing session id falls back to the
// calling thread's. Never fails: I/O problems lose the record.
void record(std::optional<std::string> session_id, std::string_view event, nlohmann::json data);
void record_to(const std::optional<Destination>& destination, std::optional<std::string> session_id,
               std::string_view event, nlohmann::json data);

// The session id that records written on this thread without one carry; none clears it.
void set_thread_session(std::optional<std::string> session_id);

}  // namespace parlino::learning_trace
