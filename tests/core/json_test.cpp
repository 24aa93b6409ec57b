/*
 * Checks that the JSON helpers return failures as values holding a JsonError, with a position for
 * syntax errors and without one for shape errors. Texts go through parse_json, parse_ordered_json
 * or decode_json; Sample, with its two conversion functions, stands for a type that callers decode
 * and encode. The depth and member limits are tried at their exact value and one past it, so a
 * change in how either is counted shows up here.
 */
#include "core/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace parlino {
namespace {

struct Sample {
  std::string name;
  std::optional<int> count;
};
// The library finds this by argument-dependent lookup, so it must stay in Sample's namespace. `at`
// and `get_to` throw on a missing or mistyped name, which decode_json has to turn into an error
// value.
void from_json(const nlohmann::json& j, Sample& s) {
  j.at("name").get_to(s.name);
  s.count = optional_member<int>(j, "count");
}
void to_json(nlohmann::json& j, const Sample& s) {
  // This assignment replaces all of `j`, so it has to come before put_optional adds to it.
  j = nlohmann::json{{"name", s.name}};
  put_optional(j, "count", s.count);
}

TEST(Json, SyntaxErrorsCarryLineAndColumn) {
  struct Case {
    std::string_view text;
    std::size_t line, column;
  };
  // Positions count from 1 and point at the offending character: x is the 7th of its line. Text
  // that ends too soon is reported one past its last character, so "[1, 2", with 5 characters,
  // gives column 6.
  for (const auto& c : {Case{"{\"a\": x}", 1, 7}, Case{"{\n  \"a\": 1,\n  \"b\" 2\n}", 3, 7}, Case{"[1, 2", 1, 6},
                        Case{"", 1, 1}}) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r) << c.text;
    const auto* e = r.error().find<JsonError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->line, c.line) << c.text;
    EXPECT_EQ(e->column, c.column) << c.text;
    // The library's own prefix must be gone from the message; the position is added only to the
    // outer error's text.
    EXPECT_FALSE(e->message.starts_with("[json.exception")) << e->message;
    EXPECT_NE(r.error().message().find(" at line "), std::string::npos);
  }
  EXPECT_EQ(parse_json(R"({"a": [1, "x"]})").value()["a"][1], "x");
}

