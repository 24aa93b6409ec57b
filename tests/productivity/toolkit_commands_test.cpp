// The toolkit's commands through the headless shell: the window check before anything else, the
// strict arguments, stale revisions, the signed-out answer, a change answered before its cycle
// ends, and conflict decisions.
#include <gtest/gtest.h>

#include "service_fixture.h"

namespace parlino::productivity::test {
namespace {

using nlohmann::json;

// Builds the body of productivity_apply with one mutation. The empty batch serves only to format
// the operation id, and the expected version 0 suits a snippet the account does not have yet.
json snippet_edit(std::uint64_t revision, int operation, int id, std::string trigger) {
  return json{{"account_revision", revision},
              {"operation_id", batch(operation, {}).operation_id},
              {"mutations", json::array({json(put_snippet(id, std::move(trigger), 0))})}};
}

// Signing in first rules out the signed-out answer, so the refusal has to come from the window's
// label.
TEST_F(ToolkitServiceTest, ACommandFromAnotherWindowTouchesNothing) {
  sign_in();
  const std::pair<std::string, json> calls[] = {
      {"productivity_get_state", json::object()},
      {"productivity_sync", json{{"accountRevision", revision()}}},
      {"productivity_apply", json{{"request", snippet_edit(revision(), 1, 1, "sig")}}},
      {"productivity_resolve_conflict",
       json{{"request", {{"account_revision", revision()}, {"operation_id", uuid(1)}, {"action", "keep_local"}}}}},
      {"productivity_preview_style_example", json{{"request", {{"text", "hi"}, {"custom_cleanup_prompt", "p"}}}}},
  };
  // Every command is tried from the wrong window, and the command name is streamed into each check
  // so that a failure tells which one let it through.
  for (const auto& [command, args] : calls) {
    const auto answer = invoke("voice-bar", command, args);
    EXPECT_FALSE(answer.ok) << command;
    EXPECT_EQ(answer.value["code"], "productivity_invalid_window") << command << answer.value.dump();
  }
  // No request and no row in either table shows that the refusal came before any cycle or write.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM productivity_cache"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM productivity_operations"), 0);
}

// The bodies fail for different reasons: a missing revision, an unknown key, a fractional or
// negative revision, an unknown action, an explicit null and a number in place of text.
TEST_F(ToolkitServiceTest, UnreadableRequestsAreTheDispatchersText) {
  sign_in();
  // Cases that are not about the revision use the current one, so staleness cannot be what refuses
  // them.
  const auto r = revision();
  const std::pair<std::string, json> cases[] = {
      {"productivity_apply", json{{"operation_id", uuid(1)}, {"mutations", json::array()}}},
      {"productivity_apply", json{{"account_revision", r}, {"operation_id", uuid(1)}, {"mutations", json::array()}, {"x", 1}}},
      {"productivity_apply", json{{"account_revision", 1.5}, {"operation_id", uuid(1)}, {"mutations", json::array()}}},
      {"productivity_resolve_conflict", json{{"account_revision", r}, {"operation_id", uuid(1)}, {"action", "merge"}}},
      {"productivity_preview_style_example",
       json{{"text", "hi"}, {"custom_cleanup_prompt", "p"}, {"message_style", nullptr}}},
      {"productivity_preview_style_example", json{{"text", 5}, {"custom_cleanup_prompt", "p"}}},
      {"productivity_preview_style_example", json{{"text", "hi"}, {"custom_cleanup_prompt", "p"}, {"account_revision", -2}}},
  };
  for (const auto& [command, request] : cases) {
    // Sent from the main window, so the window check passes and the arguments themselves are
    // judged.
    const auto answer = invoke("main", command, json{{"request", request}});
    ASSERT_FALSE(answer.ok) << request.dump();
    // These refusals are a bare string, unlike the objects with a code in the other tests. The
    // assertion stops here because get<std::string>() would throw on another type.
    ASSERT_TRUE(answer.value.is_string()) << answer.value.dump();
    EXPECT_TRUE(answer.value.get<std::string>().starts_with("invalid args `request` for command `" + command + "`"))
        << answer.value;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ToolkitServiceTest, SignedOutOrStaleNothingIsQueued) {
  // Has to run before sign_in, as it needs a session without an account.
  auto signed_out = invoke("main", "productivity_get_state");
  ASSERT_FALSE(signed_out.ok);
  EXPECT_EQ(signed_out.value["code"], "auth.sign_in_required");
  EXPECT_EQ(signed_out.value["id"], "native.voice_failure.sign_in_required.message");

  sign_in();
  // Two below the current revision can never equal it, so the edit is refused although its
  // mutation is well formed.
  const auto stale = invoke("main", "productivity_apply", json{{"request", snippet_edit(revision() - 2, 1, 1, "sig")}});
  ASSERT_FALSE(stale.ok);
  EXPECT_EQ(stale.value["code"], "productivity_account_changed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM productivity_operations"), 0);
  // A refused edit announces no change either, so listeners are not told to reload for nothing.
  EXPECT_TRUE(changes().empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ToolkitServiceTest, ApplyAnswersTheQueuedStateBeforeItsCycleEnds) {
  sign_in();
  // The push must be held before the edit is applied. Otherwise the cycle could finish first and
  // the count of one pending operation would depend on timing.
  hold_posts(true);
  const auto r = revision();
  const auto answer = invoke("main", "productivity_apply", json{{"request", snippet_edit(r, 1, 1, "sig")}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["snippets"].size(), 1u);
  EXPECT_EQ(answer.value["snippets"][0]["trigger"], "sig");
  EXPECT_EQ(answer.value["sync"]["pending_operations"], 1);
  ASSERT_FALSE(changes().empty());
  // The event carries just the revision; the toolkit itself is not in it.
  EXPECT_EQ(changes().front(), (json{{"account_revision", r}}));
  // The kicked cycle pushes it once the push is let through.
  ASSERT_TRUE(server.wait_for_requests(1));
  hold_posts(false);
  // The wait above has already shown that the edit started a cycle unasked. This call then returns
  // with the queue empty.
  const auto synced = invoke("main", "productivity_sync", json{{"accountRevision", r}});
  ASSERT_TRUE(synced.ok) << synced.value.dump();
  EXPECT_EQ(synced.value["sync"]["pending_operations"], 0);
  EXPECT_EQ(toolkit.snapshot(kServerAccount).snippets.size(), 1u);
}

TEST_F(ToolkitServiceTest, AConflictIsResolvedByABracedUpperCaseIdButNotOffline) {
  sign_in();
  // The service gets snippet 1 first. The local edit of the same id also expects version 0, so its
  // push finds a newer version and becomes a conflict.
  ASSERT_TRUE(toolkit.push(kServerAccount, batch(90, {put_snippet(1, "sig", 0)})).has_value());
  queue(batch(1, {put_snippet(1, "mine", 0)}));
  // The cycle itself succeeds even though one operation ends in conflict.
  ASSERT_TRUE(run(service->sync(revision())));
  ASSERT_EQ(value("SELECT status FROM productivity_operations WHERE sequence=1"), "conflict");

  std::string braced = "{" + batch(1, {}).operation_id + "}";
  std::transform(braced.begin(), braced.end(), braced.begin(), ::toupper);
  const json request{{"account_revision", revision()}, {"operation_id", braced}, {"action", "keep_local"}};
  {
    // The predicate and its delay change under one lock, so they are seen as a pair. Slowing GET
    // alone is enough to make the resolution time out.
    std::lock_guard lock(m);
    slow = [](const parlino::test::RecordedRequest& r) { return r.method == "GET"; };
    delay = 2s;
  }
  const auto offline = invoke("main", "productivity_resolve_conflict", json{{"request", request}});
  ASSERT_FALSE(offline.ok);
  EXPECT_EQ(offline.value["code"], "productivity_sync_timeout");
  // The failed attempt leaves the row in conflict, so the very same request can be sent again
  // below.
  EXPECT_EQ(value("SELECT status FROM productivity_operations WHERE sequence=1"), "conflict");
  {
    std::lock_guard lock(m);
    slow = nullptr;
  }
  const auto resolved = invoke("main", "productivity_resolve_conflict", json{{"request", request}});
  ASSERT_TRUE(resolved.ok) << resolved.value.dump();
  EXPECT_TRUE(resolved.value["conflicts"].empty());
  // The decided row stays in the table under its sequence, marked as discarded, and no longer
  // counts as a conflict.
  EXPECT_EQ(value("SELECT status FROM productivity_operations WHERE sequence=1"), "discarded");
}

}  // namespace
}  // namespace parlino::productivity::test
