// Recording stand-ins for the neighbours of the transforms service: the writing toolkit, the
// voice bar's rewrite-processing capsule and the dictionary notice.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dictionary_notice/press.h"
#include "productivity_service/service.h"
#include "transforms/rewrite_capsule.h"

namespace parlino::test {

// One recorded run_text_rewrite call. An absent transform or request id is kept as an empty string
// and an absent revision as 0; only the prompt still shows whether it was given.
struct RewriteRequest {
  std::string text;
  std::string transform_id;
  std::optional<std::string> prompt;
  std::string request_id;
  std::uint64_t revision = 0;
};

// Answers from plain fields that a test sets beforehand, and records what it was asked.
class FakeProductivity final : public productivity_service::ToolkitPort {
 public:
  rt::Task<Result<nlohmann::json>> state() override {
    ++state_reads;
    co_return toolkit_state;
  }
  rt::Task<Result<std::string>> run_text_rewrite(std::optional<std::uint64_t> revision, std::string text,
                                                 std::optional<std::string> transform_id,
                                                 std::optional<std::string> prompt,
                                                 std::optional<std::string> request_id) override {
    // Recorded before the hook runs, so while_running can already look at this request in
    // requests.
    requests.push_back({std::move(text), transform_id.value_or(""), std::move(prompt), request_id.value_or(""),
                        revision.value_or(0)});
    if (while_running) while_running();
    // Read after the hook, so while_running can still change the answer of the request in flight.
    co_return answer;
  }

  Result<nlohmann::json> toolkit_state = nlohmann::json{{"account_revision", 0}, {"transforms", nlohmann::json::array()}};
  Result<std::string> answer = std::string("rewritten");
  std::function<void()> while_running;  // runs while the request is in flight
  std::vector<RewriteRequest> requests;
  int state_reads = 0;
};

// Records calls under a mutex, so they may come from another thread than the test's.
class FakeRewriteCapsule final : public transforms::RewriteCapsulePort {
 public:
  // The arguments of one end_rewrite_processing call; the defaulted comparison lets a test compare
  // whole lists.
  struct Ended {
    bool only_this_session;
    std::uint64_t session_id;
    bool operator==(const Ended&) const = default;
  };
  bool show_rewrite_processing(std::uint64_t session_id) override {
    std::lock_guard lock(mutex);
    shown.push_back(session_id);
    // The session is recorded in shown even when accepts is false and the call is refused.
    return accepts;
  }
  void end_rewrite_processing(bool only_this_session, std::uint64_t session_id) override {
    std::lock_guard lock(mutex);
    ended.push_back({only_this_session, session_id});
  }
  // Returns a copy made under the lock, so the caller can inspect it while more calls arrive.
  std::vector<Ended> ends() const {
    std::lock_guard lock(mutex);
    return ended;
  }

  bool accepts = true;
  mutable std::mutex mutex;
  std::vector<std::uint64_t> shown;
  std::vector<Ended> ended;
};

class FakeNoticeRuntime final : public dictionary_notice::NoticeRuntime {
 public:
  void press_down() override { ++presses; }
  void reset() override { ++resets; }
  // Ignores the check itself: it echoes the current revision, or fails with the text of refusal
  // when a test has set one.
  Result<std::uint64_t> check_action(const dictionary_notice::ActionCheck&, std::uint64_t current) override {
    if (refusal) return fail(*refusal);
    return current;
  }
  void queue(std::string account_id, std::uint64_t revision, nlohmann::json entry) override {
    std::lock_guard lock(queued_mutex);
    // Kept as one JSON object with the keys account, revision and entry, so a test can compare it
    // in one step.
    queued.push_back({{"account", account_id}, {"revision", revision}, {"entry", std::move(entry)}});
  }
  // A copy made under the lock, like FakeRewriteCapsule::ends.
  std::vector<nlohmann::json> queued_entries() {
    std::lock_guard lock(queued_mutex);
    return queued;
  }
  std::optional<std::string> refusal;
  std::mutex queued_mutex;
  std::vector<nlohmann::json> queued;
  int presses = 0;
  int resets = 0;
};

}  // namespace parlino::test
