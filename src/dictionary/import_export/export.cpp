/*
 * Fetches the active terms, checks them, renders them as a one-column CSV and puts that file in
 * place of the chosen destination. The snapshot's epoch and capture time, together with the
 * account revision, are what write_export_file checks again between its steps, so a change of
 * account or dictionary stops the export. The file is written under a temporary name beside the
 * destination, an existing file is renamed to a backup, and the backup is deleted only at the very
 * end. Until then each failed step tries to put the earlier state back. File access goes through
 * ExportFiles, with a POSIX implementation here.
 */
#include "dictionary/import_export/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "auth/auth_manager.h"
#include "core/file_io.h"
#include "core/io_error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "dictionary/import_export/transfer.h"
#include "locale/message.h"

namespace parlino::dictionary::import_export {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kFetchAccountChanged = "native.dictionary.the_account_has_changed_please_try_again";
constexpr std::string_view kBeingUpdated = "native.dictionary.the_dictionary_is_being_updated_please_try_again";
constexpr std::string_view kChangedDuringFetch = "native.dictionary.the_dictionary_has_changed_please_try_again";
constexpr std::string_view kIncompleteFetch = "native.dictionary.the_server_returned_an_incomplete_list_of_active_terms";
constexpr std::string_view kNoHotZone = "native.dictionary_transfer.the_server_did_not_return_the_current_list_of";
constexpr std::string_view kEntriesInvalid = "native.dictionary_transfer.the_server_returned_an_invalid_list_of_active_terms";
constexpr std::string_view kNoCount = "native.dictionary_transfer.the_server_did_not_return_the_number_of_active";
constexpr std::string_view kNothingToExport = "native.dictionary_transfer.there_are_no_active_terms_to_export";
constexpr std::string_view kIncompleteList = "native.dictionary_transfer.the_list_of_active_terms_is_incomplete_refresh_it";
constexpr std::string_view kInvalidTerm = "native.dictionary_transfer.the_server_returned_an_invalid_active_term";
constexpr std::string_view kChangedExportAgain = "native.dictionary_transfer.the_dictionary_has_changed_please_export_it_again";
constexpr std::string_view kBadSavePath = "native.dictionary_transfer.the_save_path_is_invalid";
constexpr std::string_view kNoTemporaryName = "native.dictionary_transfer.could_not_create_a_temporary_name_for_the_export";
constexpr std::string_view kCannotCreate = "native.dictionary_transfer.could_not_create_a_temporary_export_file";
constexpr std::string_view kCannotWrite = "native.dictionary_transfer.could_not_write_the_temporary_export_file";
// The ids named TempLeft, IncompleteLeft or OriginalLost are for a clean-up step that itself
// failed. They are put on that step's error, which is then reported in place of the failure that
// started the clean-up.
constexpr std::string_view kAccountTempLeft = "native.dictionary_transfer.your_account_has_changed_and_the_temporary_export_file";
constexpr std::string_view kChangedTempLeft = "native.dictionary_transfer.the_dictionary_has_changed_and_the_temporary_export_file";
constexpr std::string_view kTempLeft = "native.dictionary_transfer.could_not_remove_the_temporary_export_file";
constexpr std::string_view kNotRegular = "native.dictionary_transfer.the_selected_save_location_is_not_a_regular_file";
constexpr std::string_view kCannotBackUp = "native.dictionary_transfer.could_not_back_up_the_existing_file";
constexpr std::string_view kAccountOriginalLost = "native.dictionary_transfer.your_account_has_changed_and_the_original_file_could";
constexpr std::string_view kChangedOriginalLost = "native.dictionary_transfer.the_dictionary_has_changed_and_the_original_file_could";
constexpr std::string_view kSaveOriginalLost = "native.dictionary_transfer.the_export_could_not_be_saved_and_the_original";
constexpr std::string_view kSaveTempLeft = "native.dictionary_transfer.the_export_could_not_be_saved_and_the_temporary";
constexpr std::string_view kCannotSave = "native.dictionary_transfer.could_not_save_the_export_file";
constexpr std::string_view kAccountIncompleteLeft = "native.dictionary_transfer.your_account_has_changed_and_the_incomplete_export_file";
constexpr std::string_view kChangedIncompleteLeft = "native.dictionary_transfer.the_dictionary_has_changed_and_the_incomplete_export_file";
constexpr std::string_view kBackupLeft = "native.dictionary_transfer.the_export_is_complete_but_the_previous_file_backup";
constexpr std::size_t kNameAttempts = 3;

Error export_message(std::string_view id) { return Error(locale::LocalizedMessage(std::string(id))); }
Error export_wrapped(Error cause, std::string_view id) { return std::move(cause).context(locale::LocalizedMessage(std::string(id))); }

// Takes the return code straight from the system call, because errno is read here and another call
// in between could overwrite it.
Result<void> export_os_result(int rc) {
  if (rc == 0) return {};
  return fail(std::string(std::strerror(errno)));
}

// Holds no state, so one instance can serve several exports. Failures carry the system's error
// text. A descriptor from create_exclusive belongs to the caller, who has to close it exactly
// once.
class PosixExportFiles final : public ExportFiles {
 public:
  Result<int> create_exclusive(const fs::path& path) override {
    // O_EXCL makes the call fail when the name already exists, so an existing file is never opened
    // or truncated. The process umask narrows the 0666 mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail(std::string(std::strerror(errno)));
    return fd;
  }
  Result<void> write_all(int fd, std::string_view bytes) override {
    auto written = file_io::write_all(fd, bytes);
    if (!written) return fail(std::string(std::strerror(written.error().find<IoError>()->os_error)));
    return {};
  }
  Result<void> sync(int fd) override { return export_os_result(::fsync(fd)); }
  Result<void> close(int fd) override { return export_os_result(::close(fd)); }
  Result<void> rename(const fs::path& from, const fs::path& to) override {
    return export_os_result(std::rename(from.c_str(), to.c_str()));
  }
  Result<void> remove(const fs::path& path) override { return export_os_result(::unlink(path.c_str())); }
  // Follows symbolic links, so a link to a regular file counts as Regular. nullopt means that stat
  // failed, whatever the cause.
  std::optional<Kind> stat(const fs::path& path) override {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return S_ISREG(info.st_mode) ? Kind::Regular : Kind::Other;
  }
  // Syncing the folder makes a finished rename durable; syncing the file alone covers its
  // contents, not its directory entry.
  Result<void> sync_folder(const fs::path& folder) override {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(std::string(std::strerror(errno)));
    // The result, errno text included, is taken before close runs, since close may change errno.
    auto synced = export_os_result(::fsync(fd));
    ::close(fd);
    return synced;
  }
};

// Spreadsheet programs may evaluate a cell that begins with one of these characters. Leading
// whitespace is skipped for the test only, so "  =A1" counts as well; the term itself is not
// trimmed.
bool formula_like(std::string_view term) {
  const std::string_view rest = utf8::trim_whitespace(term);
  return !rest.empty() && (rest.front() == '+' || rest.front() == '-' || rest.front() == '=' || rest.front() == '@');
}

// Writes one field as a complete record. Quotes inside it are doubled, and commas or line breaks
// need no further escaping within the outer quotes: 5" disk becomes "5"" disk" followed by CR LF.
void append_field(std::string& out, std::string_view field) {
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out += "\"\r\n";
}

}  // namespace

