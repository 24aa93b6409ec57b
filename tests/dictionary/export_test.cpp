// The CSV export: its bytes, the list it is made from, the replacement of the destination under
// failures at every file step, and the command with the simulated save panel.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/commands/dictionary_commands.h"
#include "dictionary/import_export/export.h"
#include "dictionary_fixture.h"
#include "locale/message.h"
#include "platform/sim/file_dialog.h"
#include "shell/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "app/commands/commands.h"
#include "support/temp_dir.h"

namespace parlino::dictionary::test {
namespace {

namespace fs = std::filesystem;
using import_export::ExportFiles;
using parlino::test::RecordedRequest;
using parlino::test::Reply;

// Tests the export from its parts up to the whole command: the CSV text, the reading of the term
// list, the writing of the file and the command with its save panel. The file tests work in a real
// temporary folder through FaultFiles, which can fail a chosen call or change the account or
// dictionary between two steps; afterwards they check the error, the content and the names left
// behind. id_of() reduces an error to its message id and marks one without a localized message as
// plain, so that a mismatch shows its text.
std::string id_of(const Error& e) {
  const auto* m = e.find<locale::LocalizedMessage>();
  return m ? m->id() : "<plain> " + e.message();
}

// Binary mode keeps the line ends and the leading byte order mark as they are on disk, since the
// tests compare exact bytes.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // A directory iterator gives its entries in no particular order, so they are sorted before they
  // are compared.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(BuildExportCsv, QuotesEveryFieldAndDefusesFormulas) {
  // The output begins with the UTF-8 byte order mark and a header row, and each line ends with CR
  // LF. A tab goes before a term that a spreadsheet would take for a formula.
  EXPECT_EQ(import_export::build_export_csv({"Kyoto", "=SUM(A1)"}),
            "\xEF\xBB\xBF\"term\"\r\n\"Kyoto\"\r\n\"\t=SUM(A1)\"\r\n");
  // The check looks past leading blanks, so " =1" gets its tab too, in front of the blank. The
  // signs +, - and @ count like =, but just at the beginning: "a=b" stays as it is. Quotes inside
  // a term are doubled, and a comma needs nothing more than the quotes around the field.
  EXPECT_EQ(import_export::build_export_csv({" =1", "+49 30", "-x", "@word", "a=b", "\xCE\xA9mega", "say \"hi\", ok"}),
            "\xEF\xBB\xBF\"term\"\r\n\"\t =1\"\r\n\"\t+49 30\"\r\n\"\t-x\"\r\n\"\t@word\"\r\n\"a=b\"\r\n"
            "\"\xCE\xA9mega\"\r\n\"say \"\"hi\"\", ok\"\r\n");
}

// The real files, with one chosen call failing and a hook before each call.
class FaultFiles final : public ExportFiles {
 public:
  // The steps that can be counted and made to fail. stat() is not among them and goes straight to
  // the real files.
  enum class Op { Create, Write, Sync, Close, Rename, Remove, SyncFolder };
  std::shared_ptr<ExportFiles> real = import_export::posix_export_files();
  std::optional<std::pair<Op, int>> failing;  // the op and its 1-based occurrence
  // Runs before the failure check and before the real call, with the op and its number, so a test
  // can change the state at an exact point of the export.
  std::function<void(Op, int)> before;
  // Counts attempts per op, including one that is made to fail.
  std::map<Op, int> seen;

