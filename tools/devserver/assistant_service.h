// The account service's assistant for development: POST "/v1/assistant/respond" streams an answer
// as "data:" lines in small chunks with short pauses. Answers are given in turn from a list, or
// echo the question; every answer carries two web sources and the delivery "insert" for a
// question that starts with "insert", else "reply".
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "support/http_server.h"

namespace parlino::devserver {

inline constexpr std::string_view kAssistantRespondPath = "/v1/assistant/respond";

class AssistantService {
 public:
  explicit AssistantService(std::vector<std::string> answers = {}) : answers_(std::move(answers)) {}
  // One answer per line of the file; blank lines are skipped.
  [[nodiscard]] static Result<std::vector<std::string>> read_answers(const std::filesystem::path& file);

  // The streamed answer; 400 without the snapshot header or for a body that is not a request.
  test::Reply answer(const test::RecordedRequest& request);

 private:
  std::vector<std::string> answers_;
  std::mutex m_;
  std::size_t next_ = 0;
};

}  // namespace parlino::devserver
