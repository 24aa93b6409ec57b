/*
 * Carries the dictionary commands from the page to the dictionary client and runs the import and
 * export of terms. A request starts as a task of the client or the transfer module; untraced,
 * traced or traced_at turns its outcome into a page answer, and wait blocks a pool thread until it
 * is there. File import and export are step coroutines that repeat the account revision check
 * after slow steps, so that data of one account does not end up with another. Actions on an entry
 * go through the notice module first, which decides the revision they run under.
 */
#include "app/commands/dictionary_commands.h"

#include <ctime>

#include <fmt/format.h>

#include "auth/session_manager.h"
#include "core/channel.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/time.h"
#include "diagnostic_export/native_dialogs.h"
#include "dictionary/import_export/export.h"
#include "dictionary/import_export/import_file.h"
#include "dictionary/import_export/parse.h"
#include "dictionary/import_export/transfer.h"
#include "dictionary_notice/press.h"
#include "locale/locale.h"

namespace parlino::app {
namespace {

using dictionary::Answer;
using dictionary::DictionaryClient;
using nlohmann::json;
using shell::CommandError;
using shell::CommandResult;
using Client = std::shared_ptr<DictionaryClient>;

// Maps an action to the name used both for its trace and, for three of them, as the command's name
// at registration. An unknown action falls back to "dictionary_action". The views point at string
// literals, so they stay valid for the whole run.
std::string_view operation_of(std::string_view action) {
  if (action == "undo") return "dictionary_undo";
  if (action == "reject") return "dictionary_reject";
  if (action == "restore") return "dictionary_restore";
  if (action == "disable") return "dictionary_disable";
  return "dictionary_action";
}

// Moves the value or the error across, so that a large entry list is not copied on its way to the
// page.
CommandResult<json> answered(Answer answer) {
  if (!answer) return std::unexpected(CommandError(std::move(answer.error())));
  return std::move(*answer);
}

// A page command's body on the blocking pool: waits for the task on the runtime.
CommandResult<json> wait(rt::Task<Answer> task) { return answered(rt::Runtime::current().block_on(std::move(task))); }

// For settings and entry reads: errors are converted for the page just as for other commands, but
// no trace is opened or finished.
rt::Task<Answer> untraced(rt::Task<Result<json>> request) {
  auto outcome = co_await std::move(request);
  if (!outcome) co_return std::unexpected(dictionary::dictionary_error(outcome.error()));
  co_return std::move(*outcome);
}

// The trace opens before the request (and its guard) starts.
rt::Task<Answer> traced(std::string_view operation, Client client, rt::Task<Result<json>> request) {
  // These requests get no revision from the page, hence the empty last argument; traced_at is the
  // variant for commands that do.
  const auto run = dictionary::trace_dictionary_start(operation, client->session(), std::nullopt);
  auto outcome = co_await std::move(request);
  co_return dictionary::finish_traced(run, std::move(outcome));
}

// A plain function and not a coroutine, so the notices are reset at once when it is called, before
// the request is awaited. Switching off therefore clears them even if the request fails
// afterwards.
rt::Task<Answer> set_notifications(shell::App app, Client client, bool enabled) {
  if (!enabled) dictionary_notice::reset(app);
  return traced("dictionary_set_notifications", client, client->set_notifications(enabled));
}

namespace transfer = dictionary::import_export;
namespace dialogs = diagnostic_export::native_dialogs;

constexpr std::string_view kExportProgressEvent = "dictionary-export-progress";
constexpr std::string_view kPickerFailed = "native.dictionary_transfer.could_not_show_the_system_file_picker";
constexpr std::string_view kSaveDialogFailed = "native.dictionary_transfer.could_not_show_the_system_save_dialog";
constexpr std::string_view kChooseCsv = "native.dictionary_transfer.choose_a_csv_file";
constexpr std::string_view kSyncingStopped = "native.dictionary_transfer.active_term_syncing_has_stopped";
constexpr std::string_view kExportBusy = "native.dictionary_transfer.an_export_of_active_terms_is_already_in_progress";
constexpr std::string_view kBadOperationId = "native.dictionary_transfer.the_export_operation_id_is_invalid_please_try_again";
constexpr std::string_view kExportChanged = "native.dictionary_transfer.the_dictionary_has_changed_please_export_it_again";

Error command_message(std::string_view id) { return Error(locale::LocalizedMessage(std::string(id))); }

// Differs from traced only in recording the revision sent by the page. It does not check that
// revision; the request itself has to.
rt::Task<Answer> traced_at(std::string_view operation, Client client, std::uint64_t revision,
                           rt::Task<Result<json>> request) {
  const auto run = dictionary::trace_dictionary_start(operation, client->session(), revision);
  auto outcome = co_await std::move(request);
  co_return dictionary::finish_traced(run, std::move(outcome));
}

// Runs entirely on the calling thread with no dialog or network step, which is why its command can
// be inline.
Answer import_parse(const DictionaryClient& client, std::string_view text, std::uint64_t revision) {
  const auto run = dictionary::trace_dictionary_start("dictionary_import_parse", client.session(), revision);
  // The steps sit in a lambda that is called at once, so that an early return from PARLINO_TRY
  // ends the lambda only. Its error then still reaches finish_traced, and the trace is closed on
  // each path.
  auto parsed = [&]() -> Result<json> {
    PARLINO_TRY(transfer::check_revision(client, revision));
    auto rows = PARLINO_TRY(transfer::parse_pasted_text(text));
    // Checked again after parsing, so rows are not handed out if the account changed in the
    // meantime.
    PARLINO_TRY(transfer::check_revision(client, revision));
    return json(transfer::ImportDocument{"", "paste", std::move(rows)});
  }();
  return dictionary::finish_traced(run, std::move(parsed));
}

// The order is picker, format, content, name, rows. Errors leave through PARLINO_CO_TRY and are
// traced by the caller, traced_at.
rt::Task<Result<json>> import_file_steps(shell::Window caller, Client client, std::uint64_t revision) {
  PARLINO_CO_TRY(transfer::check_revision(*client, revision));
  dialogs::FileDialogOptions options;
  options.title = locale::format("native.dictionary_transfer.csv_and_text_files");
  options.filter_name = locale::format("native.dictionary_transfer.csv_and_text_files");
  options.allowed_extensions = {"csv", "txt"};
  // The dialog may stay open for as long as the user likes, so the revision checked above says
  // nothing about the time after it.
  auto chosen = co_await dialogs::select_file(caller, std::move(options));
  if (!chosen) co_return fail(std::move(chosen.error()).context(locale::LocalizedMessage(std::string(kPickerFailed))));
  // Comes before the look at the choice: if the account changed while the picker was open, the
  // page gets that error even when the user cancelled.
  PARLINO_CO_TRY(transfer::check_revision(*client, revision));
  // Cancelling is not a failure: the answer is a successful JSON null, which the page can tell
  // from a document without rows.
  if (!*chosen) co_return json(nullptr);
  const auto& path = **chosen;
  // Settled before the file is read, so a file of an unsupported kind is refused without being
  // loaded. The same format later selects the parser.
  const std::string format = PARLINO_CO_TRY(transfer::selected_file_format(path));
  const std::string text = PARLINO_CO_TRY(transfer::read_import_file(path));
  PARLINO_CO_TRY(transfer::check_revision(*client, revision));
  std::string name = PARLINO_CO_TRY(transfer::selected_file_name(path));
  auto rows = PARLINO_CO_TRY(transfer::parse_file_text(text, format));
  // The last check covers the time spent on reading and parsing; after it the document is built
  // with no further wait.
  PARLINO_CO_TRY(transfer::check_revision(*client, revision));
  co_return json(transfer::ImportDocument{std::move(name), format, std::move(rows)});
}

// An export operation id has to follow the same form as an import batch id, so both share one
// test.
bool is_operation_id(std::string_view id) { return transfer::is_batch_id(id); }

// Suggests a name made of the localized title and the day, in the form title-YYYY-MM-DD.csv. The
// day is the user's local one, so near midnight it can differ from the UTC day.
std::string default_export_name() {
  // Moves the time since the epoch from the application's clock onto system_clock, because
  // to_time_t accepts only that clock's time points.
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(wall_now().time_since_epoch())));
  std::tm local{};
  localtime_r(&now, &local);
  // Four digits for the year, two each for month and day and two hyphens make 10 characters; with
  // the terminator that is 11 of the 16 bytes.
  char date[16] = {};
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return fmt::format("{}-{}.csv", locale::format("native.dictionary_transfer.parlino_active_terms"), date);
}