  // Counts the call, runs the hook and then decides on the failure. With failing set to {Rename,
  // 2} the first rename goes through, the second stops here without touching the disk, and a third
  // would work again.
  Result<void> step(Op op) {
    const int n = ++seen[op];
    if (before) before(op, n);
    if (failing && failing->first == op && failing->second == n) return fail("injected failure");
    return {};
  }
  Result<int> create_exclusive(const fs::path& p) override {
    PARLINO_TRY(step(Op::Create));
    return real->create_exclusive(p);
  }
  Result<void> write_all(int fd, std::string_view b) override {
    PARLINO_TRY(step(Op::Write));
    return real->write_all(fd, b);
  }
  Result<void> sync(int fd) override {
    PARLINO_TRY(step(Op::Sync));
    return real->sync(fd);
  }
  Result<void> close(int fd) override {
    // Unlike the other ops, a failing close still closes the real descriptor; otherwise each
    // injected failure would leave one open.
    if (auto s = step(Op::Close); !s) {
      (void)real->close(fd);
      return s;
    }
    return real->close(fd);
  }
  Result<void> rename(const fs::path& a, const fs::path& b) override {
    PARLINO_TRY(step(Op::Rename));
    return real->rename(a, b);
  }
  Result<void> remove(const fs::path& p) override {
    PARLINO_TRY(step(Op::Remove));
    return real->remove(p);
  }
  std::optional<Kind> stat(const fs::path& p) override { return real->stat(p); }
  Result<void> sync_folder(const fs::path& f) override {
    PARLINO_TRY(step(Op::SyncFolder));
    return real->sync_folder(f);
  }
};

class ExportFileTest : public DictionaryTest {
 protected:
  // Revision and epoch are read when the call is made, so a change made by a hook during the write
  // differs from them and has to be noticed. The capture time comes from the member, which a test
  // can renew or let grow old.
  Result<void> write(const std::string& bytes, FaultFiles& files) {
    return import_export::write_export_file(*client, manager->account_revision(), client->snapshot_epoch(), taken,
                                            destination, bytes, files);
  }
  parlino::test::TempDir dir;
  // Built from the folder above, so dir has to be declared first.
  fs::path destination = dir.path() / "terms.csv";
  rt::Clock::time_point taken = rt::Clock::now();
};

TEST_F(ExportFileTest, NewAndReplacedDestinationsLeaveNoHiddenFiles) {
  FaultFiles files;
  ASSERT_TRUE(write("new", files));
  EXPECT_EQ(read(destination), "new");
  // This time a file is in the way: it is moved aside before the new one takes its place, and that
  // backup must be gone at the end as well.
  ASSERT_TRUE(write("newer", files));
  EXPECT_EQ(read(destination), "newer");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"terms.csv"});
  EXPECT_EQ(files.seen[FaultFiles::Op::SyncFolder], 2) << "the folder is synced after each rename into place";
}

