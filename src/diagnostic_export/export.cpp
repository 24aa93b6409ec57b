/*
 * Takes a diagnostic export from the user's request to a saved zip. The coroutine does the checks
 * and the dialog, then hands a self-contained PackageTask to the blocking pool for the flush, the
 * selection and the writing. The account's identity and revision are read once at the start and
 * carried along; they are compared again after each step that can take long, so events selected
 * for one account are not saved after a switch to another. Failures are wrapped in a catalogue
 * message on the way out.
 */
#include "diagnostic_export/export.h"

#include <ctime>

#include <fmt/format.h>

#include "auth/session_manager.h"
#include "core/runtime.h"
#include "diagnostic_export/native_dialogs.h"
#include "diagnostic_export/selection.h"
#include "locale/locale.h"
#include "locale/message.h"

namespace parlino::diagnostic_export {
namespace {

namespace fs = std::filesystem;

locale::LocalizedMessage export_message(std::string_view id) { return locale::LocalizedMessage(std::string(id)); }

struct PackageTask {
  std::shared_ptr<auth::SessionManager> account;
  std::string identity;
  std::uint64_t revision = 0;
  fs::path destination;
  std::optional<std::int64_t> recording_id;
  std::optional<std::string> recording_session;
  ExportEnvironment env;

  // The flush comes first because selection reads the log files, and recent lines may still sit in
  // the writer's buffers. Without a log folder the flush is skipped, but the account is still
  // checked before the missing log is reported.
  Result<void> operator()() const {
    const auto directory = env.log_directory();
    if (directory) {
      if (auto flushed = env.flush(); !flushed)
        return fail(std::move(flushed.error()).context(export_message(kLogsUnavailableId)));
    }
    PARLINO_TRY(ensure_account(*account, identity, revision));
    auto selected = [&]() -> Result<SelectedEvents> {
      if (!directory) return fail(export_message(kNotEnabledId));
      // Drops anything below a millisecond, so .123456 becomes .123, before the time is passed to
      // the selection.
      const auto now = std::chrono::floor<std::chrono::milliseconds>(env.clock());
      return selected_events_in(*directory, identity, recording_session, SystemTime(now.time_since_epoch()));
    }();
    if (!selected) return fail(std::move(selected.error()).context(export_message(kLogsUnavailableId)));
    // Reading the log takes time in which the user may have signed out or switched. save_package()
    // gets the same identity and revision for a last check around its rename.
    PARLINO_TRY(ensure_account(*account, identity, revision));
    if (auto saved = save_package(destination, selected->events, recording_id, selected->coverage, *account, identity,
                                  revision, env.package);
        !saved)
      return fail(std::move(saved.error()).context(export_message(kSaveFailedId)));
    return {};
  }
};

}  // namespace

std::string default_file_name(std::optional<std::int64_t> recording_id, std::chrono::system_clock::time_point now) {
  if (recording_id) return fmt::format("Parlino-diagnostics-recording-{}.zip", *recording_id);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  // The stamp is eight digits, a dash and four digits: 13 characters and the final NUL, well
  // within 32.
  char stamp[32] = {};
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M", &local);
  return fmt::format("Parlino-diagnostics-{}.zip", stamp);
}

// The extension includes its dot, hence the length of 4. "a.ZIP" passes and "a.zip.txt" does not;
// a file named just ".zip" has no extension by the library's rules and is refused.
bool is_zip_path(const fs::path& path) {
  const std::string extension = path.extension().string();
  if (extension.size() != 4) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    char c = extension[i + 1];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "zip"[i]) return false;
  }
  return true;
}

rt::Task<Result<bool>> export_diagnostics(shell::Window caller, history::HistoryStore store,
                                          std::shared_ptr<auth::SessionManager> account,
                                          std::optional<std::int64_t> recording_id, ExportEnvironment env) {
  if (!env.log_directory()) co_return fail(export_message(kNotEnabledId));
  PARLINO_CO_TRY(account->require_signed_in());
  const auth::CachedIdentity identity = PARLINO_CO_TRY(account->statistics_cached_identity());

  std::optional<std::string> recording_session;
  if (recording_id) {
    // Refused before the store is asked.
    if (*recording_id <= 0) co_return fail(export_message(kInvalidRecordingId));
    auto lookup = [store, id = *recording_id, who = identity.identity] {
      return recording_session_for_account(store, id, who);
    };
    Result<std::string> found = co_await rt::spawn_blocking(std::move(lookup));
    recording_session = PARLINO_CO_TRY(std::move(found));
  }

  native_dialogs::FileDialogOptions options;
  options.title = locale::format(kExportTitleId);
  options.filter_name = locale::format(kZipFilesId);
  options.default_file_name = default_file_name(recording_id, env.clock());
  options.allowed_extensions = {"zip"};
  auto chosen = co_await native_dialogs::select_file(caller, std::move(options));
  if (!chosen) co_return fail(std::move(chosen.error()).context(export_message(kDialogShowFailedId)));
  // Dismissing the panel is a normal outcome, not an error.
  if (!*chosen) co_return false;
  // The extension given to the panel is not relied on; the returned path is tested itself.
  if (!is_zip_path(**chosen)) co_return fail(export_message(kChooseZipId));
  // The panel can stay open for any length of time, so the account is compared again before any
  // work starts.
  PARLINO_CO_TRY(ensure_account(*account, identity.identity, identity.revision));

  // A task that ends without a result (an exception escaped it) answers none.
  auto task = [work = PackageTask{account, identity.identity, identity.revision, **chosen, recording_id,
                                  recording_session, env}]() -> std::optional<Result<void>> {
    try {
      return work();
    } catch (...) {
      return std::nullopt;
    }
  };
  // Three outcomes: no value when an exception escaped, an error that already carries its message
  // and is passed on unchanged, or success.
  std::optional<Result<void>> outcome = co_await rt::spawn_blocking(std::move(task));
  if (!outcome) co_return fail(export_message(kExportStoppedId));
  if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
  co_return true;
}

}  // namespace parlino::diagnostic_export
