/*
 * Turns a question posted as JSON into a scripted event stream, built whole in memory and paced by
 * the pause stored with each chunk. A request passes the method, header and body checks first;
 * then a text is picked, cut at spaces into pieces, and each piece is wrapped as one JSON event.
 * The opening event tells the delivery and the search state, the pieces follow, and a done event
 * ends the stream. Concurrent requests share the turn counter, which is advanced under the mutex.
 */
#include "assistant_service.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "replies.h"

namespace parlino::devserver {
namespace {

using nlohmann::json;

constexpr std::size_t kWordsPerChunk = 3;
constexpr std::chrono::milliseconds kChunkPause{40};

// The question of a well-formed request body; none otherwise.
std::optional<std::string> question_of(const std::string& body) {
  // Parsing without exceptions gives a discarded value for malformed text, which then fails the
  // object check.
  const json request = json::parse(body, nullptr, false);
  if (!request.is_object()) return std::nullopt;
  const auto contexts = request.find("contexts");
  const auto messages = request.find("messages");
  if (contexts == request.end() || !contexts->is_array() || messages == request.end() || !messages->is_array() ||
      messages->empty())
    return std::nullopt;
  // The last message alone is the question; earlier ones are not looked at.
  const json& last = messages->back();
  if (!last.is_object() || !last.contains("content") || !last["content"].is_string()) return std::nullopt;
  return last["content"].get<std::string>();
}

// dump() escapes line breaks inside strings, so an event stays on a single line.
std::string data_line(const json& event) { return "data: " + event.dump() + "\n"; }

bool starts_with_insert(std::string_view question) {
  if (question.size() < 6) return false;
  std::string head(question.substr(0, 6));
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == "insert";
}

}  // namespace

Result<std::vector<std::string>> AssistantService::read_answers(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return fail("cannot read the answers file " + file.string());
  std::vector<std::string> answers;
  for (std::string line; std::getline(in, line);)
    if (line.find_first_not_of(" \t\r") != std::string::npos) answers.push_back(line);
  return answers;
}

test::Reply AssistantService::answer(const test::RecordedRequest& request) {
  if (request.method != "POST") return error_reply(405, "method_not_allowed", "use POST");
  const std::string* snapshot = request.header("X-Parlino-Assistant-Snapshot");
  if (!snapshot || *snapshot != "1") return error_reply(400, "invalid_request", "the snapshot header is missing");
  const auto question = question_of(request.body);
  if (!question) return error_reply(400, "invalid_request", "the body is not an assistant request");

  std::string text;
  {
    std::lock_guard lock(m_);
    // The counter runs on and the remainder wraps it: with two answers, calls 0, 1 and 2 give the
    // first, the second and the first again.
    text = answers_.empty() ? "You asked: " + *question : answers_[next_++ % answers_.size()];
  }
  const std::string delivery = starts_with_insert(*question) ? "insert" : "reply";

  // The words of the answer in small pieces, each chunk after a short pause.
  std::vector<std::string> pieces;
  std::string piece;
  std::size_t words = 0;
  for (char c : text) {
    piece.push_back(c);
    // Cutting just after a space byte cannot split a UTF-8 character, and the space stays with its
    // piece, so the joined pieces give the text again: "a b c d" becomes "a b c " and "d".
    if (c == ' ' && ++words % kWordsPerChunk == 0) pieces.push_back(std::exchange(piece, {}));
  }
  if (!piece.empty()) pieces.push_back(piece);

  const json sources = json::array(
      {json{{"index", 1}, {"title", "Parlino help"}, {"url", "https://example.com/help"}, {"site_name", "Example"}},
       json{{"index", 2}, {"title", "Parlino notes"}, {"url", "https://example.org/notes"}, {"site_name", "Example"}}});
  test::Reply reply;
  reply.status = 200;
  reply.headers.emplace_back("Content-Type", "text/event-stream");
  reply.end = test::BodyEnd::Chunked;
  reply.body = data_line(json{{"delta", ""}, {"delivery", delivery}, {"search_status", "searching"}});
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    json event{{"delta", pieces[i]}};
    if (i == 0) event["sources"] = sources;
    reply.chunks.emplace_back(kChunkPause, data_line(event));
  }
  reply.chunks.emplace_back(kChunkPause, data_line(json{{"done", true}}));
  return reply;
}

}  // namespace parlino::devserver
