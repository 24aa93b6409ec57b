// The development service's writing toolkit, asked in process through the account service: the
// snapshot, pushes and their repeats, each refusal with its code, and the toolkit file that keeps
// the revision over a restart.
#include "devserver/toolkit_service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "devserver/account_service.h"
#include "productivity/snapshot.h"
#include "support/temp_dir.h"

namespace parlino::devserver {
namespace {

using nlohmann::json;
using productivity::CloudSnapshot;
using productivity::Mutation;
using productivity::SnippetMutation;
using productivity::SnippetValue;
using productivity::SyncRequest;

constexpr std::string_view kToolkitEmail = "dev@parlino.test";
constexpr std::string_view kToolkitPassword = "dev-password-1";
// The key under which direct calls to the toolkit reach the same account that signs in over the
// requests.
const std::string kAccountKey = "dev@parlino.test";

// Builds a fixed id in UUID form: toolkit_id(1, 1) is "00000001-0000-4000-8000-000000000001".
// Snippets use space 0 and operations space 1, so equal numbers never give equal ids.
std::string toolkit_id(int n, int space = 0) { return fmt::format("{:08}-0000-4000-8000-{:012}", space, n); }
// The expected value is the snippet's own version: 0 for one that does not exist yet, 1 to change
// one that was stored once.
Mutation put_snippet(int n, std::string trigger, std::int64_t expected) {
  return Mutation{SnippetMutation{toolkit_id(n), expected, false, SnippetValue{"", std::move(trigger), "text", true}}};
}
SyncRequest toolkit_batch(int operation, std::vector<Mutation> mutations) {
  return {toolkit_id(operation, 1), std::move(mutations)};
}

test::RecordedRequest toolkit_request(std::string method, std::string target, std::string body = "",
                                      std::optional<std::string> bearer = std::nullopt) {
  test::RecordedRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = std::move(body);
  if (bearer) r.headers.emplace_back("Authorization", "Bearer " + *bearer);
  return r;
}

// The refusal's code from `{"detail":{"code","message"}}`, or the snapshot's revision as text.
std::string toolkit_outcome(const test::Reply& reply) {
  const json body = json::parse(reply.body);
  if (reply.status != 200) return fmt::format("{} {}", reply.status, body["detail"]["code"].get<std::string>());
  return fmt::format("revision {}", productivity::read_snapshot(reply.body).value().revision);
}

class ToolkitServiceTest : public ::testing::Test {
 protected:
  // Signs in and keeps the access token for push() and get(). Calling it again acts as a restart:
  // the account service is replaced and the sign-in starts without saved sessions, so a new token
  // is needed. It returns void because the ASSERT macros require that.
  void start(std::shared_ptr<ToolkitService> service) {
    // Keeps a second handle to the toolkit before the service is moved away, so that tests can
    // also change it directly, as another device would.
    toolkit = service;
    auto sign_in = SignInService::create(
        {std::string(kToolkitEmail), std::string(kToolkitPassword), std::nullopt, std::nullopt, {}});
    ASSERT_TRUE(sign_in) << sign_in.error().report();
    accounts.emplace(
        *sign_in, [](const std::string&) { return std::string(); }, std::move(service));
    auto login = accounts->answer(toolkit_request(
        "POST", "/v1/auth/password/login",
        json{{"email", kToolkitEmail}, {"password", kToolkitPassword}, {"device_id", "device-a"}}.dump()));
    ASSERT_EQ(login.status, 200) << login.body;
    access = json::parse(login.body)["access_token"];
  }
  test::Reply push(const SyncRequest& r) {
    return accounts->answer(toolkit_request("POST", "/v1/productivity/sync", productivity::write_request(r), access));
  }
  test::Reply get() { return accounts->answer(toolkit_request("GET", "/v1/productivity", "", access)); }

