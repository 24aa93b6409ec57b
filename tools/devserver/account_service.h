// The account service of the development service: one fixed account, its refresh and access
// tokens, voice permits for sessions on the speech service's origin, the capabilities, task
// receipts and abandonment, presence and prewarm, smart cleanup; answers as the account service's
// contracts say.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/time.h"
#include "support/http_server.h"

namespace parlino::devserver {

// What signs the client in: the account's e-mail, its refresh token and the device it is bound to.
struct DevAccount {
  std::string email;
  std::string refresh_token;
  std::string device_id;
};

// The development account's cleanup: white space collapsed, the first letter upper-cased and a
// full stop added when the text ends without closing punctuation. The speech service's finals in a
// cleanup mode and "/v1/smart-cleanup" answer it.
std::string cleaned(std::string_view text);

class AccountService {
 public:
  // `endpoint` gives the speech endpoint of a session id on the origin the client speaks to.
  AccountService(DevAccount account, std::function<std::string(const std::string& session_id)> endpoint);

  test::Reply answer(const test::RecordedRequest& request);
  // Whether `authorization` is "Bearer " and the credential of a permit for the session that is
  // neither revoked, abandoned nor past its active deadline.
  bool admits(std::string_view session_id, std::string_view authorization) const;

 private:
  struct Permit {
    std::string task_id;
    std::string credential;
    SystemTime active_not_after;
  };
  test::Reply refresh(const test::RecordedRequest& request);
  test::Reply permit(const test::RecordedRequest& request);
  static test::Reply cleanup(const test::RecordedRequest& request);
  bool authorised(const test::RecordedRequest& request);

  DevAccount account_;
  std::function<std::string(const std::string&)> endpoint_;
  mutable std::mutex m_;
  std::map<std::string, SystemTime> access_tokens_;  // token -> expiry
  std::map<std::string, Permit> permits_;             // by session id
};

}  // namespace parlino::devserver