std::shared_ptr<ExportFiles> posix_export_files() { return std::make_shared<PosixExportFiles>(); }

// `client` is taken by value so that the coroutine keeps its own handle while suspended. A cached
// snapshot is returned at once, without a request and ahead of the checks below.
rt::Task<Result<HotSnapshot>> fetch_export_snapshot(DictionaryClient client, std::uint64_t revision) {
  if (auto cached = client.cached_hot_snapshot(revision)) co_return std::move(*cached);
  // An odd revision is refused before any request is made; kNoAccountRevision, the largest 64-bit
  // value, is odd and so is refused too.
  if (revision % 2 != 0 || revision != client.account_revision()) co_return fail(export_message(kFetchAccountChanged));
  if (client.mutations_in_flight() != 0) co_return fail(export_message(kBeingUpdated));
  // Read before the request so that the check after the reply can notice a change made while it
  // was under way. Read afterwards, the epoch would already include that change.
  const std::uint64_t epoch = client.snapshot_epoch();
  auto reply = co_await client.auth()->request(auth::AuthorizedCall{auth::kGet, "/v1/dictionary/zones"}.at(revision));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto arrived = client.now();
  if (!client.snapshot_epoch_is_current(revision, epoch, arrived)) co_return fail(export_message(kChangedDuringFetch));
  if (!complete_hot_snapshot(*reply)) co_return fail(export_message(kIncompleteFetch));
  // Only a reply that is both current and complete gets this far. Caching must come before the
  // next line, which moves the reply's contents out.
  client.cache_hot_snapshot(revision, epoch, arrived, *reply);
  co_return HotSnapshot{std::move(*reply), arrived, epoch, false};
}