TEST_F(ExportFileTest, AFaultAtEachStepLeavesTheOldFileAndNamesWhatWasLeft) {
  using Op = FaultFiles::Op;
  struct Case {
    Op op;
    int occurrence;
    std::string_view id;
    std::string_view content;  // of the destination afterwards
    std::size_t hidden;        // hidden files left
  };
  // With an old file present, the first rename makes the backup and the second puts the new file
  // in place. A failure of the second has to bring the old content back. The removal in the last
  // row concerns the backup: the new file is already in place by then, so the export stands, the
  // error says so and one hidden file remains.
  const Case cases[] = {
      {Op::Create, 1, "native.dictionary_transfer.could_not_create_a_temporary_export_file", "old", 0},
      {Op::Write, 1, "native.dictionary_transfer.could_not_write_the_temporary_export_file", "old", 0},
      {Op::Sync, 1, "native.dictionary_transfer.could_not_write_the_temporary_export_file", "old", 0},
      {Op::Rename, 1, "native.dictionary_transfer.could_not_back_up_the_existing_file", "old", 0},
      {Op::Rename, 2, "native.dictionary_transfer.could_not_save_the_export_file", "old", 0},
      {Op::Remove, 1, "native.dictionary_transfer.the_export_is_complete_but_the_previous_file_backup", "new", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Clears what the previous case left, such as its hidden backup, so that the number of names
    // below belongs to this case alone.
    for (auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
    std::ofstream(destination) << "old";
    FaultFiles files;
    files.failing = {{c.op, c.occurrence}};
    auto written = write("new", files);
    ASSERT_FALSE(written);
    EXPECT_EQ(id_of(written.error()), c.id);
    EXPECT_EQ(read(destination), c.content);
    // The destination itself is the 1; the rest are leftovers.
    EXPECT_EQ(names_in(dir.path()).size(), 1 + c.hidden);
  }
}

TEST_F(ExportFileTest, ChangesBetweenTheStepsPutTheOldFileBack) {
  using Op = FaultFiles::Op;
  std::ofstream(destination) << "old";
  FaultFiles files;
  // The account changes right after the backup was made.
  files.before = [&](Op op, int n) {
    // The hook runs inside the second rename, which then still goes through. The switch can thus
    // be noticed no earlier than with the new file in place, so the revision has to be checked
    // once more after that rename and the backup moved back.
    if (op == Op::Rename && n == 2) switch_account();
  };
  auto switched = write("new", files);
  ASSERT_FALSE(switched);
  EXPECT_EQ(id_of(switched.error()), "native.dictionary_transfer.your_account_has_changed_please_try_again");
  EXPECT_EQ(read(destination), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"terms.csv"});

  // A dictionary change between the write and the rename.
  FaultFiles changing;
  changing.before = [&](Op op, int n) {
    // The guard ends at once, so no change is in flight when the write goes on. The moved epoch is
    // the one trace of it, which means that a look at the count alone would let an outdated list
    // through.
    if (op == Op::Close && n == 1) { auto change = client->begin_mutation(); }
  };
  auto changed = write("new", changing);
  ASSERT_FALSE(changed);
  EXPECT_EQ(id_of(changed.error()), "native.dictionary_transfer.the_dictionary_has_changed_please_export_it_again");
  EXPECT_EQ(read(destination), "old");

  // A folder at the destination; a snapshot 30 s old.
  FaultFiles plain;
  // Renews the capture time, so that the next refusal is due to the folder and the one after it to
  // the 30 s alone.
  taken = rt::Clock::now();
  auto folder = import_export::write_export_file(*client, manager->account_revision(), client->snapshot_epoch(), taken,
                                                 dir.path(), "new", plain);
  ASSERT_FALSE(folder);
  EXPECT_EQ(id_of(folder.error()), "native.dictionary_transfer.the_selected_save_location_is_not_a_regular_file");
  run(rt::advance(30s));
  auto stale = write("new", plain);
  ASSERT_FALSE(stale);
  EXPECT_EQ(id_of(stale.error()), "native.dictionary_transfer.the_dictionary_has_changed_please_export_it_again");
  // None of the refused exports left a temporary file or a backup behind.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"terms.csv"});
}

TEST_F(ExportFileTest, TheListMustBeWholeAndNonEmpty) {
  const auto revision = manager->account_revision();
  struct Case {
    std::string reply;
    std::string_view id;
  };
  // Each defect has a message of its own. In the third row the count 1.0 also disagrees with the
  // empty list, yet the error is about the number: its type is checked before the two are
  // compared. Three entries for a count of 2 are refused as well, so too many terms are as wrong
  // as too few.
  const Case cases[] = {
      {R"({"zones":{}})", "native.dictionary_transfer.the_server_did_not_return_the_current_list_of"},
      {R"({"zones":{"hot":{"count":1,"entries":{}}}})", "native.dictionary_transfer.the_server_returned_an_invalid_list_of_active_terms"},
      {R"({"zones":{"hot":{"count":1.0,"entries":[]}}})", "native.dictionary_transfer.the_server_did_not_return_the_number_of_active"},
      {R"({"zones":{"hot":{"count":0,"entries":[]}}})", "native.dictionary_transfer.there_are_no_active_terms_to_export"},
      {R"({"zones":{"hot":{"count":2,"entries":[{"term":"a"},{"term":"b"},{"term":"c"}]}}})",
       "native.dictionary_transfer.the_list_of_active_terms_is_incomplete_refresh_it"},
      {R"({"zones":{"hot":{"count":1,"entries":[{"term":""}]}}})", "native.dictionary_transfer.the_server_returned_an_invalid_active_term"},
  };
  for (const auto& c : cases) {
    auto terms = import_export::fresh_hot_terms(*client, json::parse(c.reply), revision);
    ASSERT_FALSE(terms) << c.reply;
    EXPECT_EQ(id_of(terms.error()), c.id);
  }
  // The terms keep the order of the server's list; they are not sorted.
  EXPECT_EQ(import_export::fresh_hot_terms(*client, zones_with({"b", "a"}), revision).value(),
            (std::vector<std::string>{"b", "a"}));
}

class ExportCommandTest : public DictionaryTest {
 protected:
  ExportCommandTest() {
    // The dialog is installed for the whole process, so the destructor takes it out again before
    // another test can meet it.
    platform::install_file_dialog(dialog);
    shell::ShellConfig config;
    shell::WindowOptions w;
    w.label = "main";
    w.url = "/index.html";
    config.windows.push_back(w);
    dispatcher = std::make_shared<shell::Dispatcher>(app::spawn_command_task);
    app::register_dictionary_commands(*dispatcher);
    shell::Handlers handlers;
    handlers.invoke = [d = dispatcher](shell::Invocation& inv) { return d->dispatch(inv); };
    headless = std::make_unique<shell::HeadlessShell>(std::move(config), std::move(handlers));
    EXPECT_TRUE(headless->start());
    (void)headless->app().manage(std::make_shared<DictionaryClient>(*client));
    // The second term begins like a formula, so the command test also shows that the escaping
    // reaches the saved file.
    serve([](const RecordedRequest&) { return Reply::json(200, zones_with({"Kyoto", "=SUM(A1)"}).dump()); });
  }
  ~ExportCommandTest() override { platform::install_file_dialog(nullptr); }

  shell::Answer invoke(std::string command, shell::Json args) {
    auto answer = headless->invoke("main", std::move(command), std::move(args));
    // As the command needs the shell's loop to finish, the loop is pumped here until the future is
    // ready.
    EXPECT_TRUE(headless->pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    return answer.get();
  }
  shell::Json export_args() {
    // The revision is read at each call and so matches the account of that moment. The operation
    // id uses letters, digits and hyphens, which the command accepts.
    return {{"accountRevision", manager->account_revision()}, {"operationId", "8f0e2a1c-export"}};
  }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (auto& e : headless->events())
      if (e.event == "dictionary-export-progress") out.push_back(e.payload["stage"]);
    return out;
  }

  std::shared_ptr<platform::sim::SimFileDialog> dialog = std::make_shared<platform::sim::SimFileDialog>();
  std::shared_ptr<shell::Dispatcher> dispatcher;
  std::unique_ptr<shell::HeadlessShell> headless;
  parlino::test::TempDir dir;
};

TEST_F(ExportCommandTest, ACancelledPanelSavesNothingButTheFetchFillsTheCache) {
  auto answer = invoke("dictionary_export_csv", export_args());
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  // A cancelled panel is a success, not an error. The count is 0 although two terms were fetched,
  // because it tells how many were saved.
  EXPECT_EQ(answer.value.dump(), R"({"cache_hit":false,"count":0,"saved":false})");
  ASSERT_EQ(dialog->requests().size(), 1u);
  const auto request = dialog->requests()[0];
  EXPECT_EQ(request.title, "Export active terms");
  EXPECT_EQ(request.extensions, std::vector<std::string>{"csv"});
  ASSERT_TRUE(request.default_name);
  EXPECT_TRUE(request.default_name->starts_with("Parlino-active-terms-")) << *request.default_name;
  // The command works on a copy of the client, yet the snapshot shows up in the fixture's own:
  // copies share the cache. The loop is pumped because the snapshot need not be there yet when the
  // answer arrives.
  EXPECT_TRUE(headless->pump_until([&] { return client->cached_hot_snapshot(manager->account_revision()).has_value(); }));
}

TEST_F(ExportCommandTest, TheFileHoldsTheActiveTermsAndTheStagesAreAnnounced) {
  // The extension in capitals is accepted, so its case does not matter.
  const auto path = dir.path() / "Terms.CSV";
  dialog->answer(std::optional<std::string>(path.string()));
  auto answer = invoke("dictionary_export_csv", export_args());
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["count"], 2);
  EXPECT_EQ(answer.value["saved"], true);
  EXPECT_EQ(read(path), "\xEF\xBB\xBF\"term\"\r\n\"Kyoto\"\r\n\"\t=SUM(A1)\"\r\n");
  EXPECT_EQ(stages(), (std::vector<std::string>{"syncing", "saving"}));

  // The list is cached now: the next export takes it from there.
  dialog->answer(std::optional<std::string>(path.string()));
  auto again = invoke("dictionary_export_csv", export_args());
  ASSERT_TRUE(again.ok);
  // The clock is paused, so the snapshot from the first export has not aged and no change has
  // dropped it.
  EXPECT_EQ(again.value["cache_hit"], true);
}

