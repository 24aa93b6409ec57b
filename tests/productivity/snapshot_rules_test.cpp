// The rules on the toolkit's data: the limits of a valid snapshot, version lookup, mutations laid
// over a snapshot and the normalisation of a batch.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "toolkit_fixture.h"

namespace parlino::productivity {
namespace {

using namespace test;

constexpr std::int64_t kMaxVersion = std::numeric_limits<std::int64_t>::max();

// Numbers the ids from 1 and gives every snippet its own text, t0, t1 and so on, so that the count
// is the sole limit under test.
CloudSnapshot with_snippets(std::size_t n) {
  CloudSnapshot s;
  for (std::size_t i = 0; i < n; ++i) s.snippets.push_back(snippet(static_cast<int>(i + 1), fmt::format("t{}", i)));
  return s;
}

TEST(SnapshotRulesTest, ValidationHoldsEveryLimitAtItsBoundary) {
  struct Case {
    std::string name;
    std::function<void(CloudSnapshot&)> change;
    bool valid;
  };
  // Starts from one valid snippet and applies a single edit, so a refusal can only come from that
  // edit. The edit is captured by copy because the returned function outlives the call.
  auto one = [](auto&& edit) {
    return [edit](CloudSnapshot& s) {
      s.snippets = {snippet(1, "sig")};
      edit(s.snippets[0]);
    };
  };
  const Case cases[] = {
      {"empty, revision 0, settings version 0", [](CloudSnapshot&) {}, true},
      {"500 snippets", [](CloudSnapshot& s) { s = with_snippets(500); }, true},
      {"501 snippets", [](CloudSnapshot& s) { s = with_snippets(501); }, false},
      {"100 transforms",
       [](CloudSnapshot& s) {
         // All hundred transforms are called T and still pass, so names may repeat.
         for (int i = 0; i < 100; ++i) s.transforms.push_back(transform(i + 1, "T"));
       },
       true},
      {"101 transforms",
       [](CloudSnapshot& s) {
         for (int i = 0; i < 101; ++i) s.transforms.push_back(transform(i + 1, "T"));
       },
       false},
      {"a thousand tombstones",
       [](CloudSnapshot& s) {
         for (int i = 0; i < 1000; ++i) s.tombstones.push_back(Tombstone{EntityKind::Snippet, uuid(i), 1, "t"});
       },
       true},
      {"128 \"é\" title", one([](Snippet& x) { x.title = repeat("é", 128); }), true},
      {"129 \"é\" title", one([](Snippet& x) { x.title = repeat("é", 129); }), false},
      {"replacement of one space", one([](Snippet& x) { x.replacement = " "; }), true},
      {"empty replacement", one([](Snippet& x) { x.replacement = ""; }), false},
      {"replacement of 20001 characters", one([](Snippet& x) { x.replacement = repeat("a", 20001); }), false},
      {"braced id", one([](Snippet& x) { x.id = "{" + x.id + "}"; }), true},
      {"urn id", one([](Snippet& x) { x.id = "urn:uuid:" + x.id; }), true},
      {"URN:UUID: id", one([](Snippet& x) { x.id = "URN:UUID:" + x.id; }), false},
      {"id with a space in front", one([](Snippet& x) { x.id = " " + x.id; }), false},
      {"snippet version 0", one([](Snippet& x) { x.version = 0; }), false},
      {"revision -1", [](CloudSnapshot& s) { s.revision = -1; }, false},
      {"\"Hello\" beside a disabled \"hello\"",
       [](CloudSnapshot& s) {
         // The two texts clash without regard to ASCII letter case, and a disabled snippet still
         // takes part in the clash.
         s.snippets = {snippet(1, "Hello"), snippet(2, "hello")};
         s.snippets[1].enabled = false;
       },
       false},
      {"\"École\" beside \"école\"",
       [](CloudSnapshot& s) {
         // Letters outside ASCII are not folded, so these count as two different texts.
         s.snippets = {snippet(1, "École"), snippet(2, "école")};
       },
       true},
      {"one id in two letter cases",
       [](CloudSnapshot& s) {
         s.snippets = {snippet(10, "a"), snippet(10, "b")};
         // Validation takes ids as written, so two letter cases of one id pass here, though
         // normalize() lowers the ids of a batch.
         s.snippets[1].id = "00000000-0000-4000-8000-00000000000A";
         s.snippets[0].id = "00000000-0000-4000-8000-00000000000a";
       },
       true},
      {"a snippet and a transform share an id",
       [](CloudSnapshot& s) {
         s.snippets = {snippet(1, "a")};
         s.transforms = {transform(1, "T")};
       },
       true},
      {"transform name of no-break spaces", [](CloudSnapshot& s) { s.transforms = {transform(1, "\u00A0\u00A0")}; },
       false},
      {"custom mode with a blank prompt", [](CloudSnapshot& s) { s.settings.cleanup_mode = CleanupMode::Custom; },
       false},
  };
  for (const auto& c : cases) {
    CloudSnapshot s;
    c.change(s);
    EXPECT_EQ(s.validate(), c.valid) << c.name;
    // The cycle's check of an answer: the same verdict, and the text to store.
    const auto stored = checked(s);
    ASSERT_EQ(stored.has_value(), c.valid) << c.name;
    if (stored) {
      EXPECT_EQ(stored->json, write_snapshot(s)) << c.name;
    }
  }
}

TEST(SnapshotRulesTest, VersionLookupFindsTheLiveEntityBeforeItsTombstone) {
  CloudSnapshot s;
  s.settings.version = 4;
  s.snippets = {snippet(1, "sig", 7)};
  // The first tombstone has the id of the live snippet, whose version 7 must win over the buried
  // 3. The second has no live entity, so its own version 5 is the answer.
  s.tombstones = {Tombstone{EntityKind::Snippet, uuid(1), 3, "t"}, Tombstone{EntityKind::Transform, uuid(2), 5, "t"}};
  EXPECT_TRUE(s.validate());
  EXPECT_EQ(s.version_for("snippet:" + uuid(1)), 7);
  EXPECT_EQ(s.version_for("transform:" + uuid(2)), 5);
  EXPECT_EQ(s.version_for("settings"), 4);
  // Keys are case-sensitive, and an unknown key gives 0 rather than an error. The next lookup
  // gives 0 too, because uuid(2) is known as a transform and not as a snippet.
  EXPECT_EQ(s.version_for("Settings"), 0);
  EXPECT_EQ(s.version_for("snippet:" + uuid(2)), 0);
}

TEST(SnapshotRulesTest, OverlayContinuesVersionsAndKeepsOneEntryPerEntity) {
  CloudSnapshot s;
  s.snippets = {snippet(1, "sig", 3), snippet(2, "addr")};
  s.transforms = {transform(3, "T")};

  // Deleting an entity that the snapshot does not hold still leaves a tombstone, at version 0 + 1
  // = 1, and takes nothing away from the snippets.
  delete_snippet(9, 0).overlay(s);
  ASSERT_EQ(s.tombstones.size(), 1u);
  EXPECT_EQ(s.tombstones[0].version, 1);
  EXPECT_EQ(s.snippets.size(), 2u);

  // The put takes the place of the tombstone and carries on from its version, 1 to 2, instead of
  // starting again. It gets a fresh creation time, equal to the update time.
  put_snippet(9, "again", 1).overlay(s);
  EXPECT_TRUE(s.tombstones.empty());
  EXPECT_EQ(s.snippets.back().id, uuid(9));
  EXPECT_EQ(s.snippets.back().version, 2);
  EXPECT_EQ(s.snippets.back().created_at, s.snippets.back().updated_at);

  // The stored version counts, not the 0 passed in: 3 becomes 4, then 5. The changed snippet moves
  // to the end of the list, which is why back() finds it, and it keeps its creation time.
  put_snippet(1, "sig", 0).overlay(s);
  put_snippet(1, "sig", 0).overlay(s);
  EXPECT_EQ(s.version_for("snippet:" + uuid(1)), 5);
  EXPECT_EQ(s.snippets.back().created_at, std::string(kStamp));
  EXPECT_NE(s.snippets.back().updated_at, std::string(kStamp));
  // A snippet mutation never touches the transform with its id.
  delete_snippet(3, 0).overlay(s);
  EXPECT_EQ(s.transforms.size(), 1u);

  // At the largest 64-bit value the version stays put, because adding one would overflow a signed
  // integer.
  s.snippets.push_back(snippet(4, "max", kMaxVersion));
  put_snippet(4, "max", 0).overlay(s);
  EXPECT_EQ(s.version_for("snippet:" + uuid(4)), kMaxVersion);
  EXPECT_EQ(s.revision, 0);
}

// A request of `mutations` snippet creations whose compact JSON is exactly `bytes` long.
SyncRequest sized_request(std::size_t bytes, int mutations = 14) {
  SyncRequest r = batch(1, {});
  for (int i = 0; i < mutations; ++i) r.mutations.push_back(put_snippet(i + 1, fmt::format("t{}", i), 0, "a"));
  // The size so far must not exceed bytes: the difference is unsigned and would wrap round to a
  // huge number.
  std::size_t extra = bytes - write_request(r).size();
  for (auto& m : r.mutations) {
    // Each emoji is four bytes but one character. The cap of 19000 keeps a replacement below the
    // 20001 characters refused above, and fourteen of them can take 14 * 19000 * 4 = 1064000
    // bytes, more than the largest size asked for, 1048577.
    const std::size_t emoji = std::min<std::size_t>(extra / 4, 19'000);
    std::get<SnippetMutation>(m.change).value->replacement += repeat("\U0001F600", emoji);
    extra -= emoji * 4;
  }
  // What is left after the emoji, at most three bytes for the sizes used here, is filled with
  // one-byte letters to hit the size exactly.
  std::get<SnippetMutation>(r.mutations.back().change).value->replacement += repeat("a", extra);
  return r;
}

TEST(SnapshotRulesTest, NormalisationRefusesTheFirstBrokenRuleInOrder) {
  auto snippet_value = [](std::string title, std::string trigger, std::string replacement) {
    return Mutation{SnippetMutation{uuid(1), 0, false,
                                    SnippetValue{std::move(title), std::move(trigger), std::move(replacement), true}}};
  };
  std::vector<Mutation> fifty, fifty_one;
  // The first fifty go to one list and the last to the other; the next line puts the fifty in
  // front. Ids and texts stay distinct, so fifty-one breaks the count rule alone.
  for (int i = 0; i < 51; ++i) (i < 50 ? fifty : fifty_one).push_back(put_snippet(i + 1, fmt::format("t{}", i), 0));
  fifty_one.insert(fifty_one.begin(), fifty.begin(), fifty.end());
  struct Case {
    std::string name;
    SyncRequest request;
    std::string_view code;  // "" when it passes
  };
  // Where a row breaks two rules, its code shows which is checked first: version -1 with the id
  // "bad" gives kInvalidVersion, and the same id with version 0 gives kInvalidId. A blank prompt
  // is refused in custom mode but passes in raw mode.
  const Case cases[] = {
      {"no mutation", batch(1, {}), kInvalidBatch},
      {"fifty", batch(1, fifty), ""},
      {"fifty-one", batch(1, fifty_one), kInvalidBatch},
      {"operation id with a space", SyncRequest{" " + uuid(1), {put_snippet(1, "a", 0)}}, kInvalidBatch},
      {"negative version before a bad id", batch(1, {Mutation{SnippetMutation{"bad", -1, true, std::nullopt}}}),
       kInvalidVersion},
      {"bad id", batch(1, {Mutation{SnippetMutation{"bad", 0, true, std::nullopt}}}), kInvalidId},
      {"deletion with a value",
       batch(1, {Mutation{SnippetMutation{uuid(1), 0, true, SnippetValue{"", "a", "b", true}}}}), kInvalidMutation},
      {"live snippet without value", batch(1, {Mutation{SnippetMutation{uuid(1), 0, false, std::nullopt}}}),
       kInvalidMutation},
      {"129-character title", batch(1, {snippet_value(repeat("x", 129), "a", "b")}), kInvalidSnippet},
      {"128 four-byte characters", batch(1, {snippet_value(repeat("\U0001F600", 128), "a", "b")}), ""},
      {"empty replacement", batch(1, {snippet_value("", "a", "")}), kInvalidSnippet},
      {"transform prompt of spaces",
       batch(1, {Mutation{TransformMutation{uuid(1), 0, false, TransformValue{"T", "   ", 0}}}}), kInvalidTransform},
      {"custom mode, blank prompt", batch(1, {put_settings(CleanupMode::Custom, 0, " \t")}), kInvalidStyle},
      {"raw mode, blank prompt", batch(1, {put_settings(CleanupMode::Raw, 0, " \t")}), ""},
      {"two settings", batch(1, {put_settings(CleanupMode::Raw, 0), put_settings(CleanupMode::Raw, 0)}),
       kDuplicateMutation},
      {"one id in two forms",
       batch(1, {put_snippet(1, "a", 0),
                 Mutation{SnippetMutation{"00000000000040008000000000000001", 0, true, std::nullopt}}}),
       kDuplicateMutation},
      {"a snippet and a transform share an id", batch(1, {put_snippet(1, "a", 0), put_transform(1, "T", 0)}), ""},
      {"1048576 bytes", sized_request(1'048'576), ""},
      {"1048577 bytes", sized_request(1'048'577), kRequestTooLarge},
  };
  for (const auto& c : cases) {
    SyncRequest request = c.request;
    auto normalised = request.normalize();
    EXPECT_EQ(failure_code(normalised), c.code) << c.name;
  }
}

TEST(SnapshotRulesTest, NormalisationIsCanonicalAndIdempotent) {
  // The ids come in braced, upper-case and urn forms, and the operation id and snippet id are
  // expected back in plain lower case. That one form is what lets the duplicate row above be
  // caught.
  SyncRequest request{"{10000000-0000-4000-8000-00000000000A}",
                      {Mutation{SnippetMutation{"00000000-0000-4000-8000-00000000000B", 0, false,
                                                SnippetValue{"  ", "  my sig ", " ", true}}},
                       Mutation{TransformMutation{"urn:uuid:00000000-0000-4000-8000-00000000000c", 0, false,
                                                  TransformValue{" Shorter ", " Be brief. ", 3}}}}};
  ASSERT_TRUE(request.normalize().has_value());
  EXPECT_EQ(request.operation_id, "10000000-0000-4000-8000-00000000000a");
  const auto& s = std::get<SnippetMutation>(request.mutations[0].change);
  EXPECT_EQ(s.id, "00000000-0000-4000-8000-00000000000b");
  // Title and trigger are trimmed, so a title of two spaces becomes empty, which is allowed. The
  // replacement is kept as typed, since a single space is a valid one. The transform below follows
  // suit: its name is trimmed, its prompt is not.
  EXPECT_EQ(*s.value, (SnippetValue{"", "my sig", " ", true}));
  const auto& t = std::get<TransformMutation>(request.mutations[1].change);
  EXPECT_EQ(*t.value, (TransformValue{"Shorter", " Be brief. ", 3}));
  // A second pass must change nothing, so a request that was already normalised can go through
  // again.
  SyncRequest again = request;
  ASSERT_TRUE(again.normalize().has_value());
  EXPECT_EQ(again, request);
}

}  // namespace
}  // namespace parlino::productivity
