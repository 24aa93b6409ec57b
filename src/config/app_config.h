// The deployment configuration, read once at start-up from TOML and validated as a whole.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace parlino::config {

// The backend URL of the public default file; a deployment must replace it.
inline constexpr std::string_view kPlaceholderBackendUrl = "https://api.parlino.invalid";

struct AsrConfig {
  std::uint64_t lease_wait_timeout_ms = 0;
  std::vector<std::string> language_hints;  // as written; empty means automatic detection
};

struct AudioConfig {
  std::uint64_t max_session_seconds = 0;  // 1 to 1800
  std::uint32_t wasapi_buffer_ms = 0;     // 20 to 500
};

struct SmartCleanupConfig {
  std::uint64_t timeout_ms = 0;
};

enum class DiagnosticsMode { Off, Jsonl };

struct DiagnosticsConfig {
  DiagnosticsMode mode = DiagnosticsMode::Off;
  bool include_content = false;
  std::uint64_t max_file_bytes = 0;  // 10000 to 10485760 after a successful load
  std::uint64_t backup_count = 0;    // 1 to 10
  std::uint64_t max_total_bytes = 52428800;
  std::uint64_t error_reserve_bytes = 10485760;
  std::uint64_t retention_days = 7;
};

struct AppConfig {
  std::string backend_base_url;
  AudioConfig audio;
  AsrConfig asr;
  SmartCleanupConfig smart_cleanup;
  DiagnosticsConfig diagnostics;

  // Reads the file named by PARLINO_CONFIG (set counts even when empty), else the bundled
  // "default.toml" under the registered resource root, and validates it.
  [[nodiscard]] static Result<AppConfig> load();
  AppConfig clone() const { return *this; }
};

// Trims each entry (Unicode white space), checks it as a speech language code and drops exact
// duplicates, keeping the order of first occurrence.
[[nodiscard]] Result<std::vector<std::string>> parse_language_codes(std::span<const std::string> codes);
// parse_language_codes, then refuses more than one code.
[[nodiscard]] Result<std::vector<std::string>> normalize_language_codes(std::span<const std::string> codes);

}  // namespace parlino::config