// Takes all terms or none: one bad entry fails the whole export. The checks run from the outside
// in, so the message names the first level that is wrong.
Result<std::vector<std::string>> fresh_hot_terms(const DictionaryClient& client, const json& reply,
                                                 std::uint64_t revision) {
  PARLINO_TRY(check_revision(client, revision));
  const json* hot = nullptr;
  if (reply.is_object())
    if (auto zones = reply.find("zones"); zones != reply.end() && zones->is_object())
      if (auto h = zones->find("hot"); h != zones->end()) hot = &*h;
  if (!hot || !hot->is_object()) return fail(export_message(kNoHotZone));
  auto entries = hot->find("entries");
  if (entries == hot->end() || !entries->is_array()) return fail(export_message(kEntriesInvalid));
  auto count = hot->find("count");
  // A count of 2.0 or -1 is treated like a missing one, since unsigned_member accepts only
  // unsigned integers.
  const auto counted = count == hot->end() ? std::nullopt : unsigned_member(*count);
  if (!counted) return fail(export_message(kNoCount));
  const auto n = *counted;
  // Tested ahead of the length comparison, so a count of 0 reports nothing to export even when
  // entries are present. A count of 3 with 2 entries is reported as an incomplete list.
  if (n == 0) return fail(export_message(kNothingToExport));
  if (n != entries->size()) return fail(export_message(kIncompleteList));
  std::vector<std::string> terms;
  terms.reserve(entries->size());
  for (const auto& entry : *entries) {
    auto term = entry.is_object() ? entry.find("term") : entry.end();
    // The object test comes first, so `term` is never dereferenced for an entry that is not an
    // object.
    if (!entry.is_object() || term == entry.end() || !term->is_string() || term->get_ref<const std::string&>().empty())
      return fail(export_message(kInvalidTerm));
    terms.push_back(term->get<std::string>());
  }
  return terms;
}

// The byte order mark lets spreadsheet programs recognise UTF-8. A formula-like term gets a
// leading tab inside its quotes so that it is read as text. For the single term "a" the result is
// 3 bytes of mark, 8 for the header row and 5 for the term, 16 in all.
std::string build_export_csv(const std::vector<std::string>& terms) {
  std::string out = "\xEF\xBB\xBF";
  append_field(out, "term");
  for (const auto& term : terms) append_field(out, formula_like(term) ? "\t" + term : term);
  return out;
}

// The name lies in the destination's own folder so that later renames stay on one file system,
// which rename requires. A bare "words.csv" has no parent folder and is refused, as is a path
// ending in a slash. The name is looked up, not reserved.
Result<fs::path> unique_sibling_path(const fs::path& path, std::string_view kind, ExportFiles& files) {
  const fs::path folder = path.parent_path();
  if (folder.empty() || !path.has_filename()) return fail(export_message(kBadSavePath));
  for (std::size_t i = 0; i < kNameAttempts; ++i) {
    fs::path candidate = folder / (".parlino-export-" + Uuid::new_v4().to_string() + "." + std::string(kind));
    if (!files.stat(candidate)) return candidate;
  }
  return fail(export_message(kNoTemporaryName));
}

