// Recordings that a dead run started and never ended: read back from its segments and reported
// with the terminal record the run never wrote.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <set>

#include "core/io_error.h"
#include "core/utf8.h"
#include "development_log/state.h"

namespace parlino::development_log {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBuffer = 8192;
// The fields copied from a lost recording's latest record into its terminal record, which lets
// that record be tied to the same tasks and sessions.
constexpr std::array<const char*, 16> kIdentifierFields = {
    "session_id",    "task_id",       "recording_id",         "parent_session_id",    "parent_task_id",
    "operation_id",  "retry_id",      "prewarm_task_id",      "previous_task_id",     "new_task_id",
    "request_id",    "diagnostic_id", "parent_diagnostic_id", "server_diagnostic_id", "client_connection_id",
    "keyboard_event_id"};

// What is known of one recording after folding together its lines. The account comes from the
// first line read, `fields` from the line with the highest sequence, and the two flags stay true
// once set.
struct Recording {
  std::string account;
  nlohmann::json fields;
  std::uint64_t sequence = 0;
  bool started = false;
  bool terminal = false;
};

// Carried through every segment of one scan. `runs` is a reference, so the set must outlive it.
// The map is keyed by run and id together, which keeps the same id in two runs apart.
struct Scan {
  const std::set<std::string>& runs;
  std::map<std::pair<std::string, std::string>, Recording> recordings;
  std::uint64_t malformed = 0;
  std::uint64_t oversized = 0;
};

// Null when the member is missing or not a string. The pointer leads into `object` and is valid
// only as long as that object is.
const std::string* text_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool is_hex_fingerprint(const std::string& text) {
  // The cast matters: `isxdigit` is undefined for negative values, which a plain `char` can hold
  // for bytes above 127.
  return text.size() == 64 && std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Adds one stored line to the scan. Oversized and unparsable lines are counted; valid ones that
// lack an object, a wanted run, an account or an id are passed over silently.
void read_line(std::string_view line, Scan& scan) {
  if (line.size() > kMaxLineBytes) {
    ++scan.oversized;
    return;
  }
  const auto record = nlohmann::json::parse(line, nullptr, false);
  if (record.is_discarded()) {
    ++scan.malformed;
    return;
  }
  if (!record.is_object()) return;
  const auto stored = record.find("fields");
  // A record without "fields" passes null and still gets an object back, so the lookups below need
  // no special case.
  const auto fields = safe_export_fields(stored == record.end() ? nlohmann::json() : *stored);

  // Checked first because a recovered terminal record is written by a later run but names the dead
  // one. Filing it under the dead run keeps a repeated scan from reporting that recording again.
  const std::string* run = text_member(fields, "previous_diagnostic_run_id");
  if (!run) run = text_member(record, "diagnostic_run_id");
  if (!run || !scan.runs.contains(*run)) return;
  const std::string* account = text_member(record, "account");
  if (!account || !is_hex_fingerprint(*account)) return;
  const std::string* key = nullptr;
  // The first id present wins: a line with both an `operation_id` and a `recording_id` is filed
  // under the operation. `key` is null if the loop finds none.
  for (const char* name : {"operation_id", "recording_id", "session_id", "task_id"})
    if ((key = text_member(fields, name))) break;
  if (!key) return;

  const std::string* operation = text_member(fields, "operation");
  const std::string* stage = text_member(fields, "stage");
  const bool start = operation && *operation == "recording_start" && stage && *stage == "task_created";
  const bool terminal = operation && *operation == "voice_terminal";
  // A non-negative integer reads as unsigned.
  const auto sequence_it = record.find("event_sequence");
  // A missing, negative or fractional sequence counts as 0, so such a line cannot replace the
  // fields of a numbered one.
  const std::uint64_t sequence =
      sequence_it != record.end() && sequence_it->is_number_unsigned() ? sequence_it->get<std::uint64_t>() : 0;

  auto [entry, inserted] = scan.recordings.try_emplace({*run, *key});
  Recording& r = entry->second;
  if (inserted) {
    r.account = *account;
    r.fields = fields;
    r.sequence = sequence;
  }
  // Segments are listed in no fixed order, so the end may be read before the start. Combining with
  // "or" makes the flags independent of that order.
  r.started = r.started || start;
  r.terminal = r.terminal || terminal;
  // Reading sequences 5, 3 and 9 keeps the fields of 5, ignores 3 and takes 9. On a tie the line
  // read later wins.
  if (sequence >= r.sequence) {
    r.fields = fields;
    r.sequence = sequence;
  }
}

Result<void> read_segment(const fs::path& path, Scan& scan) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A segment that vanished after it was listed simply has nothing to read.
    if (errno == ENOENT) return {};
    return fail(io_error(errno, "failed to open diagnostic segment"));
  }
  std::string pending;
  char buffer[kReadBuffer];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since `close` may overwrite `errno`.
      const int error = errno;
      ::close(fd);
      return fail(io_error(error, "failed to read diagnostic segment"));
    }
    if (n == 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t begin = 0;
    // Handles the complete lines and keeps the tail for the next read. With "a\nb\nc" pending, "a"
    // and "b" are read and "c" waits for the rest of its line.
    for (std::size_t end; (end = pending.find('\n', begin)) != std::string::npos; begin = end + 1)
      read_line(std::string_view(pending).substr(begin, end - begin), scan);
    pending.erase(0, begin);
  }
  ::close(fd);
  // The last line may lack a newline if the run died while writing. It is still tried, and if cut
  // short it counts as malformed.
  if (!pending.empty()) read_line(pending, scan);
  return {};
}