// Each event names the operation and the account revision, so a page can ignore progress that
// belongs to another export. The emit result is dropped, as a lost progress event must not stop
// the export.
void emit_progress(const shell::App& app, std::uint64_t revision, std::string_view operation_id, std::string_view stage) {
  (void)app.emit(kExportProgressEvent,
                 json{{"account_revision", revision}, {"operation_id", operation_id}, {"stage", stage}});
}

// Writes nothing when the trace has no task id, since the record could not be linked to its
// export.
void export_stage(const dictionary::TraceRun& run, std::string_view phase, std::string_view status,
                  rt::Clock::duration elapsed) {
  if (!run.task_id) return;
  log::info(transfer::kTransferTarget, "dictionary export stage",
            {{"event", "dictionary_export_csv"},
             {"phase", phase},
             {"status", status},
             {"task_id", *run.task_id},
             {"elapsed_ms", dictionary::elapsed_ms(elapsed)}});
}

// Asks whether the snapshot still holds for this revision, judged by its epoch and by the moment
// it was captured. A snapshot can therefore fail this test although the account has not changed.
bool current(const DictionaryClient& client, std::uint64_t revision, const dictionary::HotSnapshot& snapshot) {
  return client.snapshot_epoch_is_current(revision, snapshot.epoch, snapshot.captured_at);
}

