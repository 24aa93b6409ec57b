// The History view's commands through the dispatcher of a headless desktop over a real database:
// answers, error mapping with its failure record, events, the binary audio answer, the reveal and
// the copy.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/commands/history_commands.h"
#include "history_retry/service.h"
#include "auth/session_state.h"
#include "net/backend_error.h"
#include "core/io_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/sqlite.h"
#include "core/time.h"
#include "history/events.h"
#include "platform/application_names.h"
#include "platform/clipboard.h"
#include "platform/file_reveal.h"
#include "platform/sim/application_names.h"
#include "platform/sim/clipboard.h"
#include "platform/sim/file_reveal.h"
#include "support/inert_neighbours.h"
#include "app/desktop_fixture.h"

namespace parlino::app {
namespace {

using history_retry::HistoryRetryService;
using history_retry::HistoryRetryServices;
using nlohmann::json;

// FailureRecords compares the whole message with this text, so rewording the log line without
// changing it here would leave the tests with no records.
constexpr std::string_view kFailureMessage = "history page action failed";
constexpr std::string_view kSession1 = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kSession2 = "22222222-2222-4222-8222-222222222222";

// The warnings "history page action failed" written while it lives.
class FailureRecords {
 public:
  FailureRecords()
      : subscription_(log::subscribe(*log::Filter::parse("parlino_client::app=warn"), [this](const log::Event& e) {
          // The filter lets through each warning of its target, so other messages are dropped here
          // and do not disturb the counts.
          if (e.message != kFailureMessage) return;
          // Commands may log from a runtime thread while the test reads, so both sides take the
          // lock.
          std::lock_guard lock(m_);
          events_.push_back(e);
        })) {}
  // Returns a copy, so a test can walk through it without holding the lock while new records
  // arrive.
  std::vector<log::Event> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  // name=value of every field, in order.
  static std::vector<std::string> fields(const log::Event& e) {
    // The order matters: tests pick fields by position, with 2 for error_site, 3 for error_kind, 4
    // for error_class, 7 for history_id and 9 for io_error_kind.
    std::vector<std::string> out;
    for (const auto& f : e.fields) out.push_back(f.name + "=" + f.value.to_string());
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<log::Event> events_;
  // Declared last so that the mutex and the vector exist before the callback can run, and outlive
  // the subscription on destruction.
  log::Subscription subscription_;
};

// The desktop is not started in SetUp: each test calls start_desktop itself, because some must
// first set a server handler, install application names or choose to stay signed out.
class HistoryCommandsTest : public test::DesktopTest {
 protected:
  // The platform services are process-wide. Clearing them here also covers a test that ended early
  // on a failed assertion, and application names, which only one test installs.
  ~HistoryCommandsTest() override {
    platform::install_clipboard(nullptr);
    platform::install_file_reveal(nullptr);
    platform::install_application_names(nullptr);
  }

  void start_desktop(bool signed_in = true) {
    // The session is stored before the desktop starts, so it is already there when the session
    // manager comes up.
    if (signed_in) store_signed_in_session();
    start({"main", "quick-dock"});
    register_account();
    platform::install_clipboard(clipboard);
    platform::install_file_reveal(reveal);
    auto session = app().state<auth::SessionManager>();
    session->set_session_verified(signed_in);
    config::AppConfig config;
    config.smart_cleanup.timeout_ms = 5000;
    // Built last because it borrows the store, the session and the auth manager made by the steps
    // above. An ASSERT in a helper leaves only the helper, so the calling test would run on after
    // a failure here.
    ASSERT_TRUE(app().manage(std::make_shared<HistoryRetryService>(HistoryRetryServices{
        .config = config,
        .store = *store,
        .session = *session,
        .auth = app().state<auth::AuthManager>(),
        .leases = nullptr,
        .statistics = parlino::test::inert_finish_store(),
        .app = app(),
    })));
  }

  // The owner string of the signed-in account: the test server's base URL, a colon and 64 times
  // 'a'. Entries written under any other owner count as foreign to the commands.
  std::string mine() const { return server.base_url() + ":" + std::string(64, 'a'); }

