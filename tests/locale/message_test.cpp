/*
 * Checks how messages and errors for the interface are built, compared, written as JSON and turned
 * into text. A message keeps an id and named values, and becomes text only when asked, in the
 * language current at that moment. UiError adds optional details to a message, and from_error
 * picks the most fitting one out of an error's chain of links and nested causes. The tests that
 * format text depend on the process-wide language, so they set it themselves where the wording
 * matters.
 */
#include "locale/message.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "locale/locale.h"
#include "language_fixture.h"

namespace parlino::locale {
namespace {

using nlohmann::json;

MessageValue num(double v) { return MessageValue::number(v); }
MessageValue str(std::string v) { return MessageValue::string(std::move(v)); }

TEST(LocalizedMessage, WithValuesSortsByNameAndLaterPairWins) {
  // Four pairs leave three values, because the second "a" replaces the first. Names sort by byte
  // value, which puts "B" before "a" in the JSON text.
  auto m = LocalizedMessage::with_values(
      "x.y", {{"b", num(1)}, {"a", str("first")}, {"B", MessageValue::boolean(true)}, {"a", str("second")}});
  ASSERT_EQ(m.values().size(), 3u);
  EXPECT_EQ(m.values().at("a"), str("second"));
  EXPECT_EQ(json(m).dump(), R"({"id":"x.y","values":{"B":true,"a":"second","b":1.0}})");
}

TEST(LocalizedMessage, EqualityIgnoresGivenOrderAndNaNNeverEquals) {
  EXPECT_EQ(LocalizedMessage::with_values("id", {{"a", num(1)}, {"b", str("x")}}),
            LocalizedMessage::with_values("id", {{"b", str("x")}, {"a", num(1)}}));
  // The kind of a value is part of equality: the number 1 and the string "1" differ even if they
  // would read the same.
  EXPECT_NE(LocalizedMessage::with_values("id", {{"a", num(1)}}), LocalizedMessage::with_values("id", {{"a", str("1")}}));
  const auto nan = LocalizedMessage::with_values("id", {{"a", num(std::nan(""))}});
  // NaN is unequal to itself, so a message that holds one doesn't even equal its own copy. Code
  // that uses equality to detect a change would see one each time.
  const auto copy = nan;
  EXPECT_NE(nan, copy);
}

TEST(MessageValue, JsonForms) {
  struct Case {
    MessageValue value;
    std::string json;
  };
  // A number is written as floating point, so 5 becomes 5.0, while a count stays an integer. That
  // keeps 18446744073709551615 exact, which a double can't hold. JSON has no form for NaN or the
  // infinities, so they become null.
  const Case cases[] = {
      {num(5), "5.0"},
      {num(0), "0.0"},
      {num(2.5), "2.5"},
      {num(0.1), "0.1"},
      {num(std::nan("")), "null"},
      {num(std::numeric_limits<double>::infinity()), "null"},
      {num(-std::numeric_limits<double>::infinity()), "null"},
      {MessageValue::boolean(false), "false"},
      {str("say \"hi\"\n"), R"("say \"hi\"\n")"},
      {MessageValue::count(12), "12"},
      {MessageValue::count(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(json(c.value).dump(), c.json) << c.value.debug();
}

TEST(LocalizedMessage, AppendJsonMatchesJsonValue) {
  const auto m = LocalizedMessage::with_values("native.capsule.handsFree", {{"shortcut", str("Right Alt")}});
  std::string out = "prefix:";
  // The text already in the string is kept, and the JSON goes after it.
  append_json(out, m);
  EXPECT_EQ(out, "prefix:" + json(m).dump());
  std::string empty;
  append_json(empty, LocalizedMessage("a.b"));
  EXPECT_EQ(empty, R"({"id":"a.b","values":{}})");
}

TEST(UiError, FlatJsonWritesOnlyPresentMembers) {
  // An absent code, status or diagnostic id leaves its member out altogether instead of writing
  // null, but "values" is written even when empty.
  UiError bare{LocalizedMessage("native.app.action_failed"), {}, {}, {}};
  EXPECT_EQ(json(bare), json::parse(R"({"id":"native.app.action_failed","values":{}})"));

  UiError full{LocalizedMessage::with_values("native.auth.passwordMin", {{"count", num(12)}}), "weak_password", 422,
               "3f0c"};
  const json j = full;
  EXPECT_EQ(j, json::parse(R"({"id":"native.auth.passwordMin","values":{"count":12.0},"code":"weak_password",
                               "status":422,"diagnosticId":"3f0c"})"));
  // The JSON library compares 422 and 422.0 as equal, so the comparison above would not notice a
  // status written as floating point.
  EXPECT_TRUE(j["status"].is_number_integer());
}

// The search goes from most to least specific: a UiError at the root, then the outermost message
// among the links, then the causes nested under the root, and last the fallback id. A UiError
// therefore beats a message only when it is the root itself. Nested under a plain root, it loses
// to a message added by context.
TEST(UiError, FromErrorSearchOrder) {
  const UiError coded{LocalizedMessage("native.auth.sessionExpired"), "session_expired", 401, {}};
  const LocalizedMessage outer("native.app.action_failed");
  const LocalizedMessage inner("native.auth.accountChanged");
  struct Case {
    std::string name;
    Error error;
    UiError expected;
  };
  std::vector<Case> cases;
  cases.push_back({"UiError root beats an outer message", Error(coded).context(outer), coded});
  // Context wraps outwards, so the chain reads outer, "io", inner, and the search meets outer
  // first.
  cases.push_back({"outermost message wins", Error(inner).context("io").context(outer), UiError{outer, {}, {}, {}}});
  cases.push_back({"message context over plain text", Error("disk full").context(inner), UiError{inner, {}, {}, {}}});
  cases.push_back({"no message gives the fallback", Error("socket closed").context("while sending"),
                   UiError{LocalizedMessage("fallback.id"), {}, {}, {}}});
  // Nested causes of the root are searched last, and only when no link holds either type.
  cases.push_back({"nested UiError cause", Error::with_cause(std::string("request failed"), Error(coded)), coded});
  // The outer chain holds only plain text, so the search enters the nested error and finds the
  // message there.
  cases.push_back({"nested message cause",
                   Error::with_cause(std::string("request failed"), Error("x").context(inner)).context("outer text"),
                   UiError{inner, {}, {}, {}}});
  cases.push_back({"link message beats nested UiError",
                   Error::with_cause(std::string("request failed"), Error(coded)).context(outer),
                   UiError{outer, {}, {}, {}}});
  for (const auto& c : cases) EXPECT_EQ(UiError::from_error(c.error, "fallback.id"), c.expected) << c.name;
}

TEST(UiError, FallbackWritesEmptyValues) {
  const auto e = UiError::from_error(Error("plain"), "native.app.action_failed");
  EXPECT_EQ(json(e).dump(), R"({"id":"native.app.action_failed","values":{}})");
}

TEST(Messages, DebugRenderingsNameTypeAndFields) {
  const auto m = LocalizedMessage::with_values("a.b", {{"n", num(3)}, {"s", str("x")}, {"t", MessageValue::boolean(true)}});
  // A number shows its decimal part, as in 3.0, and the rendering of UiError below writes an unset
  // field as "absent" rather than dropping it as the JSON does.
  EXPECT_EQ(m.debug(), R"(LocalizedMessage { id: "a.b", values: {"n": Number(3.0), "s": String("x"), "t": Bool(true)} })");
  const UiError e{m, "c", {}, "d"};
  EXPECT_EQ(e.debug(), R"(UiError { message: )" + m.debug() + R"(, code: "c", status: absent, diagnostic_id: "d" })");
}

TEST(Messages, TextAndDisplayTextFormatInTheCurrentLanguage) {
  fixture::use_language("en-US");
  const LocalizedMessage m("native.app.action_failed");
  EXPECT_EQ(m.text(), "Could not complete this action. Try again.");
  EXPECT_EQ(display_text(m), m.text());
  // Only the message is shown to the user. The code, status and diagnostic id stay out of the
  // text.
  EXPECT_EQ(display_text(UiError{m, "code", 500, "diag"}), m.text());
  // As an error link, the message shows its text.
  EXPECT_EQ(Error("io").context(m).message(), m.text());
  fixture::use_language("de-DE");
  // The same object now gives German text, because the wording is looked up on each call and not
  // kept in the message.
  EXPECT_EQ(m.text(), "Diese Aktion konnte nicht abgeschlossen werden. Versuche es erneut.");
  // These tests have no fixture to restore the language, so it is put back here for tests that run
  // later in the process.
  fixture::use_language("en-US");
}

TEST(Messages, TextOfUnknownIdIsTheFallbackText) {
  log::Capture capture("warn");
  EXPECT_EQ(LocalizedMessage("native.no.such_id").text(), "This message is unavailable.");
  const auto warnings = capture.with_message("missing bundled message");
  // Stops the test if the count is wrong, since the next lines index the first warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("message_id")->to_string(), "native.no.such_id");
  EXPECT_EQ(warnings[0].target, "parlino_client::locale");
}

}  // namespace
}  // namespace parlino::locale
