// The writing toolkit end to end: snippets applied through the page commands expand in the next
// dictation, before and after the service has them, and another device's edit of the same snippet
// ends in a conflict that keeping this device's edit resolves.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "e2e/sim_app.h"
#include "productivity/snapshot.h"

namespace parlino::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kSnippetId = "5e1f0c2a-8b7d-4c1e-9a3f-2d6b8e4c7a10";
constexpr std::string_view kExpanded = "Best regards, Ada";

class ToolkitTest : public SimAppTest {
 protected:
  // Every dictation hears the snippet's trigger.
  ToolkitTest() : SimAppTest({"sig"}) {
    env.set("PARLINO_CONFIG", (fs::path(PARLINO_TEST_SOURCE_DIR) / "config" / "development.toml").string());
  }

  static std::string account() { return std::string(kEmail); }  // the service's key: the trimmed lower-case e-mail

  json state() {
    auto answer = invoke("productivity_get_state", json::object());
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return answer.ok ? json(answer.value) : json();
  }

  json apply(std::string_view operation, std::int64_t expected, std::string_view replacement) {
    const json mutation = {{"kind", "snippet"},
                           {"id", kSnippetId},
                           {"expected_version", expected},
                           {"deleted", false},
                           {"value", {{"title", ""}, {"trigger", "sig"}, {"replacement", replacement}, {"enabled", true}}}};
    auto answer = invoke("productivity_apply",
                         {{"request",
                           {{"account_revision", state()["account_revision"]},
                            {"operation_id", operation},
                            {"mutations", json::array({mutation})}}}});
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return answer.ok ? json(answer.value) : json();
  }

  // The service's copy of the snippet, once it holds `replacement`.
  bool service_has(std::string_view replacement) {
    return eventually([&] {
      for (const auto& s : service.toolkit().snapshot(account()).snippets)
        if (s.id == kSnippetId && s.replacement == replacement) return true;
      return false;
    });
  }

  // One hands-free dictation; the clean text of the newest history row once `rows` are finished.
  std::string dictate(std::size_t rows) {
    target.edit(u"", 0, 0);
    const auto pcm = tone(1.0);
    tap();
    speak(pcm);
    tap(400ms);
    std::string clean;
    eventually([&] {
      auto all = history();
      if (all.size() != rows || all.back().status == "processing") return false;
      clean = all.back().clean_text;
      return true;
    });
    return clean;
  }
};

TEST_F(ToolkitTest, AnAppliedSnippetExpandsInTheNextDictationBeforeAndAfterSync) {
  sign_in();
  launch();
  service.refuse_toolkit_pushes = true;
  const json applied = apply("0f6d1e2c-3b4a-4c5d-8e6f-7a8b9c0d1e2f", 0, kExpanded);
  ASSERT_EQ(applied["snippets"].size(), 1u) << applied.dump();
  // The push is refused: the snippet is only queued on this device when the dictation starts.
  ASSERT_TRUE(eventually([&] { return service.requests_to(kToolkitPushPath) > 0; }));
  EXPECT_EQ(dictate(1), kExpanded);
  EXPECT_TRUE(eventually([&] { return target.field_utf8() == kExpanded; }, 10s)) << target.field_utf8();
  EXPECT_TRUE(service.toolkit().snapshot(account()).snippets.empty());
  EXPECT_EQ(state()["sync"]["pending_operations"], 1) << state().dump();

  service.refuse_toolkit_pushes = false;
  auto synced = invoke("productivity_sync", {{"accountRevision", state()["account_revision"]}});
  ASSERT_TRUE(synced.ok) << synced.value.dump();
  ASSERT_TRUE(service_has(kExpanded)) << "the push reached the service";
  ASSERT_TRUE(eventually([&] { return state()["sync"]["status"] == "synced"; })) << state().dump();
  EXPECT_EQ(dictate(2), kExpanded);
  EXPECT_TRUE(eventually([&] { return target.field_utf8() == kExpanded; }, 10s)) << target.field_utf8();
}

TEST_F(ToolkitTest, AnotherDevicesEditGivesAConflictThatKeepingThisDeviceResolves) {
  sign_in();
  launch();
  apply("1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", 0, kExpanded);
  ASSERT_TRUE(service_has(kExpanded));
  ASSERT_TRUE(eventually([&] { return state()["sync"]["status"] == "synced"; })) << state().dump();

  // Another device changes the snippet first.
  productivity::SyncRequest other{"2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e",
                                  {productivity::Mutation{productivity::SnippetMutation{
                                      std::string(kSnippetId), 1, false,
                                      productivity::SnippetValue{"", "sig", "Cheers, Ada from the phone", true}}}}};
  ASSERT_TRUE(service.toolkit().push(account(), other).has_value());

  // This device's edit, made against version 1, is refused by the service as a conflict.
  apply("3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f", 1, "Kind regards, Ada");
  ASSERT_TRUE(eventually([&] { return state()["sync"]["status"] == "conflict"; })) << state().dump();
  const json conflicted = state();
  ASSERT_EQ(conflicted["conflicts"].size(), 1u) << conflicted.dump();

  auto resolved = invoke("productivity_resolve_conflict",
                         {{"request",
                           {{"account_revision", conflicted["account_revision"]},
                            {"operation_id", conflicted["conflicts"][0]["operation_id"]},
                            {"action", "keep_local"}}}});
  ASSERT_TRUE(resolved.ok) << resolved.value.dump();
  EXPECT_TRUE(resolved.value["conflicts"].empty()) << resolved.value.dump();
  EXPECT_TRUE(service_has("Kind regards, Ada")) << "this device's edit replaced the other one";
  EXPECT_TRUE(eventually([&] { return state()["sync"]["status"] == "synced"; })) << state().dump();
}

}  // namespace
}  // namespace parlino::e2e