  // A completed voice entry of `owner` with `audio` (a file name in the recordings folder); its id.
  std::int64_t voice_entry(std::string_view session_id, std::string owner, std::optional<std::string> audio = {},
                           std::string raw = "hello", std::string clean = "Hello.") {
    // Carries its own quotes, or is the bare word NULL, because the statement inserts it unquoted.
    // Only the path is written to the row; the file itself must be made with sparse_file where a
    // test needs one.
    const auto path = audio ? fmt::format("'{}'", (store->recordings_dir() / *audio).string()) : std::string("NULL");
    exec(*store, fmt::format("INSERT INTO history (created_at, raw_text, clean_text, target_app, delivery_method, "
                             "session_id, status, duration_ms, audio_path) VALUES ('2026-01-01T00:00:00Z', '{}', '{}', "
                             "'Notes', 'clipboard', '{}', 'completed', 5, {}); INSERT INTO recording_owners "
                             "(session_id, account) VALUES ('{}', '{}')",
                             raw, clean, session_id, path, session_id, owner));
    // The highest id is the row just inserted as long as nothing else writes history in between,
    // so tests must not create entries while a command is running.
    auto connection = connect(*store);
    auto q = connection.prepare("SELECT max(id) FROM history").value();
    EXPECT_TRUE(q.step().value());
    return q.int64(0).value();
  }

  std::filesystem::path audio_file(std::string_view name) const { return store->recordings_dir() / name; }
  // Makes a file of any size cheaply: one real byte, then a resize that adds a hole. The inner
  // block closes the stream first, so the byte is written before the size is set. The first byte
  // lets a test recognise the content.
  void sparse_file(std::string_view name, std::uint64_t size) const {
    std::filesystem::create_directories(store->recordings_dir());
    { std::ofstream(audio_file(name)).put('R'); }
    std::filesystem::resize_file(audio_file(name), size);
  }

  // Counts since the desktop started, not since the last call, so tests compare running totals.
  std::size_t history_changes() const { return events_named(history::kHistoryChangedEvent).size(); }

