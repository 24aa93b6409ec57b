#include <gtest/gtest.h>

#include "context/cleanup/record.h"

namespace parlino::context::cleanup {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TextFragment fragment(std::string text) { return TextFragment{std::move(text), false, false}; }

CleanupContextV1 titled(std::string title) {
  CleanupContextV1 r;
  r.document.window_title = fragment(std::move(title));
  return r;
}

TEST(CleanupRecordTest, CompactJsonHasEveryMemberInItsOrder) {
  EXPECT_EQ(write_compact(titled("notes.txt")),
            R"({"version":1,"document":{"window_title":{"text":"notes.txt","head_truncated":false,)"
            R"("tail_truncated":false},"page_title":null,"url":null},"input":{"before":null,"selected":null,)"
            R"("after":null},"nearby_text":[]})");

  CleanupContextV1 full = titled("Mail");
  full.document.page_title = TextFragment{"Inbox", false, true};
  full.document.url = "https://mail.example/inbox";
  full.input.before = TextFragment{"Dear \"Ann\",\n", true, false};
  full.input.selected = fragment("x");
  full.input.after = fragment("\tbye");
  full.nearby_text = {{NearbyTextSource::InputVisible, fragment("To: ann")},
                      {NearbyTextSource::VisibleWindow, fragment("Subject")}};
  const std::string json = write_compact(full);
  EXPECT_EQ(json,
            R"({"version":1,"document":{"window_title":{"text":"Mail","head_truncated":false,"tail_truncated":false},)"
            R"("page_title":{"text":"Inbox","head_truncated":false,"tail_truncated":true},)"
            R"("url":"https://mail.example/inbox"},"input":{"before":{"text":"Dear \"Ann\",\n","head_truncated":true,)"
            R"("tail_truncated":false},"selected":{"text":"x","head_truncated":false,"tail_truncated":false},)"
            R"("after":{"text":"\tbye","head_truncated":false,"tail_truncated":false}},"nearby_text":[)"
            R"({"source":"input_visible","fragment":{"text":"To: ann","head_truncated":false,"tail_truncated":false}},)"
            R"({"source":"visible_window","fragment":{"text":"Subject","head_truncated":false,"tail_truncated":false}}]})");
  EXPECT_EQ(full.payload_bytes(), json.size());
  EXPECT_EQ(read_cleanup_context(json).value(), full);
  EXPECT_TRUE(full.validate());
}

TEST(CleanupRecordTest, TheByteLimitIsInclusive) {
  CleanupContextV1 r;
  r.input.selected = fragment(repeat("中", 2000));
  r.input.after = fragment(repeat("中", 1000));
  r.input.before = fragment("");
  const std::uint64_t need = kPayloadLimit - r.payload_bytes();
  r.input.before = fragment(repeat("中", need / 3) + repeat("a", need % 3));
  ASSERT_EQ(r.payload_bytes(), 12288u);
  EXPECT_TRUE(r.validate());
  r.input.before->text += "a";
  ASSERT_EQ(r.payload_bytes(), 12289u);
  EXPECT_FALSE(r.validate());
}

TEST(CleanupRecordTest, TextThatIsNotUtf8HasTheLargestPayload) {
  EXPECT_EQ(titled("bad \xff byte").payload_bytes(), std::numeric_limits<std::uint64_t>::max());
  // Shrinking removes it; the rest of the record survives.
  CleanupContextV1 r = titled("notes");
  r.nearby_text = {{NearbyTextSource::VisibleWindow, fragment("\x80\x80")}};
  EXPECT_EQ(CleanupContextV1::normalized_for_policy(r, kBuiltInPolicy), titled("notes"));
}

TEST(CleanupRecordTest, ReadingIsStrict) {
  const std::string title = R"({"text":"t","head_truncated":false,"tail_truncated":false})";
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"version":1,"document":{},"input":{},"nearby_text":[]})", ""},
      {R"({"version":1,"document":{"window_title":null},"input":{"after":null},"nearby_text":[]})", ""},
      {R"({"version":255,"document":{},"input":{},"nearby_text":[]})", ""},
      {R"({"document":{},"input":{},"nearby_text":[]})", "missing field `version`"},
      {R"({"version":1,"document":{},"input":{}})", "missing field `nearby_text`"},
      {R"({"version":1,"document":{"window_title":{"text":"t","head_truncated":false}},"input":{},"nearby_text":[]})",
       "missing field `tail_truncated`"},
      {R"({"version":1,"document":{},"input":{},"nearby_text":[{"fragment":)" + title + "}]}",
       "missing field `source`"},
      {R"({"version":1,"document":{},"input":{},"nearby_text":[],"extra":1})", "unknown field `extra`"},
      {R"({"version":1,"document":{"title":null},"input":{},"nearby_text":[]})", "unknown field `title`"},
      {R"({"version":1,"version":1,"document":{},"input":{},"nearby_text":[]})", "duplicate field `version`"},
      {R"({"version":1,"document":{"url":null,"url":null},"input":{},"nearby_text":[]})", "duplicate field `url`"},
      {R"({"version":256,"document":{},"input":{},"nearby_text":[]})", "version"},
      {R"({"version":1,"document":{},"input":{},"nearby_text":[{"source":"elsewhere","fragment":)" + title + "}]}",
       "elsewhere"},
  };
  for (const auto& c : cases) {
    auto r = read_cleanup_context(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.json << ": " << r.error().report();
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_NE(r.error().report().find(c.error), std::string::npos) << r.error().report();
    }
  }
  // Read, but without information.
  EXPECT_FALSE(read_cleanup_context(cases[0].json)->validate());
}

