/*
 * Routes a request by its path, with any query cut off, to the upload, snapshot or task answer,
 * and returns none when nothing matches. An upload goes through take(), which adds the increments
 * that follow on from the stream's last one to the account's totals and days, then answers with
 * the same snapshot a GET gives. accept_for_assistant() records the task ids that the task answer
 * looks up. The accounts and those ids are touched only under m_.
 */
#include "statistics_service.h"

#include <chrono>
#include <limits>

#include <date/date.h>

#include "core/json.h"
#include "core/time.h"
#include "core/uuid.h"
#include "replies.h"

namespace parlino::devserver {

namespace {

using nlohmann::json;

constexpr std::string_view kStatisticsIncrementsPath = "/v1/account-statistics/increments";
constexpr std::string_view kStatisticsSnapshotPath = "/v1/account-statistics";
constexpr std::string_view kTaskStatusPrefix = "/v1/tasks/";
// Days kept per account. The keys are year-month-day text, so the map's first entry is the oldest
// and is dropped first; the account's totals keep what that day had added.
constexpr std::size_t kStatisticsMaxDays = 190;
constexpr std::string_view kUsageFlagNames[] = {"install_channel", "onboarding_completed", "permissions_granted",
                                       "default_hotkey"};

// Stops at the largest value instead of wrapping round to a small one. With `a` two below the
// maximum and `b` 5, the test 5 > 2 gives the maximum.
std::uint64_t statistics_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// None for a missing key, a negative number, a fraction or a string, and also when `increment` is
// no object, since find() then returns end().
std::optional<std::uint64_t> increment_number(const json& increment, const char* key) {
  auto it = increment.find(key);
  if (it == increment.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// The calendar day of an instant in Asia/Shanghai (UTC+8 all year).
std::string statistics_day(SystemTime at) {
  // Shifting first makes the floor cut at Shanghai's midnight: 16:30 UTC on 1 May becomes 00:30 on
  // 2 May and counts for 2 May.
  return date::format("%F", std::chrono::floor<date::days>(at + std::chrono::hours(8)));
}

}  // namespace

std::optional<test::Reply> StatisticsService::answer(const std::string& account, const test::RecordedRequest& request,
                                                     const std::function<bool(const std::string&)>& task_known) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  if (path == kStatisticsIncrementsPath) {
    if (request.method != "POST") return error_reply(405, "method_not_allowed", "use POST");
    auto body = parse_json(request.body);
    if (!body || !body->is_object()) return error_reply(400, "invalid_request", "the body must be a JSON object");
    return take(account, *body);
  }
  if (path == kStatisticsSnapshotPath) {
    if (request.method != "GET") return error_reply(405, "method_not_allowed", "use GET");
    std::lock_guard lock(m_);
    // An account not seen before is created here, with zero totals, version 0 and a null
    // started_at.
    return test::Reply::json(200, snapshot(accounts_[account]).dump());
  }
  if (path.starts_with(kTaskStatusPrefix) && request.method == "GET") {
    const std::string task_id = path.substr(kTaskStatusPrefix.size());
    // task_known runs before m_ is taken, so the callback may call back into this service without
    // a deadlock on m_.
    if (!Uuid::parse(task_id) || !task_known(task_id))
      return error_reply(404, "credit_task_missing", "no such task");
    std::lock_guard lock(m_);
    json status{{"task_id", task_id}, {"kind", "voice"}};
    status["accepted_service"] = assistant_tasks_.contains(task_id) ? json("assistant") : json(nullptr);
    return test::Reply::json(200, status.dump());
  }
  return std::nullopt;
}

void StatisticsService::accept_for_assistant(const std::string& task_id) {
  std::lock_guard lock(m_);
  assistant_tasks_.insert(task_id);
}

test::Reply StatisticsService::take(const std::string& account, const json& body) {
  if (reject_usage_signals_) {
    json detail = json::array();
    for (auto flag : kUsageFlagNames)
      if (body.contains(flag))
        detail.push_back({{"type", "extra_forbidden"}, {"loc", {"body", flag}}, {"msg", "Extra inputs are not permitted"}});
    if (!detail.empty()) return test::Reply::json(422, json{{"detail", detail}}.dump());
  }
  const std::string stream = text_member(body, "stream_id");
  auto list = body.find("increments");
  if (!Uuid::parse(stream) || list == body.end() || !list->is_array() || list->empty() || list->size() > 100)
    return error_reply(422, "invalid_request", "stream_id and 1 to 100 increments are required");
  std::lock_guard lock(m_);
  // These are references into the maps, so assigning `last` stores the acknowledgement. A new
  // stream starts at 0, which makes 1 its first sequence number.
  Totals& totals = accounts_[account];
  std::uint64_t& last = totals.acknowledged[stream];
  bool took = false;
  for (const json& increment : *list) {
    const auto sequence = increment_number(increment, "sequence");
    const auto words = increment_number(increment, "voice_words");
    const auto duration = increment_number(increment, "voice_duration_ms");
    const auto voices = increment_number(increment, "voice_count");
    const auto questions = increment_number(increment, "question_count");
    const auto at = parse_rfc3339(increment.is_object() ? text_member(increment, "occurred_at") : "");
    if (!sequence || !words || !duration || !voices || !questions || !at)
      return error_reply(422, "invalid_request", "an increment is malformed");
    // With `last` at 3, an upload of 2, 3, 4, 6 skips 2 and 3, takes 4 and stops at 6. The answer
    // acknowledges 4, and 6 counts only once 5 has been taken.
    if (*sequence <= last) continue;  // taken before
    if (*sequence != last + 1) break;  // a gap: acknowledge what came before it
    last = *sequence;
    took = true;
    totals.voice_words = statistics_add(totals.voice_words, *words);
    totals.voice_duration_ms = statistics_add(totals.voice_duration_ms, *duration);
    totals.voice_count = statistics_add(totals.voice_count, *voices);
    totals.question_count = statistics_add(totals.question_count, *questions);
    // Set once, by the first increment taken; a later one with an earlier time does not move it.
    if (!totals.started_at) totals.started_at = format_rfc3339(*at);
    Day& day = totals.days[statistics_day(*at)];
    day.voice_count = statistics_add(day.voice_count, *voices);
    day.question_count = statistics_add(day.question_count, *questions);
    day.voice_words = statistics_add(day.voice_words, *words);
    day.voice_duration_ms = statistics_add(day.voice_duration_ms, *duration);
  }
  // One step per upload, however many increments it took; a pure repeat leaves the version as it
  // was.
  if (took) ++totals.version;
  while (totals.days.size() > kStatisticsMaxDays) totals.days.erase(totals.days.begin());
  return test::Reply::json(200, json{{"acknowledged_sequence", last}, {"statistics", snapshot(totals)}}.dump());
}

// Takes no lock: both callers already hold m_, and a std::mutex must not be locked twice by one
// thread.
json StatisticsService::snapshot(const Totals& totals) const {
  json daily = json::array();
  for (const auto& [date, day] : totals.days)
    daily.push_back({{"date", date},
                     {"voice_count", day.voice_count},
                     {"question_count", day.question_count},
                     {"voice_words", day.voice_words},
                     {"voice_duration_ms", day.voice_duration_ms}});
  return json{{"voice_words", totals.voice_words},
              {"voice_duration_ms", totals.voice_duration_ms},
              {"voice_count", totals.voice_count},
              {"question_count", totals.question_count},
              {"started_at", totals.started_at ? json(*totals.started_at) : json(nullptr)},
              {"version", totals.version},
              {"timezone", "Asia/Shanghai"},
              {"daily", daily}};
}

}  // namespace parlino::devserver
