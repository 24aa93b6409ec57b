/*
 * Answers the development account service's HTTP requests with JSON replies and keeps its voice
 * permits in memory. `answer` lets sign-in handle a request first, requires an account for the
 * rest, offers it to the other services in turn and then tries its own routes. `permit` stores a
 * credential under a new session id, and `admits` later checks a session against that entry. A
 * permit stops admitting when its session is deleted, its task is abandoned or its deadline
 * passes. `m_` guards the permits and the offered languages.
 */
#include "account_service.h"

#include <openssl/rand.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "replies.h"

namespace parlino::devserver {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint64_t kStartLifetimeMs = 60'000;
// This sets the deadline that `admits` checks. A session started 60 s after issue and lasting the
// full 600 s ends at 660 s, within these 900 s.
constexpr std::uint64_t kActiveLifetimeMs = 900'000;
constexpr std::uint64_t kMaxSessionSeconds = 600;
constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kTasksPrefix = "/v1/tasks/";
constexpr std::string_view kPermitsPrefix = "/v1/voice/permits/";
constexpr std::string_view kSmartCleanupPath = "/v1/smart-cleanup";

// Capabilities and permits both send these recovery values, so the two answers agree.
const json kRecovery{{"minimum_seconds", 5}, {"duration_multiplier", 1}, {"overhead_seconds", 2},
                     {"cleanup_timeout_seconds", 1.5}};
// Every style and custom rules up to the client's own limit of 8000 characters.
const json kCleanupProfile{{"version", 1}, {"max_prompt_chars", 8000}};

// 32 random bytes as 64 hexadecimal digits: a permit's credential.
std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) fatal("no random bytes for a token");
  std::string out;
  // Two digits with a leading zero keep the length fixed: byte 10 becomes "0a", not "a".
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// A JSON object body, or none.
std::optional<json> object_body(const test::RecordedRequest& request) {
  auto body = parse_json(request.body);
  // Malformed JSON and valid JSON of another kind, such as `[]`, both give none, so callers need
  // one check before they read members.
  if (!body || !body->is_object()) return std::nullopt;
  return std::move(*body);
}

json capabilities(const std::vector<std::string>& languages) {
  return json{{"protocol", "parlino.voice.v1"},
              {"audio", {{"encoding", "pcm_s16le"}, {"sample_rate", 16000}, {"channels", 1}}},
              {"audio_flow", nullptr},
              {"languages", languages},
              {"output_modes", {"raw", "raw_translate", "smart_cleanup", "cleanup_translate"}},
              {"translation_languages", json::array()},
              {"translation_catalog_version", nullptr},
              {"max_languages", std::min<std::size_t>(languages.size(), 4)},
              {"hotwords", false},
              {"max_session_seconds", kMaxSessionSeconds},
              {"recovery", kRecovery},
              {"cleanup_profile", kCleanupProfile}};
}

}  // namespace

// Collapses whitespace runs, capitalizes the first letter and closes the sentence. "  hello \n
// world " becomes "Hello world.": the space after "hello" is kept, and the newline and second
// space are skipped because the output already ends in a space. Blank text gives an empty string,
// which `cleanup` turns into a 400.
std::string cleaned(std::string_view text) {
  std::string out;
  for (char ch : utf8::trim_whitespace(text)) {
    const bool space = ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : ch;
  }
  if (out.empty()) return out;
  // The cast matters because `toupper` is undefined for negative values, which a plain char
  // holding a UTF-8 byte may have.
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  if (std::string_view(".!?,;:").find(out.back()) == std::string_view::npos) out += '.';
  return out;
}

