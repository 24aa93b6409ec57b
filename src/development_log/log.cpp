/*
 * Brings the diagnostic log up and down and gives the program access to its one shared state.
 * `init` goes through `start`, which looks for markers of dead runs, writes this run's marker,
 * spawns the writer thread and queues recovered records; `init` then installs the capture layer
 * and publishes the state through `g_logger`. The free functions fetch that state with `logger()`
 * and answer a neutral value while it is null. `stop` has the writer finish, joins it and deletes
 * the marker; a marker that survives is how a later start recognises an abnormal exit.
 */
#include "development_log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "net/client_contract.h"
#include "core/io_error.h"
#include "core/named_thread.h"
#include "core/utf8.h"
#include "development_log/state.h"
#include "platform/paths.h"

namespace parlino::development_log {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidProductId = "invalid diagnostic product id";
constexpr std::string_view kCreateDirectoryFailed = "failed to create diagnostic log directory";
constexpr std::string_view kWriterThreadName = "parlino-diagnostic-writer";

// LOGGER: set once, never cleared; the holder is never freed, so it outlives static destructors.
std::atomic<std::shared_ptr<LogState>*> g_logger{nullptr};

void set_logger(std::shared_ptr<LogState> state) {
  auto* holder = new std::shared_ptr<LogState>(std::move(state));
  std::shared_ptr<LogState>* expected = nullptr;
  // The first caller wins. A later one finds a non-null pointer, frees its own holder and leaves
  // the published state untouched.
  if (!g_logger.compare_exchange_strong(expected, holder)) delete holder;
}

// Whole and durable, or not there: a marker that could not be written (a full disk) is removed.
Result<void> write_marker(FileSystem& files, const fs::path& path, std::string_view content) {
  auto created = files.create_new(path);
  if (!created) return fail(std::move(created.error()).context("failed to create diagnostic run marker"));
  auto file = std::move(*created);
  Result<void> written;
  // A write may take fewer bytes than offered, so the loop drops what was accepted and offers the
  // rest until nothing remains or an error is stored in `written`.
  while (written && !content.empty()) {
    auto n = file->write(content);
    if (n)
      content.remove_prefix(*n);
    else
      written = std::unexpected(std::move(n.error()));
  }
  if (written) written = file->sync();
  // The file is released before the path is removed. The removal's own error is ignored so that
  // the caller gets the write or sync error that caused it.
  file.reset();
  if (written) return {};
  std::error_code ec;
  fs::remove(path, ec);
  return fail(std::move(written.error()).context("failed to write diagnostic run marker"));
}

// Yields no id for an unreadable, truncated or foreign file. Such a marker still counts as an
// abnormal exit, but its recordings cannot be looked up in the segments.
std::optional<Uuid> marker_run_id(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions turned off, bad JSON gives a discarded value, which fails the object test
  // below.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto it = json.find("diagnostic_run_id");
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return Uuid::parse_any(it->get_ref<const std::string&>());
}

}  // namespace

// Hands out a copy of the shared pointer, so the state stays alive for as long as the caller uses
// it. The acquire load makes the state built before publication visible to this thread.
std::shared_ptr<LogState> logger() {
  auto* holder = g_logger.load(std::memory_order_acquire);
  return holder ? *holder : nullptr;
}

std::string now() { return format_rfc3339(wall_now()); }

log::Filter configured_filter(config::DiagnosticsMode mode) {
  if (mode == config::DiagnosticsMode::Off) return log::Filter::off();
  const char* spec = std::getenv("PARLINO_DIAGNOSTICS_FILTER");
  if (spec && !utf8::is_blank(spec))
    if (auto parsed = log::Filter::parse(spec)) return std::move(*parsed);
  return *log::Filter::parse("info");
}

// Accepts names of the form "run-<pid>-<anything>.marker". For "run-1234-ab.marker", `rest` is
// "1234-ab.marker", the dash is at 4 and the pid is 1234; other names are passed over.
Result<std::vector<StaleMarker>> find_stale_markers(const fs::path& directory, const Environment& env) {
  std::vector<StaleMarker> stale;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return fail(io_error(ec.value(), "failed to list diagnostic log folder"));
  const auto own_pid = static_cast<std::int64_t>(::getpid());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(io_error(ec.value(), "failed to read diagnostic log folder"));
    const auto name = utf8::lossy(it->path().filename().native());
    if (!name.starts_with("run-")) continue;
    const std::string_view rest = std::string_view(name).substr(4);
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) continue;
    const auto number = parse_unsigned_decimal(rest.substr(0, dash));
    if (!number || *number > 0xFFFFFFFFu) continue;
    if (rest.size() - dash - 1 < 7 || !name.ends_with(".marker")) continue;
    // Values above 2147483647 turn negative here, for example 4294967295 becomes -1. Zero and
    // negative pids skip the probe below and the marker is taken as stale.
    const auto pid = static_cast<std::int32_t>(static_cast<std::uint32_t>(*number));
    // A live process keeps its marker; this process's own id names an earlier run (a reused id).
    if (pid > 0 && pid != own_pid) {
      const int probe = env.probe_process(pid);
      // Both results are read as a running process; EPERM means that it exists but may not be
      // signalled.
      if (probe == 0 || probe == EPERM) continue;
    }
    stale.push_back({it->path(), marker_run_id(it->path())});
  }
  return stale;
}