// `revision`, `epoch` and `captured_at` must belong to the snapshot that `bytes` was built from,
// or the checks would guard the wrong data. An error does not prove that the destination is
// unchanged: a clean-up step may have failed, or only the deletion of the backup.
Result<void> write_export_file(const DictionaryClient& client, std::uint64_t revision, std::uint64_t epoch,
                               rt::Clock::time_point captured_at, const fs::path& destination, std::string_view bytes,
                               ExportFiles& files) {
  // Asks the client afresh on each call. It is paired with check_revision, which runs first, so a
  // changed account is reported ahead of a changed dictionary.
  auto current = [&] { return client.snapshot_epoch_is_current(revision, epoch, captured_at); };
  PARLINO_TRY(check_revision(client, revision));
  if (!current()) return fail(export_message(kChangedExportAgain));
  const fs::path temporary = PARLINO_TRY(unique_sibling_path(destination, "tmp", files));
  auto fd = files.create_exclusive(temporary);
  if (!fd) return fail(export_wrapped(std::move(fd.error()), kCannotCreate));
  auto written = files.write_all(*fd, bytes);
  // The contents reach the disk before the file gets its final name; otherwise a crash after the
  // rename could leave that name on an incomplete file.
  if (written) written = files.sync(*fd);
  if (!written) {
    (void)files.close(*fd);
    (void)files.remove(temporary);
    return fail(export_wrapped(std::move(written.error()), kCannotWrite));
  }
  // Some file systems report a delayed write error only at close, so this counts as a failed
  // write. The descriptor is not closed a second time.
  if (auto closed = files.close(*fd); !closed) {
    (void)files.remove(temporary);
    return fail(export_wrapped(std::move(closed.error()), kCannotWrite));
  }
  // Before anything moves: only the temporary file to take away.
  auto drop_temporary = [&](Error cause, std::string_view left_id) -> Error {
    if (auto removed = files.remove(temporary); !removed) return export_wrapped(std::move(removed.error()), left_id);
    return cause;
  };
  // Checked again because writing and syncing take time. The destination has not been touched yet,
  // so removing the temporary file undoes everything.
  if (auto checked = check_revision(client, revision); !checked)
    return fail(drop_temporary(std::move(checked.error()), kAccountTempLeft));
  if (!current()) return fail(drop_temporary(export_message(kChangedExportAgain), kChangedTempLeft));

  std::optional<fs::path> backup;
  if (auto kind = files.stat(destination)) {
    if (*kind != ExportFiles::Kind::Regular) return fail(drop_temporary(export_message(kNotRegular), kTempLeft));
    auto name = unique_sibling_path(destination, "bak", files);
    if (!name) return fail(drop_temporary(std::move(name.error()), kTempLeft));
    if (auto moved = files.rename(destination, *name); !moved)
      return fail(drop_temporary(export_wrapped(std::move(moved.error()), kCannotBackUp), kTempLeft));
    // Set only once the rename has succeeded, so the undo steps never look for a backup that was
    // not made. It stays empty when there was no file at the destination.
    backup = std::move(*name);
  }
  // The backup goes back first, then the temporary file goes.
  auto restore_then_drop = [&](Error cause, std::string_view original_lost, std::string_view temp_left) -> Error {
    // When the original cannot be put back, that error is returned at once and the temporary file
    // is not removed.
    if (backup)
      if (auto restored = files.rename(*backup, destination); !restored)
        return export_wrapped(std::move(restored.error()), original_lost);
    return drop_temporary(std::move(cause), temp_left);
  };
  if (auto checked = check_revision(client, revision); !checked)
    return fail(restore_then_drop(std::move(checked.error()), kAccountOriginalLost, kAccountTempLeft));
  if (!current()) return fail(restore_then_drop(export_message(kChangedExportAgain), kChangedOriginalLost, kChangedTempLeft));
  // From the backup rename until this one succeeds, an existing destination has no file under its
  // name, which is why a failure here restores the backup first.
  if (auto moved = files.rename(temporary, destination); !moved)
    return fail(restore_then_drop(export_wrapped(std::move(moved.error()), kCannotSave), kSaveOriginalLost, kSaveTempLeft));
  // A failure is only logged: the new file is already in place and its contents were synced
  // earlier.
  if (auto synced = files.sync_folder(destination.parent_path()); !synced)
    log::warn(kTransferTarget, "export folder sync failed", {{"error", synced.error().message()}});

  // The new file is in place: taking it back means removing it and restoring the backup.
  auto take_back = [&](Error cause, std::string_view incomplete_left, std::string_view original_lost) -> Error {
    // The new file goes first, then the backup returns to its old name. Without a backup the
    // destination ends up absent, as it was before the export.
    if (auto removed = files.remove(destination); !removed) return export_wrapped(std::move(removed.error()), incomplete_left);
    if (backup)
      if (auto restored = files.rename(*backup, destination); !restored)
        return export_wrapped(std::move(restored.error()), original_lost);
    return cause;
  };
  if (auto checked = check_revision(client, revision); !checked)
    return fail(take_back(std::move(checked.error()), kAccountIncompleteLeft, kAccountOriginalLost));
  if (!current()) return fail(take_back(export_message(kChangedExportAgain), kChangedIncompleteLeft, kChangedOriginalLost));
  // Comes after the last check because take_back needs the backup. If the deletion fails, the new
  // file stays in place and the error tells of the leftover backup.
  if (backup)
    if (auto removed = files.remove(*backup); !removed) return fail(export_wrapped(std::move(removed.error()), kBackupLeft));
  return {};
}

}  // namespace parlino::dictionary::import_export
