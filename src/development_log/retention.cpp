// Pruning within the age and size budgets, the names the log recognises, and the status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/io_error.h"
#include "core/utf8.h"
#include "development_log/state.h"

namespace parlino::development_log {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLegacyName = "development.jsonl";

// Stops at the 64-bit maximum instead of wrapping. A wrapped sum would look small and make a
// folder over budget seem to fit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Error fs_error(const std::error_code& ec, std::string_view what) { return io_error(ec.value(), what); }

struct Candidate {
  fs::path path;
  std::uint64_t size;
  SystemTime opened_at;
  bool protected_file;
};

// Empty entries in the list are skipped. The match is by path spelling, not by file identity, so a
// protected path must be built on the same directory prefix as state.directory, which the iterator
// puts in front of each name.
bool is_protected(const fs::path& path, std::span<const std::optional<fs::path>> protect) {
  return std::ranges::any_of(protect, [&](const auto& p) { return p && *p == path; });
}

// Works in two passes: the directory walk deletes segments past the age limit and collects the
// rest, then the oldest of those go until the sum fits the target. An error ends the work at once,
// but deletions already made stay counted.
Result<void> prune_kind(LogState& state, std::string_view kind, std::uint64_t target, SystemTime age_limit,
                        std::span<const std::optional<fs::path>> protect) {
  std::error_code ec;
  fs::directory_iterator it(state.directory, ec);
  if (ec) return fail(fs_error(ec, "failed to list diagnostic log folder"));
  std::vector<Candidate> kept;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(fs_error(ec, "failed to read diagnostic log folder"));
    const auto name = utf8::lossy(it->path().filename().native());
    if (!(name.starts_with(kind) && std::string_view(name).substr(kind.size()).starts_with('-') &&
          name.ends_with(".jsonl")))
      continue;
    // The link itself is examined, not what it points to, so a symbolic link with a segment's name
    // is passed over and neither counted nor deleted.
    const auto status = fs::symlink_status(it->path(), ec);
    if (ec) return fail(fs_error(ec, "failed to read diagnostic segment metadata"));
    if (!fs::is_regular_file(status)) continue;
    // The age comes from the time in the file name, not from the modification time. A name whose
    // time cannot be parsed is left alone.
    const auto opened_at = segment_created_at(name, kind);
    if (!opened_at) continue;
    const auto size = fs::file_size(it->path(), ec);
    if (ec) return fail(fs_error(ec, "failed to read diagnostic segment metadata"));
    const bool protected_file = is_protected(it->path(), protect);
    // A segment opened exactly at the limit is kept. A protected one stays whatever its age, but
    // still goes into the list below so that its bytes count against the target.
    if (!protected_file && *opened_at < age_limit) {
      fs::remove(it->path(), ec);
      if (ec) return fail(fs_error(ec, "failed to delete diagnostic segment"));
      state.pruned_files.fetch_add(1);
      state.pruned_bytes.fetch_add(size);
      continue;
    }
    kept.push_back({it->path(), size, *opened_at, protected_file});
  }
  // Oldest first, so the size pass gives up the earliest history before anything recent.
  std::ranges::stable_sort(kept, {}, &Candidate::opened_at);
  std::uint64_t total = 0;
  for (const auto& c : kept) total = saturating_add(total, c.size);
  for (const auto& c : kept) {
    if (total <= target) break;
    // Protected files are passed over while their size remains in the total, so the total can
    // still be above the target when the loop ends.
    if (c.protected_file) continue;
    fs::remove(c.path, ec);
    if (ec) return fail(fs_error(ec, "failed to delete diagnostic segment"));
    state.pruned_files.fetch_add(1);
    state.pruned_bytes.fetch_add(c.size);
    // The sum may have been capped at the maximum, and then it can be smaller than the sizes taken
    // from it. Stopping at zero keeps it from wrapping to a huge value.
    total = total > c.size ? total - c.size : 0;
  }
  return {};
}