// A null toolkit, assistant, statistics or feedback service is replaced by a default one. The
// dictionary may stay null, and `answer` then skips it. `sign_in` and `endpoint` are used without
// a check, so the caller must supply both.
AccountService::AccountService(std::shared_ptr<SignInService> sign_in,
                               std::function<std::string(const std::string&)> endpoint,
                               std::shared_ptr<ToolkitService> toolkit,
                               std::shared_ptr<DictionaryService> dictionary,
                               std::shared_ptr<AssistantService> assistant,
                               std::shared_ptr<StatisticsService> statistics,
                               std::shared_ptr<FeedbackService> feedback)
    : sign_in_(std::move(sign_in)),
      endpoint_(std::move(endpoint)),
      toolkit_(toolkit ? std::move(toolkit) : std::make_shared<ToolkitService>()),
      dictionary_(std::move(dictionary)),
      assistant_(assistant ? std::move(assistant) : std::make_shared<AssistantService>()),
      statistics_(statistics ? std::move(statistics) : std::make_shared<StatisticsService>()),
      feedback_(feedback ? std::move(feedback) : std::make_shared<FeedbackService>()) {}

test::Reply AccountService::answer(const test::RecordedRequest& request) {
  // Sign-in comes before the account check because a client that is still signing in has no access
  // token to show.
  if (auto answered = sign_in_->answer(request)) return std::move(*answered);
  // The query is cut off so that routes compare the bare path: "/v1/presence?x=1" becomes
  // "/v1/presence". Without a '?', npos keeps the whole target.
  const std::string path = request.target.substr(0, request.target.find('?'));
  const std::string& method = request.method;
  const auto account = sign_in_->account_of(request);
  if (!account) return error_reply(401, "authentication_required", "the access token is missing, unknown or expired");
  // From here each service returns an empty result for a request it leaves to the next one, so the
  // order decides who answers first.
  if (auto toolkit = toolkit_->answer(*account, request)) return std::move(*toolkit);
  if (dictionary_)
    if (auto answered = dictionary_->answer(request, *account)) return std::move(*answered);
  if (path == kAssistantRespondPath) return assistant_->answer(request);
  // Permits are keyed by session, so finding a task takes a scan. The lambda locks `m_` itself,
  // which is why `answer` does not hold the lock while it calls the statistics service.
  auto permit_task = [this](const std::string& task_id) {
    std::lock_guard lock(m_);
    for (const auto& [session, permit] : permits_)
      if (permit.task_id == task_id) return true;
    return false;
  };
  if (auto answered = statistics_->answer(*account, request, permit_task)) return std::move(*answered);
  if (auto answered = feedback_->answer(*account, request)) return std::move(*answered);
  if (path == "/v1/presence" || path == "/v1/prewarm")
    return method == "POST" ? no_content() : error_reply(405, "method_not_allowed", "use POST");
  if (path == "/v1/voice/capabilities") {
    if (method != "GET") return error_reply(405, "method_not_allowed", "use GET");
    std::lock_guard lock(m_);
    return test::Reply::json(200, capabilities(languages_).dump());
  }
  if (path == "/v1/voice/permits")
    return method == "POST" ? permit(request) : error_reply(405, "method_not_allowed", "use POST");
  if (path == kSmartCleanupPath)
    return method == "POST" ? cleanup(request) : error_reply(405, "method_not_allowed", "use POST");
  // The client reads the revocation's answer as a JSON value, so it gets one rather than 204.
  if (path.starts_with(kPermitsPrefix) && method == "DELETE") {
    // `erase` returns the number of removed entries, so revoking the same session a second time
    // gets the 404.
    const std::string session = path.substr(kPermitsPrefix.size());
    std::lock_guard lock(m_);
    return permits_.erase(session) ? test::Reply::json(200, json{{"session_id", session}, {"revoked", true}}.dump())
                                   : error_reply(404, "permit_not_found", "no such permit");
  }
  if (path.starts_with(kTasksPrefix) && method == "POST") {
    const std::string rest = path.substr(kTasksPrefix.size());
    const auto slash = rest.find('/');
    const std::string task_id = rest.substr(0, slash);
    // The action keeps its slash: "<id>/abandon" gives "/abandon". No slash gives an empty action,
    // and "/receipt/x" matches neither name, so both end in the 404.
    const std::string action = slash == std::string::npos ? "" : rest.substr(slash);
    if (!Uuid::parse(task_id) || (action != "/receipt" && action != "/abandon"))
      return error_reply(404, "not_found", "no such resource");
    if (!object_body(request)) return error_reply(400, "invalid_request", "the body must be a JSON object");
    if (action == "/receipt") return no_content();
    std::lock_guard lock(m_);
    // Each permit request adds its own session, so one task can own several permits and all of
    // them go. Abandoning a task with no permits still answers 200.
    std::erase_if(permits_, [&](const auto& entry) { return entry.second.task_id == task_id; });
    return test::Reply::json(200, "{}");
  }
  return error_reply(404, "not_found", "no such resource");
}

