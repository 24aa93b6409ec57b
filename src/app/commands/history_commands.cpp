/*
 * Serves the history page: reading, view state, audio, deletion, clipboard copies and the
 * reprocessing of entries. The registered handlers unpack the page's arguments and mostly call a
 * function above them; account-bound ones take a snapshot of the account, run the store call under
 * that revision or identity, and turn the Result into an answer or a UiError. Failures that go
 * through mapped are also logged, those through plain are only converted. A successful change to
 * the stored history ends with the history event. Translate, reprocess and retry go straight to
 * HistoryRetryService and block until it is done.
 */
#include "app/commands/history_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "app/desktop_state.h"
#include "history_retry/service.h"
#include "app/log_target.h"
#include "app/ui_error.h"
#include "net/backend_error.h"
#include "auth/session_manager.h"
#include "core/io_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/sqlite.h"
#include "delivery/delivery.h"
#include "history/events.h"
#include "locale/locale.h"
#include "platform/application_names.h"
#include "platform/file_reveal.h"

namespace parlino::app {
namespace {

using history_retry::HistoryRetryService;
using history_retry::kInvalidHistoryRecordId;
using history_retry::kTranslateInHistoryId;
using nlohmann::json;

// Yields one row for any session id: the account in recording_owners wins, then that of the voice
// task in statistics_tasks, and the column is NULL when neither has one.
constexpr std::string_view kCopyOwnerSql =
    "SELECT COALESCE((SELECT account FROM recording_owners WHERE session_id=?1), "
    "(SELECT account FROM statistics_tasks WHERE kind='voice' AND task_id=?1))";

// Sorts a failure into a coarse class for the log. The order of the tests decides: an error that
// carries both a backend HTTP failure and an IoError is logged as backend_http. When no known type
// is found, the id of the page's message separates unclassified from localized.
std::string_view failure_class(const Error& error, const locale::UiError& ui) {
  if (net::find_backend_http_error(error)) return "backend_http";
  if (error.find<sqlite::SqliteError>()) return "sqlite";
  if (error.find<IoError>()) return "io";
  if (error.find<rt::TaskFailed>() || error.find<rt::Aborted>()) return "worker";
  if (ui.message.id() == kActionFailedId) return "unclassified";
  return "localized";
}

// A failure of the work itself (an exception escaping it) as the worker's failure.
template <class F>
auto guarded_work(F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& e) {
    // As an error value the exception takes the same path as other failures: it is mapped to a
    // UiError, logged, and classed as worker by failure_class.
    return fail(rt::TaskFailed{e.what()});
  }
}

// Converts a result to a page answer and logs a failure under `action`. `id` serves the log only;
// the success path ignores both.
template <class T>
UiAnswer<T> mapped(Result<T> result, std::string_view action, std::optional<std::int64_t> id) {
  if (!result) return std::unexpected(history_action_error(result.error(), action, id));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

// The counterpart of mapped without the log entry, for calls that name no action.
template <class T>
UiAnswer<T> plain(Result<T> result) {
  if (!result) return std::unexpected(ui_error_ref(result.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

// The cached identity's account and revision; without one, no account at the current revision.
struct AccountScope {
  std::optional<std::string> account;
  std::uint64_t revision = 0;
};
// Callers take this before the store call and pass the revision to with_stable_account_revision,
// which ties the account read here to the query made with it. A missing identity is no error: the
// store is then asked with no account.
AccountScope account_scope(const auth::SessionManager& session) {
  if (auto identity = session.statistics_cached_identity()) return {std::move(identity->identity), identity->revision};
  return {std::nullopt, session.account_revision()};
}

// The view points into `scope`, which must outlive the store call. Callers keep the scope in a
// local and capture it by reference; passing a temporary would leave the view dangling.
std::optional<std::string_view> scoped(const AccountScope& scope) {
  return scope.account ? std::optional<std::string_view>(*scope.account) : std::nullopt;
}

// The result is dropped on purpose: the change is already stored, so a failed event must not turn
// it into a failed answer.
void history_changed(const shell::App& app) { (void)app.emit(history::kHistoryChangedEvent, nullptr); }

// "+12", "-3", "42" as a signed 64-bit number; none for anything else.
std::optional<std::int64_t> decimal_id(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // INT64_MAX, 9223372036854775807, has nineteen digits, and even nineteen nines stay below 2^64,
  // so the loop can't overflow. Leading zeros count toward the length. A lone sign is empty by now
  // and gives none.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint64_t(c - '0');
  }
  // The negative range reaches one further. "-9223372036854775808" gives a value of 2^63, equal to
  // its limit, while the same digits without the sign exceed theirs and give none.
  const std::uint64_t limit = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (value > limit) return std::nullopt;
  // Negating while still unsigned avoids signed overflow at the lowest value: 0 - 2^63 wraps to
  // 2^63, which converts to INT64_MIN.
  return negative ? std::int64_t(0 - value) : std::int64_t(value);
}

// Reads a whole recording into memory, bounded by kMaxPlayableAudio. The size from fstat gives an
// early refusal and a first buffer size; the number of bytes really read has the last word.
Result<shell::Bytes> read_recording(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The localized message is added around the IoError, so the log can still report the system
  // error behind it.
  if (fd < 0) return fail(Error(IoError{errno}).context(locale::LocalizedMessage(std::string(kRecordingUnavailableId))));
  // Closes the descriptor on each return below, errors included, and also when allocating the
  // buffer throws.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat meta{};
  if (::fstat(fd, &meta) != 0) return fail(io_error(errno, "recording file metadata is unavailable"));
  const auto too_large = [] { return fail(locale::LocalizedMessage(std::string(kRecordingTooLargeId))); };
  if (std::uint64_t(meta.st_size) > kMaxPlayableAudio) return too_large();
  // One byte past the limit tells a file that grew since its size was read.
  shell::Bytes bytes(std::size_t(meta.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    // A full buffer means the file is longer than fstat said. Without growth here, read would be
    // asked for zero bytes, return 0 and look like the end of the file. The buffer doubles up to
    // the limit plus one byte; once that is full, the file is known to be too large.
    if (filled == bytes.size()) {
      if (bytes.size() > kMaxPlayableAudio) break;
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, kMaxPlayableAudio + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    // A signal can interrupt read before any data arrives; errno must be tested here, ahead of the
    // general failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_error(errno, "recording file could not be read"));
    if (n == 0) break;
    filled += std::size_t(n);
  }
  if (filled > kMaxPlayableAudio) return too_large();
  // Drops the spare byte, and more if the file shrank meanwhile: with 1000 bytes reported the
  // buffer has 1001, and 800 bytes read leave 800.
  bytes.resize(filled);
  return bytes;
}

// The copy's source when `text` is still the account's entry's text.
Result<session::HistoryResultCopied> confirm_copy_source(const history::HistoryStore& store,
                                                         const auth::SessionManager& account, std::string_view text,
                                                         std::int64_t history_id) {
  // Everything below is compared with this one identity. Any failed step ends the confirmation,
  // which costs copy_text the source but not the copy.
  PARLINO_TRY(account.require_signed_in());
  const auto identity = PARLINO_TRY(account.statistics_cached_identity());
  const json detail = PARLINO_TRY(store.history_detail_for_account(std::to_string(history_id), identity.identity));
  const auto session_id = detail.find("session_id");
  if (session_id == detail.end() || !session_id->is_string()) return fail("no recording task");
  const auto recording = session_id->get<std::string>();

  auto connection = PARLINO_TRY(store.connect());
  auto owner_query = PARLINO_TRY(connection.prepare(kCopyOwnerSql));
  PARLINO_TRY(owner_query.bind_all(recording));
  std::optional<std::string> owner;
  // An unknown session shows as a NULL column rather than a missing row. Both leave `owner` empty,
  // and an empty owner is refused like a different one.
  if (PARLINO_TRY(owner_query.step())) owner = PARLINO_TRY(owner_query.optional_text(0));
  if (!owner || *owner != identity.identity) return fail("history owner is not confirmed");

  // The comparison is exact, so text that was trimmed or edited after it was loaded doesn't match.
  // A missing or non-string field counts as different.
  const auto same = [&](std::string_view key) {
    auto it = detail.find(key);
    return it != detail.end() && it->is_string() && it->get_ref<const std::string&>() == text;
  };
  if (!same("clean_text") && !same("raw_text") && !same("retry_raw_text"))
    return fail("copied text no longer matches the history source");
  // The revision records the account state under which the source was confirmed.
  return session::HistoryResultCopied{recording, std::string(text), identity.revision};
}

// Adds `target_app_name`, the name the desktop gives the entry's application where it has one;
// else, for an interpreter, the file name of the script it ran. `recorded`: what named the
// application at the dictation's start, when that was kept.
void name_application(json& entry, const platform::ApplicationIdentity* recorded) {
  if (!entry.is_object()) return;
  const auto app = entry.find("target_app");
  if (app == entry.end() || !app->is_string()) return;
  const std::string& path = app->get_ref<const std::string&>();
  // A `target_app` that is not an absolute path leaves the entry without an added name.
  if (!path.starts_with('/')) return;
  platform::ApplicationIdentity application = recorded ? *recorded : platform::ApplicationIdentity{};
  // The entry's own path replaces the recorded executable, so the recording contributes only the
  // other fields, such as the script.
  application.executable = path;
  auto name = platform::application_names()->display_name(application, locale::current_locale());
  // If the desktop has no name for an interpreter that ran /opt/tools/report.py, the entry gets
  // "report.py".
  if (!name && !application.script.empty()) name = std::filesystem::path(application.script).filename().string();
  if (name) entry["target_app_name"] = std::move(*name);
}

}  // namespace

// Accepts a list answer with an `items` array as well as a single entry, so that list and detail
// can share it. An error or a non-object passes through untouched. If the recorded applications
// can't be read, the whole answer fails.
Result<json> with_application_names(const history::HistoryStore& store, Result<json> answer) {
  if (!answer || !answer->is_object()) return answer;
  // These pointers lead into `answer`. They stay valid because no item is added or removed before
  // their last use; name_application only adds a key inside an item.
  std::vector<json*> entries;
  if (auto items = answer->find("items"); items != answer->end() && items->is_array()) {
    for (auto& item : *items) entries.push_back(&item);
  } else {
    entries.push_back(&*answer);
  }
  const auto id_of = [](const json& entry) -> const std::string* {
    const auto id = entry.is_object() ? entry.find("id") : entry.end();
    return id != entry.end() && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
  };
  std::vector<std::string> ids;
  for (const json* entry : entries)
    if (const auto* id = id_of(*entry)) ids.push_back(*id);
  // One lookup covers all the entries. Those without a string id are not asked for, yet the loop
  // below still tries to name them from their path alone.
  const auto recorded = PARLINO_TRY(store.target_applications(ids));
  for (json* entry : entries) {
    const auto* id = id_of(*entry);
    const auto found = id ? recorded.find(*id) : recorded.end();
    name_application(*entry, found == recorded.end() ? nullptr : &found->second);
  }
  return answer;
}

// Records ids, codes and classes, but neither the error's own text nor the user's. Absent values
// get a filler such as "none", 0 or an empty string, so the set of keys is the same for each
// failure. A history id of zero or below is logged as 0, like no id.
void log_history_action_failure(const Error& error, const locale::UiError& ui, std::string_view action,
                                std::optional<std::int64_t> history_id) {
  const auto* io = error.find<IoError>();
  std::int64_t sqlite_code = 0;
  // Walks the chain to the first SqliteError with a non-zero extended code, passing over links
  // that carry none. A logged 0 therefore means that no such code was found.
  for (const auto& link : error.links())
    if (const auto* s = link.get<sqlite::SqliteError>(); s && s->extended_code != 0) {
      sqlite_code = s->extended_code;
      break;
    }
  log::warn(kTarget, "history page action failed",
            {{"operation", "history_operation"},
             {"outcome", "failed"},
             {"error_site", action},
             {"error_kind", ui.message.id()},
             {"error_class", failure_class(error, ui)},
             {"code", ui.code.value_or("none")},
             {"status", std::uint64_t(ui.status.value_or(0))},
             {"history_id", history_id && *history_id > 0 ? *history_id : std::int64_t(0)},
             {"diagnostic_id", ui.diagnostic_id.value_or("")},
             {"io_error_kind", io ? io_error_kind(io->os_error) : std::string_view("none")},
             {"sqlite_error_code", sqlite_code}});
}

// The error is converted once, and the same UiError is logged and returned. The diagnostic id in
// the log is thus the one the page receives; converting twice could break that match.
locale::UiError history_action_error(const Error& error, std::string_view action,
                                     std::optional<std::int64_t> history_id) {
  auto ui = ui_error_ref(error);
  log_history_action_failure(error, ui, action, history_id);
  return ui;
}

// The account snapshot comes first, then the query and the naming of applications run under its
// revision. A missing category is read as "all". No id is logged, since a list concerns no single
// entry.
UiAnswer<json> ui_history_list(const history::HistoryStore& store, const auth::SessionManager& account,
                               std::string_view query, std::optional<std::string_view> cursor, std::uint32_t limit,
                               std::optional<std::string_view> category) {
  const auto scope = account_scope(account);
  return mapped(guarded_work([&] {
                  return account.with_stable_account_revision(scope.revision, [&] {
                    return with_application_names(
                        store,
                        store.history_list_for_account(scoped(scope), category.value_or("all"), query, cursor, limit));
                  });
                }),
                "history_list", std::nullopt);
}

// The store gets the id as text; decimal_id only serves the log. "42" is logged as 42, and an id
// that isn't a number as 0, without affecting the lookup itself.
UiAnswer<json> ui_history_detail(const history::HistoryStore& store, const auth::SessionManager& account,
                                 std::string_view id) {
  const auto scope = account_scope(account);
  return mapped(guarded_work([&] {
                  return account.with_stable_account_revision(scope.revision, [&] {
                    return with_application_names(store, store.history_detail_for_account(id, scoped(scope)));
                  });
                }),
                "history_detail", decimal_id(id));
}

// Requires a signed-in identity, where list and detail also work without an account. The entry's
// lookup, its owner and the change run in that order under one stable identity, so a lookup that
// fails for this account stops the call before anything is written.
UiAnswer<json> ui_history_view_state(const shell::App& app, const history::HistoryStore& store,
                                     const auth::SessionManager& account, std::int64_t id, const json& changes) {
  auto changed = guarded_work([&]() -> Result<json> {
    PARLINO_TRY(account.require_signed_in());
    const auto identity = PARLINO_TRY(account.statistics_cached_identity());
    return account.with_stable_identity(identity.identity, identity.revision, [&]() -> Result<json> {
      const json detail = PARLINO_TRY(store.history_detail_for_account(std::to_string(id), identity.identity));
      // The recording's owner is settled before the view state is written, and a failure here
      // leaves the view state as it was. Entries without a session id skip the step.
      if (auto session_id = detail.find("session_id"); session_id != detail.end() && session_id->is_string())
        PARLINO_TRY(store.ensure_recording_owner(session_id->get<std::string>(), identity.identity));
      return store.history_view_state_for_account(id, changes, identity.identity);
    });
  });
  auto answer = mapped(std::move(changed), "history_view_state", id);
  // The event follows only a stored change; a refused one leaves the page's view alone.
  if (answer) history_changed(app);
  return answer;
}

UiAnswer<shell::Bytes> ui_history_audio(const history::HistoryStore& store, const auth::SessionManager& account,
                                        std::int64_t id) {
  const auto scope = account_scope(account);
  return mapped(guarded_work([&]() -> Result<shell::Bytes> {
                  // Ids below 1 are refused before the store is asked, with a localized message of
                  // their own.
                  if (id < 1) return fail(locale::LocalizedMessage(std::string(kInvalidHistoryRecordId)));
                  // audio_path is given just the id and no account, so this check is what ties the
                  // recording to the caller's account. It must stay ahead of the path lookup.
                  PARLINO_TRY(account.with_stable_account_revision(
                      scope.revision, [&] { return store.ensure_history_visible(id, scoped(scope)); }));
                  const auto path = PARLINO_TRY(store.audio_path(id));
                  return read_recording(path);
                }),
                "history_audio", id);
}

// Uses no account and holds no revision. A failure is converted by plain and not logged as a page
// action.
UiAnswer<json> ui_history_retention_impact(const history::HistoryStore& store, std::uint32_t limit) {
  return plain(store.history_retention_impact(limit));
}

// Without a cached identity this refuses, where deletion of an entry goes on with no account.
// Clearing thus always names the account whose history goes.
UiAnswer<json> ui_clear_history(const shell::App& app, const history::HistoryStore& store,
                                const auth::SessionManager& account) {
  const auto identity = account.statistics_cached_identity();
  if (!identity) return std::unexpected(ui_message(kClearSignInRequiredId));
  // The revision comes from the same identity as the account name, so both describe one state of
  // the session.
  auto cleared = plain(account.with_stable_account_revision(
      identity->revision, [&] { return store.clear_history_for_account(identity->identity); }));
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  history_changed(app);
  return json{{"ok", true}};
}

// delete_entry takes only the id, so ensure_history_visible has to pass first, and under the same
// revision guard. Without it an id that isn't visible to this account would go straight to
// deletion.
UiAnswer<bool> ui_delete_history(const shell::App& app, const HistoryRetryService& service, std::int64_t id) {
  const auto& store = service.store();
  const auto& account = service.session();
  const auto scope = account_scope(account);
  auto deleted = mapped(guarded_work([&] {
                          return account.with_stable_account_revision(scope.revision, [&]() -> Result<void> {
                            PARLINO_TRY(store.ensure_history_visible(id, scoped(scope)));
                            return store.delete_entry(id);
                          });
                        }),
                        "history_delete", id);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  history_changed(app);
  return true;
}

// The account is part of the delete call itself, so no separate visibility check precedes it. The
// id stays text, and a failure is not logged as a page action.
UiAnswer<bool> ui_delete_assistant_history(const shell::App& app, const history::HistoryStore& store,
                                           const auth::SessionManager& account, std::string_view id) {
  const auto scope = account_scope(account);
  auto deleted = plain(account.with_stable_account_revision(
      scope.revision, [&] { return store.delete_assistant_history_entry(id, scoped(scope)); }));
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  history_changed(app);
  return true;
}

// Reveals the recording's file on the desktop instead of returning its bytes. As with playback,
// the visibility check must precede audio_path, which knows nothing of the account.
UiAnswer<bool> ui_open_history_audio(const HistoryRetryService& service, std::int64_t id) {
  const auto& store = service.store();
  const auto& account = service.session();
  const auto scope = account_scope(account);
  auto opened = mapped(guarded_work([&]() -> Result<void> {
                         PARLINO_TRY(account.with_stable_account_revision(
                             scope.revision, [&] { return store.ensure_history_visible(id, scoped(scope)); }));
                         const auto path = PARLINO_TRY(store.audio_path(id));
                         return platform::file_reveal()->reveal(path).context(kRevealFailed);
                       }),
                       "history_open_audio", id);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return true;
}

// Writes `text` to the clipboard and, when it can be traced to a history entry, announces the
// copy. The confirmation decides on the announcement only: if it fails, that is logged and the
// text is copied all the same.
UiAnswer<void> copy_text(DesktopState& state, const auth::SessionManager& account, std::string_view text,
                         std::optional<std::int64_t> history_id) {
  // An id of zero or below counts as no id: nothing is confirmed, announced or logged for it.
  const bool confirmable = history_id && *history_id > 0;
  std::optional<session::HistoryResultCopied> source;
  if (confirmable) {
    // guarded_work keeps an exception in the confirmation from preventing the copy.
    auto confirmed = guarded_work([&] { return confirm_copy_source(state.history, account, text, *history_id); });
    if (confirmed)
      source = std::move(*confirmed);
    else
      (void)history_action_error(confirmed.error(), "history_copy_confirm", history_id);
  }
  if (auto copied = delivery::preserve_to_clipboard(text); !copied) {
    auto ui = ui_message(kClipboardUnavailableId);
    if (confirmable) log_history_action_failure(Error("clipboard unavailable"), ui, "history_copy", history_id);
    return std::unexpected(std::move(ui));
  }
  // Sent only after the clipboard took the text, so no receiver hears of a copy that failed. The
  // copy stands even if the send fails, hence the ignored result.
  if (source) (void)state.history_copied.send(std::move(*source));
  return {};
}

// A missing or non-string `clean_text` gives an empty string, so the retry command still answers
// with a string.
std::string retry_history_text(const json& detail) {
  auto clean = detail.find("clean_text");
  return clean != detail.end() && clean->is_string() ? clean->get<std::string>() : std::string();
}

// The resolvers listed after a handler supply its parameters in the same order, so the two must
// change together. The quoted names in arg and optional are the page's keys and can differ from
// the parameter: `history_id` arrives as "historyId".
void register_history_commands(shell::Dispatcher& d) {
  using namespace shell;
  using Desktop = std::shared_ptr<DesktopState>;
  using Session = std::shared_ptr<auth::SessionManager>;
  using Retry = std::shared_ptr<HistoryRetryService>;
  // Carries a UiAnswer over into a CommandResult, for void and value answers alike. Handlers
  // capture it by value because they outlive this function's locals.
  auto answer = []<class T>(UiAnswer<T> result) -> CommandResult<T> {
    if (!result) return std::unexpected(CommandError(std::move(result.error())));
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return std::move(*result);
  };
  d.add("ui_history_list", Mode::Task,
        [answer](Desktop s, Session account, std::string query, std::optional<std::string> cursor, std::uint32_t limit,
                 std::optional<std::string> category) {
          return answer(ui_history_list(s->history, *account, query, cursor, limit, category));
        },
        state<DesktopState>("state"), state<auth::SessionManager>("auth"), arg<std::string>("query"),
        optional<std::string>("cursor"), arg<std::uint32_t>("limit"), optional<std::string>("category"));
  d.add("ui_history_detail", Mode::Task,
        [answer](Desktop s, Session account, std::string id) { return answer(ui_history_detail(s->history, *account, id)); },
        state<DesktopState>("state"), state<auth::SessionManager>("auth"), arg<std::string>("id"));
  d.add("ui_history_view_state", Mode::Task,
        [answer](App app, Desktop s, Session account, std::int64_t id, Json changes) {
          return answer(ui_history_view_state(app, s->history, *account, id, changes));
        },
        app_handle(), state<DesktopState>("state"), state<auth::SessionManager>("auth"), arg<std::int64_t>("id"),
        arg<Json>("changes"));
  d.add("ui_history_audio", Mode::Task,
        [answer](Desktop s, Session account, std::int64_t id) { return answer(ui_history_audio(s->history, *account, id)); },
        state<DesktopState>("state"), state<auth::SessionManager>("auth"), arg<std::int64_t>("id"));
  d.add("ui_history_retention_impact", Mode::Task,
        [answer](Desktop s, std::uint32_t limit) { return answer(ui_history_retention_impact(s->history, limit)); },
        state<DesktopState>("state"), arg<std::uint32_t>("limit"));
  d.add("ui_clear_history", Mode::Task,
        [answer](App app, Desktop s, Session account) { return answer(ui_clear_history(app, s->history, *account)); },
        app_handle(), state<DesktopState>("state"), state<auth::SessionManager>("auth"));
  // Takes the retry service rather than the desktop state; the store and the session both come
  // from it.
  d.add("ui_delete_history", Mode::Task,
        [answer](App app, Retry service, std::int64_t id) { return answer(ui_delete_history(app, *service, id)); },
        app_handle(), state<HistoryRetryService>("state"), arg<std::int64_t>("id"));
  d.add("ui_delete_assistant_history", Mode::Task,
        [answer](App app, Desktop s, Session account, std::string id) {
          return answer(ui_delete_assistant_history(app, s->history, *account, id));
        },
        app_handle(), state<DesktopState>("state"), state<auth::SessionManager>("auth"), arg<std::string>("id"));
  d.add("ui_open_history_audio", Mode::Task,
        [answer](Retry service, std::int64_t id) { return answer(ui_open_history_audio(*service, id)); },
        state<HistoryRetryService>("state"), arg<std::int64_t>("id"));
  // History operations: the command waits for the operation's end (minutes for a recognition).
  d.add("ui_history_translate", Mode::Task,
        [](Window caller, Retry service, std::int64_t id, std::string mode, std::string language) -> CommandResult<Json> {
          // Other windows are refused before the service starts any work, and the refusal is not
          // logged.
          if (caller.label() != "main") return std::unexpected(CommandError(ui_message(kTranslateInHistoryId)));
          auto result = rt::Runtime::current().block_on(service->translate(id, std::move(mode), std::move(language)));
          if (!result) return std::unexpected(CommandError(history_action_error(result.error(), "history_translate", id)));
          return std::move(*result);
        },
        calling_window(), state<HistoryRetryService>("state"), arg<std::int64_t>("id"), arg<std::string>("outputMode"),
        arg<std::string>("targetLanguage"));
  // `action` reaches the service as the page sent it, and a failure is logged as history_reprocess
  // whichever action was asked for.
  d.add("ui_reprocess_history", Mode::Task,
        [](Retry service, std::int64_t id, std::string action) -> CommandResult<Json> {
          auto result = rt::Runtime::current().block_on(service->reprocess(id, std::move(action)));
          if (!result) return std::unexpected(CommandError(history_action_error(result.error(), "history_reprocess", id)));
          return std::move(*result);
        },
        state<HistoryRetryService>("state"), arg<std::int64_t>("id"), arg<std::string>("action"));
  // Runs the same operation as ui_reprocess_history with the action fixed to "retry" and a log
  // name of its own. The page gets only the clean text, not the whole result.
  d.add("ui_retry_history", Mode::Task,
        [](Retry service, std::int64_t id) -> CommandResult<Json> {
          auto result = rt::Runtime::current().block_on(service->reprocess(id, "retry"));
          if (!result) return std::unexpected(CommandError(history_action_error(result.error(), "history_retry", id)));
          return Json(retry_history_text(*result));
        },
        state<HistoryRetryService>("state"), arg<std::int64_t>("id"));
  d.add("copy_text", Mode::Task,
        [answer](Desktop s, Session account, std::string text, std::optional<std::int64_t> history_id) {
          return answer(copy_text(*s, *account, text, history_id));
        },
        state<DesktopState>("state"), state<auth::SessionManager>("auth"), arg<std::string>("text"),
        optional<std::int64_t>("historyId"));
}

}  // namespace parlino::app