  // Shared so that a test can inspect the simulated service, or make it fail, while the platform
  // layer has it installed.
  std::shared_ptr<platform::sim::SimClipboard> clipboard = std::make_shared<platform::sim::SimClipboard>();
  std::shared_ptr<platform::sim::SimFileReveal> reveal = std::make_shared<platform::sim::SimFileReveal>();
  FailureRecords records;
};

// The complete error answer as the page receives it. Comparing whole values also proves that there
// are no placeholders and no extra members such as error details.
json ui(std::string_view id) { return json{{"id", id}, {"values", json::object()}}; }

// Feeds history_action_error with error chains directly, without a desktop, and compares both
// results: the message for the page and the record in the log.
TEST(HistoryActionError, ClassesFollowTheChainInOrder) {
  using sqlite::SqliteError;
  struct Case {
    std::string name;
    Error error;
    std::string id;
    std::string error_class;
    std::string io_kind;
    std::int64_t sqlite_code;
    std::string code;
    std::uint64_t status;
  };
  // The diagnostic id is expected in the record only where the class is backend_http; the other
  // cases expect an empty one.
  net::BackendHttpError backend;
  backend.status = 503;
  backend.code = "overloaded";
  backend.diagnostic_id = "diag-1";
  std::vector<Case> cases;
  // The class and the details are found separately: the I/O error at the root loses the class to
  // SQLite, yet its kind not_found is still recorded. Of the two SQLite numbers the second, 266,
  // is the one logged.
  cases.push_back({"sqlite beats io", Error(IoError{ENOENT}).context(SqliteError{10, 266, "disk I/O error"}),
                   "native.app.action_failed", "sqlite", "not_found", 266, "none", 0});
  // The backend error decides the class even though the SQLite error is the outer one, and 517 is
  // logged beside the HTTP status 503.
  cases.push_back({"backend first", Error(backend).context(SqliteError{5, 517, "busy"}), "native.app.action_failed",
                   "backend_http", "none", 517, "overloaded", 503});
  cases.push_back({"worker", Error(rt::TaskFailed{"boom"}), "native.app.action_failed", "worker", "none", 0, "none", 0});
  cases.push_back({"plain text", Error("history entry does not exist"), "native.app.action_failed", "unclassified",
                   "none", 0, "none", 0});
  // The only case where the page gets an id of its own; the others collapse into the general
  // action_failed.
  cases.push_back({"localized", Error("switched").context(locale::LocalizedMessage("native.auth.accountChanged")),
                   "native.auth.accountChanged", "localized", "none", 0, "none", 0});
  for (const auto& c : cases) {
    // A new subscription for each case, so that exactly one record can be demanded.
    FailureRecords records;
    const auto answer = history_action_error(c.error, "history_delete", 7);
    EXPECT_EQ(answer.message.id(), c.id) << c.name;
    const auto events = records.events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].level, log::Level::Warn);
    // Compares the full list, names and order included, so adding, dropping or moving a field
    // fails here before it breaks the tests that index by position.
    EXPECT_EQ(FailureRecords::fields(events[0]),
              (std::vector<std::string>{"operation=history_operation", "outcome=failed", "error_site=history_delete",
                                        "error_kind=" + c.id, "error_class=" + c.error_class, "code=" + c.code,
                                        fmt::format("status={}", c.status), "history_id=7",
                                        std::string("diagnostic_id=") + (c.error_class == "backend_http" ? "diag-1" : ""),
                                        "io_error_kind=" + c.io_kind, fmt::format("sqlite_error_code={}", c.sqlite_code)}))
        << c.name;
  }
}

TEST_F(HistoryCommandsTest, AudioIsAnsweredAsBytesUpTo128MiB) {
  start_desktop();
  const auto exact = voice_entry(kSession1, mine(), "exact.wav");
  const auto over = voice_entry(kSession2, mine(), "over.wav");
  // One file exactly at the limit and one a single byte above it: the limit itself is still
  // playable.
  sparse_file("exact.wav", kMaxPlayableAudio);
  sparse_file("over.wav", kMaxPlayableAudio + 1);

  auto answer = invoke("ui_history_audio", {{"id", exact}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  ASSERT_TRUE(answer.bytes);
  // A binary answer carries its content in `bytes` only; the JSON value stays null.
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_EQ(answer.bytes->size(), kMaxPlayableAudio);
  EXPECT_EQ(answer.bytes->front(), 'R');
  // Frees the 128 MiB buffer before the next command.
  answer.bytes.reset();

  answer = invoke("ui_history_audio", {{"id", over}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, ui("native.app.this_recording_is_too_large_to_play_here"));
  // Reading audio is not a change, whether it succeeds or not.
  EXPECT_EQ(history_changes(), 0u);
}

TEST_F(HistoryCommandsTest, AudioFailuresAreMappedAndRecorded) {
  start_desktop();
  const auto deleted = voice_entry(kSession1, mine(), "gone.wav");
  const auto unopenable = voice_entry(kSession2, mine(), "socket.wav");
  // A socket passes the path check but cannot be opened for reading.
  std::filesystem::create_directories(store->recordings_dir());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto socket_path = audio_file("socket.wav").string();
  // sun_path is a short fixed array, so a long temporary directory stops the test here instead of
  // overrunning the copy below.
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, socket_path.c_str());
  // Binding is what creates the socket file at the recording's path.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

  struct Case {
    std::int64_t id;
    std::string message;
    std::string error_class;
    std::string io_kind;
    std::int64_t history_id;
  };
  // Ids of zero and below share one refusal and are both logged as history_id 0, so -5 does not
  // reach the record. "gone.wav" was never created and fails with not_found under the general
  // message; the socket gets as far as the open and has its own message.
  const std::vector<Case> cases{
      {0, "native.app.invalid_history_record", "localized", "none", 0},
      {-5, "native.app.invalid_history_record", "localized", "none", 0},
      {deleted, "native.app.action_failed", "io", "not_found", deleted},
      {unopenable, "native.app.the_recording_file_is_no_longer_available", "io", "other", unopenable},
  };
  for (const auto& c : cases) {
    // The records add up over the loop, so each case checks for exactly one more than before.
    const auto before = records.events().size();
    const auto answer = invoke("ui_history_audio", {{"id", c.id}});
    EXPECT_FALSE(answer.ok) << c.id;
    EXPECT_EQ(answer.value, ui(c.message)) << c.id;
    const auto events = records.events();
    ASSERT_EQ(events.size(), before + 1) << c.id;
    const auto fields = FailureRecords::fields(events.back());
    EXPECT_EQ(fields[2], "error_site=history_audio");
    EXPECT_EQ(fields[4], "error_class=" + c.error_class) << c.id;
    EXPECT_EQ(fields[7], fmt::format("history_id={}", c.history_id)) << c.id;
    EXPECT_EQ(fields[9], "io_error_kind=" + c.io_kind) << c.id;
  }
  ::close(fd);
}

TEST_F(HistoryCommandsTest, ChangesEmitOneEventPerSuccessAndNoneOnFailure) {
  start_desktop();
  const auto id = voice_entry(kSession1, mine());
  // Owned by another account, to show below that neither deleting by id nor clearing reaches it.
  const auto foreign = voice_entry(kSession2, "someone else");

  auto answer = invoke("ui_history_view_state", {{"id", id}, {"changes", {{"show_original", true}}}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["session_id"], kSession1);
  EXPECT_EQ(history_changes(), 1u);
  // A string where a boolean belongs is refused, and the running total of events stays at 1.
  answer = invoke("ui_history_view_state", {{"id", id}, {"changes", {{"show_original", "yes"}}}});
  EXPECT_EQ(answer.value, ui("native.app.action_failed"));
  EXPECT_EQ(history_changes(), 1u);

  // The page learns only that the action failed, not that the entry belongs to someone else. In
  // the log it is unclassified, like any plain-text error.
  answer = invoke("ui_delete_history", {{"id", foreign}});
  EXPECT_EQ(answer.value, ui("native.app.action_failed"));
  const auto events = records.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(FailureRecords::fields(events.back())[2], "error_site=history_delete");
  EXPECT_EQ(FailureRecords::fields(events.back())[4], "error_class=unclassified");
  EXPECT_EQ(history_changes(), 1u);

  answer = invoke("ui_delete_history", {{"id", id}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value, true);
  EXPECT_EQ(history_changes(), 2u);

  const auto records_before = records.events().size();
  answer = invoke("ui_delete_assistant_history", {{"id", ""}});
  EXPECT_EQ(answer.value, ui("native.app.action_failed"));
  EXPECT_EQ(records.events().size(), records_before);  // no failure record for saved answers
  EXPECT_EQ(history_changes(), 2u);

  // The account's voice entry is already deleted at this point; a successful clear still emits its
  // event, raising the total to 3.
  answer = invoke("ui_clear_history", json::object());
  EXPECT_EQ(answer.value, (json{{"ok", true}}));
  EXPECT_EQ(history_changes(), 3u);
  // The other account's entry stays.
  EXPECT_TRUE(store->history_detail_for_account(std::to_string(foreign), std::string("someone else")));
}

// Each command must notice that the account changed after it had fixed its scope. The session lock
// is used to stop the command at exactly that point.
TEST_F(HistoryCommandsTest, AnAccountSwitchBetweenScopeAndGuardRefusesTheCommand) {
  start_desktop();
  const auto id = voice_entry(kSession1, mine(), "take.wav");
  sparse_file("take.wav", 64);
  auto session = app().state<auth::SessionManager>();
  auto manager = app().state<auth::AuthManager>();
  auto& session_lock = session->state()->session_lock;
  // No case may succeed, so the deletions can share one entry with the cases after them.
  const std::vector<std::pair<std::string, json>> cases{
      {"ui_history_list", {{"query", ""}, {"cursor", nullptr}, {"limit", 50}}},
      {"ui_history_detail", {{"id", std::to_string(id)}}},
      {"ui_history_view_state", {{"id", id}, {"changes", {{"show_audio", true}}}}},
      {"ui_history_audio", {{"id", id}}},
      {"ui_delete_history", {{"id", id}}},
      {"ui_delete_assistant_history", {{"id", "f81d4fae-7dec-41d0-a765-00a0c91e6bf6"}}},
      {"ui_open_history_audio", {{"id", id}}},
      {"ui_clear_history", json::object()},
  };
  for (const auto& [command, args] : cases) {
    // The command reads its account scope, then waits for the session lock that the test holds
    // while the account changes (a sign-out and a sign-in: two steps of the revision).
    auto held = session_lock.try_lock();
    ASSERT_TRUE(held) << command;
    // A waiter left over from the previous command would end the wait below at once, before this
    // command had read its scope.
    ASSERT_EQ(session_lock.waiting(), 0u) << command;
    // Goes to the shell directly to get a future, since no answer can come while this thread holds
    // the lock.
    auto answer = headless->invoke("main", command, args);
    // The bound turns a command that never asks for the lock into a failed assertion instead of a
    // hanging test.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (session_lock.waiting() == 0 && std::chrono::steady_clock::now() < bound)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(session_lock.waiting(), 1u) << command;
    // The revision goes up by two while the stored account stays the same, so a command that
    // compared only account names would miss the switch.
    manager->advance_account_revision();
    manager->advance_account_revision();
    // Released only after the change, so the waiting command is sure to find the new revision.
    held->unlock();
    ASSERT_TRUE(headless->pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    const auto got = answer.get();
    EXPECT_FALSE(got.ok) << command;
    EXPECT_EQ(got.value, ui("native.auth.accountChanged")) << command;
  }
  EXPECT_EQ(history_changes(), 0u);
  EXPECT_TRUE(reveal->revealed().empty());
  // Neither the delete nor the clear touched the entry.
  EXPECT_TRUE(store->history_detail_for_account(std::to_string(id), mine()));
}

TEST_F(HistoryCommandsTest, ClearingWhileSignedOutAsksForASignIn) {
  start_desktop(false);
  voice_entry(kSession1, "someone");
  const auto answer = invoke("ui_clear_history", json::object());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, ui("history.error.sign_in_required"));
  EXPECT_EQ(history_changes(), 0u);
  // Being signed out is an expected refusal and leaves no failure record.
  EXPECT_TRUE(records.events().empty());
  auto connection = connect(*store);
  auto q = connection.prepare("SELECT count(*) FROM history").value();
  ASSERT_TRUE(q.step().value());
  // The other owner's entry survives: without an account the command deletes nothing rather than
  // everything.
  EXPECT_EQ(q.int64(0).value(), 1);
}

TEST_F(HistoryCommandsTest, RetentionImpactTakesAtMost100000) {
  start_desktop();
  voice_entry(kSession1, mine(), "a.wav");
  // The limit is the number of entries to keep, so 0 would remove the one entry. Its recording is
  // counted although a.wav was never created, so the count does not depend on the file.
  auto answer = invoke("ui_history_retention_impact", {{"limit", 0}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["records"], 1);
  EXPECT_EQ(answer.value["recordings"], 1);
  // With 100,000 entries allowed, the single one stays and the impact is 0. This is the highest
  // accepted limit; one more is refused, without a failure record.
  answer = invoke("ui_history_retention_impact", {{"limit", 100000}});
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value["records"], 0);
  answer = invoke("ui_history_retention_impact", {{"limit", 100001}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, ui("native.app.action_failed"));
  EXPECT_TRUE(records.events().empty());
}

TEST_F(HistoryCommandsTest, RevealShowsTheCheckedFile) {
  start_desktop();
  const auto id = voice_entry(kSession1, mine(), "take.wav");
  sparse_file("take.wav", 64);
  auto answer = invoke("ui_open_history_audio", {{"id", id}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value, true);
  // The expected path is canonical because the revealed one has its symbolic links resolved, which
  // matters if the temporary directory is reached through one.
  EXPECT_EQ(reveal->revealed(), std::vector<std::filesystem::path>{std::filesystem::canonical(audio_file("take.wav"))});
  EXPECT_EQ(history_changes(), 0u);

  // From here the simulated file manager refuses, so the checks pass and only the reveal itself
  // fails.
  reveal->fail_with("no file manager");
  answer = invoke("ui_open_history_audio", {{"id", id}});
  EXPECT_EQ(answer.value, ui("native.app.action_failed"));
  ASSERT_FALSE(records.events().empty());
  EXPECT_EQ(FailureRecords::fields(records.events().back())[2], "error_site=history_open_audio");
}

TEST_F(HistoryCommandsTest, CopyConfirmsTheSelectedTextsOfTheAccountsEntry) {
  start_desktop();
  const auto id = voice_entry(kSession1, mine(), std::nullopt, "hello there", "Hello there.");
  const auto foreign = voice_entry(kSession2, "someone else", std::nullopt, "theirs", "Theirs.");
  // The receiving end of the channel that tells the controller about copies. try_recv does not
  // wait, so a message must have been sent by the time the command answers.
  auto& copies = *desktop->history_copied_receiver;
  // Counts only the confirmation failures, so records from other sites do not affect the
  // comparison.
  const auto confirm_failures = [&] {
    std::size_t n = 0;
    for (const auto& e : records.events())
      if (FailureRecords::fields(e)[2] == "error_site=history_copy_confirm") ++n;
    return n;
  };

  // The raw text while the clean text differs: copied, the controller told.
  auto answer = invoke("copy_text", {{"text", "hello there"}, {"historyId", id}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_TRUE(answer.value.is_null());
  auto told = copies.try_recv();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->session_id, kSession1);
  EXPECT_EQ(told->text, "hello there");
  // The message carries the account revision it was sent under, next to the session and the text.
  EXPECT_EQ(told->account_revision, app().state<auth::SessionManager>()->account_revision());
  EXPECT_EQ(confirm_failures(), 0u);

  // A version that is not selected any more, and another account's entry: copied, logged, not told.
  ASSERT_TRUE(store->record_output_version(kSession1, "task-1", "smart_cleanup", std::nullopt, "first raw", "First."));
  // The later version becomes the selected one, so "First." no longer belongs to the entry's
  // current texts while "Second." does.
  ASSERT_TRUE(store->record_output_version(kSession1, "task-2", "smart_cleanup", std::nullopt, "second raw", "Second."));
  // The copy itself succeeds in both cases: only the confirmation against the account's entry
  // fails, which costs one record and the message to the controller.
  for (auto [text, entry] : {std::pair<std::string, std::int64_t>{"First.", id}, {"Theirs.", foreign}}) {
    const auto before = confirm_failures();
    answer = invoke("copy_text", {{"text", text}, {"historyId", entry}});
    ASSERT_TRUE(answer.ok) << text;
    EXPECT_EQ(confirm_failures(), before + 1) << text;
    EXPECT_FALSE(copies.try_recv()) << text;
  }
  // The same entry with its current text is confirmed again, so the refusal above was about the
  // text and not the entry.
  answer = invoke("copy_text", {{"text", "Second."}, {"historyId", id}});
  ASSERT_TRUE(answer.ok);
  EXPECT_TRUE(copies.try_recv());
  EXPECT_EQ(clipboard->items().at(0).at(0).data, "Second.");

  // No history id: copied, nothing logged, nobody told.
  const auto logged = records.events().size();
  // Null and 0 both mean that the text belongs to no entry, so nothing is looked up that could
  // fail.
  for (json history_id : {json(nullptr), json(0)}) {
    answer = invoke("copy_text", {{"text", "Hello there."}, {"historyId", history_id}});
    ASSERT_TRUE(answer.ok);
  }
  EXPECT_EQ(records.events().size(), logged);
  EXPECT_FALSE(copies.try_recv());

  // A refused clipboard.
  clipboard->set_faults({.refuse_write = true});
  // The text would be confirmed, as in the first copy, but the write comes first: its failure is
  // logged as history_copy, not history_copy_confirm, and the controller hears nothing.
  answer = invoke("copy_text", {{"text", "hello there"}, {"historyId", id}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, ui("native.app.clipboard_unavailable"));
  const auto events = records.events();
  EXPECT_EQ(FailureRecords::fields(events.back())[2], "error_site=history_copy");
  EXPECT_EQ(FailureRecords::fields(events.back())[3], "error_kind=native.app.clipboard_unavailable");
  EXPECT_FALSE(copies.try_recv());
}

// The list and the detail name an entry's application as the desktop does, where it has a name,
// from its executable and what named it at the dictation's start; an interpreter's script no
// entry names by its file name.
TEST_F(HistoryCommandsTest, EntriesCarryTheDesktopsNameOfTheirApplication) {
  // Known names are keyed by path, for executables and scripts alike. They are installed before
  // the desktop starts.
  auto names = std::make_shared<platform::sim::SimApplicationNames>();
  names->set_name("/usr/bin/gnome-text-editor", "Text Editor");
  names->set_name("/usr/bin/python3.11", "Python");
  names->set_name("/opt/browser/browser.py", "Browser");
  platform::install_application_names(names);
  start_desktop();
  // Puts the program into target_app of an ordinary entry and, if given, records the script
  // through the store. An empty script is left out, which stands for a program that ran none.
  const auto entry = [&](std::string_view session, std::string_view program, std::string script) {
    const auto id = voice_entry(session, mine());
    exec(*store, fmt::format("UPDATE history SET target_app = '{}' WHERE id = {}", program, id));
    if (!script.empty()) {
      EXPECT_TRUE(
          store->record_target_application(std::string(session), {.executable = {}, .script = script}).has_value());
    }
    return std::to_string(id);
  };
  const auto named = entry(kSession1, "/usr/bin/gnome-text-editor", "");
  const auto plain = entry(kSession2, "/usr/bin/false", "");
  // The script has no name of its own, so its file name is expected; the next entry uses the same
  // interpreter with a script that does have one, and the last has no script at all.
  const auto script = entry("33333333-3333-4333-8333-333333333333", "/usr/bin/python3.11", "/home/me/editor.py");
  const auto named_script =
      entry("44444444-4444-4444-8444-444444444444", "/usr/bin/python3.11", "/opt/browser/browser.py");
  const auto interpreter = entry("55555555-5555-4555-8555-555555555555", "/usr/bin/python3.11", "");

  auto list = invoke("ui_history_list", {{"query", ""}, {"cursor", nullptr}, {"limit", 50}});
  ASSERT_TRUE(list.ok) << list.value.dump();
  std::map<std::string, json> by_id;
  // Looked up by id, so the test does not depend on the order of the list.
  for (const auto& item : list.value.at("items")) by_id[item.at("id").get<std::string>()] = item;
  ASSERT_EQ(by_id.size(), 5u) << list.value.dump();
  // A missing member reads as null here, so it shows up as a failed comparison instead of an
  // exception.
  EXPECT_EQ(by_id.at(named).value("target_app_name", json()), "Text Editor");
  // Without a known name the member is left out rather than sent empty, and target_app keeps the
  // path.
  EXPECT_FALSE(by_id.at(plain).contains("target_app_name"));
  EXPECT_EQ(by_id.at(plain).at("target_app"), "/usr/bin/false");
  EXPECT_EQ(by_id.at(script).value("target_app_name", json()), "editor.py");  // not "Python"
  EXPECT_EQ(by_id.at(named_script).value("target_app_name", json()), "Browser");
  EXPECT_EQ(by_id.at(interpreter).value("target_app_name", json()), "Python");

  // The detail is built by another command, so one name from the executable and one from the
  // script are checked there too.
  for (const auto& [id, name] : {std::pair{named, "Text Editor"}, {script, "editor.py"}}) {
    auto detail = invoke("ui_history_detail", {{"id", id}});
    ASSERT_TRUE(detail.ok) << detail.value.dump();
    EXPECT_EQ(detail.value.value("target_app_name", json()), name);
  }
}

TEST(RetryHistoryText, TheCleanTextOrNothing) {
  // The raw text is not a substitute: with clean_text missing, null or of another type the result
  // is empty, and nothing throws.
  EXPECT_EQ(retry_history_text(json{{"clean_text", "Hello."}, {"raw_text", "hello"}}), "Hello.");
  EXPECT_EQ(retry_history_text(json{{"clean_text", ""}}), "");
  for (const json& detail : {json{{"raw_text", "hello"}}, json{{"clean_text", nullptr}}, json{{"clean_text", 5}}})
    EXPECT_EQ(retry_history_text(detail), "") << detail.dump();
}

TEST_F(HistoryCommandsTest, RetryAnswersTheCleanedTextOfTheFailedEntry) {
  // Set before the desktop starts, so that no request meets a server without it. The refresh
  // answer hands out expiry times relative to now, one hour and 720 hours ahead, so the tokens are
  // valid whenever the test runs.
  server.set_handler([](const parlino::test::RecordedRequest& r) {
    const auto in = [](std::chrono::hours h) { return format_rfc3339(wall_now() + h); };
    if (r.target == "/v1/auth/refresh")
      return parlino::test::Reply::json(200, json{{"access_token", "access-2"},
                                                  {"access_expires_at", in(std::chrono::hours(1))},
                                                  {"refresh_token", "refresh-2"},
                                                  {"refresh_expires_at", in(std::chrono::hours(720))}}
                                                 .dump());
    if (r.target == "/v1/smart-cleanup") return parlino::test::Reply::json(200, R"({"text":"Hello there."})");
    // Any other request gets a 404, so a retry that depended on a further endpoint would not pass
    // unnoticed.
    return parlino::test::Reply::json(404, "{}");
  });
  start_desktop();
  // A failed entry as the retry expects it: raw text present, clean text empty, and the status set
  // to error below, since voice_entry writes completed ones.
  const auto id = voice_entry(kSession1, mine(), std::nullopt, "hello there", "");
  exec(*store, fmt::format("UPDATE history SET status='error' WHERE id={}", id));
  const auto answer = invoke("ui_retry_history", {{"id", id}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value, "Hello there.");
  // The retry must also be stored, not just answered: the entry has left the error state.
  EXPECT_EQ(store->history_detail_for_account(std::to_string(id), mine()).value()["status"], "completed");
}

TEST_F(HistoryCommandsTest, OperationCommandsMapTheirRefusals) {
  start_desktop();
  const auto id = voice_entry(kSession1, mine());
  // The arguments are valid, so the refusal is due to the calling window alone; it leaves no
  // failure record, unlike the cases below.
  auto answer = invoke("ui_history_translate", {{"id", id}, {"outputMode", "raw_translate"}, {"targetLanguage", "de"}},
                       "quick-dock");
  EXPECT_EQ(answer.value, ui("native.app.translate_saved_recordings_in_history"));
  EXPECT_TRUE(records.events().empty());

  struct Case {
    std::string command;
    json args;
    std::string message;
    std::string site;
  };
  // The rows fail on the id, on the action and on the entry's state: the entry is completed, so
  // there is nothing to retry. Each is logged under the site of its own command.
  const std::vector<Case> cases{
      {"ui_history_translate", {{"id", 0}, {"outputMode", "raw_translate"}, {"targetLanguage", "de"}},
       "native.app.invalid_history_record", "history_translate"},
      {"ui_reprocess_history", {{"id", id}, {"action", "polish"}}, "native.app.unsupported_history_action",
       "history_reprocess"},
      {"ui_retry_history", {{"id", id}}, "outputRules.historyRetryUnavailable", "history_retry"},
  };
  for (const auto& c : cases) {
    answer = invoke(c.command, c.args);
    EXPECT_EQ(answer.value, ui(c.message)) << c.command;
    ASSERT_FALSE(records.events().empty());
    EXPECT_EQ(FailureRecords::fields(records.events().back())[2], "error_site=" + c.site);
  }
  // None of the refused operations reports a change to the history.
  EXPECT_EQ(history_changes(), 0u);
}

}  // namespace
}  // namespace parlino::app