// Holds its own client object by value, because the export may return while this task is still
// running, for instance after a cancelled dialog.
rt::Task<void> snapshot_task(DictionaryClient client, std::uint64_t revision,
                             rt::OneshotSender<Result<dictionary::HotSnapshot>> sender) {
  auto snapshot = co_await transfer::fetch_export_snapshot(client, revision);
  sender.send(std::move(snapshot));
}

// The trace is taken by reference: it lives in the frame of export_csv, which awaits this
// coroutine and so outlasts it. The page sees the stage "syncing" first and "saving" only once the
// file's bytes are ready.
rt::Task<Result<json>> export_csv_steps(shell::App app, shell::Window caller, Client client, std::uint64_t revision,
                                        std::string operation_id, const dictionary::TraceRun& run,
                                        std::shared_ptr<transfer::ExportFiles> files) {
  PARLINO_CO_TRY(transfer::check_revision(*client, revision));
  if (!is_operation_id(operation_id)) co_return fail(command_message(kBadOperationId));
  // Does not wait: a second export is told at once that one is in progress. The guard is a local
  // of this coroutine and so is held until it returns, including the time the dialog is open.
  auto lock = client->export_lock().try_lock();
  if (!lock) co_return fail(command_message(kExportBusy));
  PARLINO_CO_TRY(transfer::check_revision(*client, revision));
  emit_progress(app, revision, operation_id, "syncing");
  // The snapshot is fetched while the user picks a file, so the time in the dialog is not lost.
  // The channel brings the result back once the destination is known.
  auto [sender, receiver] = rt::oneshot<Result<dictionary::HotSnapshot>>();
  (void)rt::spawn(snapshot_task(*client, revision, std::move(sender)));

  const auto opened = rt::Clock::now();
  dialogs::FileDialogOptions options;
  options.title = locale::format("native.dictionary_transfer.export_active_terms");
  options.filter_name = locale::format("native.dictionary_transfer.csv_files");
  options.default_file_name = default_export_name();
  options.allowed_extensions = {"csv"};
  // Only suspends this coroutine; the fetch started above goes on meanwhile.
  auto chosen = co_await dialogs::select_file(caller, std::move(options));
  if (!chosen)
    co_return fail(std::move(chosen.error()).context(locale::LocalizedMessage(std::string(kSaveDialogFailed))));
  // Logged before the revision check, so the time spent in the dialog is on record even if the
  // account has changed.
  export_stage(run, "dialog_finished", *chosen ? "selected" : "cancelled", rt::Clock::now() - opened);
  PARLINO_CO_TRY(transfer::check_revision(*client, revision));
  // A cancelled dialog is a successful answer with saved false and a count of 0. It returns
  // without receiving the snapshot, so the user does not wait for the fetch.
  if (!*chosen) {
    co_return json{{"cache_hit", false}, {"count", 0}, {"saved", false}};
  }
  const std::filesystem::path destination = **chosen;
  std::string extension = destination.extension().string();
  // Lowers ASCII letters only, independent of the locale: 'C' is 67, and 67 - 65 + 97 gives 99,
  // which is 'c'. So "terms.CSV" is accepted, while "terms" and "terms.csv.txt" are refused; no
  // extension is added to the chosen name.
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (extension != ".csv") co_return fail(command_message(kChooseCsv));

  // Two layers can fail here. The outer one is empty when the sender went away without sending,
  // which is reported as stopped syncing; the inner one holds the fetch's own result.
  auto outcome = co_await receiver.recv();
  if (!outcome) co_return fail(command_message(kSyncingStopped));
  std::optional<dictionary::HotSnapshot> snapshot;
  // The fetched snapshot is preferred. If the fetch failed, a cached one for the same revision
  // takes its place, and the fetch error is shown only when there is none.
  if (*outcome) {
    snapshot = std::move(**outcome);
  } else if (auto cached = client->cached_hot_snapshot(revision)) {
    snapshot = std::move(*cached);
  } else {
    co_return std::unexpected(std::move(outcome->error()));
  }
  // The snapshot may have gone out of date while the dialog was open. The cache is tried first and
  // a new fetch is made only when it has nothing for this revision.
  if (!current(*client, revision, *snapshot)) {
    if (auto cached = client->cached_hot_snapshot(revision))
      snapshot = std::move(*cached);
    else {
      auto fetched = co_await transfer::fetch_export_snapshot(*client, revision);
      if (!fetched) co_return std::unexpected(std::move(fetched.error()));
      snapshot = std::move(*fetched);
    }
  }
  PARLINO_CO_TRY(transfer::check_revision(*client, revision));
  // Replaces the snapshot once and does not loop: if the second one is out of date too, the user
  // is asked to export again.
  if (!current(*client, revision, *snapshot)) co_return fail(command_message(kExportChanged));
  // The time logged here is the snapshot's age since capture on the client's clock, not the length
  // of a step as at the other two stages.
  export_stage(run, "snapshot_selected", snapshot->from_cache ? "cache_hit" : "fetched",
               client->now() - snapshot->captured_at);
  // Works on the value of the chosen snapshot under the same revision; the count in the answer is
  // the number of these terms.
  const auto terms = PARLINO_CO_TRY(transfer::fresh_hot_terms(*client, snapshot->value, revision));
  const std::string bytes = transfer::build_export_csv(terms);
  emit_progress(app, revision, operation_id, "saving");
  const auto writing = rt::Clock::now();
  // Epoch and capture time go along with the bytes, so the writer can test the snapshot against
  // the client itself. The file functions come in as an object, which lets a caller supply others.
  auto written = transfer::write_export_file(*client, revision, snapshot->epoch, snapshot->captured_at, destination,
                                             bytes, *files);
  // Logged before the error is returned, so a failed write leaves a stage record as well.
  export_stage(run, "save_finished", written ? "ok" : "failed", rt::Clock::now() - writing);
  if (!written) co_return std::unexpected(std::move(written.error()));
  PARLINO_CO_TRY(transfer::check_revision(*client, revision));
  // The value of cache_hit comes from the snapshot that was finally used, not from the one fetched
  // first.
  co_return json{{"cache_hit", snapshot->from_cache}, {"count", terms.size()}, {"saved", true}};
}

