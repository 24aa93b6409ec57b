/*
 * Settles an account's uncounted questions by asking the account service about them one at a time.
 * A pass reads up to ten rows on the blocking pool, and for each row that is old enough it sends a
 * request and then counts, drops or leaves the row before going on. The account can change while a
 * request is out, so the caller's identity and revision are compared again after each reply,
 * before the store is touched. A row left uncounted can be picked up by a later pass.
 */
#include "account/statistics_questions.h"

#include <vector>

#include "account/statistics.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "net/backend_error.h"

namespace parlino::account::statistics_questions {

namespace {

struct PendingQuestion {
  std::string task_id;
  std::string occurred_at;
};

// Fails when signed out and when either half of the pair differs: the same identity at another
// revision also counts as a changed account.
Result<void> same_account(const auth::SessionManager& session, const std::string& identity, std::uint64_t revision) {
  PARLINO_TRY(session.require_signed_in());
  const auto current = PARLINO_TRY(session.statistics_cached_identity());
  if (current.identity != identity || current.revision != revision) return fail("account changed");
  return {};
}

Result<std::vector<PendingQuestion>> oldest_questions(const history::HistoryStore& store, const std::string& account) {
  auto connection = PARLINO_TRY(store.connect());
  auto rows = PARLINO_TRY(connection.prepare(
      "SELECT task_id,occurred_at FROM statistics_tasks WHERE kind='question' AND account=?1 AND counted=0 "
      "ORDER BY occurred_at LIMIT 10"));
  PARLINO_TRY(rows.bind_all(account));
  std::vector<PendingQuestion> out;
  while (PARLINO_TRY(rows.step())) {
    auto task_id = PARLINO_TRY(rows.text(0));
    auto occurred_at = PARLINO_TRY(rows.text(1));
    out.push_back({std::move(task_id), std::move(occurred_at)});
  }
  return out;
}

// The DELETE tests counted=0 again because the row was read in an earlier trip: if it has been
// counted since, nothing matches and the row stays.
Result<void> forget_question(const history::HistoryStore& store, const std::string& task_id,
                             const std::string& account) {
  auto connection = PARLINO_TRY(store.connect());
  auto drop = PARLINO_TRY(connection.prepare(
      "DELETE FROM statistics_tasks WHERE kind='question' AND task_id=?1 AND account=?2 AND counted=0"));
  PARLINO_TRY(drop.bind_all(task_id, account));
  return drop.run();
}

// A refusal that asking again will not change.
bool refused_for_good(const Error& error) {
  // 404 gives true; 401, 408, 429 and 503 give false. An error that carries no backend HTTP error
  // also gives false, so the caller ends its pass and keeps the question.
  const net::BackendHttpError* backend = net::find_backend_http_error(error);
  if (!backend || backend->status < 400 || backend->status > 499) return false;
  return backend->status != 401 && backend->status != 408 && backend->status != 429;
}

// The job holds its own copies because this function is not a coroutine: its parameters are gone
// once it returns, when the job may not have run yet.
rt::Task<Result<std::vector<PendingQuestion>>> questions_blocking(history::HistoryStore store, std::string account) {
  auto job = [store, account] { return oldest_questions(store, account); };
  return rt::spawn_blocking(std::move(job));
}

rt::Task<Result<void>> forget_blocking(history::HistoryStore store, std::string task_id, std::string account) {
  auto job = [store, task_id, account] { return forget_question(store, task_id, account); };
  return rt::spawn_blocking(std::move(job));
}

rt::Task<Result<void>> count_blocking(history::HistoryStore store, std::string task_id) {
  auto job = [store, task_id] {
    return account::statistics::complete(store, account::statistics::kQuestion, task_id, 0);
  };
  return rt::spawn_blocking(std::move(job));
}

// The outer timeout bounds the request as a whole. The id is put into the path unescaped, which
// relies on reconcile having passed it through Uuid::parse first.
rt::Task<Result<nlohmann::json>> task_status(std::shared_ptr<auth::AuthManager> auth, std::string task_id,
                                             std::uint64_t revision) {
  auto call = auth::AuthorizedCall(auth::kGet, "/v1/tasks/" + task_id).at(revision).within(kRequestLimit);
  co_return co_await rt::timeout(kRequestLimit, auth->request<nlohmann::json>(std::move(call)));
}

}  // namespace

bool confirms_question(const nlohmann::json& status) {
  auto is_assistant = [&](const char* key) {
    // The type test must come first, since get_ref throws on a value that is not a string. With
    // kind 7 and accepted_service "assistant" the second member still confirms.
    const auto* member = find_member(status, key);
    return member && member->is_string() && member->get_ref<const std::string&>() == "assistant";
  };
  return is_assistant("kind") || is_assistant("accepted_service");
}

rt::Task<Result<void>> reconcile(history::HistoryStore store, auth::SessionManager session,
                                 std::shared_ptr<auth::AuthManager> auth, std::string identity,
                                 std::uint64_t revision, std::function<SystemTime()> clock) {
  PARLINO_CO_TRY(same_account(session, identity, revision));
  // Ages are measured from this one instant, so slow requests early in the pass do not make a
  // later question old enough.
  const SystemTime started = clock();
  auto questions = co_await questions_blocking(store, identity);
  if (!questions) co_return fail(std::move(questions.error()));
  for (std::size_t i = 0; i < questions->size(); ++i) {
    const std::string task_id = (*questions)[i].task_id;
    const auto at = parse_rfc3339((*questions)[i].occurred_at);
    if (!at || !Uuid::parse(task_id)) {
      // A row that can never be asked about would block every later question.
      auto forgotten = co_await forget_blocking(store, task_id, identity);
      if (!forgotten) co_return forgotten;
      continue;
    }
    // Rounded down to whole seconds: 9.9 s becomes 9 and is left for a later pass, 10.0 s is asked
    // about.
    const auto age = std::chrono::floor<std::chrono::seconds>(time_between(*at, started));
    if (age < kMinimumAge) continue;
    auto reply = co_await task_status(auth, task_id, revision);
    // Comes before the reply is looked at, so neither an answer nor a refusal obtained for a
    // former account changes a row.
    PARLINO_CO_TRY(same_account(session, identity, revision));
    if (!reply) {
      if (!refused_for_good(reply.error())) co_return fail(std::move(reply.error()));
      // At 599 s a refused question stays and the pass moves on to the next one; at 600 s it is
      // removed.
      if (age >= kForgetAge) {
        auto forgotten = co_await forget_blocking(store, task_id, identity);
        if (!forgotten) co_return forgotten;
      }
      continue;
    }
    if (!confirms_question(*reply)) continue;
    auto counted = co_await count_blocking(store, task_id);
    if (!counted) co_return counted;
  }
  co_return Result<void>();
}

}  // namespace parlino::account::statistics_questions
