/*
 * Finds a newer release of the application in a signed feed, downloads and stages it, and applies
 * it once it is accepted. check_inner either picks up a release staged earlier or turns a
 * validated feed into the candidate; download fetches and stages that candidate; apply_now passes
 * the staged key to the maintenance service. The steps share `state_` under `mutex_`, which is
 * held for short reads and writes and released before an await or a hook. `operation_` keeps an
 * accept and a background download from overlapping. Phase changes are published through status,
 * which emits a snapshot to the interface.
 */
#include "updates/online_updates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "core/web_url.h"
#include "development_log/log.h"
#include "net/http.h"
#include "updates/desktop/download.h"
#include "updates/desktop/updater.h"

namespace parlino::updates::online {

namespace fs = std::filesystem;
namespace up = update_policy;
using Clock = std::chrono::steady_clock;

namespace {

// Clock is the steady clock, so a change of the system time cannot distort the elapsed figures or
// make them negative.
std::uint64_t elapsed_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The client is held as a shared_ptr to void. make creates it as a net::Client, which is what
// makes this cast valid, and the pointer keeps the right deleter.
const net::Client& http_client(const std::shared_ptr<void>& client) { return *static_cast<net::Client*>(client.get()); }

// Both letter cases are accepted, and -1 marks a character that is not a hex digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Built outside the coroutine: a lambda capturing a coroutine local by copy is miscompiled by g++ 12.
std::function<Result<maintenance::MaintenanceSnapshot>()> staging_job(
    std::shared_ptr<AppMaintenanceService> maintenance, const desktop::SignedFeed& feed, const fs::path& file) {
  // The values follow the field order of StageUpdateInput. They are copied because the job runs on
  // another thread and must not refer to the feed of the caller.
  StageUpdateInput input{"app", feed.manifest_json, feed.key_id, feed.signature_hex, file.string()};
  return [maintenance = std::move(maintenance), input = std::move(input)] { return maintenance->stage_update(input); };
}

std::function<Result<maintenance::MaintenanceSnapshot>()> snapshot_job(std::shared_ptr<AppMaintenanceService> maintenance) {
  return [maintenance = std::move(maintenance)] { return maintenance->maintenance().snapshot(); };
}

}  // namespace

// The closing slash makes the prefix match a whole path segment, so an architecture whose name
// merely begins the same way does not pass.
std::string artifact_prefix() { return "/linux/" + std::string(desktop::release_arch()) + "/"; }

// Runs the cheap checks of the URL, encoding and manifest limits before verifying the signature,
// and yields a result only if all of them pass. check_inner calls it on a fresh feed, and download
// calls it again on the stored candidate with a keyring requested anew.
Result<desktop::ValidatedFeed> validate_online_feed(const desktop::SignedFeed& feed,
                                                    const update_host::PinnedUpdateKeyring& keyring,
                                                    const desktop::UpdateHost& host) {
  const WebUrl url = PARLINO_TRY(parse_web_url(feed.artifact_url));
  // The archive must come over https from the host and port configured for updates, below the path
  // of this architecture. Credentials, a query or a fragment are refused as well, so the URL has
  // no parts beyond those compared here.
  if (url.scheme != "https" || url.host != host.host || url.effective_port() != host.port || !url.username.empty() ||
      !url.password.empty() || url.query || url.fragment || !url.path.starts_with(artifact_prefix()))
    return fail("untrusted update URL");
  // 64 bytes take 128 hex digits. The exact length also keeps the loop in range: its last pass, i
  // = 63, reads digits 126 and 127.
  if (feed.signature_hex.size() != 128) return fail("invalid update signature encoding");
  std::array<std::uint8_t, 64> signature{};
  for (std::size_t i = 0; i < 64; ++i) {
    const int high = hex_digit(feed.signature_hex[2 * i]);
    const int low = hex_digit(feed.signature_hex[2 * i + 1]);
    if (high < 0 || low < 0) return fail("invalid digit found in string");
    // The first digit is the high half: "a7" gives 10 and 7, so 10 << 4 | 7 = 167.
    signature[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  auto manifest = PARLINO_TRY(up::ReleaseManifest::from_json(feed.manifest_json));
  // The size is refused from the manifest, before a download begins, and releases of channels
  // other than Stable are not taken.
  if (manifest.artifact_bytes > kMaxArtifactBytes || manifest.channel != up::UpdateChannel::Stable)
    return fail("incompatible update manifest");
  auto signed_manifest = PARLINO_TRY(up::SignedManifest::make(std::move(manifest), feed.key_id, signature));
  const auto domain = PARLINO_TRY(signed_manifest.verify_signature(keyring));
  // Whether the release is mandatory depends on the domain returned by signature verification, so
  // it cannot be decided before the signature has passed.
  const bool mandatory = signed_manifest.mandatory_under(domain);
  return desktop::ValidatedFeed{std::move(signed_manifest), mandatory};
}

// A factory, because building the client can fail and a constructor could not return that error.
// The object must be owned by a shared_ptr, since its background work relies on shared_from_this.
Result<std::shared_ptr<OnlineUpdates>> OnlineUpdates::make(OnlineSettings settings, OnlineHooks hooks,
                                                           std::shared_ptr<AppMaintenanceService> maintenance) {
  net::ClientBuilder builder;
  builder.connect_timeout(settings.connect_timeout);
  for (const auto& root : settings.extra_roots) builder.add_root_certificates(root);
  auto client = std::make_shared<net::Client>(PARLINO_TRY(builder.build()));
  return std::shared_ptr<OnlineUpdates>(
      new OnlineUpdates(std::move(settings), std::move(hooks), std::move(maintenance), std::move(client)));
}

OnlineUpdates::OnlineUpdates(OnlineSettings settings, OnlineHooks hooks,
                             std::shared_ptr<AppMaintenanceService> maintenance, std::shared_ptr<void> client)
    : settings_(std::move(settings)), hooks_(std::move(hooks)), maintenance_(std::move(maintenance)),
      client_(std::move(client)) {
  state_.phase = settings_.initial_phase;
  state_.message_id = settings_.initial_message_id;
}

// Returns a copy made under the lock, so a reader gets a phase and message that belong together.
OnlineState OnlineUpdates::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// An unset mode means "manual", but a failed read is passed on as an error and not taken for the
// default.
Result<std::string> OnlineUpdates::mode() const {
  const auto stored = PARLINO_TRY(hooks_.update_mode());
  return stored.value_or("manual");
}

Result<void> OnlineUpdates::status(std::string_view phase, std::string_view message_id) {
  {
    std::lock_guard lock(mutex_);
    state_.phase = phase;
    state_.message_id = message_id;
  }
  // Emitting comes after the lock is released because snapshot locks `mutex_` again through
  // state(); inside the block it would deadlock.
  emit();
  return {};
}

Result<nlohmann::ordered_json> OnlineUpdates::snapshot() const {
  const OnlineState s = state();
  nlohmann::ordered_json doc;
  doc["message_descriptor"] = {{"id", s.message_id}, {"values", nlohmann::json::object()}};
  doc["phase"] = s.phase;
  doc["message"] = hooks_.message_text(s.message_id);
  // An unknown version is written as null, so the key is present in every snapshot.
  doc["version"] = s.version ? nlohmann::ordered_json(*s.version) : nlohmann::ordered_json(nullptr);
  doc["mode"] = PARLINO_TRY(mode());
  return doc;
}

// If the mode cannot be read there is no snapshot, and the event is dropped.
void OnlineUpdates::emit() const {
  if (auto doc = snapshot()) hooks_.emit(desktop::kUpdateChangedEvent, nlohmann::json(*doc));
}

// Returns at once and leaves the work to a spawned coroutine. With a signed-in identity the
// request gets a task id for its log entries; without one any earlier attribution is cleared and
// the request still runs.
void OnlineUpdates::request_start() {
  const auto identity = hooks_.identity();
  std::optional<std::string> task_id;
  {
    std::lock_guard lock(mutex_);
    if (!identity) {
      state_.account.reset();
      state_.task_id.reset();
    } else {
      const OnlineAccount account{identity->identity, identity->revision};
      // Repeated requests from the same account and revision keep one task id. A change of either,
      // say revision 3 to 4, starts a new one.
      if (!(state_.account == account && state_.task_id)) state_.task_id = Uuid::new_v4().to_string();
      state_.account = account;
      task_id = state_.task_id;
    }
  }
  std::optional<std::string> account_key;
  if (identity) account_key = identity->identity;
  if (task_id) {
    // A task id is set only when there is an identity, so `account_key` holds a value here.
    development_log::bind_recording(*task_id, *account_key);
    log::info(kLogTarget, "update operation",
              {{"event", "update_accept"}, {"phase", "interactive"}, {"status", "started"}, {"task_id", *task_id}});
  }
  rt::spawn(shared_from_this()->run_request(task_id, account_key, Clock::now()));
}

rt::Task<void> OnlineUpdates::run_request(std::optional<std::string> task_id, std::optional<std::string> account_key,
                                          Clock::time_point start) {
  // Keeps the object alive across the suspension, even if the other owners let go meanwhile.
  auto self = shared_from_this();
  auto accepted = co_await accept();
  if (task_id && account_key) development_log::bind_recording(*task_id, *account_key);
  if (accepted) {
    if (!task_id) co_return;
    {
      std::lock_guard lock(mutex_);
      // After an acceptance the id stays, so that apply_now can attribute the installation to it.
      // If nothing was accepted, for example because the application is current, it is dropped,
      // but only while it is still this request's id and not that of a later one.
      if (!state_.accepted && state_.task_id == task_id) {
        state_.task_id.reset();
        state_.account.reset();
      }
    }
    log::info(kLogTarget, "update operation",
              {{"event", "update_accept"}, {"phase", "interactive"}, {"status", "ok"}, {"task_id", *task_id},
               {"elapsed_ms", elapsed_since(start)}});
    co_return;
  }
  if (task_id)
    log::warn(kLogTarget, "update operation",
              {{"event", "update_accept"}, {"phase", "interactive"}, {"status", "failed"}, {"code", "accept_failed"},
               {"task_id", *task_id}, {"elapsed_ms", elapsed_since(start)}});
  {
    std::lock_guard lock(mutex_);
    if (state_.task_id == task_id) {
      state_.task_id.reset();
      state_.account.reset();
    }
  }
  (void)status("error", "native.update.install_incomplete");
  hooks_.show_update_failed();
}

// Takes the shortest way to an accepted release: a staged one is only marked, a known candidate is
// downloaded, and with neither a check runs first.
rt::Task<Result<void>> OnlineUpdates::accept() {
  auto operation = operation_.try_hold();
  // Another operation is already running, so this request ends as a success with nothing done, and
  // the user sees no error. Otherwise the hold lasts until the coroutine finishes.
  if (!operation) co_return Result<void>{};
  bool staged = false;
  bool has_candidate = false;
  {
    std::lock_guard lock(mutex_);
    if (state_.staged_key) {
      state_.accepted = true;
      state_.phase = "ready";
      state_.message_id = "native.update.ready_when_idle";
      staged = true;
    }
    has_candidate = state_.candidate.has_value();
  }
  if (staged) {
    hooks_.clear_system_notice();
    emit();
    co_return Result<void>{};
  }
  if (!has_candidate) {
    auto checked = co_await check_inner();
    if (!checked) co_return checked;
  }
  {
    std::lock_guard lock(mutex_);
    // The check may have found no release, or may have staged its candidate already; in both cases
    // there is nothing left to download.
    if (!state_.candidate || state_.staged_key) co_return Result<void>{};
    state_.accepted = true;
  }
  auto downloaded = co_await download();
  co_return downloaded;
}

// Clears the old candidate first, so a check that fails cannot leave a stale one to be downloaded.
// Finding no release, or none that is newer, is a success with its own phase; errors are left to
// the caller to report.
rt::Task<Result<void>> OnlineUpdates::check_inner() {
  {
    std::lock_guard lock(mutex_);
    state_.candidate.reset();
    state_.version.reset();
  }
  hooks_.clear_system_notice();
  // The snapshot is an ordinary blocking call, so it runs off the coroutine's thread.
  auto snapshot_read = co_await rt::spawn_blocking(snapshot_job(maintenance_));
  if (!snapshot_read) co_return fail(std::move(snapshot_read.error()));
  const maintenance::MaintenanceSnapshot snap = std::move(*snapshot_read);
  bool stage_available = false;
  bool apply_available = false;
  for (const auto& c : snap.update_components)
    if (c.component == "app") {
      stage_available = stage_available || c.stage_available;
      apply_available = apply_available || c.apply_available;
    }
  if (!stage_available) {
    PARLINO_CO_TRY(status("unavailable", "native.update.unavailable_version"));
    co_return Result<void>{};
  }
  // Only the first application record counts, which relies on the snapshot listing the newest
  // first. A staged record behind a newer one with another status is not picked up.
  const store::UpdateRecord* newest = nullptr;
  for (const auto& record : snap.updates)
    if (record.component == "app") {
      newest = &record;
      break;
    }
  // A release staged earlier but not yet applied is offered again without asking the feed.
  if (newest && newest->status == "staged" && apply_available) {
    {
      std::lock_guard lock(mutex_);
      state_.staged_key = newest->idempotency_key;
      state_.version = newest->version;
    }
    PARLINO_CO_TRY(status("ready", "native.update.ready_restart"));
    log::info(kLogTarget, "update operation",
              {{"event", "update_recovery"}, {"phase", "staged_record"}, {"status", "ready"}});
    if (PARLINO_CO_TRY(mode()) != "automatic") hooks_.show_update_ready();
    co_return Result<void>{};
  }
  PARLINO_CO_TRY(status("checking", "native.update.checking"));
  net::Request request;
  request.url = desktop::feed_url(settings_.host);
  request.add_header("Cache-Control", "no-cache");
  request.timeout = settings_.request_timeout;
  auto sent = co_await http_client(client_).send(std::move(request));
  if (!sent) co_return fail(std::move(sent.error()));
  net::Response response = std::move(*sent);
  // A 404 means that no release is published, which is a normal answer, so it is handled before
  // the general refusal of failed statuses.
  if (response.status() == 404) {
    PARLINO_CO_TRY(status("unavailable", "native.update.no_release"));
    co_return Result<void>{};
  }
  PARLINO_CO_TRY(desktop::refuse_failed_status(response, "feed"));
  auto body = co_await desktop::read_feed_body(response);
  if (!body) co_return fail(std::move(body.error()));
  const desktop::SignedFeed feed = PARLINO_CO_TRY(desktop::parse_feed(*body));
  const auto valid = PARLINO_CO_TRY(validate_online_feed(feed, settings_.keyring(), settings_.host));
  const auto& manifest = valid.signed_manifest.manifest;
  // The release sequence decides, not the version text, and an equal one is not an update: with 41
  // running, 41 ends here and 42 goes on.
  if (manifest.release_sequence <= settings_.running_sequence) {
    PARLINO_CO_TRY(status("current", "native.update.up_to_date"));
    co_return Result<void>{};
  }
  {
    std::lock_guard lock(mutex_);
    state_.version = manifest.version;
    state_.candidate = feed;
    // A mandatory release counts as accepted without the user, which lets apply_now install it.
    if (valid.mandatory) state_.accepted = true;
  }
  if (valid.mandatory) {
    hooks_.require_release(manifest.version);
    auto downloaded = co_await download();
    co_return downloaded;
  }
  PARLINO_CO_TRY(status("available", "native.update.available"));
  // Only the success of the read matters here: if the mode cannot be read, the check stops before
  // the download and the phase stays "available".
  PARLINO_CO_TRY(mode());
  auto downloaded = co_await download();
  co_return downloaded;
}

// Works on a copy of the candidate, so the lock is not held during the transfer and a later change
// of the state does not affect it.
rt::Task<Result<void>> OnlineUpdates::download() {
  std::optional<desktop::SignedFeed> feed;
  {
    std::lock_guard lock(mutex_);
    feed = state_.candidate;
  }
  if (!feed) co_return fail("no update candidate");
  const auto valid = PARLINO_CO_TRY(validate_online_feed(*feed, settings_.keyring(), settings_.host));
  const auto start = Clock::now();
  log::info(kLogTarget, "update operation", {{"event", "update_download"}, {"phase", "started"}});
  hooks_.clear_system_notice();
  PARLINO_CO_TRY(status("downloading", "native.update.downloading"));
  const fs::path folder = PARLINO_CO_TRY(maintenance_->maintenance().download_dir());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) co_return fail(os_error(ec.value()));
  // A random name keeps this attempt apart from leftovers of earlier ones, which matters because
  // the file is opened with O_EXCL.
  const fs::path file = folder / (Uuid::new_v4().to_string() + ".download");

  auto outcome = co_await download_to(*feed, valid, file);
  // The download is removed on success and failure alike, and only after staging has finished with
  // it. The error code is not examined, so a failed removal does not change the outcome.
  fs::remove(file, ec);
  if (!outcome) {
    log::warn(kLogTarget, "update operation",
              {{"event", "update_download"}, {"phase", "finished"}, {"status", "failed"}, {"code", "download_failed"},
               {"elapsed_ms", elapsed_since(start)}});
    co_return outcome;
  }
  log::info(kLogTarget, "update operation",
            {{"event", "update_download"}, {"phase", "finished"}, {"status", "ready"},
             {"elapsed_ms", elapsed_since(start)}});
  co_return Result<void>{};
}

// The reference parameters stay valid across the awaits because download, which owns the objects,
// is itself waiting for this coroutine.
rt::Task<Result<void>> OnlineUpdates::download_to(const desktop::SignedFeed& feed, const desktop::ValidatedFeed& valid,
                                                  const fs::path& file) {
  const auto& manifest = valid.signed_manifest.manifest;
  {
    // The file must be new, is readable by its owner only, and is not opened through a link. The
    // enclosing block closes it before staging reads it by path.
    file_io::UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) co_return fail(os_error(errno));
    net::Request request;
    request.url = feed.artifact_url;
    request.timeout = settings_.request_timeout;
    auto sent = co_await http_client(client_).send(std::move(request));
    if (!sent) co_return fail(std::move(sent.error()));
    net::Response response = std::move(*sent);
    PARLINO_CO_TRY(desktop::refuse_failed_status(response, "archive"));
    auto received = co_await desktop::receive_archive(response, out.get(), manifest, kMaxArtifactBytes);
    PARLINO_CO_TRY(received);
  }
  auto staging = co_await rt::spawn_blocking(staging_job(maintenance_, feed, file));
  if (!staging) co_return fail(std::move(staging.error()));
  const maintenance::MaintenanceSnapshot snap = std::move(*staging);
  // The digest covers the manifest and the signing key id, so the search finds the record of this
  // very release and not another staged one.
  const std::string hash = up::identity_digest(manifest, valid.signed_manifest.key_id).to_hex();
  const store::UpdateRecord* staged = nullptr;
  for (const auto& record : snap.updates)
    if (record.component == "app" && record.status == "staged" && record.manifest_hash == hash) {
      staged = &record;
      break;
    }
  // A successful staging call is not enough by itself: without a matching record there is no key
  // that apply_now could use.
  if (!staged) co_return fail("verified update was not staged");
  bool accepted = false;
  {
    std::lock_guard lock(mutex_);
    state_.staged_key = staged->idempotency_key;
    accepted = state_.accepted;
  }
  PARLINO_CO_TRY(status("ready", "native.update.ready_when_idle"));
  // The notice asks for a decision, so it is left out when the mode is automatic or the release
  // was accepted before.
  if (PARLINO_CO_TRY(mode()) != "automatic" && !accepted) hooks_.show_update_ready();
  co_return Result<void>{};
}

// Does nothing unless the mode reads as "automatic" and a release is waiting in the "available"
// phase.
void OnlineUpdates::auto_download_if_enabled() {
  const auto current = mode();
  if (!current || *current != "automatic") return;
  {
    std::lock_guard lock(mutex_);
    if (state_.phase != "available") return;
  }
  rt::spawn(shared_from_this()->run_background_download());
}

rt::Task<void> OnlineUpdates::run_background_download() {
  auto self = shared_from_this();
  auto operation = operation_.try_hold();
  if (!operation) co_return;
  {
    std::lock_guard lock(mutex_);
    // The phase is tested again with the operation held, since another operation may have changed
    // it between the spawn and this point.
    if (state_.phase != "available") co_return;
  }
  if (auto downloaded = co_await download(); !downloaded) {
    log::warn(kLogTarget, "update operation",
              {{"event", "update_download"}, {"phase", "background"}, {"status", "failed"}, {"code", "download_failed"}});
    (void)status("error", "native.update.download_incomplete");
    hooks_.show_update_failed();
  }
}

// apply_now blocks, so it runs on a blocking thread; the captured pointer keeps the object alive
// until it returns.
rt::Task<Result<bool>> OnlineUpdates::apply_when_idle() {
  auto job = [self = shared_from_this()] { return self->apply_now(); };
  auto applied = co_await rt::spawn_blocking(std::move(job));
  co_return applied;
}

// True means that the maintenance service took on the update. False covers a busy history retry,
// nothing ready and accepted, and a failed installation, while an error comes from reading the
// mode or setting the status.
Result<bool> OnlineUpdates::apply_now() {
  if (hooks_.history_retry_busy()) return false;
  // The value is not needed, but an unreadable mode stops the update before any state changes.
  PARLINO_TRY(mode());
  std::string staged_key;
  std::optional<std::string> task_id;
  std::optional<OnlineAccount> account;
  {
    std::lock_guard lock(mutex_);
    // Acceptance is required in automatic mode too; a staged release alone is not installed.
    if (state_.phase != "ready" || !state_.staged_key || !state_.accepted) return false;
    staged_key = *state_.staged_key;
    task_id = state_.task_id;
    account = state_.account;
  }
  const auto identity = hooks_.identity();
  // The revision is compared as well as the key, so the same account after a revision change no
  // longer counts as the one that made the request.
  const bool attributed_context =
      account && identity && account->key == identity->identity && account->revision == identity->revision;
  // Losing the account does not stop the update. It goes on without a task id, and the stored one
  // is cleared only if no newer request has replaced it.
  if (task_id && !attributed_context) {
    log::warn(kLogTarget, "interactive update account context was detached",
              {{"event", "update_apply"}, {"phase", "background"}, {"status", "unavailable"},
               {"reason", identity ? "account_changed" : "unknown"}});
    std::lock_guard lock(mutex_);
    if (state_.task_id == task_id) {
      state_.task_id.reset();
      state_.account.reset();
    }
  }
  const bool attributed = task_id && attributed_context;
  const auto start = Clock::now();
  if (attributed) {
    development_log::bind_recording(*task_id, account->key);
    log::info(kLogTarget, "update operation",
              {{"event", "update_apply"}, {"phase", "interactive"}, {"status", "started"}, {"task_id", *task_id}});
  }
  // Published before the update is applied, so the interface shows the restart while the call is
  // still running.
  PARLINO_TRY(status("restarting", "native.update.restarting"));
  auto applied = maintenance_->apply_update(staged_key);
  if (applied) {
    if (attributed)
      log::info(kLogTarget, "update operation",
                {{"event", "update_apply"}, {"phase", "interactive"}, {"status", "ready"}, {"task_id", *task_id},
                 {"elapsed_ms", elapsed_since(start)}});
    hooks_.clear_system_notice();
    return true;
  }
  if (attributed)
    log::warn(kLogTarget, "update operation",
              {{"event", "update_apply"}, {"phase", "interactive"}, {"status", "failed"}, {"code", "apply_failed"},
               {"task_id", *task_id}, {"elapsed_ms", elapsed_since(start)}});
  {
    std::lock_guard lock(mutex_);
    // Withdrawing the acceptance keeps the next idle moment from trying again by itself. The
    // staged key remains, so a new accept can mark the same release ready without another
    // download.
    state_.accepted = false;
    state_.task_id.reset();
    state_.account.reset();
  }
  PARLINO_TRY(status("error", "native.update.install_failed"));
  hooks_.show_update_failed();
  return false;
}

// Swaps only the message while a staged release waits for a pending result. The phase stays
// "ready", so the conditions tested by apply_now are not affected.
void OnlineUpdates::set_pending_result_wait(bool waiting) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    if (waiting && state_.phase == "ready" && state_.staged_key && state_.accepted &&
        state_.message_id != "native.update.pending_voice_result") {
      state_.message_id = "native.update.pending_voice_result";
      changed = true;
    } else if (!waiting && state_.phase == "ready" && state_.message_id == "native.update.pending_voice_result") {
      state_.message_id = "native.update.ready_when_idle";
      changed = true;
    }
  }
  // Repeated calls with the same value change nothing and emit nothing. The event is sent outside
  // the lock because building it locks `mutex_` again.
  if (changed) emit();
}

}  // namespace parlino::updates::online