// Owns the trace for the whole export: it opens before the first check and is finished with
// whatever the steps return, so refusals such as a busy lock are traced too.
rt::Task<Answer> export_csv(shell::App app, shell::Window caller, Client client, std::uint64_t revision,
                            std::string operation_id, std::shared_ptr<transfer::ExportFiles> files) {
  const auto run = dictionary::trace_dictionary_start("dictionary_export_csv", client->session(), revision);
  auto outcome = co_await export_csv_steps(std::move(app), std::move(caller), client, revision, std::move(operation_id),
                                           run, std::move(files));
  co_return dictionary::finish_traced(run, std::move(outcome));
}

}  // namespace

// Shared by undo, reject, restore and disable. The action arrives by value, so its strings stay
// alive in this frame while the request runs.
rt::Task<Answer> perform_action(shell::App app, std::string window_label, EntryAction a) {
  const std::string_view operation = operation_of(a.action);
  dictionary_notice::ActionCheck check{a.notice_id,           a.id,
                                       a.expected_version,    a.creation_operation_id,
                                       a.activation_id,       a.activation_version,
                                       a.account_revision};
  // The notice module checks the window and the action's ids and versions, and gives the revision
  // to use. A refusal returns before the trace is opened, so it leaves no trace; the same holds
  // for a missing client.
  auto revision = dictionary_notice::action_revision(app, window_label, check);
  if (!revision) co_return std::unexpected(dictionary::dictionary_error(revision.error()));
  auto client = app.state<DictionaryClient>();
  if (!client) co_return std::unexpected(dictionary::dictionary_error(Error("dictionary service is not registered")));
  const auto run = dictionary::trace_dictionary_start(operation, client->session(), *revision);
  // Uses the revision returned by the check and not a.account_revision, which may be empty.
  auto outcome = co_await client->action(a.id, a.action, a.expected_version, a.creation_operation_id,
                                         a.activation_id, a.activation_version, *revision);
  auto answer = dictionary::finish_traced(run, std::move(outcome));
  // The notice module is told only after a successful answer, so a failed action does not count as
  // applied. It gets the same revision the request ran under.
  if (answer) dictionary_notice::action_applied(app, *revision);
  co_return answer;
}

