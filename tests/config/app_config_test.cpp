#include "config/app_config.h"

#include <functional>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/branding.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace parlino::config {
namespace {

using test::ScopedEnv;
using test::TempDir;

constexpr std::string_view kSelection = "invalid Parlino speech language selection";
constexpr std::size_t kMaxHugeBytes = 3 * 1024 * 1024;
constexpr std::string_view kSingle = "识别语言只能选择一种，或使用自动检测";

// The values of a configuration file, written as TOML value text.
struct Fields {
  std::string url = R"("https://api.example.com")";
  std::string max_session_seconds = "600";
  std::string wasapi_buffer_ms = "100";
  std::string lease_wait_timeout_ms = "5000";
  std::string language_hints = "[]";
  std::string cleanup_header = "smart_cleanup";
  std::string timeout_ms = "8000";
  std::string mode = R"("jsonl")";
  std::string include_content = "false";
  std::string max_file_bytes = "5000000";
  std::string backup_count = "5";
  std::string diagnostics_extra;  // further lines of [diagnostics]
  std::string audio_extra;        // further lines of [audio]
  std::string top_extra;          // further top-level lines
};

std::string render(const Fields& f) {
  return fmt::format(
      "backend_base_url = {}\n{}\n"
      "[audio]\nmax_session_seconds = {}\nwasapi_buffer_ms = {}\n{}\n"
      "[asr]\nlease_wait_timeout_ms = {}\nlanguage_hints = {}\n"
      "[{}]\ntimeout_ms = {}\n"
      "[diagnostics]\nmode = {}\ninclude_content = {}\nmax_file_bytes = {}\nbackup_count = {}\n{}\n",
      f.url, f.top_extra, f.max_session_seconds, f.wasapi_buffer_ms, f.audio_extra, f.lease_wait_timeout_ms,
      f.language_hints, f.cleanup_header, f.timeout_ms, f.mode, f.include_content, f.max_file_bytes, f.backup_count,
      f.diagnostics_extra);
}

class AppConfigLoad : public ::testing::Test {
 protected:
  Result<AppConfig> load_text(const std::string& text) {
    const auto path = tmp_.write("app.toml", text);
    env_.set("PARLINO_CONFIG", path.string());
    return AppConfig::load();
  }
  Result<AppConfig> load_fields(const std::function<void(Fields&)>& edit) {
    Fields f;
    edit(f);
    return load_text(render(f));
  }
  std::string parse_failure() const { return "failed to parse configuration from " + (tmp_ / "app.toml").string(); }

