// History feedback on the account service: POST "/v1/feedback" takes a multipart form of "meta" (a
// JSON object with a UUID "client_feedback_id"), an optional "audio" and an optional "diagnostics"
// part, and answers a ticket. The same feedback id answers the same ticket again. In memory.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/multipart.h"

namespace parlino::devserver {

class FeedbackService {
 public:
  struct Received {
    std::string account;
    std::string ticket_no;
    std::vector<test::ReceivedPart> parts;
  };

  // The answer for "/v1/feedback", none for any other path; `account` is the request's signed-in
  // account, whose bearer the caller has checked.
  std::optional<test::Reply> answer(const std::string& account, const test::RecordedRequest& request);
  std::vector<Received> received() const;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::string> tickets_;  // by client feedback id
  std::vector<Received> received_;
};

}  // namespace parlino::devserver