TEST_F(ExportCommandTest, RefusalsBeforeThePanel) {
  // Taken through the fixture's client, while the command uses its copy: the lock is shared
  // between copies, so two exports cannot run side by side.
  auto held = client->export_lock().try_lock();
  ASSERT_TRUE(held);
  auto busy = invoke("dictionary_export_csv", export_args());
  ASSERT_FALSE(busy.ok);
  EXPECT_EQ(busy.value["id"], "native.dictionary_transfer.an_export_of_active_terms_is_already_in_progress");
  // Without this release the calls below would be refused as busy before their own fault could
  // show.
  held.reset();
  // An empty id, one of 129 characters, one with a blank and one with a dot are all refused.
  for (std::string id : {std::string(), std::string(129, 'a'), std::string("a b"), std::string("a.b")}) {
    auto args = export_args();
    args["operationId"] = id;
    auto refused = invoke("dictionary_export_csv", args);
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["id"], "native.dictionary_transfer.the_export_operation_id_is_invalid_please_try_again");
  }
  // A wrong extension can be noticed no earlier than after the panel has returned a path.
  dialog->answer(std::optional<std::string>((dir.path() / "terms.txt").string()));
  auto txt = invoke("dictionary_export_csv", export_args());
  ASSERT_FALSE(txt.ok);
  EXPECT_EQ(txt.value["id"], "native.dictionary_transfer.choose_a_csv_file");
  // The single request belongs to the .txt case: the busy export and the four bad ids were refused
  // before a panel opened.
  EXPECT_TRUE(dialog->requests().size() == 1u);
}

TEST_F(ExportCommandTest, TransferStateFollowsTheAccount) {
  auto state = invoke("dictionary_transfer_state", shell::Json::object());
  EXPECT_EQ(state.value["account_revision"], manager->account_revision());
  EXPECT_EQ(state.value["authenticated"], true);
  ASSERT_TRUE(run(session->clear_local_session_after_account_change()));
  auto signed_out = invoke("dictionary_transfer_state", shell::Json::object());
  // Without an account the revision is null instead of the last number, so a page cannot go on
  // with the one it had.
  EXPECT_EQ(signed_out.value.dump(), R"({"account_revision":null,"authenticated":false})");
}

}  // namespace
}  // namespace parlino::dictionary::test