  TempDir tmp_;
  ScopedEnv env_;
};

TEST_F(AppConfigLoad, ValidFileGivesTheRecordAsWritten) {
  auto config = load_fields([](Fields& f) { f.language_hints = R"(["en", " en "])"; });
  ASSERT_TRUE(config) << config.error().report();
  EXPECT_EQ(config->backend_base_url, "https://api.example.com");
  EXPECT_EQ(config->audio.max_session_seconds, 600u);
  EXPECT_EQ(config->audio.wasapi_buffer_ms, 100u);
  EXPECT_EQ(config->asr.lease_wait_timeout_ms, 5000u);
  EXPECT_EQ(config->asr.language_hints, (std::vector<std::string>{"en", " en "}));
  EXPECT_EQ(config->smart_cleanup.timeout_ms, 8000u);
  EXPECT_EQ(config->diagnostics.mode, DiagnosticsMode::Jsonl);
  EXPECT_FALSE(config->diagnostics.include_content);
  EXPECT_EQ(config->diagnostics.max_file_bytes, 5000000u);
  EXPECT_EQ(config->diagnostics.backup_count, 5u);
  EXPECT_EQ(config->diagnostics.max_total_bytes, 52428800u);
  EXPECT_EQ(config->diagnostics.error_reserve_bytes, 10485760u);
  EXPECT_EQ(config->diagnostics.retention_days, 7u);

  AppConfig copy = config->clone();
  copy.asr.language_hints.clear();
  EXPECT_EQ(config->asr.language_hints.size(), 2u);
}

// Every check after parsing, in its order, with its exact text and cause.
TEST_F(AppConfigLoad, ChecksReportTheirMessages) {
  struct Case {
    std::string name;
    std::function<void(Fields&)> edit;
    std::string message;
    std::string cause;  // empty: the message stands alone
  };
  const std::string https = "backend_base_url must use HTTPS, except for localhost development";
  const std::string cap = "audio session cap must be between 1 and 1800 seconds";
  const std::string buffer = "WASAPI buffer must be between 20 and 500 ms";
  const std::string log_size = "diagnostic log size must be between 10000 and 100000000 bytes";
  const std::string backups = "diagnostic backup count must be between 1 and 10";
  const std::string retention = "diagnostic retention must be 50 MiB total, 10 MiB error reserve, and 7 days";
  const std::string segment = "diagnostic segment must fit within the error reserve";
  const auto url = [](std::string u) { return [u](Fields& f) { f.url = "\"" + u + "\""; }; };
  const std::vector<Case> cases = {
      {"placeholder", url("https://api.parlino.invalid"),
       "backend_base_url is the public placeholder; set PARLINO_CONFIG to a private deployment config containing the "
       "real backend URL", ""},
      {"placeholder before cap",
       [](Fields& f) {
         f.url = R"("https://api.parlino.invalid")";
         f.max_session_seconds = "0";
       },
       "backend_base_url is the public placeholder; set PARLINO_CONFIG to a private deployment config containing the "
       "real backend URL", ""},
      {"http other host", url("http://api.example.com:8080"), https, ""},
      {"http localhost without colon", url("http://localhost/v1"), https, ""},
      {"http localhost empty port", url("http://localhost:"), https, ""},
      {"http localhost userinfo", url("http://localhost:@evil.example"), https, ""},
      {"http loopback userinfo with port", url("http://127.0.0.1:8787@evil.example"), https, ""},
      {"http loopback name prefix", url("http://127.0.0.1.evil.example:80"), https, ""},
      {"http non-loopback address", url("http://10.0.0.1:80"), https, ""},
      {"http port out of range", url("http://localhost:65536"), https, ""},
      {"capital scheme", url("HTTPS://api.example.com"), https, ""},
      {"ftp", url("ftp://api.example.com"), https, ""},
      {"cap zero", [](Fields& f) { f.max_session_seconds = "0"; }, cap, ""},
      {"cap above", [](Fields& f) { f.max_session_seconds = "1801"; }, cap, ""},
      {"buffer below", [](Fields& f) { f.wasapi_buffer_ms = "19"; }, buffer, ""},
      {"buffer above", [](Fields& f) { f.wasapi_buffer_ms = "501"; }, buffer, ""},
      {"two languages", [](Fields& f) { f.language_hints = R"(["en", "de"])"; }, std::string(kSelection),
       std::string(kSingle)},
      {"languages differ in case", [](Fields& f) { f.language_hints = R"(["en", "EN"])"; }, std::string(kSelection),
       std::string(kSingle)},
      {"underscore", [](Fields& f) { f.language_hints = R"([" en_US "])"; }, std::string(kSelection),
       "invalid speech language code: en_US"},
      {"trailing hyphen", [](Fields& f) { f.language_hints = R"(["en-"])"; }, std::string(kSelection),
       "invalid speech language code: en-"},
      {"empty code", [](Fields& f) { f.language_hints = R"(["en", ""])"; }, std::string(kSelection),
       "invalid speech language code: "},
      {"36 bytes", [](Fields& f) { f.language_hints = "[\"" + std::string(36, 'a') + "\"]"; },
       std::string(kSelection), "invalid speech language code: " + std::string(36, 'a')},
      {"log size below", [](Fields& f) { f.max_file_bytes = "9999"; }, log_size, ""},
      {"log size above", [](Fields& f) { f.max_file_bytes = "100000001"; }, log_size, ""},
      {"backups zero", [](Fields& f) { f.backup_count = "0"; }, backups, ""},
      {"backups above", [](Fields& f) { f.backup_count = "11"; }, backups, ""},
      {"retention days", [](Fields& f) { f.diagnostics_extra = "retention_days = 30"; }, retention, ""},
      {"total bytes", [](Fields& f) { f.diagnostics_extra = "max_total_bytes = 52428801"; }, retention, ""},
      {"reserve bytes", [](Fields& f) { f.diagnostics_extra = "error_reserve_bytes = 0"; }, retention, ""},
      {"retention before segment",
       [](Fields& f) {
         f.diagnostics_extra = "retention_days = 30";
         f.max_file_bytes = "20000000";
       },
       retention, ""},
      {"segment just above reserve", [](Fields& f) { f.max_file_bytes = "10485761"; }, segment, ""},
      {"segment at log size limit", [](Fields& f) { f.max_file_bytes = "100000000"; }, segment, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = load_fields(c.edit);
    ASSERT_FALSE(config);
    const auto links = config.error().links();
    EXPECT_EQ(links[0].text(), c.message);
    if (c.cause.empty()) {
      EXPECT_EQ(links.size(), 1u);
    } else {
      ASSERT_EQ(links.size(), 2u);
      EXPECT_EQ(links[1].text(), c.cause);
    }
  }
}

TEST_F(AppConfigLoad, BoundaryAndLenientFilesLoad) {
  struct Case {
    std::string name;
    std::function<void(Fields&)> edit;
  };
  const auto url = [](std::string u) { return [u](Fields& f) { f.url = "\"" + u + "\""; }; };
  const std::vector<Case> cases = {
      {"localhost with port", url("http://localhost:8787/api")},
      {"loopback address", url("http://127.0.0.1:8787")},
      {"other loopback address", url("http://127.1.2.3:80")},
      {"ipv6 loopback", url("http://[::1]:8787/v1?x=1")},
      {"cap bounds", [](Fields& f) { f.max_session_seconds = "1800"; }},
      {"cap low", [](Fields& f) { f.max_session_seconds = "1"; }},
      {"buffer bounds", [](Fields& f) { f.wasapi_buffer_ms = "20"; }},
      {"buffer high", [](Fields& f) { f.wasapi_buffer_ms = "500"; }},
      {"segment at reserve", [](Fields& f) { f.max_file_bytes = "10485760"; }},
      {"segment minimum", [](Fields& f) { f.max_file_bytes = "10000"; }},
      {"backups bounds", [](Fields& f) { f.backup_count = "10"; }},
      {"duplicate code", [](Fields& f) { f.language_hints = R"(["en", "en"])"; }},
      {"one regional code", [](Fields& f) { f.language_hints = R"(["zh-Hant-TW"])"; }},
      {"cleaner section", [](Fields& f) { f.cleanup_header = "cleaner"; }},
      {"unknown keys", [](Fields& f) {
         f.top_extra = "future_option = true";
         f.audio_extra = "device = \"default\"";
       }},
      {"fixed diagnostics written", [](Fields& f) {
         f.diagnostics_extra = "max_total_bytes = 52428800\nerror_reserve_bytes = 10485760\nretention_days = 7";
       }},
      {"mode off", [](Fields& f) { f.mode = R"("off")"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = load_fields(c.edit);
    EXPECT_TRUE(config) << config.error().report();
  }
}

TEST_F(AppConfigLoad, InlineTablesAndCleanerAlias) {
  auto config = load_text(R"(
backend_base_url = "https://api.example.com"
audio = { max_session_seconds = 60, wasapi_buffer_ms = 50 }
asr = { lease_wait_timeout_ms = 1, language_hints = ["de"] }
cleaner = { timeout_ms = 42 }
diagnostics = { mode = "off", include_content = true, max_file_bytes = 10000, backup_count = 1 }
)");
  ASSERT_TRUE(config) << config.error().report();
  EXPECT_EQ(config->smart_cleanup.timeout_ms, 42u);
  EXPECT_EQ(config->diagnostics.mode, DiagnosticsMode::Off);
  EXPECT_TRUE(config->diagnostics.include_content);
}

// Type and schema faults fail while parsing, before any check, with a cause naming the key.
TEST_F(AppConfigLoad, ParseFailuresNameTheFault) {
  struct Case {
    std::string name;
    std::function<void(Fields&)> edit;
    std::string cause_part;
  };
  const std::vector<Case> cases = {
      {"negative", [](Fields& f) { f.max_session_seconds = "-1"; }, "`audio.max_session_seconds`"},
      {"float", [](Fields& f) { f.max_session_seconds = "600.0"; }, "`audio.max_session_seconds`"},
      {"string number", [](Fields& f) { f.timeout_ms = "\"8000\""; }, "`smart_cleanup.timeout_ms`"},
      {"beyond 32 bits", [](Fields& f) { f.wasapi_buffer_ms = "4294967296"; }, "unsigned 32-bit integer"},
      {"beyond 64 bits", [](Fields& f) { f.lease_wait_timeout_ms = "18446744073709551616"; }, "at line 8"},
      {"capital mode", [](Fields& f) { f.mode = R"("JSONL")"; }, "`diagnostics.mode`"},
      {"other mode", [](Fields& f) { f.mode = R"("text")"; }, "expected \"off\" or \"jsonl\""},
      {"boolean as text", [](Fields& f) { f.include_content = R"("false")"; }, "`diagnostics.include_content`"},
      {"hint not text", [](Fields& f) { f.language_hints = "[1]"; }, "`asr.language_hints[0]`"},
      {"hints not list", [](Fields& f) { f.language_hints = R"("en")"; }, "`asr.language_hints`"},
      {"url not text", [](Fields& f) { f.url = "1"; }, "`backend_base_url`"},
      {"fixed value negative", [](Fields& f) { f.diagnostics_extra = "retention_days = -7"; },
       "`diagnostics.retention_days`"},
      {"duplicate key", [](Fields& f) { f.diagnostics_extra = "backup_count = 5"; }, "backup_count"},
      {"both cleanup names", [](Fields& f) { f.top_extra = "cleaner = { timeout_ms = 1 }"; },
       "duplicate key `smart_cleanup`"},
      {"both cleanup names, alias later", [](Fields& f) { f.diagnostics_extra = "[cleaner]\ntimeout_ms = 1"; },
       "duplicate key `smart_cleanup`"},
      {"missing section", [](Fields& f) { f.top_extra = "x = 1"; f.cleanup_header = "other"; },
       "missing key `smart_cleanup`"},
      {"syntax", [](Fields& f) { f.backup_count = "5 5"; }, "at line 16, column 18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = load_fields(c.edit);
    ASSERT_FALSE(config);
    const auto links = config.error().links();
    EXPECT_EQ(links[0].text(), parse_failure());
    ASSERT_EQ(links.size(), 2u);
    EXPECT_NE(links[1].text().find(c.cause_part), std::string::npos) << links[1].text();
  }
}

TEST_F(AppConfigLoad, MissingKeysAndWrongSectionTypesFailInParsing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[audio]\nmax_session_seconds = 1\n", "missing key `backend_base_url` at the top level"},
      {"backend_base_url = \"https://a\"\naudio = 5\n", "`audio` at line 2, column 9: expected a table"},
      {"backend_base_url = \"https://a\"\n[audio]\nmax_session_seconds = 1\n",
       "missing key `wasapi_buffer_ms` in `audio`"},
  };
  for (const auto& [text, cause] : cases) {
    auto config = load_text(text);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), parse_failure());
    EXPECT_NE(config.error().links()[1].text().find(cause), std::string::npos) << config.error().links()[1].text();
  }
  auto without_diagnostic_key = load_fields([](Fields& f) { f.backup_count = "5\n[unused]"; });
  EXPECT_TRUE(without_diagnostic_key) << without_diagnostic_key.error().report();
}

TEST_F(AppConfigLoad, ReadFailures) {
  env_.set("PARLINO_CONFIG", "");
  auto empty = AppConfig::load();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "failed to read configuration from ");
  EXPECT_NE(empty.error().report().find("PARLINO_CONFIG is set but empty"), std::string::npos);

  const auto missing = tmp_ / "missing.toml";
  env_.set("PARLINO_CONFIG", missing.string());
  auto absent = AppConfig::load();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "failed to read configuration from " + missing.string());

