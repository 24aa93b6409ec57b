// The export command through the application's command table on the headless shell, with the
// simulated save panel, a signed-in session, a real history.db and a fixture log folder.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "app/commands/commands.h"
#include "app/desktop_state.h"
#include "app/commands/diagnostics_commands.h"
#include "auth/session_fixture.h"
#include "development_log/log.h"
#include "diagnostic_export/export.h"
#include "diagnostic_export/native_dialogs.h"
#include "platform/file_dialog.h"
#include "platform/sim/file_dialog.h"
#include "shell/headless/headless_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace parlino::diagnostic_export {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Appears both in the log record and in history entry 7, which ties that entry to an event in the
// log.
constexpr std::string_view kExportedRecording = "0a000000-0000-4000-8000-000000000001";

// Signs in, opens a history store and runs a headless shell with three windows. Tests reach the
// export in two ways: ui_export_diagnostics is the registered command with its own environment,
// while test_export calls the same function with the fixture's log folder, flush counter and
// clock.
class ExportTest : public auth::test_support::SessionTest {
 protected:
  ExportTest() {
    // Set before the session and the store are opened, so that data paths taken from the variable
    // fall under the temporary root.
    env.set("PARLINO_TEST_DATA_ROOT", (root.path() / "data").string());
    // The panel is installed for the whole process, not for this shell, which is why the
    // destructor has to take it out again.
    platform::install_file_dialog(dialog);
    open();
    sign_in();
    // Can be read only after sign_in; value() would throw without a cached identity.
    identity = session->statistics_cached_identity().value();
    store.emplace(history::HistoryStore::open("parlino").value());

    shell::ShellConfig config;
    // The labels matter: tests name one of them as the caller, and the command decides by the
    // calling window whether it may run.
    for (auto label : {"main", "settings", "voice-bar"}) {
      shell::WindowOptions w;
      w.label = label;
      w.url = "/index.html";
      config.windows.push_back(w);
    }
    dispatcher = std::make_shared<shell::Dispatcher>(app::spawn_command_task);
    app::register_diagnostics_commands(*dispatcher);
    // The same command over the fixture's log folder and clock.
    dispatcher->add("test_export", shell::Mode::Async,
                    [this](shell::Window caller, std::optional<std::int64_t> id) {
                      // store and export_env are read through this when the command runs, not when
                      // it is added, so it does no harm that export_env is filled in further down.
                      auto exporting = app::ui_export_diagnostics(std::move(caller), *store,
                                                                  std::make_shared<auth::SessionManager>(*session), id,
                                                                  export_env);
                      return wrap(std::move(exporting));
                    },
                    shell::calling_window(), shell::optional<std::int64_t>("recordingId"));
    shell::Handlers handlers;
    // The handler holds its own shared pointer, so the dispatcher lives at least as long as the
    // shell that calls it.
    handlers.invoke = [d = dispatcher](shell::Invocation& inv) { return d->dispatch(inv); };
    headless = std::make_unique<shell::HeadlessShell>(std::move(config), std::move(handlers));
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(headless->start());
    (void)headless->app().manage(std::make_shared<app::DesktopState>(*store, "Parlino", "parlino"));
    (void)headless->app().manage(std::make_shared<auth::SessionManager>(*session));

    fs::create_directories(logs.path());
    export_env.log_directory = [this] { return std::optional(logs.path()); };
    // Counts the calls and writes nothing, since the log file below is written directly; the count
    // shows which exports got as far as flushing.
    export_env.flush = [this]() -> Result<void> {
      ++flushes;
      return {};
    };
    export_env.clock = [] { return std::chrono::system_clock::now(); };
    // One record that both kinds of export can pick up: stamped now, so it is recent, with the
    // signed-in account's fingerprint, and with the session id that entry 7 uses.
    std::ofstream(logs.path() / "normal-1.jsonl")
        << json{{"kind", "trace"}, {"at", format_rfc3339(std::chrono::floor<std::chrono::milliseconds>(
                                                   std::chrono::system_clock::now()))},
                {"account", development_log::account_fingerprint(identity.identity)}, {"event", "voice_started"},
                {"fields", {{"session_id", kExportedRecording}}}}
                   .dump()
        << "\n";
  }
  // The shell goes first, while the store, the environment and the panel its commands use still
  // exist. Clearing the panel keeps this test's dialog from reaching the next one.
  ~ExportTest() override {
    headless.reset();
    platform::install_file_dialog(nullptr);
  }