TEST(CleanupRecordTest, CleanText) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\nb\rc", "a\nb\nc"},
      {std::string("x\0y", 3), "xy"},
      {"x\x1by", "xy"},
      {"x\u0085y\u007f", "xy"},
      {"a\tb\n", "a\tb\n"},
      {"zero\u200bwidth", "zero\u200bwidth"},
      {"\r\r\n", "\n\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_text(in), out) << in;
}

TEST(CleanupRecordTest, CleanUrl) {
  const std::string path512 = "https://example.com/" + repeat("a", 512 - 20);
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  https://user:secret@EXAMPLE.com:8443/a/b?q=1#top  ", "https://example.com:8443/a/b"},
      {"https://example.com", "https://example.com/"},
      {"http://example.com:80/x", "http://example.com/x"},
      {"https://example.com:443/", "https://example.com/"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"https://example.com/a/./b/../c", "https://example.com/a/c"},
      {path512, path512},
      {path512 + "a", std::nullopt},
      {"file:///etc/hosts", std::nullopt},
      {"mailto:ann@example.com", std::nullopt},
      {"about:blank", std::nullopt},
      {"data:text/plain,hi", std::nullopt},
      {"wss://example.com/", std::nullopt},
      {"not a url", std::nullopt},
      {"/relative/path", std::nullopt},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(clean_url(in), out) << in;
    if (out) {
      EXPECT_EQ(clean_url(*out), out) << "not idempotent: " << in;
    }
  }
}

TEST(CleanupRecordTest, ClippingKeepsWholeGraphemeClusters) {
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // five characters, one cluster
  struct Case {
    std::size_t max;
    bool keep_end;
    std::string text;
    bool head, tail;
  };
  const Case cases[] = {
      {4, false, "", false, true},
      {8, false, family + " ab", false, false},
      {7, false, family + " a", false, true},
      {4, true, " ab", true, false},
      {2, true, "ab", true, false},
  };
  for (const auto& c : cases) {
    TextFragment f = fragment(family + " ab");
    clip_fragment(f, c.max, c.keep_end);
    EXPECT_EQ(f, (TextFragment{c.text, c.head, c.tail})) << c.max << " " << c.keep_end;
  }
  // A flag once set stays.
  TextFragment f{"abc", true, false};
  clip_fragment(f, 2, false);
  EXPECT_EQ(f, (TextFragment{"ab", true, true}));
}

TEST(CleanupRecordTest, NormalisationClipsTheInputFragments) {
  CleanupContextV1 r;
  std::string before;
  for (int i = 0; i < 1600; ++i) before += static_cast<char>('a' + i % 26);
  r.input.before = fragment(before);
  r.input.after = fragment(repeat("z", 1001));
  r.document.window_title = fragment("title\r\n" + repeat("t", 300));
  const auto n = CleanupContextV1::normalized_for_policy(r, kBuiltInPolicy).value();
  EXPECT_EQ(n.input.before, (TextFragment{before.substr(100), true, false}));
  EXPECT_EQ(n.input.after, (TextFragment{repeat("z", 1000), false, true}));
  EXPECT_EQ(n.document.window_title, (TextFragment{"title\n" + repeat("t", 250), false, true}));
}

TEST(CleanupRecordTest, NormalisationSharesTheNearbyBudget) {
  CleanupContextV1 r;
  for (int i = 0; i < 40; ++i) r.nearby_text.push_back({NearbyTextSource::VisibleWindow, fragment(repeat("n", 200))});
  const auto n = CleanupContextV1::normalized_for_policy(r, kBuiltInPolicy).value();
  ASSERT_EQ(n.nearby_text.size(), 18u);
  for (std::size_t i = 0; i < 17; ++i) EXPECT_EQ(n.nearby_text[i].fragment, fragment(repeat("n", 200)));
  EXPECT_EQ(n.nearby_text[17].fragment, (TextFragment{repeat("n", 100), false, true}));
}

