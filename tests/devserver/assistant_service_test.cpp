/*
 * Calls the assistant service directly, with no socket or process, and rebuilds the event stream
 * from the reply's body and its timed chunks. The tests cover the echo, the scripted answers taken
 * in turn, the choice between replying and inserting, and the refusals with status 400.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "devserver/assistant_service.h"

namespace parlino::devserver {
namespace {

using nlohmann::json;

test::RecordedRequest respond(std::string question, bool snapshot = true) {
  test::RecordedRequest request;
  request.method = "POST";
  request.target = std::string(kAssistantRespondPath);
  request.body = json{{"contexts", json::array()}, {"messages", {{{"role", "user"}, {"content", question}}}}}.dump();
  if (snapshot) request.headers.emplace_back("X-Parlino-Assistant-Snapshot", "1");
  return request;
}

// The events of the whole streamed body, in order.
std::vector<json> events_of(const test::Reply& reply) {
  // Chunks may split an event anywhere, so they are joined before the text is cut into lines. Six
  // characters precede the JSON on each line and are skipped.
  std::string body = reply.body;
  for (const auto& [pause, text] : reply.chunks) body += text;
  std::vector<json> out;
  std::size_t at = 0;
  for (std::size_t end; (end = body.find('\n', at)) != std::string::npos; at = end + 1)
    out.push_back(json::parse(body.substr(at + 6, end - at - 6)));
  return out;
}

// Events without a "delta" add nothing, so the sources and the closing event do not disturb the
// text.
std::string answer_text(const std::vector<json>& events) {
  std::string text;
  for (const auto& e : events) text += e.value("delta", "");
  return text;
}

TEST(DevAssistantServiceTest, StreamsEchoesOrScriptedAnswersInChunks) {
  AssistantService echo;
  auto reply = echo.answer(respond("what time is it"));
  ASSERT_EQ(reply.status, 200);
  EXPECT_GT(reply.chunks.size(), 2u);
  auto events = events_of(reply);
  EXPECT_EQ(answer_text(events), "You asked: what time is it");
  EXPECT_EQ(events.front()["delivery"], "reply");
  EXPECT_EQ(events.back(), (json{{"done", true}}));
  std::size_t sources = 0;
  for (const auto& e : events) sources += e.contains("sources") ? e["sources"].size() : 0;
  EXPECT_EQ(sources, 2u);

  AssistantService scripted({"first answer", "second answer"});
  EXPECT_EQ(answer_text(events_of(scripted.answer(respond("a")))), "first answer");
  // The scripted text does not depend on the question, but the delivery does: this wording gives
  // "insert" where the plain question above gave "reply".
  auto insert = events_of(scripted.answer(respond("Insert a greeting")));
  EXPECT_EQ(answer_text(insert), "second answer");
  EXPECT_EQ(insert.front()["delivery"], "insert");
}

TEST(DevAssistantServiceTest, RefusesRequestsWithoutTheSnapshotHeaderOrABody) {
  AssistantService service;
  EXPECT_EQ(service.answer(respond("q", false)).status, 400);
  // Starts from a valid request and spoils only the body, so the 400 cannot come from a missing
  // header.
  auto bad = respond("q");
  bad.body = "{\"messages\":[]}";
  EXPECT_EQ(service.answer(bad).status, 400);
  bad.body = "not json";
  EXPECT_EQ(service.answer(bad).status, 400);
}

}  // namespace
}  // namespace parlino::devserver
