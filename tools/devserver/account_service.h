// The account service of the development service: sign-in and sessions (SignInService), voice
// permits for sessions on the speech service's origin, the capabilities, task receipts and
// abandonment, presence and prewarm, smart cleanup, the writing toolkit (ToolkitService), the account
// statistics and task status (StatisticsService), history feedback (FeedbackService); answers as
// the account service's contracts say.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "assistant_service.h"
#include "core/time.h"
#include "dictionary_service.h"
#include "feedback_service.h"
#include "sign_in_service.h"
#include "statistics_service.h"
#include "toolkit_service.h"
#include "support/http_server.h"

namespace parlino::devserver {

// The development account's cleanup: white space collapsed, the first letter upper-cased and a
// full stop added when the text ends without closing punctuation. The speech service's finals in a
// cleanup mode and "/v1/smart-cleanup" answer it.
std::string cleaned(std::string_view text);

class AccountService {
 public:
  // `endpoint` gives the speech endpoint of a session id on the origin the client speaks to; without
  // a toolkit the account's toolkit is kept in memory.
  AccountService(std::shared_ptr<SignInService> sign_in,
                 std::function<std::string(const std::string& session_id)> endpoint,
                 std::shared_ptr<ToolkitService> toolkit = nullptr,
                 std::shared_ptr<DictionaryService> dictionary = nullptr,
                 std::shared_ptr<AssistantService> assistant = nullptr,
                 std::shared_ptr<StatisticsService> statistics = nullptr,
                 std::shared_ptr<FeedbackService> feedback = nullptr);

  test::Reply answer(const test::RecordedRequest& request);
  // The recognition languages the capabilities offer (at most four of them chosen together);
  // "en" alone unless set.
  void offer_languages(std::vector<std::string> codes);
  // Whether `authorization` is "Bearer " and the credential of a permit for the session that is
  // neither revoked, abandoned nor past its active deadline.
  bool admits(std::string_view session_id, std::string_view authorization) const;

 private:
  struct Permit {
    std::string task_id;
    std::string credential;
    SystemTime active_not_after;
  };
  test::Reply permit(const test::RecordedRequest& request);
  static test::Reply cleanup(const test::RecordedRequest& request);

  std::shared_ptr<SignInService> sign_in_;
  std::function<std::string(const std::string&)> endpoint_;
  std::shared_ptr<ToolkitService> toolkit_;
  std::shared_ptr<DictionaryService> dictionary_;
  std::shared_ptr<AssistantService> assistant_;
  std::shared_ptr<StatisticsService> statistics_;
  std::shared_ptr<FeedbackService> feedback_;
  mutable std::mutex m_;
  std::map<std::string, Permit> permits_;             // by session id
  std::vector<std::string> languages_{"en"};          // under m_
};

}  // namespace parlino::devserver
