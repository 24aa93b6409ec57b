#include "config/app_config.h"

#include <cstdlib>
#include <filesystem>

#include <arpa/inet.h>

#include <fmt/format.h>
#include <algorithm>

#include "config/branding.h"
#include "config/toml_file.h"
#include "core/text.h"
#include "core/utf8.h"

namespace parlino::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kConfigVariable = "PARLINO_CONFIG";
constexpr std::string_view kDefaultFile = "default.toml";

constexpr std::string_view kPlaceholderUrl =
    "backend_base_url is the public placeholder; set PARLINO_CONFIG to a private deployment config containing the real "
    "backend URL";
constexpr std::string_view kHttpsRequired = "backend_base_url must use HTTPS, except for localhost development";
constexpr std::string_view kSessionCap = "audio session cap must be between 1 and 1800 seconds";
constexpr std::string_view kBufferRange = "WASAPI buffer must be between 20 and 500 ms";
constexpr std::string_view kLanguageSelection = "invalid Parlino speech language selection";
constexpr std::string_view kSingleLanguage = "识别语言只能选择一种，或使用自动检测";
constexpr std::string_view kInvalidLanguageCode = "invalid speech language code: ";
constexpr std::string_view kLogSize = "diagnostic log size must be between 10000 and 100000000 bytes";
constexpr std::string_view kBackupCount = "diagnostic backup count must be between 1 and 10";
constexpr std::string_view kRetention = "diagnostic retention must be 50 MiB total, 10 MiB error reserve, and 7 days";
constexpr std::string_view kSegmentInReserve = "diagnostic segment must fit within the error reserve";

constexpr std::uint64_t kMaxTotalBytes = 52428800;
constexpr std::uint64_t kErrorReserveBytes = 10485760;
constexpr std::uint64_t kRetentionDays = 7;
constexpr std::size_t kMaxLanguageCodeBytes = 35;

using detail::TableReader;

