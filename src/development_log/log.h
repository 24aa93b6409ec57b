// The diagnostic log: an allow-listed JSON Lines record of the program's own structured events,
// written by one thread ("parlino-diagnostic-writer") into rotating normal and error segments in
// the private logs folder, with a run marker that reveals an abnormal end of the previous run.
//
// The process entry calls `init` once after loading the configuration; every other function may be
// called from any thread and does nothing (or answers its not-running value) until `init` ran.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "config/app_config.h"
#include "core/error.h"
#include "core/io_error.h"
#include "core/log.h"

namespace parlino::development_log {

// Checks the product id, creates the private logs folder, reports an abnormal end of the previous
// run (recovering its unfinished recordings), writes this run's marker, starts the writer and
// installs the capture layer into the log facade; returns the folder.
[[nodiscard]] Result<std::filesystem::path> init(const config::DiagnosticsConfig& config, std::string_view product_id);
// Waits (up to 10 s) until every record queued before it is written and synchronised.
[[nodiscard]] Result<void> flush();
// The log folder once `init` succeeded in this process; none while the log was never started.
std::optional<std::filesystem::path> directory();
// Whether the running log was configured to include user content; false while it is not running.
bool include_content();
// Final record and flush, stop of the writer; removes the run marker only after a clean flush.
void shutdown();

// The current UTC time as "2026-12-15T11:46:49.123Z".
std::string now();

// The configurable half of the capture filter: "off" for mode off; for jsonl the directives of
// PARLINO_DIAGNOSTICS_FILTER, "info" when unset, empty or not parsing.
log::Filter configured_filter(config::DiagnosticsMode mode);
// The fixed half: INFO and above of "parlino_client::" targets that are voice-path modules or that
// declare a recording, task, session or diagnostic id. Allocates nothing.
bool required_voice_metadata(const log::Metadata& metadata);

// ---- accounts and recordings ----

// The lower-case hexadecimal SHA-256 of the text.
std::string account_fingerprint(std::string_view text);
// Ties later events that carry `id` (any of the identifier fields) to the account's fingerprint;
// the first binding of an id stays. Ignored unless the log runs and the id is a UUID.
void bind_recording(std::string_view id, std::string_view account_identity);
// The same for a keyboard diagnostic context id.
void bind_keyboard_context(std::string_view context_id, std::string_view account);

// The outcome of the durable voice-start checkpoint.
struct VoiceStartCheckpoint {
  std::string status;
  bool durable = false;
  std::uint64_t elapsed_ms = 0;
};
// Writes the "recording started" record and waits up to 150 ms for it to be on disk; status
// "disabled" (not durable, 0 ms) while the log is not running. Never fails.
VoiceStartCheckpoint checkpoint_voice_start(std::string_view task_id, std::string_view recording_id,
                                            std::optional<std::string_view> operation_id);
// Records a page's script failure ("javascript_error" or "unhandled_rejection") in mode jsonl.
void record_ui_event(std::string_view account_identity, std::string_view event);

// ---- status ----

struct DiagnosticStatus {
  bool enabled = false;
  bool voice_metadata_only = false;
  std::uint64_t retention_days = 7;
  std::uint64_t capacity_bytes = 52428800;
  std::uint64_t error_reserve_bytes = 10485760;
  std::uint64_t dropped_entries = 0;
  std::uint64_t write_failures = 0;
  std::uint64_t queue_dropped_entries = 0;
  std::uint64_t oversized_entries = 0;
  std::uint64_t writer_lost_entries = 0;
  std::uint64_t flush_failures = 0;
  std::uint64_t pruned_files = 0;
  std::uint64_t pruned_bytes = 0;
  bool previous_exit_abnormal = false;
  std::optional<std::string> oldest_retained_at;
  std::optional<std::string> newest_retained_at;
  std::optional<std::uint64_t> actual_bytes;
};
// The log's state and what its folder holds; the fixed defaults while it is not running.
DiagnosticStatus status();
// The 17 keys in their order, absent values as null.
nlohmann::ordered_json status_json(const DiagnosticStatus& status);
// The kind name of an errno value that the log and its neighbours write as `io_error_kind`.
using parlino::io_error_kind;

// ---- the privacy rules, shared with the diagnostic export ----

// Whether a text value belongs to the closed vocabulary (or shape) allowed for the field name.
bool safe_enum(std::string_view name, std::string_view value);
bool safe_bool_name(std::string_view name);
// "unknown", or eight hexadecimal digits (optionally "-dirty") or "source", "-" and digits.
bool safe_build_id(std::string_view value);
// The path relative to the program's source folder as "client/src/...", or none.
std::optional<std::string> safe_source_file(std::string_view path);
// A stored record's fields re-filtered by the live rules; always an object.
nlohmann::json safe_export_fields(const nlohmann::json& fields);

}  // namespace parlino::development_log
