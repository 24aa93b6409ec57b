#include "productivity_service/service.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "account/access.h"
#include "auth/auth_manager.h"
#include "auth/response.h"
#include "core/async_lock.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/strict_json.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "core/wake_signal.h"
#include "productivity/cache.h"
#include "productivity/local_state.h"
#include "productivity/queue.h"
#include "productivity/rules.h"
#include "productivity/snapshot_reader.h"

namespace parlino::productivity_service {
namespace {

constexpr std::string_view kTarget = "parlino_client::productivity";
constexpr std::string_view kActionFailedId = "native.app.action_failed";
constexpr std::string_view kSnapshotPath = "/v1/productivity";
constexpr std::string_view kSyncPath = "/v1/productivity/sync";
constexpr std::string_view kCleanupPath = "/v1/smart-cleanup";
constexpr std::size_t kMaxTextChars = 20'000;
constexpr std::size_t kMaxPromptChars = 8'000;
constexpr std::size_t kMaxAnswerChars = 100'000;

using strict_json::Fields;

Error toolkit_failure(std::string_view code) { return Error(productivity::ProductivityFailure{code}); }

// The identity while it is still at `revision` (and even); kAccountChanged otherwise.
Result<auth::CachedIdentity> identity_at(const auth::SessionManager& session, std::uint64_t revision) {
  auto identity = PARLINO_TRY(account::access::cached_identity(session));
  if (identity.revision != revision || identity.revision % 2 != 0) return fail(toolkit_failure(kAccountChanged));
  return identity;
}

// Blank, or over `max` scalar values.
bool unusable_text(std::string_view text, std::size_t max) {
  return utf8::is_blank(text) || utf8::scalar_count(text) > max;
}

Result<std::string> trimmed_answer(const StyleExampleResponse& answer) {
  if (unusable_text(answer.text, kMaxAnswerChars)) return fail(toolkit_failure(productivity::kInvalidResponse));
  return std::string(utf8::trim_whitespace(answer.text));
}

// An answer's body as it came, read by the cycle's own snapshot reader.
struct AnswerText {
  std::string json;
};
Result<AnswerText> read_json_text(std::type_identity<AnswerText>, std::string_view json) {
  return AnswerText{std::string(json)};
}

nlohmann::ordered_json cleanup_body(std::string text, const productivity::CleanupProfile& profile) {
  nlohmann::ordered_json body;
  body["cleanup_profile"] = productivity::rules::profile_json<nlohmann::json>(profile);
  body["text"] = std::move(text);
  return body;
}

}  // namespace

// ---- failures and the commands' records ----

locale::UiError ui_error(const Error& failure) {
  auto ui = locale::UiError::from_error(failure, kActionFailedId);
  if (const auto* own = failure.find<productivity::ProductivityFailure>()) ui.code = std::string(own->code);
  return ui;
}

Result<ApplyRequest> read_apply_request(std::string_view json) {
  const auto root = PARLINO_TRY(strict_json::parse(json));
  auto f = PARLINO_TRY(Fields::exact(root, "apply request", {"account_revision", "operation_id", "mutations"}));
  ApplyRequest request;
  request.account_revision = PARLINO_TRY(f.unsigned_int("account_revision", std::numeric_limits<std::uint64_t>::max()));
  request.operation_id = PARLINO_TRY(f.text("operation_id"));
  // The batch reads as the stored request does.
  const auto* mutations = PARLINO_TRY(f.required("mutations"));
  strict_json::Value placeholder_id;
  placeholder_id.kind = strict_json::Value::Kind::String;
  strict_json::Value batch;
  batch.kind = strict_json::Value::Kind::Object;
  batch.members.push_back({"operation_id", placeholder_id});
  batch.members.push_back({"mutations", *mutations});
  auto read = PARLINO_TRY(productivity::read_request(batch.to_generic().dump()));
  request.mutations = std::move(read.mutations);
  return request;
}

Result<ConflictRequest> read_conflict_request(std::string_view json) {
  const auto root = PARLINO_TRY(strict_json::parse(json));
  auto f = PARLINO_TRY(Fields::exact(root, "conflict request", {"account_revision", "operation_id", "action"}));
  ConflictRequest request;
  request.account_revision = PARLINO_TRY(f.unsigned_int("account_revision", std::numeric_limits<std::uint64_t>::max()));
  request.operation_id = PARLINO_TRY(f.text("operation_id"));
  const auto action = PARLINO_TRY(f.text("action"));
  if (action == "keep_local")
    request.action = productivity::ConflictAction::KeepLocal;
  else if (action == "use_server")
    request.action = productivity::ConflictAction::UseServer;
  else
    return fail(strict_json::data_error(fmt::format("unknown action `{}`", action)));
  return request;
}

Result<StyleExampleRequest> read_style_example_request(std::string_view json) {
  const auto root = PARLINO_TRY(strict_json::parse(json));
  auto f = PARLINO_TRY(Fields::exact(root, "style example request",
                                     {"text", "custom_cleanup_prompt", "message_style", "account_revision", "request_id"}));
  StyleExampleRequest request;
  request.text = PARLINO_TRY(f.text("text"));
  request.custom_cleanup_prompt = PARLINO_TRY(f.text("custom_cleanup_prompt"));
  // An absent style is formal; null is refused.
  if (const auto* style = f.find("message_style"))
    request.message_style = PARLINO_TRY(productivity::rules::read_message_style(*style));
  request.account_revision = PARLINO_TRY(f.nullable("account_revision", [](const strict_json::Value& v) {
    return strict_json::as_unsigned(v, "account_revision", std::numeric_limits<std::uint64_t>::max());
  }));
  request.request_id = PARLINO_TRY(
      f.nullable("request_id", [](const strict_json::Value& v) { return strict_json::as_text(v, "request_id"); }));
  return request;
}

Result<nlohmann::ordered_json> style_example_api_body(const StyleExampleRequest& request) {
  const productivity::CleanupProfile profile{request.message_style, productivity::CleanupMode::Custom,
                                             request.custom_cleanup_prompt};
  const auto& prompt = profile.custom_cleanup_prompt;
  if (utf8::scalar_count(prompt) > kMaxPromptChars || productivity::rules::has_nul(prompt) || utf8::is_blank(prompt))
    return fail(toolkit_failure(kInvalidCleanupProfile));
  return cleanup_body(request.text, profile);
}

Result<StyleExampleResponse> read_json_text(std::type_identity<StyleExampleResponse>, std::string_view json) {
  const auto root = PARLINO_TRY(strict_json::parse(json));
  auto f = PARLINO_TRY(Fields::of(root, "smart-cleanup answer", {"text"}));
  return StyleExampleResponse{PARLINO_TRY(f.text("text"))};
}

// ---- shared state ----

struct ProductivityService::RequestGuard::Entry {
  rt::WakeSignal signal;
  std::atomic<bool> fired{false};

