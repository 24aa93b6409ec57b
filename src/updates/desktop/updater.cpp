/*
 * Drives an update from the periodic check to the handoff to the swap script. A check fetches and
 * validates the feed and stores a candidate; a download turns the candidate into a staged release
 * in its own work folder; once an install is requested or the release is mandatory, the idle call
 * starts the script. The busy permit lets one check, download or install request run at a time,
 * while the mutex guards the shared state for short sections and is not held across an await. Work
 * that blocks, such as unpacking or reading the mode's store, goes to the blocking pool.
 */
#include "updates/desktop/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/sha256.h"
#include "core/uuid.h"
#include "net/http.h"
#include "platform/paths.h"
#include "updates/desktop/archive.h"
#include "updates/desktop/download.h"

namespace parlino::updates::desktop {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kNoCandidate = "no update candidate";
constexpr std::string_view kNothingToInstall = "no website update is available to install";

std::int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// make stores a net::Client behind the void pointer, so the cast must name that same type.
const net::Client& client_of(const std::shared_ptr<void>& client) { return *static_cast<net::Client*>(client.get()); }

// Compares element by element and only as text: repeated separators do not matter, and links are
// not resolved.
bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// A folder itself, not a link to one.
bool real_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// With must_be_new an existing entry is an error, so the caller knows that it starts with an empty
// folder.
Result<void> make_directory(const fs::path& path, bool must_be_new) {
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  if (errno == EEXIST && !must_be_new) return {};
  return fail(os_error(errno));
}

fs::path rolled_back_file(const fs::path& data_dir) { return data_dir / "updates" / kRolledBackName; }

// The sequence a failed swap recorded, none when there is no readable record.
std::optional<std::uint64_t> rolled_back_sequence(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // The longest 64-bit number has 20 digits, 21 bytes with its newline, so 24 bytes hold any valid
  // record.
  std::string text(24, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // A record without its newline counts as none, so a cut-off number is not taken for a shorter
  // one: "57\n" gives 57, "57" gives none.
  if (!text.ends_with('\n')) return std::nullopt;
  text.pop_back();
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Both the folder's name and its release-info file are required, so a copy started from some other
// folder is refused: /opt/parlino/parlino gives /opt/parlino.
Result<fs::path> installed_release(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return fail("the running executable has no parent directory");
  if (folder.filename() != kArchiveRoot || !fs::is_regular_file(folder / kReleaseInfoName, ec))
    return fail("Parlino is not running from parlino");
  return folder;
}

// The swap renames entries in the parent folder, so what counts is the right to create there,
// which is tried with a real file. O_EXCL makes an entry already under the probe's name a failure
// instead of opening it.
Result<void> ensure_replaceable(const fs::path& installed) {
  const fs::path parent = installed.parent_path();
  if (parent.empty()) return fail("installed parlino has no parent directory");
  const fs::path probe = parent / (".parlino-update-probe-" + std::to_string(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error(errno).context("this folder does not allow Parlino to replace itself"));
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

Result<std::shared_ptr<DesktopUpdates>> DesktopUpdates::make(DesktopSettings settings, DesktopHooks hooks) {
  net::ClientBuilder builder;
  builder.connect_timeout(settings.connect_timeout);
  for (const auto& root : settings.extra_roots) builder.add_root_certificates(root);
  auto client = std::make_shared<net::Client>(PARLINO_TRY(builder.build()));
  // A launcher given in the settings is kept; the platform's own is only the default.
  if (!settings.launcher) settings.launcher = platform::process_launcher();
  return std::shared_ptr<DesktopUpdates>(new DesktopUpdates(std::move(settings), std::move(hooks), std::move(client)));
}

DesktopUpdates::DesktopUpdates(DesktopSettings settings, DesktopHooks hooks, std::shared_ptr<void> client)
    : settings_(std::move(settings)), hooks_(std::move(hooks)), client_(std::move(client)) {}

DesktopState DesktopUpdates::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// The store is read without the lock, as the hook may take time. Every stored value but
// "automatic", and a missing one, counts as "manual".
Result<std::string> DesktopUpdates::mode_text() const {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (mode_) return *mode_;
    generation = mode_generation_;
  }
  auto stored = PARLINO_TRY(hooks_.update_mode());
  std::string mode(stored && *stored == "automatic" ? "automatic" : "manual");
  std::lock_guard lock(mutex_);
  // If forget_mode ran during the read, the value may be outdated: with generation 4 at the start
  // and 5 now it is still returned, but not kept, so the next call reads the store again.
  if (mode_generation_ == generation) mode_ = mode;
  return mode;
}

std::optional<std::string> DesktopUpdates::known_mode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

// Needed after the stored mode changes, since a kept mode is served without a look at the store.
// Raising the generation also stops a read already under way from putting the old value back.
void DesktopUpdates::forget_mode() {
  std::lock_guard lock(mutex_);
  ++mode_generation_;
  mode_.reset();
}

Result<void> DesktopUpdates::status(std::string_view phase, std::string_view message_id) {
  {
    std::lock_guard lock(mutex_);
    state_.phase = phase;
    state_.message_id = message_id;
  }
  // Called after the lock is released, because emit takes the same mutex again through state(). It
  // may also read the mode's store, which is why coroutines come here by way of set_status.
  emit();
  if (phase == "error") hooks_.update_failed();
  return {};
}

Result<nlohmann::ordered_json> DesktopUpdates::snapshot() const {
  DesktopState s = state();
  // The state was copied first, so the lock is free when mode_text takes it. A mode that cannot be
  // read fails the whole snapshot.
  const std::string mode = PARLINO_TRY(mode_text());
  nlohmann::ordered_json doc;
  doc["message_descriptor"] = {{"id", s.message_id}, {"values", nlohmann::json::object()}};
  doc["phase"] = s.phase;
  doc["message"] = hooks_.message_text(s.message_id);
  doc["version"] = s.version ? nlohmann::ordered_json(*s.version) : nlohmann::ordered_json(nullptr);
  doc["mode"] = mode;
  return doc;
}

// Uses only state in memory and no mode, so it cannot fail and is cheap enough to run for each new
// percent.
nlohmann::ordered_json DesktopUpdates::sidebar_status() const {
  std::lock_guard lock(mutex_);
  nlohmann::ordered_json doc;
  if (state_.phase == "downloading") {
    doc["state"] = "downloading";
    doc["percent"] = std::min<int>(state_.download_percent, 100);
  } else if (state_.phase == "ready") {
    doc["state"] = "ready";
    doc["percent"] = 100;
  } else {
    doc["state"] = "hidden";
  }
  return doc;
}

void DesktopUpdates::emit() const {
  // Without a snapshot the change event is left out, but the sidebar still gets its own.
  if (auto doc = snapshot()) hooks_.emit(kUpdateChangedEvent, nlohmann::json(*doc));
  emit_sidebar();
}

void DesktopUpdates::emit_sidebar() const { hooks_.emit(kUpdateStatusEvent, nlohmann::json(sidebar_status())); }

void DesktopUpdates::start() {
  auto self = shared_from_this();
  // The lambda captures nothing and takes self as a parameter: parameters are kept in the
  // coroutine's frame, while captures would vanish with the lambda object at the end of this
  // statement. The loop thus keeps the object alive.
  rt::spawn([](std::shared_ptr<DesktopUpdates> self) -> rt::Task<void> {
    co_await rt::sleep(self->settings_.first_check);
    while (true) {
      // A failed check has already become an error status inside check; an error here means that
      // the status or the snapshot could not be produced.
      auto checked = co_await self->check(false);
      if (!checked)
        log::warn(kLogTarget, "update background operation",
                  {{"event", "update_check"}, {"phase", "background"}, {"code", "state_unavailable"}});
      co_await rt::sleep(self->settings_.check_interval);
    }
  }(std::move(self)));
}

// The jobs are named before they are awaited: g++ 12 destroys a capturing lambda built inside a
// co_await operand twice.
rt::Task<Result<nlohmann::ordered_json>> DesktopUpdates::blocking_snapshot() {
  auto job = [self = shared_from_this()] { return self->snapshot(); };
  auto snapshot = co_await rt::spawn_blocking(std::move(job));
  co_return snapshot;
}

rt::Task<Result<void>> DesktopUpdates::set_status(std::string_view phase, std::string_view message_id) {
  // The job keeps the two views, not copies, so their text must outlive it; the callers pass
  // string literals.
  auto job = [self = shared_from_this(), phase, message_id] { return self->status(phase, message_id); };
  auto set = co_await rt::spawn_blocking(std::move(job));
  co_return set;
}

rt::Task<Result<std::string>> DesktopUpdates::blocking_mode() {
  // A known mode is answered at once, without a trip to the blocking pool.
  if (auto known = known_mode()) co_return std::move(*known);
  auto job = [self = shared_from_this()] { return self->mode_text(); };
  auto mode = co_await rt::spawn_blocking(std::move(job));
  co_return mode;
}

rt::Task<Result<nlohmann::json>> DesktopUpdates::check(bool interactive) {
  // A second caller does not wait for the running operation but gets the state as it stands.
  auto permit = busy_.try_hold();
  if (!permit) {
    auto current = co_await blocking_snapshot();
    co_return nlohmann::json(PARLINO_CO_TRY(current));
  }
  std::string phase = state().phase;
  // A new check would begin by deleting the staged release, which the swap script may already be
  // copying, so these phases only repeat the mandatory notice and answer.
  if (phase == "ready" || phase == "restarting") {
    engage_mandatory_gate();
    auto current = co_await blocking_snapshot();
    co_return nlohmann::json(PARLINO_CO_TRY(current));
  }
  const auto started = Clock::now();
  auto outcome = co_await check_inner();
  if (!outcome) {
    // Read before the error status below replaces the phase. A failed download leaves
    // "downloading" in place, which tells the two kinds of failure apart.
    const bool downloading = state().phase == "downloading";
    log::warn(kLogTarget, "update operation",
              {{"event", "update_check"},
               {"phase", interactive ? "interactive" : "background"},
               {"status", "failed"},
               {"code", downloading ? "download_failed" : "check_failed"},
               {"elapsed_ms", elapsed_ms(started)},
               {"error", outcome.error().message()}});
    auto failed = co_await set_status("error", "native.update.check_failed");
    PARLINO_CO_TRY(failed);
    // A background check that fails before its download stays quiet apart from the status and the
    // log.
    if (downloading || interactive) hooks_.show_update_failed();
  }
  auto current = co_await blocking_snapshot();
  co_return nlohmann::json(PARLINO_CO_TRY(current));
}

void DesktopUpdates::remove_old_work_folders() const {
  // Only inside the updater's own folder: a link there, or in place of it, is never followed
  // (remove_all removes a link, not what it names).
  const fs::path updates = settings_.data_dir / "updates";
  if (!real_directory(updates)) return;
  std::error_code ec;
  for (fs::directory_iterator it(updates, ec), end; !ec && it != end; it.increment(ec)) {
    // Plain files are passed over, so the record of the failed release survives the sweep.
    if (!real_directory(it->path())) continue;
    std::error_code inner;
    // Keeps each folder with its apply.log, the output of an earlier swap, and clears the unpacked
    // release and archive around it.
    for (fs::directory_iterator entry(it->path(), inner), done; !inner && entry != done; entry.increment(inner))
      if (entry->path().filename() != "apply.log") fs::remove_all(entry->path(), inner);
  }
}

void DesktopUpdates::remove_work_folder(const fs::path& work) const {
  const fs::path updates = settings_.data_dir / "updates";
  // Deletes only a real folder that is a direct child of the updater's own, so a wrong path in the
  // state cannot remove anything else.
  if (!same_path(work.parent_path(), updates) || !real_directory(updates) || !real_directory(work)) return;
  std::error_code ignored;
  fs::remove_all(work, ignored);
}

// The caller must hold the busy permit, since this drops the staged release and deletes its files.
// Outcomes such as "no release" or "up to date" are set as a status and count as success; an error
// is left for the caller to report.
rt::Task<Result<void>> DesktopUpdates::check_inner() {
  std::optional<StagedUpdate> previous;
  bool sweep = false;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(state_.staged, std::nullopt);
    state_.candidate.reset();
    state_.version.reset();
    state_.install_requested = false;
    state_.mandatory = false;
    state_.download_percent = 0;
    // True on the first check only. No candidate exists before it, so this object has not yet made
    // a work folder that the sweep could hit.
    sweep = !std::exchange(swept_, true);
  }
  if (previous || sweep) {
    auto job = [self = shared_from_this(), previous, sweep] {
      if (previous) self->remove_work_folder(previous->work_dir);
      if (sweep) self->remove_old_work_folders();
    };
    co_await rt::spawn_blocking(std::move(job));
  }
  hooks_.clear_system_notice();

  if (!settings_.keyring().is_available()) {
    auto unavailable = co_await set_status("unavailable", "native.update.unavailable_version");
    co_return unavailable;
  }
  auto checking = co_await set_status("checking", "native.update.checking");
  PARLINO_CO_TRY(checking);
  net::Request request;
  request.url = feed_url(settings_.host);
  request.add_header("Cache-Control", "no-cache");
  request.timeout = settings_.request_timeout;
  auto sent = co_await client_of(client_).send(std::move(request));
  if (!sent) co_return fail(std::move(sent.error()));
  net::Response response = std::move(*sent);
  // Must come before the general status rule, which would turn a missing feed into an error.
  if (response.status() == 404) {
    auto unavailable = co_await set_status("unavailable", "native.update.no_release");
    co_return unavailable;
  }
  PARLINO_CO_TRY(refuse_failed_status(response, "feed"));
  auto body = co_await read_feed_body(response);
  if (!body) co_return fail(std::move(body.error()));
  SignedFeed feed = PARLINO_CO_TRY(parse_feed(*body));
  ValidatedFeed valid = PARLINO_CO_TRY(validate_feed(feed, settings_.keyring(), settings_.host));
  const auto& manifest = valid.signed_manifest.manifest;
  // Only a higher sequence goes on: with 41 running, 41 and 40 are current and 42 is an update. A
  // validly signed older feed therefore cannot bring back an old release.
  if (manifest.release_sequence <= settings_.running_sequence) {
    auto current = co_await set_status("current", "native.update.up_to_date");
    co_return current;
  }
  // A release whose swap failed was put back; installing it again would restart the app in a loop.
  auto read_record = [file = rolled_back_file(settings_.data_dir)] { return rolled_back_sequence(file); };
  const auto rolled_back = co_await rt::spawn_blocking(std::move(read_record));
  // No record compares unequal to every sequence. Only the recorded release is refused, so a later
  // one can still be installed.
  if (rolled_back == manifest.release_sequence) {
    log::warn(kLogTarget, "update operation",
              {{"event", "update_check"},
               {"status", "refused"},
               {"code", "rolled_back"},
               {"release_sequence", manifest.release_sequence}});
    auto refused = co_await set_status("error", "native.update.install_failed");
    co_return refused;
  }
  {
    std::lock_guard lock(mutex_);
    state_.version = manifest.version;
    state_.candidate = feed;
    state_.mandatory = valid.mandatory;
    // A mandatory release needs no consent, so the request is set along with the candidate.
    if (valid.mandatory) state_.install_requested = true;
  }
  // Skips the "available" status and the mode: the requirement is announced first, then the
  // download starts even in manual mode.
  if (valid.mandatory) {
    hooks_.require_release(manifest.version);
    auto downloaded = co_await download();
    co_return downloaded;
  }
  auto available = co_await set_status("available", "native.update.available");
  PARLINO_CO_TRY(available);
  auto mode = co_await blocking_mode();
  if (PARLINO_CO_TRY(mode) != "automatic") co_return Result<void>{};
  auto downloaded = co_await download();
  co_return downloaded;
}

// Needs the busy permit and a candidate left by check_inner. On failure it cleans up and logs but
// sets no error status; each caller does that in its own words.
rt::Task<Result<void>> DesktopUpdates::download() {
  std::optional<SignedFeed> feed;
  {
    std::lock_guard lock(mutex_);
    feed = state_.candidate;
  }
  if (!feed) co_return fail(kNoCandidate);
  // The state holds only the feed's strings, so the manifest is parsed and verified again from
  // them.
  ValidatedFeed valid = PARLINO_CO_TRY(validate_feed(*feed, settings_.keyring(), settings_.host));
  const auto started = Clock::now();
  log::info(kLogTarget, "update operation", {{"event", "update_download"}, {"phase", "started"}});
  hooks_.clear_system_notice();
  auto downloading = co_await set_status("downloading", "native.update.downloading");
  PARLINO_CO_TRY(downloading);

  const fs::path updates = settings_.data_dir / "updates";
  PARLINO_CO_TRY(platform::paths::ensure_private_dir(updates));
  // A new random name for each download keeps a failed attempt's leftovers from mixing with this
  // one.
  const fs::path work = updates / Uuid::new_v4().to_string();
  PARLINO_CO_TRY(make_directory(work, true));

  auto outcome = co_await download_into(*feed, valid, work);
  if (!outcome) {
    auto job = [self = shared_from_this(), work] { self->remove_work_folder(work); };
    co_await rt::spawn_blocking(std::move(job));
    {
      std::lock_guard lock(mutex_);
      // The files are gone, so a staged entry that names this folder must not stay behind for an
      // install to find.
      if (state_.staged && same_path(state_.staged->work_dir, work)) state_.staged.reset();
    }
    log::warn(kLogTarget, "update operation",
              {{"event", "update_download"},
               {"phase", "finished"},
               {"status", "failed"},
               {"code", "download_failed"},
               {"elapsed_ms", elapsed_ms(started)},
               {"error", outcome.error().message()}});
    co_return outcome;
  }
  auto ready = co_await set_status("ready", "native.update.ready_when_idle");
  PARLINO_CO_TRY(ready);
  log::info(kLogTarget, "update operation",
            {{"event", "update_download"}, {"phase", "finished"}, {"status", "ready"}, {"elapsed_ms", elapsed_ms(started)}});
  co_return Result<void>{};
}

rt::Task<Result<void>> DesktopUpdates::download_into(const SignedFeed& feed, const ValidatedFeed& valid,
                                                     const fs::path& work) {
  const auto& manifest = valid.signed_manifest.manifest;
  const fs::path archive = work / "artifact.zip";
  // O_EXCL together with the new folder ensures that the archive is written to a file created
  // here.
  file_io::UniqueFd file(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (file.get() < 0) co_return fail(os_error(errno));

  net::Request request;
  request.url = feed.artifact_url;
  request.timeout = settings_.request_timeout;
  auto sent = co_await client_of(client_).send(std::move(request));
  if (!sent) co_return fail(std::move(sent.error()));
  net::Response response = std::move(*sent);
  PARLINO_CO_TRY(refuse_failed_status(response, "archive"));
  auto received = co_await receive_archive(response, file.get(), manifest, kMaxSignedArchiveBytes, download_progress());
  PARLINO_CO_TRY(received);
  // Closed by hand, so that an error on closing fails the download before the archive is unpacked.
  PARLINO_CO_TRY(file.close());

  // Unpacking up to the signed size and the seal check are blocking work.
  auto job = [self = shared_from_this(), work, archive, version = manifest.version, sequence = manifest.release_sequence] {
    return self->stage_downloaded(work, archive, version, sequence);
  };
  auto staged = co_await rt::spawn_blocking(std::move(job));
  if (!staged) co_return fail(std::move(staged.error()));
  // The staged release becomes visible only now, after its checks. The phase turns "ready" later,
  // in download.
  std::lock_guard lock(mutex_);
  state_.staged = std::move(*staged);
  co_return Result<void>{};
}

// The callback holds a bare pointer, so it must not outlive this object.
std::function<void(std::uint8_t)> DesktopUpdates::download_progress() {
  return [this](std::uint8_t percent) {
    {
      std::lock_guard lock(mutex_);
      // Many pieces fall within one percent; only a changed value sends an event, which makes
      // about a hundred for a large archive instead of one for each piece.
      if (state_.download_percent == percent) return;
      state_.download_percent = percent;
    }
    emit_sidebar();
  };
}

// Runs on the blocking pool. Any error makes the download fail and its work folder go, so the
// later checks may simply return.
Result<StagedUpdate> DesktopUpdates::stage_downloaded(const fs::path& work, const fs::path& archive,
                                                      const std::string& version, std::uint64_t sequence) const {
  const fs::path release = PARLINO_TRY(unpack_update(archive, work));
  std::error_code ignored;
  // The archive is no longer needed, and a failed removal does no harm to the release.
  fs::remove(archive, ignored);
  // The seal's digest, read back from disk: the requirement the script checks.
  std::string seal;
  {
    file_io::UniqueFd in(::open((release / kSealName).c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail(os_error(errno));
    char buffer[1 << 14];
    ssize_t n;
    while ((n = ::read(in.get(), buffer, sizeof buffer)) > 0) seal.append(buffer, static_cast<std::size_t>(n));
    if (n < 0) return fail(os_error(errno));
  }
  // The same digest is kept in the staged update and handed to the swap, so a seal that changes
  // between now and the install fails the script's check.
  const std::string requirement = sha256::hex(seal);
  const auto verified = settings_.launcher->run(
      verify_command(release, requirement, version, sequence, settings_.tool_path), settings_.verify_timeout);
  // An error means that the check gave no exit status and is kept as the cause; a nonzero status
  // is the script's own refusal.
  if (!verified) return fail(Error(verified.error()).context("the downloaded app failed seal verification"));
  if (*verified != 0) return fail("the downloaded app failed seal verification");

  const fs::path installed = PARLINO_TRY(installed_release(settings_.executable));
  // Tested while the app still runs, so a folder that cannot be replaced shows up here and not
  // after the app has quit for the swap.
  PARLINO_TRY(ensure_replaceable(installed));
  const fs::path log_path = work / "apply.log";
  file_io::UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (log.get() < 0) return fail(os_error(errno));
  // The values are matched by position. Release and installed are both paths, so exchanging them
  // would still compile but would reverse the swap.
  return StagedUpdate{work, release, installed, version, log_path, sequence, requirement};
}

void DesktopUpdates::request_start() { rt::spawn(shared_from_this()->run_install_request()); }

rt::Task<void> DesktopUpdates::run_install_request() {
  auto self = shared_from_this();  // the task outlives the caller's reference
  auto permit = busy_.try_hold();
  // While a check or download runs, the request is dropped, not queued.
  if (!permit) co_return;
  bool staged = false;
  {
    std::lock_guard lock(mutex_);
    // An earlier attempt may have left the phase at "error" with the release still staged, as when
    // the helper did not start. Setting "ready" again lets apply_when_idle retry without a new
    // download.
    if (state_.staged) {
      staged = true;
      state_.install_requested = true;
      state_.phase = "ready";
      state_.message_id = "native.update.ready_when_idle";
    }
  }
  if (staged) {
    hooks_.clear_system_notice();
    auto job = [self] { self->emit(); };
    co_await rt::spawn_blocking(std::move(job));
    co_return;
  }
  auto outcome = co_await install_steps();
  if (!outcome) {
    (void)co_await set_status("error", "native.update.install_incomplete");
    hooks_.show_update_failed();
  }
}

// Runs only the steps still needed: a check without a candidate, a download without a staged
// release. It ends by marking the request; the swap itself is left to apply_when_idle.
rt::Task<Result<void>> DesktopUpdates::install_steps() {
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    known = state_.candidate.has_value();
  }
  if (!known) {
    auto checked = co_await check_inner();
    if (!checked) co_return checked;
  }
  bool fetch = false;
  {
    std::lock_guard lock(mutex_);
    // Looked up again because the check may have found no release, or may have downloaded it
    // already in automatic mode.
    fetch = state_.candidate && !state_.staged;
  }
  if (fetch) {
    auto downloaded = co_await download();
    if (!downloaded) co_return downloaded;
  }
  std::lock_guard lock(mutex_);
  // Reached without a staged release when the check ended in "up to date", "no release" or a
  // similar status.
  if (!state_.staged) co_return fail(kNothingToInstall);
  state_.install_requested = true;
  co_return Result<void>{};
}

void DesktopUpdates::auto_download_if_enabled() {
  // Called on every controller tick: the mode's store is read only for an available release, off
  // the runtime's workers, and only when the mode is not known already.
  if (state().phase != "available") return;
  // An unknown mode goes on to the task, which reads it; only a mode known to be manual ends here.
  if (const auto known = known_mode(); known && *known != "automatic") return;
  rt::spawn([](std::shared_ptr<DesktopUpdates> self) -> rt::Task<void> {
    auto mode = co_await self->blocking_mode();
    if (!mode || *mode != "automatic") co_return;
    auto permit = self->busy_.try_hold();
    // The phase is tested again under the permit, as another operation may have run while the mode
    // was read.
    if (!permit || self->state().phase != "available") co_return;
    auto outcome = co_await self->download();
    if (!outcome) {
      log::warn(kLogTarget, "update operation",
                {{"event", "update_download"}, {"phase", "background"}, {"status", "failed"}, {"code", "download_failed"}});
      (void)co_await self->set_status("error", "native.update.download_incomplete");
      self->hooks_.show_update_failed();
    }
  }(shared_from_this()));
}

// Switches between two messages of the "ready" phase and leaves the phase itself alone. Repeated
// calls with the same value change nothing and send no event.
void DesktopUpdates::set_pending_result_wait(bool pending) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    std::optional<std::string_view> wanted;
    // The waiting message appears only when an install would otherwise go ahead; a release that is
    // merely ready keeps its text.
    if (pending && state_.phase == "ready" && state_.staged && (state_.install_requested || state_.mandatory))
      wanted = "native.update.pending_voice_result";
    else if (!pending && state_.phase == "ready" && state_.message_id == "native.update.pending_voice_result")
      wanted = "native.update.ready_when_idle";
    if (wanted && state_.message_id != *wanted) {
      state_.message_id = *wanted;
      changed = true;
    }
  }
  if (changed) emit_from_pool();
}

// For callers that must not block: emit may read the mode's store, so it runs on the blocking pool
// with the object kept alive.
void DesktopUpdates::emit_from_pool() const {
  rt::spawn([](std::shared_ptr<const DesktopUpdates> self) -> rt::Task<void> {
    auto job = [self] { self->emit(); };
    co_await rt::spawn_blocking(std::move(job));
  }(shared_from_this()));
}

void DesktopUpdates::engage_mandatory_gate() {
  std::string version;
  {
    std::lock_guard lock(mutex_);
    if (!state_.mandatory) return;
    // Copied under the lock, so that the hook runs without it.
    version = state_.version.value_or("");
  }
  hooks_.require_release(std::move(version));
}

// Withdraws the request but keeps the staged release for a later one. A mandatory release cannot
// be put off.
void DesktopUpdates::defer() {
  std::lock_guard lock(mutex_);
  if (!state_.mandatory) state_.install_requested = false;
}

// Answers true only once the script has started. The script then waits for this process to exit,
// about two minutes at most, so the caller must quit soon. False means nothing to install yet or a
// helper that did not start.
rt::Task<Result<bool>> DesktopUpdates::apply_when_idle() {
  // Taken first and held in a local, so every early return gives it back.
  auto history_permit = hooks_.take_history_permit();
  if (!history_permit) co_return false;
  // The mode is not used further: a store that cannot be read stops the install.
  auto mode = co_await blocking_mode();
  if (!mode) co_return fail(std::move(mode.error()));
  std::optional<StagedUpdate> staged;
  {
    std::lock_guard lock(mutex_);
    // A mandatory release passes without a request, but the phase must be "ready" for either kind.
    if (state_.phase != "ready" || !state_.staged || !(state_.install_requested || state_.mandatory)) co_return false;
    staged = state_.staged;
  }
  // Set before the script starts, so that a check from here on sees "restarting" and leaves the
  // staged files alone.
  auto restarting = co_await set_status("restarting", "native.update.restarting");
  PARLINO_CO_TRY(restarting);
  const SwapArguments arguments{::getpid(),          staged->destination, staged->app,
                                staged->log,         staged->requirement, staged->version,
                                staged->release_sequence, rolled_back_file(settings_.data_dir)};
  auto started = settings_.launcher->spawn_detached(swap_command(arguments, settings_.tool_path, settings_.session));
  if (!started) {
    Error error = std::move(started.error()).context("could not start the update helper");
    log::warn(kLogTarget, "update operation",
              {{"event", "update_apply"},
               {"phase", "finished"},
               {"status", "failed"},
               {"code", "apply_failed"},
               {"error", error.message()}});
    {
      std::lock_guard lock(mutex_);
      // Stops a retry on the next idle call. A mandatory release passes without the request, so
      // for it the "error" phase set below does this.
      state_.install_requested = false;
    }
    auto failed = co_await set_status("error", "native.update.install_failed");
    PARLINO_CO_TRY(failed);
    hooks_.show_update_failed();
    // The failure has been logged and shown already, so it is answered as "not started" and not as
    // an error.
    co_return false;
  }
  // History retries stay refused until the process exits.
  history_permit_ = std::move(*history_permit);
  hooks_.clear_system_notice();
  log::info(kLogTarget, "update operation", {{"event", "update_apply"}, {"phase", "handoff"}, {"status", "started"}});
  co_return true;
}

}  // namespace parlino::updates::desktop