  const auto latin1 = tmp_.write("bad.toml", "backend_base_url = \"https://caf\xe9\"\n");
  env_.set("PARLINO_CONFIG", latin1.string());
  auto not_utf8 = AppConfig::load();
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message(), "failed to read configuration from " + latin1.string());

  env_.set("PARLINO_CONFIG", (tmp_ / "caf\xe9.toml").string());
  auto odd_path = AppConfig::load();
  ASSERT_FALSE(odd_path);
  EXPECT_EQ(odd_path.error().message(),
            "failed to read configuration from " + (tmp_ / "caf\xef\xbf\xbd.toml").string());
}

// Files that are no regular file or too large are refused before they are read, naming the file
// and the variable that chose it.
TEST_F(AppConfigLoad, RefusesFilesThatAreNotSmallRegularFiles) {
  const auto fifo = tmp_ / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge(kMaxHugeBytes, '#');
  struct Case {
    std::string path;
    std::string_view cause;
  };
  const Case cases[] = {
      {"/dev/zero", "PARLINO_CONFIG names a file that is not a regular file"},
      {"/dev/urandom", "PARLINO_CONFIG names a file that is not a regular file"},
      {tmp_.path().string(), "PARLINO_CONFIG names a file that is not a regular file"},
      {fifo.string(), "PARLINO_CONFIG names a file that is not a regular file"},
      {tmp_.write("huge.toml", huge).string(), "PARLINO_CONFIG names a file that is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    env_.set("PARLINO_CONFIG", c.path);
    auto r = AppConfig::load();
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), "failed to read configuration from " + c.path);
    EXPECT_NE(r.error().report().find(c.cause), std::string::npos) << r.error().report();
  }
  // At the limit the file is read (and fails only as TOML it is not).
  env_.set("PARLINO_CONFIG", tmp_.write("limit.toml", std::string(1024 * 1024, '#')).string());
  EXPECT_EQ(AppConfig::load().error().message(), "failed to parse configuration from " + (tmp_ / "limit.toml").string());
}

