/*
 * Scans a folder of JSON Lines segment files and turns one account's records into export text,
 * counting the lines it cannot use. Each line passes a size-limited reader, a parse, a test of
 * kind and account, and a rebuild that copies only known keys, so text and links are taken from
 * the rebuilt record. An account export appends a matching record as soon as it is read; a
 * recording export holds its candidates until the whole folder is read, since a link may lead to
 * any file. Health records come last in both. The remaining functions check the account, turn a
 * history entry into the session id that starts the link search, and reduce an error chain to one
 * public code.
 */
#include "diagnostic_export/selection.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "auth/session_manager.h"
#include "core/io_error.h"
#include "core/json.h"
#include "core/sqlite.h"
#include "core/uuid.h"
#include "development_log/log.h"
#include "history/store.h"
#include "locale/message.h"
#include "failure/voice_failure.h"

namespace parlino::diagnostic_export {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kReadBufferBytes = 8192;
constexpr std::size_t kMaxLabelBytes = 160;
constexpr std::size_t kMaxFilteredNames = 16;
constexpr std::size_t kMaxFilteredNameBytes = 64;

// Copied only when they hold a non-negative integer. The array size has to grow with the list: too
// many names do not compile, while too few leave empty names at the end.
constexpr std::array<std::string_view, 14> kCounterKeys{
    "event_sequence",    "diagnostic_process_id", "dropped_entries", "write_failures", "queue_dropped_entries",
    "oversized_entries", "writer_lost_entries",   "flush_failures",  "pruned_files",   "pruned_bytes",
    "normal_rotations",  "error_rotations",       "source_line",     "filtered_field_count"};

constexpr std::array<std::string_view, 5> kLabelKeys{"account", "level", "component", "source_file", "event"};

// Ids that tie records together. Two records sharing a UUID under any of these names count as
// linked, even when the names differ, and the order here is the order of the ids returned by
// related_recording_ids.
constexpr std::array<std::string_view, 16> kLinkFields{
    "session_id", "task_id",    "recording_id", "parent_session_id",    "parent_task_id",       "operation_id",
    "retry_id",   "prewarm_task_id", "previous_task_id", "new_task_id", "request_id",           "diagnostic_id",
    "parent_diagnostic_id", "server_diagnostic_id", "client_connection_id", "keyboard_event_id"};

constexpr std::array<std::string_view, 4> kWriterStages{"flush", "prune", "append", "health"};

Error selection_message(std::string_view id) { return Error(locale::LocalizedMessage(std::string(id))); }

// Accepts ASCII letters, digits and . _ : / - only. A value that is too long or holds another
// character, such as a space, is refused whole, not shortened. The 0x80 test keeps a locale from
// letting other bytes through isalnum, and the unsigned type is needed because isalnum is
// undefined for negative values.
bool is_label_value(std::string_view v) {
  if (v.size() > kMaxLabelBytes) return false;
  for (unsigned char c : v)
    if (!std::isalnum(c) || c >= 0x80)
      if (c != '.' && c != '_' && c != ':' && c != '/' && c != '-') return false;
  return true;
}

bool is_field_name(std::string_view v) {
  if (v.size() > kMaxFilteredNameBytes) return false;
  for (unsigned char c : v)
    if ((!std::isalnum(c) || c >= 0x80) && c != '_') return false;
  return true;
}

bool is_segment_name(std::string_view name) {
  return (name.starts_with("normal-") || name.starts_with("error-")) && name.ends_with(".jsonl");
}

std::string kind_of(const json& record) {
  if (!record.is_object()) return {};
  auto it = record.find("kind");
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const json* member(const json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// Returns the UUID in the one spelling that to_string gives, so ids can later be compared as plain
// strings. Null, a non-string and text that does not parse all give none.
std::optional<std::string> uuid_text(const json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  auto uuid = Uuid::parse_any(value->get_ref<const std::string&>());
  if (!uuid) return std::nullopt;
  return uuid->to_string();
}

// Without indentation and with line feeds inside strings escaped, a record always fits on one
// line. The replace handler substitutes invalid UTF-8, where the default handler would throw.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Streams one segment file's lines through a fixed buffer; a line longer than the limit is
// reported as oversized without being kept.
class LineReader {
 public:
  // Takes ownership of the descriptor and closes it on destruction, also when a failed read
  // returns early from the scan. Copying is deleted because two copies would close the same
  // descriptor twice.
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader() { ::close(fd_); }
  LineReader(const LineReader&) = delete;

  struct Line {
    // Views the reader's own line buffer, so it is valid only until the following next() call.
    // Empty when oversized is set.
    std::string_view text;
    bool oversized = false;
  };
  // The next line, none at the end of the file.
  Result<std::optional<Line>> next() {
    line_.clear();
    bool oversized = false;
    // Tells an empty line from the end of the file. For "ab\n" the first call gives "ab" and the
    // second finds no bytes and gives none; for "ab" without a line feed the tail is still
    // returned as a line.
    bool any = false;
    for (;;) {
      if (pos_ == end_) {
        if (eof_) break;
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(Error(IoError{errno}));
        }
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
        if (n == 0) {
          eof_ = true;
          break;
        }
      }
      any = true;
      const char* start = buffer_.data() + pos_;
      const void* lf = std::memchr(start, '\n', end_ - pos_);
      const std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) : end_ - pos_;
      if (!oversized) {
        // The line feed is not counted, so exactly 8192 bytes still fit. With 5000 bytes kept from
        // one read and 4000 more before the line feed, 9000 exceeds the limit and the text is
        // dropped. Reading goes on to the line feed, so that the next call starts at a line
        // boundary.
        if (line_.size() + take > kMaxRecordLineBytes) {
          oversized = true;
          line_.clear();
        } else {
          line_.append(start, take);
        }
      }
      pos_ += take;
      if (lf) {
        ++pos_;
        return std::optional(Line{line_, oversized});
      }
    }
    if (!any) return std::optional<Line>();
    return std::optional(Line{line_, oversized});
  }

 private:
  int fd_;
  std::array<char, kReadBufferBytes> buffer_{};
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  std::string line_;
};

struct Candidate {
  std::string line;
  std::vector<std::string> links;
  std::optional<std::string> run_id;
};

}  // namespace