  void fire() {
    fired.store(true);
    signal.notify();
  }
};

struct ProductivityService::Shared {
  Shared(shell::App a, history::HistoryStore h, auth::SessionManager s, std::shared_ptr<auth::AuthManager> m,
         ServiceLimits l)
      : app(std::move(a)), history(std::move(h)), session(std::move(s)), account(std::move(m)), limits(l) {}

  shell::App app;
  history::HistoryStore history;
  auth::SessionManager session;
  std::shared_ptr<auth::AuthManager> account;
  ServiceLimits limits;

  rt::AsyncMutex sync_lock;
  std::mutex slot_m;
  std::optional<std::pair<std::string, std::uint64_t>> active_sync;
  std::atomic<bool> started{false};
  std::mutex requests_m;
  std::unordered_map<std::string, std::shared_ptr<RequestGuard::Entry>> requests;

  void set_slot(std::optional<std::pair<std::string, std::uint64_t>> value) {
    std::lock_guard lock(slot_m);
    active_sync = std::move(value);
  }
};

ProductivityService::RequestGuard::~RequestGuard() {
  if (!shared_) return;
  std::lock_guard lock(shared_->requests_m);
  auto it = shared_->requests.find(id_);
  if (it != shared_->requests.end() && it->second == entry_) shared_->requests.erase(it);
}

ProductivityService::ProductivityService(shell::App app, history::HistoryStore history, auth::SessionManager session,
                                         std::shared_ptr<auth::AuthManager> account, ServiceLimits limits)
    : shared_(std::make_shared<Shared>(std::move(app), std::move(history), std::move(session), std::move(account),
                                       limits)) {}

// ---- start, change notice, kicks, requests ----

void ProductivityService::start() const {
  if (shared_->started.exchange(true)) return;
  const ProductivityService self = *this;
  shared_->app.listen("accountchange", [self](std::string_view) {
    self.cancel_all_requests();
    if (!self.shared_->session.require_signed_in()) return;
    auto identity = self.shared_->session.statistics_cached_identity();
    if (!identity) return;
    self.kick_sync(identity->revision);
  });
  auto periodic = [](ProductivityService self) -> rt::Task<void> {
    rt::Interval interval(self.shared_->limits.period, rt::Interval::MissedTick::Burst);
    for (;;) {
      co_await interval.tick();
      if (!self.shared_->session.require_signed_in()) continue;
      auto identity = self.shared_->session.statistics_cached_identity();
      if (!identity) continue;
      (void)co_await self.sync(identity->revision);
    }
  };
  (void)rt::spawn(periodic(self));
}

void ProductivityService::changed(std::uint64_t revision) const {
  if (shared_->session.account_revision() != revision) return;
  nlohmann::json payload;
  payload["account_revision"] = revision;
  if (auto emitted = shared_->app.emit(kChangedEvent, payload); !emitted)
    log::debug(kTarget, "toolkit change event not emitted", {{"error", emitted.error().message()}});
}

void ProductivityService::kick_sync(std::uint64_t revision) const {
  auto run = [](ProductivityService self, std::uint64_t revision) -> rt::Task<void> {
    (void)co_await self.sync(revision);
  };
  (void)rt::spawn(run(*this, revision));
}

Result<ProductivityService::RequestGuard> ProductivityService::begin_request(std::string id) const {
  auto entry = std::make_shared<RequestGuard::Entry>();
  std::lock_guard lock(shared_->requests_m);
  if (shared_->requests.contains(id)) return fail(toolkit_failure(kRequestInProgress));
  shared_->requests.emplace(id, entry);
  return RequestGuard(std::move(id), shared_, std::move(entry));
}

void ProductivityService::cancel_all_requests() const {
  std::lock_guard lock(shared_->requests_m);
  for (auto& [id, entry] : shared_->requests) entry->fire();
}

// ---- database bridge ----

rt::Task<Result<void>> ProductivityService::run_database(std::string account, std::uint64_t revision,
                                                         std::function<Result<void>(sqlite::Connection&)> step) const {
  auto job = [history = shared_->history, session = shared_->session, account = std::move(account), revision,
              step = std::move(step)]() -> Result<void> {
    return session.with_stable_account_revision(revision, [&]() -> Result<void> {
      const auto identity = PARLINO_TRY(account::access::cached_identity(session));
      if (identity.identity != account || identity.revision != revision) return fail(toolkit_failure(kAccountChanged));
      auto connection = PARLINO_TRY(history.connect());
      return step(connection);
    });
  };
  std::optional<Result<void>> outcome;
  std::string lost;
  try {
    outcome.emplace(co_await rt::spawn_blocking(std::move(job)));
  } catch (const boost::system::system_error&) {
    throw;  // the awaiting task was cancelled
  } catch (const std::exception& e) {
    lost = e.what();
  }
  if (!outcome) co_return fail(Error(rt::TaskFailed{lost}).context(std::string(kWorkerUnavailable)));
  co_return std::move(*outcome);
}

// ---- state read ----

rt::Task<Result<nlohmann::json>> ProductivityService::state() {
  const auto identity = PARLINO_CO_TRY(account::access::cached_identity(shared_->session));
  if (identity.revision % 2 != 0) co_return fail(toolkit_failure(kAccountChanged));
  bool syncing = false;
  {
    std::lock_guard lock(shared_->slot_m);
    syncing = shared_->active_sync && shared_->active_sync->first == identity.identity &&
              shared_->active_sync->second == identity.revision;
  }
  const std::uint64_t revision = identity.revision;
  std::function<Result<nlohmann::json>(sqlite::Connection&)> read =
      [account = identity.identity, revision, syncing](sqlite::Connection& c) -> Result<nlohmann::json> {
    return productivity::write_transaction(c, [&]() -> Result<nlohmann::json> {
      const auto local = PARLINO_TRY(productivity::load_local(c, account));
      auto insert = PARLINO_TRY(c.prepare("INSERT OR IGNORE INTO productivity_cache(account,snapshot_json) VALUES(?1,?2)"));
      PARLINO_TRY(insert.bind_all(account, productivity::write_snapshot(local.snapshot)));
      PARLINO_TRY(insert.run());
      return local.value(revision, syncing);
    });
  };
  auto read_state = co_await database<nlohmann::json>(identity.identity, revision, std::move(read));
  if (!read_state) co_return fail(std::move(read_state.error()));
  auto value = std::move(*read_state);
  PARLINO_CO_TRY(identity_at(shared_->session, revision));
  co_return value;
}

// ---- synchronisation cycle ----

rt::Task<Result<productivity::CloudSnapshot>> ProductivityService::fetch(std::uint64_t revision) const {
  auto request = shared_->account->request<productivity::CloudSnapshot>(
      auth::AuthorizedCall{auth::kGet, std::string(kSnapshotPath)}.at(revision).within(shared_->limits.request));
  auto answer = co_await rt::timeout(shared_->limits.fetch, std::move(request));
  if (!answer) {
    if (answer.error().find<rt::Elapsed>()) co_return fail(toolkit_failure(kSyncTimeout));
    co_return fail(std::move(answer.error()));
  }
  if (!answer->validate()) co_return fail(toolkit_failure(productivity::kInvalidResponse));
  co_return std::move(*answer);
}

rt::Task<Result<nlohmann::json>> ProductivityService::sync(std::uint64_t revision) const {
  const auto& session = shared_->session;
  PARLINO_CO_TRY(account::access::require_signed_in(session));
  const auto identity = PARLINO_CO_TRY(identity_at(session, revision));
  auto turn = co_await shared_->sync_lock.lock();
  PARLINO_CO_TRY(identity_at(session, revision));

  shared_->set_slot(std::pair{identity.identity, revision});
  changed(revision);
  auto outcome = co_await synchronize(identity.identity, revision);
  shared_->set_slot(std::nullopt);

  if (!outcome) {
    PARLINO_CO_TRY(identity_at(session, revision));
    log::info(kTarget, "toolkit synchronisation failed", {{"error", outcome.error().message()}});
    std::function<Result<void>(sqlite::Connection&)> record_step = [account = identity.identity,
                                                                    failure = outcome.error()](sqlite::Connection& c) {
      return productivity::record_sync_error(c, account, failure);
    };
    auto recorded = co_await database<void>(identity.identity, revision, std::move(record_step));
    if (!recorded) co_return fail(std::move(recorded.error()));
  }
  changed(revision);
  auto self = *this;
  co_return co_await self.state();
}

rt::Task<Result<void>> ProductivityService::synchronize(const std::string& account, std::uint64_t revision) const {
  using Head = std::optional<productivity::PendingOperation>;
  // The idle check reads the whole local state once and its head serves the first push; each
  // commit reads the queue's head for the next push on its own connection, after its transaction,
  // so that a push costs one database step. The head can change meanwhile only by an operation
  // queued behind it (into an empty queue: then the cycle that queueing kicks pushes it).
  std::function<Result<Head>(sqlite::Connection&)> idle_step = [account](sqlite::Connection& c) -> Result<Head> {
    auto local = PARLINO_TRY(productivity::load_local(c, account));
    if (local.operations.empty()) return Head();
    return Head(std::move(local.operations.front()));
  };
  // Each commit hands the snapshot it stored to the next, which then need not read the cached one.
  // `next` is the head read after a commit that succeeded, or that read's own failure.
  struct Committed {
    Result<Head> next;
  };
  std::shared_ptr<const productivity::CheckedSnapshot> committed;
  auto commit = [this, &account, revision, &committed](
                    productivity::CheckedSnapshot snapshot,
                    std::optional<std::string> operation_id) -> rt::Task<Result<Committed>> {
    auto stored = std::make_shared<const productivity::CheckedSnapshot>(std::move(snapshot));
    std::function<Result<Committed>(sqlite::Connection&)> step =
        [account, stored, operation_id = std::move(operation_id),
         previous = committed](sqlite::Connection& c) -> Result<Committed> {
      PARLINO_TRY(commit_server_snapshot(c, account, *stored, operation_id, previous.get()));
      return Committed{productivity::load_head(c, account)};
    };
    auto done = co_await database<Committed>(account, revision, std::move(step));
    if (!done) co_return fail(std::move(done.error()));
    committed = std::move(stored);
    co_return std::move(*done);
  };

  // Each answer repeats most of the one before it.
  productivity::SnapshotReader reader;

  auto first_head = co_await database<Head>(account, revision, idle_step);
  if (!first_head) co_return fail(std::move(first_head.error()));
  Head head = std::move(*first_head);
  if (!head || head->status == "conflict") {
    auto fetched = co_await fetch(revision);
    if (!fetched) co_return fail(std::move(fetched.error()));
    auto snapshot = checked(*fetched);
    if (!snapshot) co_return fail(toolkit_failure(productivity::kInvalidResponse));
    auto stored = co_await commit(std::move(*snapshot), std::nullopt);
    if (!stored) co_return fail(std::move(stored.error()));
    if (!stored->next) co_return fail(std::move(stored->next.error()));
    head = std::move(*stored->next);
  }

  for (;;) {
    if (const auto now = shared_->session.account_revision(); now != revision || now % 2 != 0)
      co_return fail(toolkit_failure(kAccountChanged));
    if (!head || head->status == "conflict") co_return Result<void>();

    const auto body = request_json(productivity::SyncRequest{head->operation_id, head->mutations});
    auto answered = co_await shared_->account->request<AnswerText>(
        auth::AuthorizedCall{auth::kPost, std::string(kSyncPath), auth::json_body(body)}
            .at(revision)
            .within(shared_->limits.push)
            .with_request_id(head->operation_id));
    // The answer is read and checked (validate) once, by the reader; the commit stores what it wrote.
    auto pushed = answered ? reader.read(answered->json).context(auth::kResponseInvalid)
                           : Result<std::optional<productivity::CheckedSnapshot>>(fail(std::move(answered.error())));
    if (pushed) {
      if (!*pushed) co_return fail(toolkit_failure(productivity::kInvalidResponse));
      auto stored = co_await commit(std::move(**pushed), head->operation_id);
      if (!stored) co_return fail(std::move(stored.error()));
      changed(revision);
      if (!stored->next) co_return fail(std::move(stored->next.error()));
      head = std::move(*stored->next);
      continue;
    }

    std::function<Result<bool>(sqlite::Connection&)> conflict_step = [account, id = head->operation_id,
                                                                      failure = pushed.error()](sqlite::Connection& c) {
      return productivity::record_operation_conflict(c, account, id, failure);
    };
    auto verdict = co_await database<bool>(account, revision, std::move(conflict_step));
    if (!verdict) co_return fail(std::move(verdict.error()));
    const bool conflict = std::move(*verdict);
    if (!conflict) co_return fail(std::move(pushed.error()));
    auto refreshed = co_await fetch(revision);
    if (!refreshed) co_return Result<void>();
    std::function<Result<void>(sqlite::Connection&)> save_step =
        [account, snapshot = std::move(*refreshed)](sqlite::Connection& c) {
          return productivity::write_transaction(c, [&]() -> Result<void> {
            PARLINO_TRY(save_server(c, account, snapshot));
            return productivity::mirror_cleanup_setting(c, account);
          });
        };
    co_return co_await database<void>(account, revision, std::move(save_step));
  }
}

// ---- changes and conflict decisions ----

rt::Task<Result<nlohmann::json>> ProductivityService::apply(ApplyRequest request) const {
  const auto identity = PARLINO_CO_TRY(identity_at(shared_->session, request.account_revision));
  std::function<Result<void>(sqlite::Connection&)> enqueue =
      [account = identity.identity,
       queued = productivity::SyncRequest{std::move(request.operation_id), std::move(request.mutations)}](
          sqlite::Connection& c) { return enqueue_operation(c, account, queued); };
  auto queued = co_await database<void>(identity.identity, request.account_revision, std::move(enqueue));
  if (!queued) co_return fail(std::move(queued.error()));
  changed(request.account_revision);
  kick_sync(request.account_revision);
  auto self = *this;
  co_return co_await self.state();
}

rt::Task<Result<nlohmann::json>> ProductivityService::resolve_conflict(ConflictRequest request) const {
  const auto& session = shared_->session;
  PARLINO_CO_TRY(account::access::require_signed_in(session));
  const auto identity = PARLINO_CO_TRY(identity_at(session, request.account_revision));
  if (!productivity::rules::is_uuid_text(request.operation_id))
    co_return fail(toolkit_failure(productivity::kInvalidId));
  const auto id = Uuid::parse_any(request.operation_id);

  auto turn = co_await shared_->sync_lock.lock();
  auto fetched = co_await fetch(request.account_revision);
  if (!fetched) co_return fail(std::move(fetched.error()));
  auto server = std::move(*fetched);
  std::function<Result<void>(sqlite::Connection&)> resolve =
      [account = identity.identity, server = std::move(server), operation_id = id->to_string(),
       action = request.action](sqlite::Connection& c) {
        return resolve_queued_conflict(c, account, server, operation_id, action);
      };
  auto resolved = co_await database<void>(identity.identity, request.account_revision, std::move(resolve));
  if (!resolved) co_return fail(std::move(resolved.error()));
  changed(request.account_revision);
  kick_sync(request.account_revision);
  auto self = *this;
  co_return co_await self.state();
}

// ---- smart-cleanup requests ----

rt::Task<Result<StyleExampleResponse>> ProductivityService::execute(std::string path, std::uint64_t revision,
                                                                    nlohmann::ordered_json body,
                                                                    const RequestGuard& guard) const {
  using namespace boost::asio::experimental::awaitable_operators;
  auto entry = guard.entry_;
  auto request = shared_->account->request<StyleExampleResponse>(auth::AuthorizedCall{auth::kPost, std::move(path), auth::json_body(body)}
                                                                     .at(revision)
                                                                     .within(shared_->limits.cleanup)
                                                                     .with_request_id(guard.id())
                                                                     .with_trace_id(guard.id()));
  std::optional<Result<StyleExampleResponse>> outcome;
  if (!entry->fired.load()) {
    auto raced = co_await (std::move(request) || entry->signal.wait());
    if (!entry->fired.load() && raced.index() == 0) outcome.emplace(std::move(std::get<0>(raced)));
  }
  if (!outcome) outcome.emplace(fail(toolkit_failure(kRequestCancelled)));
  PARLINO_CO_TRY(identity_at(shared_->session, revision));
  co_return std::move(*outcome);
}

rt::Task<Result<std::string>> ProductivityService::preview_style_example(StyleExampleRequest request) const {
  PARLINO_CO_TRY(account::access::require_signed_in(shared_->session));
  const auto identity = PARLINO_CO_TRY(account::access::cached_identity(shared_->session));
  if (identity.revision % 2 != 0 || (request.account_revision && *request.account_revision != identity.revision))
    co_return fail(toolkit_failure(kAccountChanged));
  if (unusable_text(request.text, kMaxTextChars)) co_return fail(toolkit_failure(kInvalidText));
  auto body = PARLINO_CO_TRY(style_example_api_body(request));
  const auto id = PARLINO_CO_TRY(productivity::checked_request_id(request.request_id));
  auto guard = PARLINO_CO_TRY(begin_request(id));
  auto answered = co_await execute(std::string(kCleanupPath), identity.revision, std::move(body), guard);
  if (!answered) co_return fail(std::move(answered.error()));
  auto answer = std::move(*answered);
  co_return trimmed_answer(answer);
}

rt::Task<Result<std::string>> ProductivityService::run_text_rewrite(std::optional<std::uint64_t> account_revision,
                                                                    std::string text,
                                                                    std::optional<std::string> transform,
                                                                    std::optional<std::string> prompt,
                                                                    std::optional<std::string> request_id) {
  PARLINO_CO_TRY(account::access::require_signed_in(shared_->session));
  const auto identity = PARLINO_CO_TRY(account::access::cached_identity(shared_->session));
  if (identity.revision % 2 != 0 || (account_revision && identity.revision != *account_revision))
    co_return fail(toolkit_failure(kAccountChanged));
  const std::string transform_id = transform.value_or(std::string(kPolishTransformId));
  if (unusable_text(text, kMaxTextChars)) co_return fail(toolkit_failure(kInvalidText));

  productivity::CleanupProfile profile{productivity::MessageStyle::Formal, productivity::CleanupMode::Cleanup, ""};
  if (transform_id == kPromptEngineerTransformId || transform_id == kPolishTransformId) {
    if (prompt) co_return fail(toolkit_failure(productivity::kInvalidTransform));
    if (transform_id == kPromptEngineerTransformId) {
      profile.cleanup_mode = productivity::CleanupMode::Custom;
      profile.custom_cleanup_prompt = std::string(kPromptEngineerPrompt);
    }
  } else {
    if (!productivity::rules::is_uuid_text(transform_id) || !prompt || utf8::is_blank(*prompt) ||
        productivity::rules::has_nul(*prompt) || utf8::scalar_count(*prompt) > kMaxPromptChars)
      co_return fail(toolkit_failure(productivity::kInvalidTransform));
    profile.cleanup_mode = productivity::CleanupMode::Custom;
    profile.custom_cleanup_prompt = std::move(*prompt);
  }
  if (!profile.validate()) co_return fail(toolkit_failure(kInvalidCleanupProfile));
  auto body = cleanup_body(std::move(text), profile);
  const auto id = PARLINO_CO_TRY(productivity::checked_request_id(std::move(request_id)));
  auto guard = PARLINO_CO_TRY(begin_request(id));
  auto answered = co_await execute(std::string(kCleanupPath), identity.revision, std::move(body), guard);
  if (!answered) co_return fail(std::move(answered.error()));
  auto answer = std::move(*answered);
  co_return trimmed_answer(answer);
}

}  // namespace parlino::productivity_service