// Unsigned subtraction that stops at zero: 100 less 30 is 70, 30 less 100 is 0. A target of 0
// makes the size pass delete unprotected segments until no bytes are left to remove.
std::uint64_t budget_less(std::uint64_t budget, std::uint64_t amount) { return budget > amount ? budget - amount : 0; }

}  // namespace

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  // std::from_chars takes no plus sign, so one is removed here. A second one makes the parse fail.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The parse must use up the whole text: "12a" stops at the "a" and is refused, as is a number
  // too large for 64 bits.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<SystemTime> segment_created_at(std::string_view name, std::string_view kind) {
  if (!name.ends_with(".jsonl") || !name.starts_with(kind) || !name.substr(kind.size()).starts_with('-'))
    return std::nullopt;
  // For kind "normal", "normal-1700000000000-x.jsonl" gives 1700000000000 milliseconds. Without a
  // second hyphen the whole rest is parsed, and the ".jsonl" at its end makes it fail.
  auto rest = name.substr(kind.size() + 1);
  const auto millis = parse_unsigned_decimal(rest.substr(0, rest.find('-')));
  // The epoch plus that many milliseconds must be a representable time.
  if (!millis || *millis > static_cast<std::uint64_t>(std::numeric_limits<SystemTime::rep>::max())) return std::nullopt;
  return SystemTime(std::chrono::milliseconds(static_cast<SystemTime::rep>(*millis)));
}

// The bare name gives 0 and "development.jsonl.3" gives 3, while suffix 0 or anything above 65535
// is refused. Callers must test whether a value is present, not whether it is nonzero, or the bare
// name would be missed.
std::optional<std::uint32_t> legacy_log_name(std::string_view name) {
  if (name == kLegacyName) return 0;
  if (!name.starts_with(kLegacyName) || !name.substr(kLegacyName.size()).starts_with('.')) return std::nullopt;
  const auto number = parse_unsigned_decimal(name.substr(kLegacyName.size() + 1));
  if (!number || *number == 0 || *number > 65535) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

// Legacy files go first, because the bytes of those that cannot be deleted reduce what the normal
// segments may use.
Result<void> prune(LogState& state, std::span<const std::optional<fs::path>> protect) {
  const auto now = state.env.wall_clock();
  // The day count is capped so that the age still fits a signed 64-bit number of milliseconds
  // after conversion. Seven days become 604800 seconds, then 604800000 milliseconds.
  const auto max_age = std::chrono::seconds(
      std::min<std::uint64_t>(state.config.retention_days, std::numeric_limits<std::int64_t>::max() / 86400000) * 86400);
  const SystemTime age_limit = now - std::chrono::duration_cast<std::chrono::milliseconds>(max_age);

  std::uint64_t legacy_shortfall = 0;
  std::error_code ec;
  fs::directory_iterator it(state.directory, ec);
  if (ec) return fail(fs_error(ec, "failed to list diagnostic log folder"));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(fs_error(ec, "failed to read diagnostic log folder"));
    const auto name = it->path().filename().string();
    if (!utf8::is_valid(name) || !legacy_log_name(name)) continue;
    const auto status = fs::symlink_status(it->path(), ec);
    if (ec) return fail(fs_error(ec, "failed to read legacy log metadata"));
    if (!fs::is_regular_file(status)) continue;
    const auto size = fs::file_size(it->path(), ec);
    if (ec) return fail(fs_error(ec, "failed to read legacy log metadata"));
    fs::remove(it->path(), ec);
    if (!ec) {
      state.legacy_files_removed.fetch_add(1);
    } else {
      // A legacy file that cannot be deleted does not stop the pruning. It is counted as a write
      // failure and its size is charged to the normal budget.
      state.write_failures.fetch_add(1);
      legacy_shortfall = saturating_add(legacy_shortfall, size);
    }
  }

  const auto& config = state.config;
  const std::uint64_t normal_budget =
      budget_less(budget_less(config.max_total_bytes, config.error_reserve_bytes), legacy_shortfall);
  const std::uint64_t error_budget = config.error_reserve_bytes;
  // Each target leaves room for one more full file, so that a segment can grow to its limit within
  // the budget. With a total of 100, a reserve of 20, files of 10 and no shortfall, normal
  // segments are cut to 70 and error segments to 10.
  PARLINO_TRY(prune_kind(state, "normal", budget_less(normal_budget, config.max_file_bytes), age_limit, protect));
  PARLINO_TRY(prune_kind(state, "error", budget_less(error_budget, config.max_file_bytes), age_limit, protect));
  return {};
}