  std::shared_ptr<ToolkitService> toolkit;
  std::optional<AccountService> accounts;
  std::string access;
};

TEST_F(ToolkitServiceTest, PushesAreAnsweredOnceAndRefusedWithTheirCodes) {
  start(std::make_shared<ToolkitService>());
  EXPECT_EQ(accounts->answer(toolkit_request("GET", "/v1/productivity")).status, 401);
  EXPECT_EQ(toolkit_outcome(get()), "revision 0");

  const SyncRequest first = toolkit_batch(1, {put_snippet(1, "sig", 0)});
  EXPECT_EQ(toolkit_outcome(push(first)), "revision 1");
  // The same operation sent again is answered without being applied again, so the revision stays
  // at 1.
  EXPECT_EQ(toolkit_outcome(push(first)), "revision 1");
  // The operation id is kept but the content differs, which must not pass as a repeat.
  SyncRequest changed = first;
  std::get<SnippetMutation>(changed.mutations[0].change).value->title = "Signature";
  EXPECT_EQ(toolkit_outcome(push(changed)), "409 productivity_operation_conflict");
  // A new operation, but snippet 1 now exists, so expecting version 0 conflicts.
  EXPECT_EQ(toolkit_outcome(push(toolkit_batch(2, {put_snippet(1, "sig", 0)}))), "409 productivity_version_conflict");
  // A different snippet with the trigger "SIG" clashes with "sig": triggers are compared without
  // regard to case.
  EXPECT_EQ(toolkit_outcome(push(toolkit_batch(3, {put_snippet(2, "SIG", 0)}))), "409 productivity_trigger_conflict");
  EXPECT_EQ(toolkit_outcome(push(toolkit_batch(4, {}))), "400 productivity_invalid_batch");
  EXPECT_EQ(
      accounts->answer(toolkit_request("POST", "/v1/productivity/sync", R"({"operation_id":"x"})", access)).status,
      400);

  // Another device fills the toolkit to its limit.
  for (int b = 0; b < 10; ++b) {
    // Nine batches of 50 and a last one of 49 make 499 snippets, which with "sig" gives 500. Their
    // ids start at 100, clear of snippets 1 and 2.
    std::vector<Mutation> mutations;
    for (int i = 0; i < 50 && b * 50 + i < 499; ++i)
      mutations.push_back(put_snippet(100 + b * 50 + i, fmt::format("t{}", b * 50 + i), 0));
    ASSERT_TRUE(toolkit->push(kAccountKey, toolkit_batch(100 + b, std::move(mutations))).has_value());
  }
  EXPECT_EQ(toolkit->snapshot(kAccountKey).snippets.size(), 500u);
  // Snippet 2 was refused earlier and never stored, so this would be the 501st.
  EXPECT_EQ(toolkit_outcome(push(toolkit_batch(5, {put_snippet(2, "one more", 0)}))),
            "409 productivity_capacity_exceeded");
  // One revision from the first push and one from each of the ten batches. The refused pushes
  // added none.
  EXPECT_EQ(toolkit_outcome(get()), "revision 11");

  // Each account has a toolkit of its own.
  ASSERT_TRUE(toolkit->push("other@parlino.test", toolkit_batch(1, {put_snippet(1, "sig", 0)})).has_value());
  EXPECT_EQ(toolkit->snapshot("other@parlino.test").revision, 1);
  EXPECT_EQ(toolkit_outcome(get()), "revision 11");
}

TEST_F(ToolkitServiceTest, TheToolkitFileKeepsTheRevisionOverARestart) {
  test::TempDir dir;
  const auto file = dir.path() / "toolkit.json";
  auto opened = ToolkitService::open(file);
  ASSERT_TRUE(opened) << opened.error().report();
  start(*opened);
  const SyncRequest first = toolkit_batch(1, {put_snippet(1, "sig", 0)});
  ASSERT_EQ(toolkit_outcome(push(first)), "revision 1");
  ASSERT_EQ(toolkit_outcome(push(toolkit_batch(2, {put_snippet(2, "addr", 0)}))), "revision 2");
  const CloudSnapshot before = toolkit->snapshot(kAccountKey);

  // The first service is still alive here, so what is read back was written by the pushes
  // themselves and not at shutdown.
  auto reopened = ToolkitService::open(file);
  ASSERT_TRUE(reopened) << reopened.error().report();
  start(*reopened);
  EXPECT_EQ(toolkit->snapshot(kAccountKey), before);
  // The file also keeps the finished operations. The repeat is recognized after the restart and
  // answered with the current revision 2, not the 1 it got at first.
  EXPECT_EQ(toolkit_outcome(push(first)), "revision 2");
  // The expected 1 is the version of snippet 1, not the toolkit's revision, which is 2 at this
  // point.
  EXPECT_EQ(toolkit_outcome(push(toolkit_batch(3, {put_snippet(1, "sig", 1)}))), "revision 3");

  // The temporary stream closes at the end of the statement, so the text is on file before the
  // next open. The snapshot in it has nothing but a revision, and opening must fail instead of
  // starting from an empty toolkit.
  std::ofstream(file) << R"({"accounts":{"dev@parlino.test":{"snapshot":{"revision":1},"operations":{}}}})";
  EXPECT_FALSE(ToolkitService::open(file).has_value());
}

}  // namespace
}  // namespace parlino::devserver
