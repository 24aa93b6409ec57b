// The real executable started against hostile configuration, branding, history files and data
// directories: each start ends with a clear error that names the file or the variable, or starts
// correctly; no user file is changed by a refused start.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/hotkey.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace parlino::app {
namespace {

namespace fs = std::filesystem;

class HostileStart : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"data", "home", "runtime", "xdg-data", "xdg-config"}) {
      fs::create_directories(root_.path() / dir);
      ::chmod((root_.path() / dir).c_str(), 0700);
    }
  }

  // `as_user`: setpriv's arguments that run the executable as another user.
  testing::ProcessResult run(std::map<std::string, std::optional<std::string>> env = {},
                             std::vector<std::string> as_user = {}) {
    testing::ProcessOptions options;
    options.environment = {{"DISPLAY", std::nullopt},
                           {"WAYLAND_DISPLAY", std::nullopt},
                           {"PARLINO_CONFIG", development_config()},
                           {"PARLINO_BRANDING", std::nullopt},
                           {"PARLINO_BRANDING_CONFIG", std::nullopt},
                           {"PARLINO_TEST_DATA_ROOT", (root_.path() / "data").string()},
                           {"HOME", (root_.path() / "home").string()},
                           {"XDG_DATA_HOME", (root_.path() / "xdg-data").string()},
                           {"XDG_RUNTIME_DIR", (root_.path() / "runtime").string()},
                           {"XDG_CONFIG_HOME", (root_.path() / "xdg-config").string()},
                           {"PARLINO_DIAGNOSTICS_FILTER", "info"}};
    for (auto& [k, v] : env) options.environment[k] = v;
    options.timeout_seconds = 60;
    if (as_user.empty()) return testing::run_process(testing::parlino_executable(), {}, options);
    as_user.push_back(testing::parlino_executable());
    return testing::run_process(*testing::find_program("setpriv"), as_user, options);
  }

  static std::string development_config() {
    return (fs::path(PARLINO_TEST_SOURCE_DIR) / "config" / "development.toml").string();
  }
  static bool started(const testing::ProcessResult& r) {
    return r.exit_status == 0 && r.standard_error.find("setup_session_ready") != std::string::npos;
  }
  // The report of a refused start: exit status 1 and the whole text of standard error's report.
  static std::string report(const testing::ProcessResult& r) {
    const auto at = r.standard_error.find("Error: ");
    return at == std::string::npos ? std::string() : r.standard_error.substr(at);
  }
  fs::path data_dir() const { return root_.path() / "data" / "parlino" / "data"; }
  fs::path database() const { return data_dir() / "history.db"; }

  std::string write(const std::string& name, const std::string& text) { return root_.write(name, text).string(); }

  static std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static void sql(const fs::path& db, const std::string& statements) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(handle, statements.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(handle);
  }

  std::optional<std::string> setting(const std::string& key) const {
    sqlite3* handle = nullptr;
    std::optional<std::string> value;
    if (sqlite3_open(database().c_str(), &handle) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(handle, "SELECT value FROM settings WHERE key = ?1", -1, &statement, nullptr);
      sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(statement) == SQLITE_ROW)
        value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      sqlite3_finalize(statement);
    }
    sqlite3_close(handle);
    return value;
  }

  parlino::test::TempDir root_;
};