Result<std::shared_ptr<LogState>> start(const config::DiagnosticsConfig& config, const fs::path& directory,
                                        Environment env) {
  // Must come before this run's marker is written: the search treats our own pid as stale, so it
  // would otherwise report the new marker as a crash.
  auto stale = PARLINO_TRY(find_stale_markers(directory, env));
  const bool abnormal = !stale.empty();

  const Uuid run_id = Uuid::new_v4();
  const auto pid = static_cast<std::int64_t>(::getpid());
  const auto marker_path = directory / fmt::format("run-{}-{}.marker", pid, run_id.to_string());
  nlohmann::ordered_json marker = {{"diagnostic_process_id", pid},
                                   {"diagnostic_run_id", run_id.to_string()},
                                   {"started_at", format_rfc3339(env.wall_clock())}};
  PARLINO_TRY(write_marker(*env.files, marker_path, marker.dump()));

  // The dead runs are read before the writer starts: its first prune may delete their segments.
  auto recovered = abnormal ? scan_abnormal_recordings(directory, stale) : Result<std::vector<nlohmann::json>>();

  // `env` is moved into the state here; from now on it has to be reached through `state->env`.
  auto state = std::make_shared<LogState>(std::make_shared<WorkQueue>(), directory, config, marker_path, abnormal,
                                          run_id, std::move(env));
  try {
    // The lambda holds its own reference, so the state cannot disappear beneath the writer thread.
    auto writer = rt::spawn_named_thread(std::string(kWriterThreadName), [state] { worker_loop(state); });
    std::lock_guard lock(state->writer_mutex);
    state->writer_handle = std::move(writer);
  } catch (const std::system_error& e) {
    std::error_code ec;
    fs::remove(marker_path, ec);  // no run of this process writes to the folder
    return fail(Error(e.what()).context("failed to start diagnostic writer"));
  }

  state->try_enqueue(
      {{"at", format_rfc3339(state->env.wall_clock())},
       {"kind", "startup"},
       {"previous_exit_abnormal", abnormal},
       {"app_version", net::client_contract::client_version()},
       {"diagnostics_mode", config.mode == config::DiagnosticsMode::Jsonl ? "metadata" : "voice_metadata_only"},
       {"voice_metadata_required", true},
       {"content_included", false}},
      abnormal);
  if (!abnormal) return state;

  // A recovery problem is logged but does not stop the start. The stale markers stay in place, so
  // a later start can try again.
  if (!recovered) {
    log_recovery_failure(*state, "recovery_scan", recovered.error());
    return state;
  }
  for (auto& record : *recovered) (void)state->try_enqueue(std::move(record), true);
  // The old markers may go only after this flush succeeds; deleting them earlier could lose the
  // recovery if this run died before the records were written.
  if (auto flushed = flush_state(*state); !flushed) {
    log_recovery_failure(*state, "recovery_flush", flushed.error());
    return state;
  }
  for (const auto& marker_file : stale) {
    std::error_code ec;
    fs::remove(marker_file.path, ec);
    if (ec) log_recovery_failure(*state, "recovery_marker_cleanup", io_error(ec.value(), "failed to delete run marker"));
  }
  return state;
}

// One deadline covers both sending the request and waiting for the answer. Every early return
// keeps the marker, so the next start sees this run as abnormal.
void stop(LogState& state) {
  (void)state.try_enqueue({{"at", format_rfc3339(state.env.wall_clock())}, {"kind", "shutdown"}}, false);
  const auto deadline = std::chrono::steady_clock::now() + state.env.reply_wait;
  auto slot = std::make_shared<ReplySlot>();
  if (state.queue->send_until(QueueItem::request(QueueItem::Kind::Shutdown, slot), deadline) !=
      WorkQueue::Offer::Accepted)
    return;
  if (slot->wait_until(deadline) != ReplySlot::Wait::Answered || !slot->take()) return;
  std::optional<std::thread> writer;
  {
    std::lock_guard lock(state.writer_mutex);
    // Taking the handle out under the lock lets one caller join; a second finds it empty and
    // returns. The join itself happens outside the lock.
    writer.swap(state.writer_handle);
  }
  if (!writer) return;
  writer->join();
  std::error_code ec;
  fs::remove(state.marker_path, ec);
}

Result<fs::path> init(const config::DiagnosticsConfig& config, std::string_view product_id) {
  if (!platform::paths::is_safe_product_id(product_id)) return fail(kInvalidProductId);
  auto directory =
      PARLINO_TRY(platform::paths::create_app_directory(product_id, platform::paths::AppDirectoryKind::Logs)
                      .context(kCreateDirectoryFailed));
  auto state = PARLINO_TRY(start(config, directory, Environment::real()));
  log::DiagnosticLayer layer{
      .enabled = [filter = configured_filter(config.mode)](
                     const log::Metadata& m) { return filter.enabled(m.level, m.target) || required_voice_metadata(m); },
      .on_event = [layer = SafeLayer(state)](const log::Event& e) { layer.on_event(e); }};
  if (auto reason = log::install_diagnostic_layer(std::move(layer)))
    return fail(fmt::format("failed to initialize diagnostic logging: {}", *reason));
  // Published last, after the layer has taken its own reference, since this moves `state` away.
  set_logger(std::move(state));
  return directory;
}

Result<void> flush() {
  auto state = logger();
  if (!state) return {};
  return flush_state(*state);
}

std::optional<fs::path> directory() {
  auto state = logger();
  if (!state) return std::nullopt;
  return state->directory;
}

bool include_content() {
  auto state = logger();
  return state && state->config.include_content;
}

void shutdown() {
  if (auto state = logger()) stop(*state);
}

}  // namespace parlino::development_log