// Both ends are included, and a missing or unreadable time is outside. With an end of 5,000,000
// the 1800 s window starts at 3,200,000: a record at 3,200,000 is in, one at 3,199,999 is out, and
// so is one later than the end. The tick counts compared here must be milliseconds.
bool in_recent_window(const json& record, std::int64_t start_ms, std::int64_t end_ms) {
  const json* at = member(record, "at");
  if (!at || !at->is_string()) return false;
  auto time = parse_rfc3339(at->get_ref<const std::string&>());
  if (!time) return false;
  const std::int64_t ms = time->time_since_epoch().count();
  return start_ms <= ms && ms <= end_ms;
}

// Starts from an empty object and adds known keys one at a time, so a key that is not named here
// never reaches the export. A value failing its check is left out without an error; "kind" is
// always written, and "fields" for all but health records.
json safe_export_entry(const json& stored) {
  json out = json::object();
  const std::string kind = kind_of(stored);
  out["kind"] = kind;
  if (const json* v = member(stored, "build_id");
      v && v->is_string() && development_log::safe_build_id(v->get_ref<const std::string&>()))
    out["build_id"] = *v;
  if (const json* v = member(stored, "at"); v && v->is_string() && parse_rfc3339(v->get_ref<const std::string&>()))
    out["at"] = *v;
  if (auto run = uuid_text(member(stored, "diagnostic_run_id"))) out["diagnostic_run_id"] = *run;
  for (auto key : kCounterKeys) {
    const json* v = member(stored, key);
    // The unsigned test comes first because a value of 2^63 or more would turn negative when read
    // as int64 and be dropped. Fractions and numeric strings are not copied.
    if (v && (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)))
      out[std::string(key)] = *v;
  }
  // Health records take their own short path and return before the labels and "fields" are added.
  // Their I/O details sit at the top level, so they are wrapped under the names passed to the
  // shared field filter; the kind is renamed on the way in and back on the way out.
  if (kind == "diagnostics_health") {
    if (const json* v = member(stored, "writer_stage"); v && v->is_string()) {
      const auto& stage = v->get_ref<const std::string&>();
      for (auto known : kWriterStages)
        if (stage == known) out["writer_stage"] = stage;
    }
    auto value_or_null = [&](std::string_view key) {
      const json* v = member(stored, key);
      return v ? *v : json(nullptr);
    };
    const json io = development_log::safe_export_fields(json{{"io_error_kind", value_or_null("last_io_error_kind")},
                                                             {"os_error_code", value_or_null("os_error_code")},
                                                             {"os_error_available", value_or_null("os_error_available")}});
    if (auto it = io.find("io_error_kind"); it != io.end()) out["last_io_error_kind"] = *it;
    if (auto it = io.find("os_error_code"); it != io.end()) out["os_error_code"] = *it;
    if (auto it = io.find("os_error_available"); it != io.end()) out["os_error_available"] = *it;
    return out;
  }
  for (auto key : kLabelKeys)
    if (const json* v = member(stored, key); v && v->is_string() && is_label_value(v->get_ref<const std::string&>()))
      out[std::string(key)] = *v;
  const json* fields = member(stored, "fields");
  out["fields"] = development_log::safe_export_fields(fields ? *fields : json(nullptr));
  if (const json* names = member(stored, "filtered_fields"); names && names->is_array()) {
    json kept = json::array();
    for (const auto& name : *names) {
      // The cap counts kept names only, so refused names do not use up any of the 16 places.
      if (kept.size() == kMaxFilteredNames) break;
      if (name.is_string() && is_field_name(name.get_ref<const std::string&>())) kept.push_back(name);
    }
    out["filtered_fields"] = std::move(kept);
  }
  return out;
}