  // Turns the export's answer into what the dispatcher expects, with a UiError becoming a
  // CommandError. The task is taken by value so that the coroutine frame owns it across the
  // suspension, and the function is static so the frame keeps no pointer to the fixture.
  static rt::Task<shell::CommandResult<shell::Json>> wrap(rt::Task<std::expected<json, locale::UiError>> task) {
    std::expected<json, locale::UiError> answer = co_await std::move(task);
    if (!answer) co_return std::unexpected(shell::CommandError(std::move(answer.error())));
    co_return std::move(*answer);
  }

  // The command is asynchronous, so the shell's loop is pumped until the future is ready. A wait
  // of zero seconds merely polls and never blocks the loop that has to produce the answer.
  shell::Answer invoke(std::string command, json args, std::string_view label = "main") {
    auto answer = headless->invoke(label, std::move(command), std::move(args));
    EXPECT_TRUE(headless->pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return answer.get();
  }

  // Writes the history row and the ownership row, joined by session_id; the account in the second
  // decides whose recording it is. Returns void because ASSERT_TRUE needs that.
  void own_entry(std::int64_t id, std::string_view session_id, std::string_view account) {
    auto c = store->connect().value();
    ASSERT_TRUE(c.execute(fmt::format(
        "INSERT INTO history (id, created_at, raw_text, clean_text, target_app, delivery_method, session_id) "
        "VALUES ({}, '2026-01-01T00:00:00Z', 'a', 'a', 'app', 'paste', '{}');"
        "INSERT OR IGNORE INTO recording_owners (session_id, account) VALUES ('{}', '{}');",
        id, session_id, session_id, account)));
  }

  test::TempDir root;
  test::TempDir logs;
  // Kept apart from the data and log folders, so an empty folder proves that an export wrote
  // nothing.
  test::TempDir out;
  test::ScopedEnv env;
  auth::CachedIdentity identity;
  std::optional<history::HistoryStore> store;
  std::shared_ptr<platform::sim::SimFileDialog> dialog = std::make_shared<platform::sim::SimFileDialog>();
  std::shared_ptr<shell::Dispatcher> dispatcher;
  std::unique_ptr<shell::HeadlessShell> headless;
  ExportEnvironment export_env;
  int flushes = 0;
};

TEST_F(ExportTest, TheWindowAndTheLogAreCheckedBeforeAnyPanel) {
  // A null recordingId arrives as an empty optional and asks for the account export rather than
  // for one recording.
  const auto refused = invoke("ui_export_diagnostics", {{"recordingId", nullptr}}, "voice-bar");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["id"], "native.app.this_action_is_only_available_in_settings");
  // The refusal by window has a message but no diagnostic code, unlike the failure of the export
  // itself below.
  EXPECT_FALSE(refused.value.contains("code"));
  // The suite never starts the diagnostic log.
  const auto off = invoke("ui_export_diagnostics", {{"recordingId", nullptr}}, "settings");
  ASSERT_FALSE(off.ok);
  EXPECT_EQ(off.value["id"], "native.diagnostics.not_enabled");
  EXPECT_EQ(off.value["code"], "diagnostic_not_enabled");
  EXPECT_TRUE(dialog->requests().empty());
}

