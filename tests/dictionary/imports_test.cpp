// Import preview, commit and undo: sizes, identifier forms, the account binding and the guard.
#include <gtest/gtest.h>

#include "dictionary/errors.h"
#include "dictionary/import_export/parse.h"
#include "dictionary/import_export/transfer.h"
#include "dictionary_fixture.h"
#include "locale/message.h"

namespace parlino::dictionary::test {
namespace {

using parlino::test::RecordedRequest;
using parlino::test::Reply;
namespace transfer = import_export;

// Runs the three import calls (preview, commit and undo) against a scripted service and checks
// what they send, what they refuse and what they hand back. The fixture sets one fixed answer and
// takes the account revision as each test starts; that revision goes along with each call, so a
// later account switch makes it stale. Refusals are compared by message id, which this helper digs
// out of the error, and the recorded requests show whether a refusal came before anything was
// sent.
std::string import_id_of(const Error& e) {
  const auto* m = e.find<locale::LocalizedMessage>();
  return m ? m->id() : "<plain> " + e.message();
}

class ImportsTest : public DictionaryTest {
 protected:
  // The array member has no meaning to an import; it lets a test see that the answer comes back
  // whole.
  ImportsTest() {
    serve([](const RecordedRequest&) { return Reply::json(200, R"({"added_count":1,"batch_id":"b-1","extra":[1]})"); });
    revision = manager->account_revision();
  }
  std::uint64_t revision = 0;
};

TEST_F(ImportsTest, SizesIdsAndBodies) {
  const std::vector<std::string> thousand(1000, "t");
  ASSERT_TRUE(run(transfer::import_preview(*client, thousand, revision)));
  // An empty list is accepted, so the size check has only an upper end: 1000 passes above and 1001
  // fails below.
  ASSERT_TRUE(run(transfer::import_preview(*client, {}, revision)));
  auto too_many = run(transfer::import_preview(*client, std::vector<std::string>(1001, "t"), revision));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(import_id_of(too_many.error()), "native.dictionary_transfer.you_can_import_up_to_1_000_terms_at");

  // One UUID in four spellings: upper case, braces, URN and bare digits. Each is accepted and then
  // sent exactly as given, without being normalised, and the term keeps its outer spaces.
  for (std::string id : {"0B9C6B4E-3F1A-4C55-9E43-1F2D3C4B5A69", "{0b9c6b4e-3f1a-4c55-9e43-1f2d3c4b5a69}",
                         "urn:uuid:0b9c6b4e-3f1a-4c55-9e43-1f2d3c4b5a69", "0b9c6b4e3f1a4c559e431f2d3c4b5a69"}) {
    auto committed = run(transfer::import_commit(*client, {" Kyoto "}, id, revision));
    ASSERT_TRUE(committed) << id;
    EXPECT_EQ((*committed)["extra"], json::array({1})) << "the answer passes unchanged";
    EXPECT_EQ(sent().back().body, json({{"request_id", id}, {"terms", {" Kyoto "}}}).dump());
  }
  // Taken after the accepted commits, so the count at the end covers just the refusals and the one
  // good undo.
  const auto before = sent().size();
  const auto epoch = client->snapshot_epoch();
  // 31 characters is one short of the bare 32-digit form.
  auto bad_id = run(transfer::import_commit(*client, {"a"}, std::string(31, 'a'), revision));
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(import_id_of(bad_id.error()), "native.dictionary_transfer.the_import_request_id_is_invalid_please_try_again");
  EXPECT_EQ(client->snapshot_epoch(), epoch) << "no guard";

  const std::string request = "0b9c6b4e-3f1a-4c55-9e43-1f2d3c4b5a69";
  ASSERT_TRUE(run(transfer::import_undo(*client, std::string(128, 'b'), request, revision)));
  EXPECT_EQ(sent().back().target, "/v1/dictionary/imports/" + std::string(128, 'b') + "/undo");
  EXPECT_EQ(sent().back().body, R"({"request_id":"0b9c6b4e-3f1a-4c55-9e43-1f2d3c4b5a69"})");
  // The batch id becomes a path segment, so "a/b" would change the route; 129 is one over the
  // longest accepted length.
  for (std::string batch : {std::string(129, 'b'), std::string(), std::string("a/b"), std::string("a b")}) {
    auto refused = run(transfer::import_undo(*client, batch, request, revision));
    ASSERT_FALSE(refused) << batch;
    EXPECT_EQ(import_id_of(refused.error()), "native.dictionary_transfer.the_import_batch_id_is_invalid_refresh_the_dictionary");
  }
  // One request more: the valid undo. The bad request id and the four bad batch ids were refused
  // without reaching the service.
  EXPECT_EQ(sent().size(), before + 1);
}

TEST_F(ImportsTest, AnAccountChangeDropsTheWorkAndTheAnswer) {
  const std::string request = "0b9c6b4e-3f1a-4c55-9e43-1f2d3c4b5a69";
  switch_account();
  auto before = run(transfer::import_commit(*client, {"a"}, request, revision));
  ASSERT_FALSE(before);
  EXPECT_EQ(import_id_of(before.error()), "native.dictionary_transfer.your_account_has_changed_please_try_again");
  EXPECT_TRUE(sent().empty());

  // Refreshed so that this commit passes the check made before sending; the switch then happens
  // while the service is answering.
  revision = manager->account_revision();
  serve([this](const RecordedRequest&) {
    switch_account();
    return Reply::json(200, R"({"added_count":1})");
  });
  auto during = run(transfer::import_commit(*client, {"a"}, request, revision));
  ASSERT_FALSE(during);
  const auto id = dictionary_error(during.error()).message.id();
  // Either id will do, since the test does not fix which check notices the switch first.
  EXPECT_TRUE(id == "native.auth.accountChanged" || id == "native.dictionary_transfer.your_account_has_changed_please_try_again") << id;
  EXPECT_EQ(client->mutations_in_flight(), 0u);

  // The pasted-text parse checks the revision too.
  EXPECT_FALSE(transfer::check_revision(*client, revision));
  // A revision ahead of the current one is refused as well: the check is for equality, not for
  // age.
  EXPECT_FALSE(transfer::check_revision(*client, manager->account_revision() + 1)) << "odd";
  EXPECT_TRUE(transfer::check_revision(*client, manager->account_revision()));
}

}  // namespace
}  // namespace parlino::dictionary::test