void AccountService::offer_languages(std::vector<std::string> codes) {
  std::lock_guard lock(m_);
  languages_ = std::move(codes);
}

// The scheme must be spelled exactly "Bearer ", and the credential must belong to this very
// session, not just to some permit.
bool AccountService::admits(std::string_view session_id, std::string_view authorization) const {
  if (!authorization.starts_with(kBearer)) return false;
  std::lock_guard lock(m_);
  auto it = permits_.find(std::string(session_id));
  // The end test comes first because the other operands dereference the iterator. A call at the
  // exact deadline is still admitted.
  return it != permits_.end() && it->second.credential == authorization.substr(kBearer.size()) &&
         wall_now() <= it->second.active_not_after;
}

test::Reply AccountService::permit(const test::RecordedRequest& request) {
  const auto body = object_body(request);
  // A missing or non-object body is treated like an empty task_id, so both get the same 400.
  const std::string task_id = body ? text_member(*body, "task_id") : "";
  if (task_id.empty()) return error_reply(400, "invalid_request", "task_id is required");
  // The clock is read once so that both timestamps share a base: `active_not_after` is 840 s after
  // `expires_at`, matching the two remaining times.
  const SystemTime now = wall_now();
  const std::string session_id = Uuid::new_v4().to_string();
  Permit permit{task_id, random_token(), now + std::chrono::milliseconds(kActiveLifetimeMs)};
  json answer{{"protocol", "parlino.voice.v1"},
              {"session_id", session_id},
              {"task_id", task_id},
              {"endpoint", endpoint_(session_id)},
              {"credential", permit.credential},
              {"expires_at", format_rfc3339(now + std::chrono::milliseconds(kStartLifetimeMs))},
              {"active_not_after", format_rfc3339(permit.active_not_after)},
              {"lifetime", {{"start_remaining_ms", kStartLifetimeMs}, {"active_remaining_ms", kActiveLifetimeMs}}},
              {"max_session_seconds", kMaxSessionSeconds},
              {"recovery", kRecovery},
              {"recovery_v2", true},
              {"cleanup_profile", kCleanupProfile}};
  // The lock is taken only now, so the `endpoint_` callback runs without it. The answer has
  // already copied the credential before the permit is moved, and the entry is stored before the
  // client can learn its session id.
  std::lock_guard lock(m_);
  permits_.emplace(session_id, std::move(permit));
  return test::Reply::json(200, answer.dump());
}

test::Reply AccountService::cleanup(const test::RecordedRequest& request) {
  const auto body = object_body(request);
  // The type check has to precede `get<std::string>` below, which throws for a number or null.
  if (!body || !body->contains("text") || !body->at("text").is_string())
    return error_reply(400, "invalid_request", "text is required");
  const std::string mode = text_member(*body, "output_mode");
  // Translation languages are none, so only the cleanup mode is served.
  if (!mode.empty() && mode != "smart_cleanup")
    return error_reply(400, "unsupported_output_mode", "the development service does not translate");
  // Only here does text made of nothing but whitespace show up as empty, since the check above
  // accepts any string.
  const std::string answer = cleaned(body->at("text").get<std::string>());
  if (answer.empty()) return error_reply(400, "invalid_request", "text is blank");
  return test::Reply::json(200, json{{"text", answer}, {"output_mode", "smart_cleanup"}}.dump());
}

}  // namespace parlino::devserver
