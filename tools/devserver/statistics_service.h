// The accounts' statistics on the account service: POST "/v1/account-statistics/increments" takes
// each stream's increments in sequence and acknowledges the last one taken, GET
// "/v1/account-statistics" answers the snapshot (days in Asia/Shanghai, at most 190), GET
// "/v1/tasks/<id>" answers a voice permit's task. In memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "support/http_server.h"

namespace parlino::devserver {

class StatisticsService {
 public:
  // With `reject_usage_signals` an upload that carries usage flags is refused as an older service
  // does: 422 with one "extra_forbidden" item per flag.
  explicit StatisticsService(bool reject_usage_signals = false) : reject_usage_signals_(reject_usage_signals) {}

  // The answer for the statistics paths, none for any other; `account` is the request's signed-in
  // account, whose bearer the caller has checked. `task_known` says whether a task id is one of a
  // voice permit.
  std::optional<test::Reply> answer(const std::string& account, const test::RecordedRequest& request,
                                    const std::function<bool(const std::string&)>& task_known);
  // The assistant named the task its parent: its status says so from now on.
  void accept_for_assistant(const std::string& task_id);

 private:
  struct Day {
    std::uint64_t voice_count = 0, question_count = 0, voice_words = 0, voice_duration_ms = 0;
  };
  struct Totals {
    std::map<std::string, std::uint64_t> acknowledged;  // by stream id
    std::uint64_t voice_words = 0, voice_duration_ms = 0, voice_count = 0, question_count = 0;
    std::optional<std::string> started_at;
    std::uint64_t version = 0;
    std::map<std::string, Day> days;  // by date in Asia/Shanghai
  };
  test::Reply take(const std::string& account, const nlohmann::json& body);
  nlohmann::json snapshot(const Totals& totals) const;

  bool reject_usage_signals_;
  std::mutex m_;
  std::map<std::string, Totals> accounts_;
  std::set<std::string> assistant_tasks_;
};

}  // namespace parlino::devserver