std::vector<std::string> related_recording_ids(const json& fields) {
  std::vector<std::string> ids;
  for (auto key : kLinkFields)
    if (auto id = uuid_text(member(fields, key))) ids.push_back(std::move(*id));
  return ids;
}

Result<SelectedEvents> selected_events(std::string_view identity, std::optional<std::string_view> recording_session) {
  auto directory = development_log::directory();
  if (!directory) return fail(selection_message(kNotEnabledId));
  return selected_events_in(*directory, identity, recording_session, wall_now());
}

// Records keep their order within a file, but the files come in the order the directory iterator
// gives, which is unspecified. A recording session must be spelled as Uuid::to_string writes it,
// because it is compared as a string with the ids from the records.
Result<SelectedEvents> selected_events_in(const fs::path& directory, std::string_view identity,
                                          std::optional<std::string_view> recording_session, SystemTime now) {
  const std::string fingerprint = development_log::account_fingerprint(identity);
  const std::int64_t end_ms = now.time_since_epoch().count();
  const std::int64_t start_ms = end_ms - kAccountWindowMs;
  const bool recording_scope = recording_session.has_value();

  SelectedEvents out;
  std::vector<json> health;
  std::vector<Candidate> candidates;

  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return fail(Error(IoError{ec.value()}));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(Error(IoError{ec.value()}));
    const auto& path = it->path();
    if (!is_segment_name(path.filename().native())) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // A segment can disappear between the listing and the open, and is then skipped. Any other
      // open failure ends the whole selection.
      if (errno == ENOENT) continue;
      return fail(Error(IoError{errno}));
    }
    LineReader reader(fd);
    for (;;) {
      auto line = PARLINO_TRY(reader.next());
      if (!line) break;
      if (line->oversized) {
        // Counted before any account test, because the line's account is unknown. These two
        // counters therefore cover all segment lines, not just this account's.
        ++out.coverage.oversized_lines_skipped;
        continue;
      }
      auto parsed = parse_json(line->text);
      if (!parsed) {
        ++out.coverage.malformed_lines_skipped;
        continue;
      }
      const json& record = *parsed;
      const std::string kind = kind_of(record);
      if (kind == "legacy_logs_removed") {
        out.coverage.legacy_diagnostic_gap = true;
        continue;
      }
      if (kind == "diagnostics_health") {
        // Health records are not matched by account. An account export picks them by time; a
        // recording export keeps them all for now, as the runs they must belong to are known only
        // after the link search.
        if (recording_scope || in_recent_window(record, start_ms, end_ms)) health.push_back(safe_export_entry(record));
        continue;
      }
      const json* account = member(record, "account");
      if (kind != "trace" && kind != "ui_event") continue;
      if (!account || !account->is_string() || account->get_ref<const std::string&>() != fingerprint) continue;
      json rebuilt = safe_export_entry(record);
      std::string text = compact(rebuilt);
      if (!recording_scope) {
        if (in_recent_window(rebuilt, start_ms, end_ms)) {
          out.events += text;
          out.events.push_back('\n');
        }
        continue;
      }
      // The links come from the filtered fields, so an id that the export filter removes cannot
      // connect two records.
      candidates.push_back(Candidate{std::move(text), related_recording_ids(rebuilt["fields"]),
                                     uuid_text(member(rebuilt, "diagnostic_run_id"))});
    }
  }

  if (recording_scope) {
    std::unordered_set<std::string> linked{std::string(*recording_session)};
    // Repeats until a pass adds no id, because a record may be linked only through one read after
    // it. Say S is the recording, the first candidate has {B, C} and the second {S, B}. Pass one
    // skips the first and adds B from the second, pass two adds C from the first, and pass three
    // adds nothing and ends the loop. The set only grows and the ids are finite, so it always
    // ends.
    for (std::size_t before = 0; before != linked.size();) {
      before = linked.size();
      for (const auto& c : candidates) {
        bool touches = false;
        for (const auto& id : c.links) touches = touches || linked.contains(id);
        if (touches) linked.insert(c.links.begin(), c.links.end());
      }
    }
    std::unordered_set<std::string> runs;
    for (const auto& c : candidates) {
      bool touches = false;
      for (const auto& id : c.links) touches = touches || linked.contains(id);
      if (!touches) continue;
      out.events += c.line;
      out.events.push_back('\n');
      if (c.run_id) runs.insert(*c.run_id);
    }
    // Keeps health records only from runs that produced a selected record; one without a run id is
    // dropped. Both sides were normalized by uuid_text, so comparing strings is enough.
    std::erase_if(health, [&](const json& record) {
      const json* run = member(record, "diagnostic_run_id");
      return !run || !run->is_string() || !runs.contains(run->get<std::string>());
    });
  }
  for (const auto& record : health) {
    out.events += compact(record);
    out.events.push_back('\n');
  }
  out.coverage.writer_health_events = health.size();
  return out;
}