TEST_F(ExportTest, ACancelledPanelSavesNothingAndAZipInAnyCaseIsSaved) {
  // No answer has been given to the simulated panel, which then behaves as if the user had
  // cancelled. That is a success with saved false, not an error.
  const auto cancelled = invoke("test_export", {{"recordingId", nullptr}});
  ASSERT_TRUE(cancelled.ok) << cancelled.value.dump();
  // The inner parentheses are needed because the preprocessor would take the comma inside the
  // braces as a separator of macro arguments.
  EXPECT_EQ(cancelled.value, (json{{"saved", false}}));
  ASSERT_EQ(dialog->requests().size(), 1u);
  const auto request = dialog->requests()[0];
  EXPECT_EQ(request.title, "Export diagnostics");
  EXPECT_EQ(request.filter_name, "ZIP files");
  EXPECT_EQ(request.extensions, std::vector<std::string>{"zip"});
  ASSERT_TRUE(request.default_name);
  // The trailing 2 is the first digit of the year, so the check needs no knowledge of today's
  // date.
  EXPECT_TRUE(request.default_name->starts_with("Parlino-diagnostics-2")) << *request.default_name;
  EXPECT_TRUE(fs::is_empty(out.path()));

  dialog->answer(std::optional((out.path() / "diag.ZIP").string()));
  const auto saved = invoke("test_export", {{"recordingId", nullptr}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(saved.value, (json{{"saved", true}}));
  EXPECT_TRUE(fs::exists(out.path() / "diag.ZIP"));
  // Two exports ran but one flush was counted, so a cancelled panel ends the command before the
  // log is flushed.
  EXPECT_EQ(flushes, 1);
}

TEST_F(ExportTest, AnotherExtensionIsRefusedWithTheDestinationCode) {
  // Near misses on both sides: zip2 begins with the right letters, zi lacks the last one, and one
  // name has no extension at all.
  for (std::string name : {"diag.zip2", "diag.tar", "diag", "diag.zi"}) {
    dialog->answer(std::optional((out.path() / name).string()));
    const auto answer = invoke("test_export", {{"recordingId", nullptr}});
    ASSERT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.value["id"], "native.diagnostics.choose_zip") << name;
    EXPECT_EQ(answer.value["code"], "diagnostic_invalid_destination") << name;
  }
  EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST_F(ExportTest, AnAccountSwitchWhileThePanelIsOpenEndsWithoutAFile) {
  dialog->answer(std::optional((out.path() / "diag.zip").string()));
  // The hook runs after the checks made before the panel and before the chosen path is used, so
  // only a second look at the account can notice the change.
  dialog->while_open([this](const platform::FileDialogRequest&) {
    manager->advance_account_revision();
    manager->advance_account_revision();
  });
  const auto answer = invoke("test_export", {{"recordingId", nullptr}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["id"], "native.diagnostics.account_changed");
  EXPECT_EQ(answer.value["code"], "diagnostic_account_changed");
  EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST_F(ExportTest, RecordingExportsAreCheckedBeforeThePanelAndNamedAfterTheEntry) {
  own_entry(7, kExportedRecording, identity.identity);
  // Entry 0 exists and belongs to the account, so the refusal below is about the number itself and
  // not about a missing row.
  own_entry(0, "0e000000-0000-4000-8000-000000000005", identity.identity);
  own_entry(8, "0f000000-0000-4000-8000-000000000006", "https://accounts.test:other");

  // -3 and 99 have no row and 8 belongs to another account. All three get the same answer without
  // a code, so a caller cannot tell a foreign recording from an absent one.
  for (std::int64_t id : {-3, 8, 99}) {
    const auto hidden = invoke("test_export", {{"recordingId", id}});
    ASSERT_FALSE(hidden.ok) << id;
    EXPECT_EQ(hidden.value["id"], "native.app.action_failed") << id;
    EXPECT_FALSE(hidden.value.contains("code")) << id;
  }
  const auto zero = invoke("test_export", {{"recordingId", 0}});
  ASSERT_FALSE(zero.ok);
  EXPECT_EQ(zero.value["id"], "native.diagnostics.invalid_recording");
  // Still empty after four refused exports, so the entry is checked before the user is asked for a
  // destination.
  EXPECT_TRUE(dialog->requests().empty());

  dialog->answer(std::optional((out.path() / "recording.zip").string()));
  const auto saved = invoke("test_export", {{"recordingId", 7}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  ASSERT_EQ(dialog->requests().size(), 1u);
  // The name is built from the entry's number, not from its session id or the date.
  EXPECT_EQ(dialog->requests()[0].default_name, "Parlino-diagnostics-recording-7.zip");
  EXPECT_TRUE(fs::exists(out.path() / "recording.zip"));
}

TEST(DefaultFileName, UsesTheLocalDateAndTimeAWestOfUtcMinuteBeforeMidnight) {
  // 04:59 UTC on the 19th is 23:59 on the 18th five hours west.
  const auto at = std::chrono::sys_days(std::chrono::year(2026) / 12 / 19) + std::chrono::hours(4) +
                  std::chrono::minutes(59) + std::chrono::seconds(30);
  {
    test::ScopedEnv tz;
    // EST5 is a POSIX zone five hours west of UTC without daylight saving, so the result does not
    // depend on the zone database. The C library has to be told by tzset, both here and after the
    // variable is restored at the end of the block.
    tz.set("TZ", "EST5");
    ::tzset();
    // The time is 23:59:30, and the seconds are dropped rather than rounded, which would have
    // moved the name to the next day.
    EXPECT_EQ(default_file_name(std::nullopt, at), "Parlino-diagnostics-20261218-2359.zip");
  }
  ::tzset();
  // A recording's name carries no date, so the instant passed in has no effect.
  EXPECT_EQ(default_file_name(7, at), "Parlino-diagnostics-recording-7.zip");
  EXPECT_TRUE(is_zip_path("/tmp/report.ZIP"));
  EXPECT_FALSE(is_zip_path("/tmp/report.zip2"));
}

TEST(FileDialogOptions, TextsWithoutNulAndPlainAlphanumericExtensionsPass) {
  using native_dialogs::FileDialogOptions;
  struct Case {
    FileDialogOptions options;
    bool valid;
  };
  const FileDialogOptions good{"Export diagnostics", "ZIP files", "a.zip", {"zip"}};
  // Each case is a copy of the accepted options with one field changed, so a refusal can only come
  // from that field.
  auto with = [&](auto change) {
    FileDialogOptions o = good;
    change(o);
    return o;
  };
  // Strings with a NUL are built with an explicit length, 7 for the title and 6 for the file name,
  // because the constructor from a plain literal would stop at the NUL and test a harmless text.
  // An extension list must not be empty, and one bad item spoils it, as zip beside an empty string
  // shows. The accented letter is refused because it is not ASCII.
  const Case cases[] = {
      {good, true},
      {with([](auto& o) { o.allowed_extensions = {"ZIP", "csv", "mp3"}; }), true},
      {with([](auto& o) { o.default_file_name.reset(); }), true},
      {with([](auto& o) { o.allowed_extensions = {}; }), false},
      {with([](auto& o) { o.allowed_extensions = {".zip"}; }), false},
      {with([](auto& o) { o.allowed_extensions = {"tar.gz"}; }), false},
      {with([](auto& o) { o.allowed_extensions = {"zip", ""}; }), false},
      {with([](auto& o) { o.allowed_extensions = {"z\xc3\xa9"}; }), false},
      {with([](auto& o) { o.title = std::string("Ex\0port", 7); }), false},
      {with([](auto& o) { o.filter_name = std::string("\0", 1); }), false},
      {with([](auto& o) { o.default_file_name = std::string("a\0.zip", 6); }), false},
  };
  // Printed on failure as the zero-based position in the table, so 3 is the empty extension list.
  int n = 0;
  for (const auto& c : cases) {
    auto checked = native_dialogs::check_options(c.options);
    EXPECT_EQ(checked.has_value(), c.valid) << n;
    if (!checked) {
      // Every refusal gives the same message, whichever field caused it.
      EXPECT_EQ(checked.error().message(), native_dialogs::kInvalidOptions) << n;
    }
    ++n;
  }
}

}  // namespace
}  // namespace parlino::diagnostic_export