// Bodies that call wait block until their request ends, so they are registered as tasks; only the
// transfer state and the parsing of pasted text are inline.
void register_dictionary_commands(shell::Dispatcher& d) {
  using namespace shell;
  using Version = std::optional<std::uint64_t>;
  using Text = std::optional<std::string>;

  // ---- settings ----
  d.add("dictionary_settings", Mode::Task, [](Client c) { return wait(untraced(c->sync_account_settings())); },
        state<DictionaryClient>("dictionary"));
  d.add("dictionary_set_notifications", Mode::Task,
        [](App app, bool enabled, Client c) { return wait(set_notifications(app, c, enabled)); }, app_handle(),
        arg<bool>("enabled"), state<DictionaryClient>("dictionary"));
  d.add("dictionary_set_cloud_learning", Mode::Task,
        [](bool enabled, Client c) {
          return wait(traced("dictionary_set_cloud_learning", c, c->set_cloud_learning(enabled)));
        },
        arg<bool>("enabled"), state<DictionaryClient>("dictionary"));

  // ---- entries ----
  d.add("dictionary_zones", Mode::Task, [](Client c) { return wait(untraced(c->zones())); },
        state<DictionaryClient>("dictionary"));
  d.add("dictionary_list", Mode::Task, [](Client c) { return wait(untraced(c->list())); },
        state<DictionaryClient>("dictionary"));
  d.add("dictionary_get", Mode::Task, [](std::string id, Client c) { return wait(untraced(c->get(std::move(id)))); },
        arg<std::string>("id"), state<DictionaryClient>("dictionary"));
  d.add("dictionary_create", Mode::Task,
        [](Client c, std::string term) { return wait(traced("dictionary_create", c, c->create(std::move(term)))); },
        state<DictionaryClient>("dictionary"), arg<std::string>("term"));
  // The expected version is optional. An absent one reaches the client as empty and not as zero;
  // delete and activate follow the same rule.
  d.add("dictionary_update", Mode::Task,
        [](Client c, std::string id, std::string term, Version expected) {
          return wait(traced("dictionary_update", c, c->update(std::move(id), std::move(term), expected)));
        },
        state<DictionaryClient>("dictionary"), arg<std::string>("id"), arg<std::string>("term"),
        optional<std::uint64_t>("expectedVersion"));
  d.add("dictionary_delete", Mode::Task,
        [](Client c, std::string id, Version expected) {
          return wait(traced("dictionary_delete", c, c->remove(std::move(id), expected)));
        },
        state<DictionaryClient>("dictionary"), arg<std::string>("id"), optional<std::uint64_t>("expectedVersion"));
  d.add("dictionary_activate", Mode::Task,
        [](Client c, std::string id, Version expected) {
          return wait(traced("dictionary_activate", c, c->activate(std::move(id), expected)));
        },
        state<DictionaryClient>("dictionary"), arg<std::string>("id"), optional<std::uint64_t>("expectedVersion"));

  // ---- entry actions ----
  d.add("dictionary_undo", Mode::Task,
        [](App app, Window caller, std::string id, Version expected, Text creation, Text activation_id,
           Version activation_version, Text notice, Version revision) {
          return wait(perform_action(app, caller.label(),
                                     EntryAction{std::move(id), "undo", expected, std::move(creation),
                                                 std::move(activation_id), activation_version, std::move(notice),
                                                 revision}));
        },
        app_handle(), calling_window(), arg<std::string>("id"), optional<std::uint64_t>("expectedVersion"),
        optional<std::string>("creationOperationId"), optional<std::string>("activationId"),
        optional<std::uint64_t>("activationVersion"), optional<std::string>("noticeId"),
        optional<std::uint64_t>("accountRevision"));
  // ---- import and export ----
  d.add("dictionary_transfer_state", Mode::Inline, [](Client c) { return CommandResult<json>(transfer::transfer_state(*c)); },
        state<DictionaryClient>("dictionary"));
  d.add("dictionary_import_parse", Mode::Inline,
        [](std::string text, std::uint64_t revision, Client c) { return answered(import_parse(*c, text, revision)); },
        arg<std::string>("text"), arg<std::uint64_t>("accountRevision"), state<DictionaryClient>("dictionary"));
  // The pool thread is held for as long as the file picker is open, which the Task mode allows
  // for.
  d.add("dictionary_import_file", Mode::Task,
        [](Window caller, std::uint64_t revision, Client c) {
          return wait(traced_at("dictionary_import_file", c, revision, import_file_steps(caller, c, revision)));
        },
        calling_window(), arg<std::uint64_t>("accountRevision"), state<DictionaryClient>("dictionary"));
  d.add("dictionary_import_preview", Mode::Task,
        [](std::vector<std::string> terms, std::uint64_t revision, Client c) {
          return wait(traced_at("dictionary_import_preview", c, revision,
                                transfer::import_preview(*c, std::move(terms), revision)));
        },
        arg<std::vector<std::string>>("terms"), arg<std::uint64_t>("accountRevision"),
        state<DictionaryClient>("dictionary"));
  // The request id comes from the page and is passed on unchanged, as it is for the undo of an
  // import.
  d.add("dictionary_import_commit", Mode::Task,
        [](std::vector<std::string> terms, std::string request_id, std::uint64_t revision, Client c) {
          return wait(traced_at("dictionary_import_commit", c, revision,
                                transfer::import_commit(*c, std::move(terms), std::move(request_id), revision)));
        },
        arg<std::vector<std::string>>("terms"), arg<std::string>("requestId"), arg<std::uint64_t>("accountRevision"),
        state<DictionaryClient>("dictionary"));
  d.add("dictionary_import_undo", Mode::Task,
        [](std::string batch_id, std::string request_id, std::uint64_t revision, Client c) {
          return wait(traced_at("dictionary_import_undo", c, revision,
                                transfer::import_undo(*c, std::move(batch_id), std::move(request_id), revision)));
        },
        arg<std::string>("batchId"), arg<std::string>("requestId"), arg<std::uint64_t>("accountRevision"),
        state<DictionaryClient>("dictionary"));
  // Supplies the POSIX file functions for the write step.
  d.add("dictionary_export_csv", Mode::Task,
        [](App app, Window caller, std::uint64_t revision, std::string operation_id, Client c) {
          return wait(export_csv(app, caller, c, revision, std::move(operation_id), transfer::posix_export_files()));
        },
        app_handle(), calling_window(), arg<std::uint64_t>("accountRevision"), arg<std::string>("operationId"),
        state<DictionaryClient>("dictionary"));

  // These three take no activation id, activation version or account revision from the page,
  // unlike undo, so one body serves them all and passes those members as empty.
  for (std::string_view action : {"reject", "restore", "disable"}) {
    // The name comes from operation_of, so "reject" is registered as "dictionary_reject". The
    // lambda keeps only a view of the action, which stays valid after the loop because it points
    // at a literal; an action missing from operation_of would be registered under the fallback
    // name.
    d.add(operation_of(action), Mode::Task,
          [action](App app, Window caller, std::string id, Version expected, Text creation, Text notice) {
            return wait(perform_action(app, caller.label(),
                                       EntryAction{std::move(id), std::string(action), expected, std::move(creation),
                                                   std::nullopt, std::nullopt, std::move(notice), std::nullopt}));
          },
          app_handle(), calling_window(), arg<std::string>("id"), optional<std::uint64_t>("expectedVersion"),
          optional<std::string>("creationOperationId"), optional<std::string>("noticeId"));
  }
}

}  // namespace parlino::app