// The revision is compared as well as the identity, so a changed revision fails even when the
// identity is still the same.
Result<void> ensure_account(const auth::SessionManager& account, std::string_view identity, std::uint64_t revision) {
  PARLINO_TRY(account.require_signed_in());
  const auto current = PARLINO_TRY(account.statistics_cached_identity());
  if (current.identity != identity || current.revision != revision) return fail(selection_message(kAccountChangedId));
  return {};
}

Result<std::optional<std::string>> recording_owned_by_account(const history::HistoryStore& store, std::int64_t id,
                                                              std::string_view identity) {
  auto connection = PARLINO_TRY(store.connect());
  // The left join still yields a row when the entry has no owner. That case is then reported as an
  // account mismatch, while "missing" is kept for an id that is not in the history at all.
  auto statement = PARLINO_TRY(connection.prepare(
      "SELECT h.session_id, o.account FROM history h LEFT JOIN recording_owners o ON o.session_id=h.session_id "
      "WHERE h.id=?1"));
  PARLINO_TRY(statement.bind(1, id));
  if (!PARLINO_TRY(statement.step())) return fail(selection_message(kRecordingMissingId));
  const auto session = PARLINO_TRY(statement.optional_text(0));
  const auto owner = PARLINO_TRY(statement.optional_text(1));
  if (!owner || *owner != identity) return fail(selection_message(kRecordingAccountMismatchId));
  return session;
}

Result<std::string> recording_session_for_account(const history::HistoryStore& store, std::int64_t id,
                                                  std::string_view identity) {
  const auto session = PARLINO_TRY(recording_owned_by_account(store, id, identity));
  if (!session) return fail(selection_message(kRecordingIdMissingId));
  // Rewrites the stored id in the spelling uuid_text produces; otherwise a session stored in
  // another spelling would match no record's links.
  auto uuid = Uuid::parse_any(*session);
  if (!uuid) return fail(selection_message(kRecordingIdInvalidId));
  return uuid->to_string();
}

// A sign-in failure anywhere in the chain wins. Otherwise the first localized message found
// decides, and the first I/O error only refines a save failure: save_failed with ENOSPC gives
// "diagnostic_storage_full", with EIO "diagnostic_save_failed". A chain without a message, such as
// a bare I/O error from the scan, gives "diagnostic_export_failed", as does an id not listed here,
// such as kRecordingMissingId.
std::string_view public_error_code(const Error& error) {
  using failure::VoiceFailure;
  const locale::LocalizedMessage* outermost = nullptr;
  const IoError* io = nullptr;
  for (const auto& link : error.links()) {
    if (const auto* kind = link.get<VoiceFailure>(); kind && *kind == VoiceFailure::SignInRequired)
      return "diagnostic_sign_in_required";
    if (!outermost) outermost = link.get<locale::LocalizedMessage>();
    if (!io) io = link.get<IoError>();
  }
  if (!outermost) return "diagnostic_export_failed";
  const std::string_view id = outermost->id();
  if (id == "native.diagnostics.choose_zip" || id == "native.diagnostics.local_file_required")
    return "diagnostic_invalid_destination";
  if (id == kNotEnabledId) return "diagnostic_not_enabled";
  if (id == kAccountChangedId || id == kRecordingAccountMismatchId) return "diagnostic_account_changed";
  if (id == "native.diagnostics.logs_unavailable") return "diagnostic_logs_unavailable";
  // These literals equal kSaveFailedId, kCreateFailedId and kDestinationInvalidId in package.h. An
  // id changed there but not here would fall through to the general code.
  if (id == "native.diagnostics.save_failed" || id == "native.diagnostics.create_failed" ||
      id == "native.diagnostics.destination_invalid") {
    if (io && (io->os_error == EPERM || io->os_error == EACCES || io->os_error == EROFS))
      return "diagnostic_save_permission";
    if (io && io->os_error == ENOSPC) return "diagnostic_storage_full";
    return "diagnostic_save_failed";
  }
  if (id.starts_with("native.diagnostics.dialog_") || id == "native.diagnostics.windows_required" ||
      id == "native.diagnostics.path_encoding_invalid" || id == "native.diagnostics.destination_unreadable")
    return "diagnostic_dialog_failed";
  return "diagnostic_export_failed";
}

}  // namespace parlino::diagnostic_export