TEST_F(HostileStart, ConfigurationAndBrandingFailWithTheFileOrVariableNamed) {
  const std::string valid = file_text(development_config());
  // The development file with its backend line replaced.
  const auto with_url_line = [&](const std::string& line) {
    const auto start = valid.find("backend_base_url");
    return valid.substr(0, start) + line + valid.substr(valid.find('\n', start));
  };
  const auto dir = (root_.path() / "a-directory").string();
  fs::create_directory(dir);
  const auto wrong_type = write("wrong-type.toml", with_url_line("backend_base_url = 5"));
  const auto missing_key = write("missing-key.toml", with_url_line(""));
  const auto remote_http = write("remote.toml", with_url_line("backend_base_url = \"http://api.example.com:80\""));
  const auto userinfo =
      write("userinfo.toml", with_url_line("backend_base_url = \"http://127.0.0.1:8787@api.example.com:80\""));
  const auto huge = write("huge.toml", std::string(2 * 1024 * 1024, '#'));
  const auto binary = write("binary.toml", std::string("\x00\xff\xfe\x80 = 1\n", 8));
  struct Case {
    std::string variable;
    std::string value;
    std::vector<std::string> report_holds;
  };
  const std::vector<Case> cases = {
      {"PARLINO_CONFIG", wrong_type, {"failed to parse configuration from " + wrong_type, "backend_base_url"}},
      {"PARLINO_CONFIG", missing_key, {"failed to parse configuration from " + missing_key, "missing key"}},
      {"PARLINO_CONFIG", remote_http, {"backend_base_url must use HTTPS"}},
      {"PARLINO_CONFIG", userinfo, {"backend_base_url must use HTTPS"}},
      {"PARLINO_CONFIG", huge, {"failed to read configuration from " + huge, "PARLINO_CONFIG names a file that is larger"}},
      {"PARLINO_CONFIG", binary, {"failed to read configuration from " + binary, "valid UTF-8"}},
      {"PARLINO_CONFIG", dir, {"failed to read configuration from " + dir, "PARLINO_CONFIG names a file that is not a regular file"}},
      {"PARLINO_CONFIG", "/dev/zero", {"failed to read configuration from /dev/zero", "not a regular file"}},
      {"PARLINO_CONFIG", "", {"PARLINO_CONFIG is set but empty"}},
      {"PARLINO_BRANDING", "/dev/urandom", {"failed to read configuration from /dev/urandom", "PARLINO_BRANDING names a file that is not a regular file"}},
      {"PARLINO_BRANDING", dir, {"failed to read configuration from " + dir}},
      {"PARLINO_BRANDING", "", {"PARLINO_BRANDING is set but empty"}},
      {"PARLINO_BRANDING_CONFIG", huge, {"PARLINO_BRANDING_CONFIG names a file that is larger"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    const auto r = run({{c.variable, c.value}});
    EXPECT_EQ(r.exit_status, 1);
    const std::string text = report(r);
    for (const auto& part : c.report_holds) EXPECT_NE(text.find(part), std::string::npos) << r.standard_error;
    EXPECT_FALSE(fs::exists(root_.path() / "data" / "parlino")) << "nothing is created before the configuration is read";
  }
  EXPECT_EQ(file_text(wrong_type), with_url_line("backend_base_url = 5"));
}

TEST_F(HostileStart, DamagedHistoryFilesAreNamedAndLeftAsTheyWere) {
  ASSERT_TRUE(started(run()));  // a profile with a current database
  const std::string healthy = file_text(database());
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string report_holds;
  };
  const std::string db = database().string();
  const std::vector<Case> cases = {
      {"garbage", [&] { std::ofstream(db, std::ios::binary | std::ios::trunc) << std::string(8192, '\x5a'); },
       "file is not a database: " + db},
      {"truncated", [&] { fs::resize_file(db, 1000); }, db},
      {"newer schema", [&] { sql(db, "PRAGMA user_version = 99;"); }, "99"},
      {"read-only", [&] { ::chmod(db.c_str(), 0444); }, "the history database " + db + " cannot be written"},
      {"directory", [&] { fs::remove(db); fs::create_directory(db); }, "the history database " + db + " is not a regular file"},
      {"symbolic link", [&] {
         const auto elsewhere = write("elsewhere.db", healthy);
         fs::remove(db);
         fs::create_symlink(elsewhere, db);
       }, "the history database " + db + " is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(db);
    std::ofstream(db, std::ios::binary) << healthy;
    ::chmod(db.c_str(), 0600);
    c.damage();
    const bool was_link = fs::is_symlink(db);
    const bool was_dir = !was_link && fs::is_directory(db);
    const std::string before = was_dir ? std::string() : file_text(db);
    const auto r = run();
    EXPECT_EQ(r.exit_status, 1) << r.standard_error;
    EXPECT_NE(report(r).find(c.report_holds), std::string::npos) << r.standard_error;
    if (!was_dir) { EXPECT_EQ(file_text(db), before) << "the file is left as it was"; }
    EXPECT_FALSE(fs::exists(db + "-wal") && (fs::status(db + "-wal").permissions() & fs::perms::owner_write) == fs::perms::none)
        << "no read-only side file";
    fs::remove(db + "-wal");
    fs::remove(db + "-shm");
    if (!was_dir) ::chmod(db.c_str(), 0600);
  }
}

TEST_F(HostileStart, UnusableStoredSettingsStartWithTheirDefaults) {
  ASSERT_TRUE(started(run()));
  const std::vector<std::string> keys = {
      "appearance", "assistant_hotkey", "autostart_default_seeded", "capsule_finish_hint_seen", "chat_retention",
      "cleanup_context_enabled", "history_output_versions_migrated", "history_retention", "input_language",
      "input_languages", "microphone_device", "mute_other_audio_while_recording", "onboarding_permissions_done",
      "output_rules_version", "quick_dock_enabled", "recording_sounds_enabled", "recording_sounds_volume",
      "target_language", "target_language_favorites", "transforms_default_id", "transforms_enabled",
      "transforms_hotkey", "translation_hotkey", "translation_shortcut_cleanup_enabled", "ui_language", "update_mode",
      "voice_cleanup_enabled", "voice_hotkey"};
  // Each kind of value is stored under every key at once.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"wrong type", "'{}'"},           {"BLOB", "X'00FF7B5B'"},        {"broken JSON", "'[[['"},
      {"invalid codes", "'[\"zz-!!\"]'"}, {"negative", "'-1'"},          {"huge text", "hex(zeroblob(1000000))"},
  };
  const std::string clean = file_text(database());
  for (const auto& [name, value] : kinds) {
    SCOPED_TRACE(name);
    std::string statements;
    for (const auto& key : keys)
      statements += "INSERT OR REPLACE INTO settings (key, value) VALUES ('" + key + "', " + value + ");";
    sql(database(), statements);
    const auto r = run();
    EXPECT_TRUE(started(r)) << r.exit_status << "\n" << r.standard_error;
    fs::remove(database().string() + "-wal");
    fs::remove(database().string() + "-shm");
    std::ofstream(database(), std::ios::binary | std::ios::trunc) << clean;
  }
}

// Stored shortcuts that collide once an unreadable one reads as its default, or that collide as
// stored: the start repairs them (the Assistant moves to a free shortcut, the translation shortcut
// is cleared), saves the repair and warns once per repaired setting.
TEST_F(HostileStart, CollidingStoredShortcutsAreRepairedAtStart) {
  ASSERT_TRUE(started(run()));
  struct Triple {
    std::string voice, assistant, translation;
  };
  struct Case {
    std::string name;
    Triple stored, expected;
    std::size_t warnings;
  };
  const std::string shift_space = *platform::hotkey::normalize_voice_hotkey("ShiftRight+Space");
  const std::vector<Case> cases = {
      {"unreadable voice, Assistant on the voice default",
       {"Nope+Nope", "AltRight", "AltRight+ShiftRight"}, {"Nope+Nope", "AltRight+Space", "AltRight+ShiftRight"}, 1},
      {"Assistant equals voice", {"AltRight+Space", "Space+AltRight", ""}, {"AltRight+Space", shift_space, ""}, 1},
      {"translation equals voice", {"AltRight", "AltRight+Space", "AltRight"}, {"AltRight", "AltRight+Space", ""}, 1},
      {"translation equals Assistant",
       {"AltRight", "AltRight+Space", "Space+AltRight"}, {"AltRight", "AltRight+Space", ""}, 1},
      {"all three equal", {"AltRight", "AltRight", "AltRight"}, {"AltRight", "AltRight+Space", ""}, 2},
      {"a valid set", {"ControlRight", "AltRight+Space", "AltRight+ShiftRight"},
       {"ControlRight", "AltRight+Space", "AltRight+ShiftRight"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql(database(), "INSERT OR REPLACE INTO settings (key, value) VALUES ('voice_hotkey', '" + c.stored.voice +
                        "'), ('assistant_hotkey', '" + c.stored.assistant + "'), ('translation_hotkey', '" +
                        c.stored.translation + "');");
    const auto r = run();
    EXPECT_TRUE(started(r)) << r.exit_status << "\n" << r.standard_error;
    EXPECT_EQ(setting("voice_hotkey"), c.expected.voice);
    EXPECT_EQ(setting("assistant_hotkey"), c.expected.assistant);
    EXPECT_EQ(setting("translation_hotkey"), c.expected.translation);
    std::size_t warnings = 0;
    for (auto at = r.standard_error.find("a saved shortcut collided"); at != std::string::npos;
         at = r.standard_error.find("a saved shortcut collided", at + 1))
      ++warnings;
    EXPECT_EQ(warnings, c.warnings) << r.standard_error;
  }
}

// The user's own data directory (no test root): a link in its place is refused, a directory that
// lost its owner's write permission is made private again.
TEST_F(HostileStart, DataDirectoryMustBeARealPrivateDirectory) {
  const std::map<std::string, std::optional<std::string>> user_dirs = {
      {"PARLINO_TEST_DATA_ROOT", std::nullopt},
      {"XDG_STATE_HOME", (root_.path() / "state").string()},
      {"XDG_CACHE_HOME", (root_.path() / "cache").string()}};
  const fs::path data = root_.path() / "xdg-data" / "parlino";

  const fs::path elsewhere = root_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  fs::create_directory_symlink(elsewhere, data);
  auto r = run(user_dirs);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(report(r).find("must be a real directory: " + data.string()), std::string::npos) << r.standard_error;
  EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  fs::remove(data);

  fs::create_directory(data);
  ::chmod(data.c_str(), 0500);
  r = run(user_dirs);
  EXPECT_TRUE(started(r)) << r.standard_error;
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_TRUE(fs::is_regular_file(data / "history.db"));
}

// A data directory that belongs to someone else is refused, naming it, and nothing in it changes.
// Only another user than root shows this, so the executable runs as uid 65534.
TEST_F(HostileStart, DataDirectoryOfAnotherOwnerIsRefused) {
  constexpr uid_t kOther = 65534;
  const std::vector<std::string> as_other = {"--reuid=65534", "--regid=65534", "--clear-groups"};
  if (!testing::find_program("setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  ::chmod(root_.path().c_str(), 0711);
  std::vector<std::string> probe = as_other;
  probe.insert(probe.end(), {"test", "-x", testing::parlino_executable(), "-a", "-r", development_config()});
  if (testing::run_process(*testing::find_program("setpriv"), probe).exit_status != 0)
    GTEST_SKIP() << "cannot run the executable as uid 65534 here (no permission to switch, or the build is not "
                    "readable by that user)";

  // The child's own directories are its; the data directory and the test root are root's.
  for (const char* dir : {"home", "runtime", "xdg-data", "xdg-config", "state", "cache"}) {
    fs::create_directories(root_.path() / dir);
    ASSERT_EQ(::chown((root_.path() / dir).c_str(), kOther, kOther), 0);
  }
  const fs::path data = root_.path() / "xdg-data" / "parlino";
  fs::create_directory(data);
  ::chmod(data.c_str(), 0755);
  const fs::path user_file = data / "history.db";
  std::ofstream(user_file, std::ios::binary) << "the user's history";
  ::chmod(user_file.c_str(), 0644);
  const fs::path test_root = root_.path() / "data";

  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    std::string report_holds;
  };
  const std::vector<Case> cases = {
      {"data directory",
       {{"PARLINO_TEST_DATA_ROOT", std::nullopt},
        {"XDG_STATE_HOME", (root_.path() / "state").string()},
        {"XDG_CACHE_HOME", (root_.path() / "cache").string()}},
       "Parlino directory " + data.string() + " to its owner"},
      {"test data root", {}, "must be a real directory owned by the current user with mode 0700: " + test_root.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.env, as_other);
    EXPECT_EQ(r.exit_status, 1) << r.standard_error;
    EXPECT_NE(report(r).find(c.report_holds), std::string::npos) << r.standard_error;
  }
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(user_file).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(file_text(user_file), "the user's history");
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(test_root));
}

}  // namespace
}  // namespace parlino::app