TEST(CleanupRecordTest, NormalisationFollowsThePolicy) {
  CleanupContextV1 big;
  big.input.before = fragment(repeat("中", 1500));
  big.input.selected = fragment(repeat("中", 2000));
  big.input.after = fragment(repeat("中", 1000));
  EXPECT_FALSE(CleanupContextV1::normalized_for_policy(big, {1, 0}));
  EXPECT_FALSE(CleanupContextV1::normalized_for_policy(big, {2, 12288}));
  CleanupContextV1 v2 = titled("x");
  v2.version = 2;
  EXPECT_FALSE(CleanupContextV1::normalized_for_policy(v2, kBuiltInPolicy));
  const auto capped = CleanupContextV1::normalized_for_policy(big, {1, 100000}).value();
  EXPECT_LE(capped.payload_bytes(), 12288u);
  EXPECT_GT(capped.payload_bytes(), 12288u - 3 * 128);
  EXPECT_EQ(capped.input.selected, big.input.selected);  // `after` shrinks first

  // 600 bytes: the nearby text goes in steps before `after` is touched; then `after` keeps its start.
  CleanupContextV1 tight;
  tight.input.after = fragment(repeat("a", 1000));
  tight.nearby_text = {{NearbyTextSource::VisibleWindow, fragment(repeat("n", 300))}};
  const auto n = CleanupContextV1::normalized_for_policy(tight, {1, 600}).value();
  EXPECT_TRUE(n.nearby_text.empty());
  ASSERT_TRUE(n.input.after);
  const std::size_t kept = n.input.after->text.size();
  EXPECT_EQ((1000 - kept) % 128, 0u);
  EXPECT_TRUE(n.input.after->tail_truncated);
  EXPECT_LE(n.payload_bytes(), 600u);
  CleanupContextV1 one_step_less = n;
  one_step_less.input.after->text = repeat("a", kept + 128);
  EXPECT_GT(one_step_less.payload_bytes(), 600u);
}

TEST(CleanupRecordTest, AShrinkThatLeavesANearbyTextBlankRemovesIt) {
  CleanupContextV1 r = titled("notes");
  const std::uint64_t limit = r.payload_bytes() + 10;
  r.nearby_text = {{NearbyTextSource::VisibleWindow, fragment(repeat("\n", 130) + repeat("x", 10))}};
  EXPECT_EQ(CleanupContextV1::normalized_for_policy(r, {1, limit}), titled("notes"));
}

TEST(CleanupRecordTest, NormalisationNeedsInformation) {
  CleanupContextV1 r;
  r.document.url = "file:///home/ann/notes.txt";
  EXPECT_FALSE(CleanupContextV1::normalized_for_policy(r, kBuiltInPolicy));
  // An empty present title is information until a shrinking step removes it.
  const auto empty_title = CleanupContextV1::normalized_for_policy(titled("\x01\x02"), kBuiltInPolicy);
  EXPECT_EQ(empty_title, titled(""));
}

TEST(CleanupRecordTest, ValidateRefusesWhatNormalisationWouldChange) {
  std::vector<std::pair<std::string, CleanupContextV1>> cases;
  auto add = [&](std::string what, auto edit) {
    CleanupContextV1 r = titled("notes");
    edit(r);
    cases.emplace_back(std::move(what), std::move(r));
  };
  add("url with query", [](CleanupContextV1& r) { r.document.url = "https://example.com/?q=1"; });
  add("carriage return", [](CleanupContextV1& r) { r.input.before = fragment("a\rb"); });
  add("blank nearby", [](CleanupContextV1& r) { r.nearby_text = {{NearbyTextSource::VisibleWindow, fragment("   ")}}; });
  add("33 nearby", [](CleanupContextV1& r) {
    r.nearby_text.assign(33, {NearbyTextSource::VisibleWindow, fragment("n")});
  });
  add("long title", [](CleanupContextV1& r) { r.document.page_title = fragment(repeat("p", 257)); });
  add("version 0", [](CleanupContextV1& r) { r.version = 0; });
  for (const auto& [what, r] : cases) EXPECT_FALSE(r.validate()) << what;
  // Blank input fragments and titles are allowed.
  CleanupContextV1 blank = titled(" ");
  blank.input.before = fragment("  ");
  EXPECT_TRUE(blank.validate());
}

}  // namespace
}  // namespace parlino::context::cleanup
