// The development service's dictionary, asked directly: settings generations, zones and their
// capacities, versioned changes, actions, idempotent imports, refusal texts and the file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "devserver/dictionary_service.h"
#include "support/temp_dir.h"

namespace parlino::devserver {
namespace {

using nlohmann::json;

// Sends every request as the account "user-1". A null body leaves the request body empty. A target
// the service does not answer (no reply) is recorded as a failure, and a default reply comes back
// so that the test can go on.
test::Reply ask(DictionaryService& s, std::string method, std::string target, json body = nullptr) {
  test::RecordedRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  if (!body.is_null()) r.body = body.dump();
  auto reply = s.answer(r, "user-1");
  EXPECT_TRUE(reply) << r.target;
  return reply.value_or(test::Reply{});
}
json body(const test::Reply& r) { return json::parse(r.body); }

TEST(DictionaryServiceTest, EntriesZonesActionsAndRefusals) {
  DictionaryService s(std::nullopt);
  // A new service starts at generation 1, and a settings change raises it, so clients can tell
  // which settings they last saw.
  EXPECT_EQ(body(ask(s, "GET", "/v1/dictionary/settings/current"))["generation"], 1);
  EXPECT_EQ(body(ask(s, "PATCH", "/v1/dictionary/settings/current", {{"cloud_learning_enabled", false}}))["generation"], 2);

  const auto kyoto = body(ask(s, "POST", "/v1/dictionary", {{"term", "Kyoto"}}));
  const std::string id = kyoto["id"];
  // The term differs from "Kyoto" in case alone, and that is enough to count as the same term.
  auto duplicate = ask(s, "POST", "/v1/dictionary", {{"term", "kyoto"}});
  EXPECT_EQ(duplicate.status, 409);
  EXPECT_EQ(body(duplicate)["detail"]["message"], "that dictionary term already exists");
  // Eight one-letter segments, one over the limit of 7.
  EXPECT_EQ(body(ask(s, "POST", "/v1/dictionary", {{"term", "a b c d e f g h"}}))["detail"]["message"],
            "pure ASCII ASR hotwords must contain at most 7 space-delimited segments");

  // The new entry is at version 1, so expecting 9 is refused. The refusal changes nothing: the
  // same rename expecting 1 then succeeds and gives version 2.
  auto stale = ask(s, "PATCH", "/v1/dictionary/" + id, {{"expected_version", 9}, {"term", "Kyōto"}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(body(stale)["detail"]["message"], "dictionary entry version conflict");
  EXPECT_EQ(body(ask(s, "PATCH", "/v1/dictionary/" + id, {{"expected_version", 1}, {"term", "Kyōto"}}))["version"], 2);
  // A null expected_version skips the version comparison. Disabling keeps the entry but moves it
  // to the "old" zone, and this change brings it to version 3.
  EXPECT_EQ(body(ask(s, "POST", "/v1/dictionary/" + id + "/disable", {{"expected_version", nullptr}}))["zone"], "old");

  auto zones = body(ask(s, "GET", "/v1/dictionary/zones"));
  EXPECT_EQ(zones["zones"]["hot"]["capacity"], 500);
  EXPECT_EQ(zones["zones"]["candidate"]["capacity"], 1500);
  EXPECT_EQ(zones["zones"]["old"]["count"], 1);
  EXPECT_EQ(zones["negative"]["capacity"], 900);

  // Version 3 counts the creation, the rename and the disabling. After the undo the entry is gone
  // from the zones and is listed under "negative", so the DELETE below finds nothing.
  EXPECT_EQ(ask(s, "POST", "/v1/dictionary/" + id + "/undo", {{"expected_version", 3}}).status, 200);
  zones = body(ask(s, "GET", "/v1/dictionary/zones"));
  EXPECT_EQ(zones["negative"]["entries"][0]["reason"], "undo");
  EXPECT_EQ(body(ask(s, "DELETE", "/v1/dictionary/" + id))["detail"]["message"], "dictionary entry does not exist");
}

TEST(DictionaryServiceTest, ImportsAreIdempotentByRequestIdAndTheFileOutlivesARestart) {
  parlino::test::TempDir dir;
  const auto file = dir.path() / "dictionary.json";
  {
    // The block destroys this service before the file is opened again, so the second one knows
    // just what the file holds.
    auto s = DictionaryService::create(file).value();
    // "Alpha" appears twice in the list: two terms are added and the repeat is counted as skipped.
    const json commit{{"request_id", "r-1"}, {"terms", {"Alpha", "Beta", "Alpha"}}};
    const auto first = body(ask(*s, "POST", "/v1/dictionary/imports", commit));
    EXPECT_EQ(first["added_count"], 2);
    EXPECT_EQ(first["skipped_count"], 1);
    // The repeat returns the stored answer, still with added_count 2. Running the import afresh
    // would have skipped all the terms as present.
    EXPECT_EQ(body(ask(*s, "POST", "/v1/dictionary/imports", commit)), first);
    EXPECT_EQ(body(ask(*s, "POST", "/v1/dictionary/imports", {{"request_id", "r-1"}, {"terms", {"Gamma"}}}))["detail"]["message"],
              "dictionary import request id was reused");
    // The preview judges each term against the current entries and stores none: "Delta" is absent
    // from the final count.
    const auto preview = body(ask(*s, "POST", "/v1/dictionary/imports/preview", {{"terms", {"Alpha", "Delta", ""}}}));
    EXPECT_EQ(preview["items"][0]["status"], "duplicate");
    EXPECT_EQ(preview["items"][1]["status"], "new");
    EXPECT_EQ(preview["items"][2]["status"], "invalid");
    const std::string batch = first["batch_id"];
    // This entry belongs to no import, so undoing the batch must leave it alone.
    s->add_from_other_device("user-1", "Omega");
    const auto undone = body(ask(*s, "POST", "/v1/dictionary/imports/" + batch + "/undo", {{"request_id", "r-2"}}));
    EXPECT_EQ(undone["removed_count"], 2);
  }
  // Alpha and Beta went with the undone batch, and Gamma and Delta were never stored, which leaves
  // Omega alone in the reloaded file.
  auto again = DictionaryService::create(file).value();
  const auto zones = body(ask(*again, "GET", "/v1/dictionary/zones"));
  ASSERT_EQ(zones["zones"]["hot"]["count"], 1);
  EXPECT_EQ(zones["zones"]["hot"]["entries"][0]["term"], "Omega");
}

}  // namespace
}  // namespace parlino::devserver

namespace parlino::devserver {
namespace {

TEST(DictionaryServiceTest, ACorrectedDictationLearnsTheWordAroundEachChange) {
  DictionaryService s(std::nullopt);
  const auto generation = body(ask(s, "GET", "/v1/dictionary/settings/current"))["generation"];
  // The change inserts "h" at offset 8, between the "o" at 7 and the "n" at 8, with start equal to
  // end because nothing is replaced. Widened to the whole word, "Jon" becomes "John".
  const json event{{"event_id", "dictation:d1"},
                   {"expected_generation", generation},
                   {"inserted_text", "I met Jon yesterday"},
                   {"changes", {{{"start", 8}, {"end", 8}, {"before", ""}, {"after", "h"}}}}};
  const auto learned = body(ask(s, "POST", "/v1/dictionary/learning", event));
  ASSERT_EQ(learned["results"].size(), 1u);
  const auto& entry = learned["results"][0]["entry"];
  EXPECT_EQ(entry["term"], "John");
  EXPECT_EQ(entry["zone"], "hot");
  EXPECT_EQ(entry["source"], "auto");
  EXPECT_EQ(entry["activation_kind"], "auto_learned");
  EXPECT_EQ(entry["version"], entry["activation_version"]);
  EXPECT_EQ(entry["can_undo"], true);
  EXPECT_EQ(learned["notify"], true);
  EXPECT_FALSE(learned.contains("replayed"));

  // The same event_id returns the first results again. The replayed key is present on a repeat and
  // left out of the first answer.
  const auto replayed = body(ask(s, "POST", "/v1/dictionary/learning", event));
  EXPECT_EQ(replayed["results"], learned["results"]);
  EXPECT_EQ(replayed["replayed"], true);

  // A fresh event_id keeps this from being answered as a repeat, so the 409 comes from the
  // generation alone.
  json stale = event;
  stale["event_id"] = "dictation:d2";
  stale["expected_generation"] = generation.get<std::uint64_t>() + 5;
  EXPECT_EQ(ask(s, "POST", "/v1/dictionary/learning", stale).status, 409);

  // Undo moves the learned term to the deleted terms.
  const std::string id = entry["id"];
  // The empty object has no expected_version, and the undo is accepted without it.
  EXPECT_EQ(ask(s, "POST", "/v1/dictionary/" + id + "/undo", json::object()).status, 200);
  EXPECT_EQ(ask(s, "GET", "/v1/dictionary/" + id).status, 404);
}

}  // namespace
}  // namespace parlino::devserver