// Builds the missing end record. The account and ids come from the recording, while the two line
// counts are totals over the whole scan, so this must run after the last segment is read.
nlohmann::json abnormal_exit_record(const std::string& run, const std::string& key, const Recording& r,
                                    const Scan& scan) {
  nlohmann::json fields = nlohmann::json::object();
  for (const char* name : kIdentifierFields)
    if (const auto* value = text_member(r.fields, name)) fields[name] = *value;
  // The key may be an operation, session or task id; it stands in so that the record has a
  // `recording_id` in any case.
  if (!fields.contains("recording_id")) fields["recording_id"] = key;
  fields["previous_diagnostic_run_id"] = run;
  fields["operation"] = "voice_terminal";
  fields["outcome"] = "abnormal_exit";
  fields["reason"] = "process_exit";
  fields["recovery_malformed_lines"] = scan.malformed;
  fields["recovery_oversized_lines"] = scan.oversized;
  // Keeps the stage last reported by the recording, showing how far it had got.
  if (const auto* stage = text_member(r.fields, "stage")) fields["stage"] = *stage;
  return {{"at", now()},       {"kind", "trace"},   {"level", "ERROR"},
          {"component", kComponent}, {"account", r.account}, {"fields", std::move(fields)}};
}

}  // namespace

Result<std::vector<nlohmann::json>> scan_abnormal_recordings(const fs::path& directory,
                                                             std::span<const StaleMarker> stale) {
  std::set<std::string> runs;
  for (const auto& marker : stale)
    if (marker.run_id) runs.insert(marker.run_id->to_string());
  // Without a readable run id no line could match, so the segments are not opened.
  if (runs.empty()) return std::vector<nlohmann::json>{};

  Scan scan{runs, {}, 0, 0};
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return fail(io_error(ec.value(), "failed to list diagnostic log folder"));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(io_error(ec.value(), "failed to read diagnostic log folder"));
    const auto name = utf8::lossy(it->path().filename().native());
    if (!(name.starts_with("normal-") || name.starts_with("error-")) || !name.ends_with(".jsonl")) continue;
    // One unreadable segment fails the whole scan. A partial result could report a recording as
    // lost although its end lies in the segment that was not read.
    PARLINO_TRY(read_segment(it->path(), scan));
  }

  std::vector<nlohmann::json> records;
  for (const auto& [id, recording] : scan.recordings)
    if (recording.started && !recording.terminal)
      records.push_back(abnormal_exit_record(id.first, id.second, recording, scan));
  return records;
}

// Scans and queues in one step but neither flushes nor removes markers; that is left to the
// caller.
Result<void> recover_abnormal_recordings(LogState& state, std::span<const StaleMarker> stale) {
  auto records = PARLINO_TRY(scan_abnormal_recordings(state.directory, stale));
  for (auto& record : records) (void)state.try_enqueue(std::move(record), true);
  return {};
}

void log_recovery_failure(LogState& state, std::string_view site, const Error& error) {
  // Counted as a write failure too, so a voice-start checkpoint waiting at this moment will see
  // the counter change and report "write_failed".
  state.write_failures.fetch_add(1);
  // Null when the error holds no `IoError`; the record then says "none" for the kind and null for
  // the code.
  const auto* io = error.find<IoError>();
  nlohmann::json fields = {{"operation", "voice_log_recovery"},
                           {"outcome", "failed"},
                           {"error_site", site},
                           {"io_error_kind", io ? io_error_kind(io->os_error) : std::string_view("none")},
                           {"os_error_available", io != nullptr},
                           {"os_error_code", io ? nlohmann::json(io->os_error) : nlohmann::json(nullptr)}};
  (void)state.try_enqueue({{"at", now()},
                           {"kind", "trace"},
                           {"level", "WARN"},
                           {"component", kComponent},
                           {"fields", std::move(fields)}},
                          true);
}

}  // namespace parlino::development_log