TEST_F(AppConfigLoad, ShippedFilesMatchTheRules) {
  ASSERT_TRUE(initialize_resource_root(PARLINO_TEST_SOURCE_DIR));
  env_.unset("PARLINO_CONFIG");
  auto bundled = AppConfig::load();
  ASSERT_FALSE(bundled);
  EXPECT_EQ(bundled.error().message(),
            "backend_base_url is the public placeholder; set PARLINO_CONFIG to a private deployment config containing "
            "the real backend URL");

  env_.set("PARLINO_CONFIG", std::string(PARLINO_TEST_SOURCE_DIR) + "/config/development.toml");
  auto development = AppConfig::load();
  ASSERT_TRUE(development) << development.error().report();
  EXPECT_EQ(development->backend_base_url, "http://127.0.0.1:8787");
}

TEST(LanguageCodes, ParseTrimsValidatesAndDropsDuplicates) {
  using V = std::vector<std::string>;
  EXPECT_EQ(parse_language_codes(V{}).value(), V{});
  EXPECT_EQ(parse_language_codes(V{"en", " en ", "\u3000de\u00a0", "EN"}).value(), (V{"en", "de", "EN"}));
  EXPECT_EQ(parse_language_codes(V{"x-" + std::string(33, 'a')}).value().front().size(), 35u);
  for (const std::string bad : {"-en", "en--US", "en US", "en.US", "é", "\t"}) {
    auto r = parse_language_codes(V{"en", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().links().size(), 1u);
  }
  EXPECT_EQ(parse_language_codes(V{" en_US\n"}).error().message(), "invalid speech language code: en_US");
}

TEST(LanguageCodes, NormalizeAllowsAtMostOne) {
  using V = std::vector<std::string>;
  EXPECT_EQ(normalize_language_codes(V{"zh-Hant-TW"}).value(), V{"zh-Hant-TW"});
  EXPECT_EQ(normalize_language_codes(V{"fr", " fr"}).value(), V{"fr"});
  EXPECT_EQ(normalize_language_codes(V{}).value(), V{});
  auto two = normalize_language_codes(V{"fr", "it"});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), kSingle);
  EXPECT_EQ(two.error().links().size(), 1u);
  EXPECT_EQ(normalize_language_codes(V{"fr", "i t"}).error().message(), "invalid speech language code: i t");
}

}  // namespace
}  // namespace parlino::config