TEST(Json, HostileDocumentsFailAsValues) {
  const auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  struct Case {
    std::string text;
    std::string_view message;
  };
  // 1e999 is beyond a double's range of about 1.8e308. The unclosed runs must report their depth
  // and not the missing end, so the limit has to act while the text is being read. In the last
  // case the object itself counts as a level, which puts its arrays one over.
  const Case cases[] = {
      {"1e999", "number out of range"},
      {R"({"expires_in": -1e400})", "number out of range"},
      {nested(kMaxJsonDepth + 1, '[', ']'), "document nested deeper than 128 levels"},
      {std::string(200'000, '['), "document nested deeper than 128 levels"},
      {std::string(100'000, '[') + std::string(100'000, '{'), "document nested deeper than 128 levels"},
      {std::string(R"({"a":)") + nested(kMaxJsonDepth, '[', ']') + "}", "document nested deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    // The texts run to 200,000 characters, so only their start is printed.
    ASSERT_FALSE(r) << c.text.substr(0, 40);
    ASSERT_NE(r.error().find<JsonError>(), nullptr);
    EXPECT_EQ(r.error().find<JsonError>()->message, c.message);
    EXPECT_FALSE(decode_json<nlohmann::json>(c.text));
  }
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, '[', ']')));
  EXPECT_TRUE(parse_json(std::string(R"({"a":)") + nested(kMaxJsonDepth - 1, '[', ']') + "}"));
  EXPECT_EQ(decode_json<nlohmann::json>(R"({"n": 1.5e300})").value()["n"], 1.5e300);
}

// An ordered parse keeps the text's member order and refuses an object too large to build in time
// or with a repeated key.
TEST(Json, OrderedParseKeepsOrderAndBoundsAnObjectsMembers) {
  // With 2 members, "wide" becomes {"k0": 0,"k1": 1}. At the limit the document holds two members
  // more in all, "list" and "wide", and still parses: the bound is on each object, not on the
  // total.
  const auto object = [](std::size_t members) {
    std::string text = "{\"list\": [{}, {}], \"wide\": {";
    for (std::size_t i = 0; i < members; ++i) text += fmt::format("{}\"k{}\": {}", i ? "," : "", i, i);
    return text + "}}";
  };
  auto kept = parse_ordered_json(R"({"z": 1, "a": {"y": 2, "b": 3}})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->dump(), R"({"z":1,"a":{"y":2,"b":3}})");
  EXPECT_TRUE(parse_ordered_json(object(kMaxOrderedJsonMembers)));
  auto refused = parse_ordered_json(object(kMaxOrderedJsonMembers + 1));
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().find<JsonError>(), nullptr);
  EXPECT_EQ(refused.error().find<JsonError>()->message, "object with more than 1024 members");
  // The plain parse builds a sorted object and has no such bound.
  EXPECT_TRUE(parse_json(object(100'000)));
  // A repeated key, which the ordered object would drop, is refused at any depth; the same key in
  // sibling objects is not repeated.
  for (std::string_view text : {R"({"a": 1, "a": 2})", R"({"args": {"request": {"kind": "snippet", "kind": "settings"}}})",
                                R"([{"x": [{"k": 1, "k": 1}]}])"}) {
    auto repeated = parse_ordered_json(text);
    ASSERT_FALSE(repeated) << text;
    EXPECT_EQ(repeated.error().find<JsonError>()->message, "object with a repeated key") << text;
  }
  // Here "k" is a member of the root and of four objects below it, once in each, so names have to
  // be tracked separately for each open object.
  EXPECT_TRUE(parse_ordered_json(R"({"a": {"k": 1}, "b": {"k": 2}, "k": [{"k": 3}, {"k": 4}]})"));
}

TEST(Json, ErrorsNeverQuoteTheDocument) {
  // The marker sits in an unfinished string, a bare word, trailing text, a key with a byte invalid
  // in UTF-8 and the tail of an oversized number, as each can fail at a different point of the
  // parse.
  for (std::string_view text : {R"({"access_token": "eyJSECRETPREFIX)", R"({"access_token": eyJSECRETPREFIX})",
                                "eyJSECRETPREFIX", "[1, 2] eyJSECRETPREFIX", "{\"eyJSECRETPREFIX\xff\": 1}",
                                "1e999999eyJSECRETPREFIX"}) {
    auto r = parse_json(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().report().find("SECRET"), std::string::npos) << r.error().report();
    // A quote may be cut before SECRET, so the words with which the library introduces quoted
    // input must be absent as well.
    EXPECT_EQ(r.error().report().find("last read"), std::string::npos) << r.error().report();
  }
}

TEST(Json, DecodeReportsShapeErrorsWithoutPosition) {
  auto ok = decode_json<Sample>(R"({"name": "n", "count": null})");
  ASSERT_TRUE(ok) << ok.error().report();
  EXPECT_EQ(ok->count, std::nullopt);
  EXPECT_EQ(decode_json<Sample>(R"({"name": "n", "count": 3})").value().count, 3);

  auto wrong = decode_json<Sample>(R"({"name": 5})");
  ASSERT_FALSE(wrong);
  const auto* e = wrong.error().find<JsonError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->line, 0u);
  EXPECT_EQ(wrong.error().message(), e->message);

  // A number in quotes is not converted, and a syntax error fails decoding too.
  EXPECT_FALSE(decode_json<Sample>(R"({"name": "n", "count": "3"})"));
  EXPECT_FALSE(decode_json<Sample>("{"));
}

TEST(Json, OptionalMembersAreOmittedWhenAbsent) {
  EXPECT_EQ(nlohmann::json(Sample{"n", std::nullopt}).dump(), R"({"name":"n"})");
  // The plain json type sorts its keys, so "count" comes first although to_json sets "name" first.
  EXPECT_EQ(nlohmann::json(Sample{"n", 2}).dump(), R"({"count":2,"name":"n"})");
}

TEST(Json, MemberLookupIsLenient) {
  const auto object = nlohmann::json::parse(R"({"code": "X", "n": 2})");
  EXPECT_EQ(string_member(object, "code"), "X");
  // A member of another type counts as absent, and so does any lookup in a value that is not an
  // object, even an array containing "code".
  EXPECT_EQ(string_member(object, "n"), std::nullopt);
  EXPECT_EQ(string_member(object, "missing"), std::nullopt);
  EXPECT_EQ(string_member(nlohmann::json::array({"code"}), "code"), std::nullopt);
  EXPECT_EQ(find_member(nlohmann::json("text"), "code"), nullptr);
}

}  // namespace
}  // namespace parlino