// Plain http is allowed only towards a loopback host with an explicit port: "localhost",
// 127.0.0.0/8 or [::1]. The authority is parsed, so user information ("localhost:@other") or a
// different host after the loopback name is refused.
bool is_loopback_http(std::string_view url) {
  constexpr std::string_view kHttp = "http://";
  if (!url.starts_with(kHttp)) return false;
  std::string_view authority = url.substr(kHttp.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = authority.substr(0, colon);
  const std::string_view port = authority.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (const auto p = text::parse_unsigned(port, 65535); !p || *p == 0) return false;
  if (host == "localhost") return true;
  if (host.starts_with('[') && host.ends_with(']')) {
    in6_addr address{};
    const std::string inner(host.substr(1, host.size() - 2));
    return ::inet_pton(AF_INET6, inner.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
  }
  in_addr address{};
  return ::inet_pton(AF_INET, std::string(host).c_str(), &address) == 1 &&
         (ntohl(address.s_addr) >> 24) == 127;
}

bool is_allowed_backend_url(std::string_view url) { return url.starts_with("https://") || is_loopback_http(url); }

bool is_language_code(std::string_view code) {
  if (code.empty() || code.size() > kMaxLanguageCodeBytes) return false;
  bool subtag_start = true;
  for (char c : code) {
    if (c == '-') {
      if (subtag_start) return false;
      subtag_start = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      subtag_start = false;
    } else {
      return false;
    }
  }
  return !subtag_start;
}

Result<DiagnosticsMode> read_mode(const TableReader& table) {
  constexpr std::string_view key = "mode";
  const std::string mode = PARLINO_TRY(table.string(key));
  if (mode == "off") return DiagnosticsMode::Off;
  if (mode == "jsonl") return DiagnosticsMode::Jsonl;
  return fail(table.invalid(key, *table.find(key), "\"off\" or \"jsonl\""));
}

Result<AppConfig> decode(const toml::table& document) {
  const TableReader top(document, "");
  AppConfig config;
  config.backend_base_url = PARLINO_TRY(top.string("backend_base_url"));

  const TableReader audio = PARLINO_TRY(top.table("audio"));
  config.audio.max_session_seconds = PARLINO_TRY(audio.u64("max_session_seconds"));
  config.audio.wasapi_buffer_ms = PARLINO_TRY(audio.u32("wasapi_buffer_ms"));

  const TableReader asr = PARLINO_TRY(top.table("asr"));
  config.asr.lease_wait_timeout_ms = PARLINO_TRY(asr.u64("lease_wait_timeout_ms"));
  config.asr.language_hints = PARLINO_TRY(asr.string_list("language_hints"));

  const TableReader cleanup = PARLINO_TRY(top.table_with_alias("smart_cleanup", "cleaner"));
  config.smart_cleanup.timeout_ms = PARLINO_TRY(cleanup.u64("timeout_ms"));

  const TableReader diagnostics = PARLINO_TRY(top.table("diagnostics"));
  auto& d = config.diagnostics;
  d.mode = PARLINO_TRY(read_mode(diagnostics));
  d.include_content = PARLINO_TRY(diagnostics.boolean("include_content"));
  d.max_file_bytes = PARLINO_TRY(diagnostics.u64("max_file_bytes"));
  d.backup_count = PARLINO_TRY(diagnostics.u64("backup_count"));
  d.max_total_bytes = PARLINO_TRY(diagnostics.optional_u64("max_total_bytes")).value_or(kMaxTotalBytes);
  d.error_reserve_bytes = PARLINO_TRY(diagnostics.optional_u64("error_reserve_bytes")).value_or(kErrorReserveBytes);
  d.retention_days = PARLINO_TRY(diagnostics.optional_u64("retention_days")).value_or(kRetentionDays);
  return config;
}

Result<void> validate(const AppConfig& config) {
  if (config.backend_base_url == kPlaceholderBackendUrl) return fail(kPlaceholderUrl);
  if (!is_allowed_backend_url(config.backend_base_url)) return fail(kHttpsRequired);
  const auto& audio = config.audio;
  if (audio.max_session_seconds < 1 || audio.max_session_seconds > 1800) return fail(kSessionCap);
  if (audio.wasapi_buffer_ms < 20 || audio.wasapi_buffer_ms > 500) return fail(kBufferRange);
  const auto codes = parse_language_codes(config.asr.language_hints);
  if (!codes) return fail(Error(codes.error()).context(kLanguageSelection));
  if (codes->size() > 1) return fail(Error(kSingleLanguage).context(kLanguageSelection));
  const auto& d = config.diagnostics;
  if (d.max_file_bytes < 10000 || d.max_file_bytes > 100000000) return fail(kLogSize);
  if (d.backup_count < 1 || d.backup_count > 10) return fail(kBackupCount);
  if (d.max_total_bytes != kMaxTotalBytes || d.error_reserve_bytes != kErrorReserveBytes ||
      d.retention_days != kRetentionDays)
    return fail(kRetention);
  if (d.max_file_bytes > kErrorReserveBytes) return fail(kSegmentInReserve);
  return {};
}

}  // namespace

Result<AppConfig> AppConfig::load() {
  auto chosen = PARLINO_TRY(detail::source_from_environment({kConfigVariable}));
  const detail::ConfigSource source =
      chosen ? std::move(*chosen) : detail::ConfigSource{PARLINO_TRY(bundled_config_path(kDefaultFile)), {}};
  const fs::path& path = source.path;

  const std::string text = PARLINO_TRY(detail::read_text(source));
  const auto parse_context = [&] { return fmt::format("{}{}", detail::kParseFailed, detail::display_path(path)); };
  const toml::table document = PARLINO_TRY(detail::parse_document(text).with_context(parse_context));
  AppConfig config = PARLINO_TRY(decode(document).with_context(parse_context));
  PARLINO_TRY(validate(config));
  return config;
}

Result<std::vector<std::string>> parse_language_codes(std::span<const std::string> codes) {
  std::vector<std::string> out;
  for (const auto& entry : codes) {
    const std::string_view code = utf8::trim_whitespace(entry);
    if (!is_language_code(code)) return fail(fmt::format("{}{}", kInvalidLanguageCode, code));
    if (std::ranges::find(out, code) == out.end()) out.emplace_back(code);
  }
  return out;
}

Result<std::vector<std::string>> normalize_language_codes(std::span<const std::string> codes) {
  auto out = PARLINO_TRY(parse_language_codes(codes));
  if (out.size() > 1) return fail(kSingleLanguage);
  return out;
}

}  // namespace parlino::config