namespace {

// The two times have different sources: the oldest is the earliest opening time taken from a name,
// the newest the latest modification time.
struct FolderSummary {
  std::uint64_t total = 0;
  std::optional<SystemTime> oldest;
  std::optional<SystemTime> newest;
};

// The size, opening time and modification time of a non-empty segment, read from the open file.
bool add_segment(const fs::path& path, SystemTime opened_at, FolderSummary& summary) {
  // Size and time are read through one descriptor, so both belong to the same file even if the
  // name changes hands meanwhile. O_NOFOLLOW makes the open fail if the name has become a symbolic
  // link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!ok) return false;
  // An empty segment is a success but leaves the summary as it was, so a file without records does
  // not move the retained time range.
  if (st.st_size == 0) return true;
  summary.total = saturating_add(summary.total, static_cast<std::uint64_t>(st.st_size));
  // Whole milliseconds, with the rest cut off: 12 s and 345678901 ns give 12345.
  const SystemTime modified(std::chrono::milliseconds(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                                                      st.st_mtim.tv_nsec / 1000000));
  if (!summary.oldest || opened_at < *summary.oldest) summary.oldest = opened_at;
  if (!summary.newest || modified > *summary.newest) summary.newest = modified;
  return true;
}

// All or nothing: a failure on one entry discards the whole summary, so a partial sum is not
// passed off as the folder's size.
std::optional<FolderSummary> summarise_folder(const fs::path& directory) {
  FolderSummary summary;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const auto name = it->path().filename().string();
    if (!utf8::is_valid(name)) continue;
    if (legacy_log_name(name)) {
      const auto status = fs::symlink_status(it->path(), ec);
      if (ec) return std::nullopt;
      if (!fs::is_regular_file(status)) continue;
      const auto size = fs::file_size(it->path(), ec);
      if (ec) return std::nullopt;
      // Legacy logs add their bytes but no times, since their names carry no opening time.
      summary.total = saturating_add(summary.total, size);
      continue;
    }
    auto opened_at = segment_created_at(name, "normal");
    if (!opened_at) opened_at = segment_created_at(name, "error");
    if (!opened_at) continue;
    const auto status = fs::symlink_status(it->path(), ec);
    if (ec) return std::nullopt;
    if (!fs::is_regular_file(status)) continue;
    if (!add_segment(it->path(), *opened_at, summary)) return std::nullopt;
  }
  return summary;
}

}  // namespace

DiagnosticStatus status_of(LogState* state) {
  DiagnosticStatus out;
  if (!state) return out;
  // Without a summary the size and both times stay unset, while the counters and settings below
  // are still reported.
  if (auto summary = summarise_folder(state->directory)) {
    out.actual_bytes = summary->total;
    if (summary->oldest) out.oldest_retained_at = format_rfc3339(*summary->oldest);
    if (summary->newest) out.newest_retained_at = format_rfc3339(*summary->newest);
  }
  const auto c = state->counters();
  out.enabled = true;
  out.voice_metadata_only = state->config.mode == config::DiagnosticsMode::Off;
  out.retention_days = state->config.retention_days;
  out.capacity_bytes = state->config.max_total_bytes;
  out.error_reserve_bytes = state->config.error_reserve_bytes;
  out.dropped_entries = c.dropped_entries;
  out.write_failures = c.write_failures;
  out.queue_dropped_entries = c.queue_dropped_entries;
  out.oversized_entries = c.oversized_entries;
  out.writer_lost_entries = c.writer_lost_entries;
  out.flush_failures = c.flush_failures;
  out.pruned_files = c.pruned_files;
  out.pruned_bytes = c.pruned_bytes;
  out.previous_exit_abnormal = state->previous_exit_abnormal;
  return out;
}

// The temporary shared pointer lives until the call returns, which keeps the state alive while it
// is read.
DiagnosticStatus status() { return status_of(logger().get()); }

nlohmann::ordered_json status_json(const DiagnosticStatus& s) {
  // An unset value becomes JSON null, so its key is still present. The explicit return type is
  // needed because the two returns have different types.
  auto optional = [](const auto& value) -> nlohmann::ordered_json {
    if (!value) return nullptr;
    return *value;
  };
  return {{"enabled", s.enabled},
          {"voice_metadata_only", s.voice_metadata_only},
          {"retention_days", s.retention_days},
          {"capacity_bytes", s.capacity_bytes},
          {"error_reserve_bytes", s.error_reserve_bytes},
          {"dropped_entries", s.dropped_entries},
          {"write_failures", s.write_failures},
          {"queue_dropped_entries", s.queue_dropped_entries},
          {"oversized_entries", s.oversized_entries},
          {"writer_lost_entries", s.writer_lost_entries},
          {"flush_failures", s.flush_failures},
          {"pruned_files", s.pruned_files},
          {"pruned_bytes", s.pruned_bytes},
          {"previous_exit_abnormal", s.previous_exit_abnormal},
          {"oldest_retained_at", optional(s.oldest_retained_at)},
          {"newest_retained_at", optional(s.newest_retained_at)},
          {"actual_bytes", optional(s.actual_bytes)}};
}

}  // namespace parlino::development_log
