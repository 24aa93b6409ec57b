/*
 * Fetches the voice capabilities through the lease code and the page command against a test
 * server, and checks what the page receives and what stays cached. A usable answer is completed to
 * a fixed form, and its cleanup policy is cached for the account revision it was fetched under.
 * The other tests cover unusable answers, a missing session, storage that is not ready, an account
 * switch during the request and an HTTP error, each with the error the page is given.
 */
#include "asr/lease/lease_fixture.h"

#include "app/voice_capabilities.h"
#include "failure/voice_failure.h"

namespace parlino::asr::lease {
namespace {

using nlohmann::json;
using test_support::LeaseTest;

// The smallest accepted answer: the optional "cleanup_context" and "audio_flow" are left out, and
// tests add them where needed. Each call builds a new object, so a change in one case does not
// reach the next.
json capabilities() {
  return json{{"protocol", "parlino.voice.v1"},
              {"audio", {{"encoding", "pcm_s16le"}, {"sample_rate", 16000}, {"channels", 1}}},
              {"languages", {"en"}},
              {"max_languages", 3},
              {"hotwords", false},
              {"max_session_seconds", 600},
              {"recovery",
               {{"minimum_seconds", 5}, {"duration_multiplier", 1}, {"overhead_seconds", 2}, {"cleanup_timeout_seconds", 0}}}};
}

class CapabilitiesTest : public LeaseTest {
 protected:
  std::expected<json, locale::UiError> command() { return app::ui_voice_capabilities(*session, *leases); }
  // Counts by target, so that other requests to the same server would not disturb the checks for
  // zero.
  std::size_t capability_requests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.target == "/v1/voice/capabilities") ++n;
    return n;
  }
};

TEST_F(CapabilitiesTest, AnswerReachesThePageInItsNormalForm) {
  json answer = capabilities();
  answer["cleanup_context"] = {{"version", 1}, {"max_payload_bytes", 4096}};
  server.enqueue(test::Reply::json(200, answer.dump()));
  auto page = command();
  ASSERT_TRUE(page) << page.error().debug();
  // The server sent 8 members, the 7 of the base answer and "cleanup_context". The page gets 13,
  // because absent ones are filled in: "audio_flow" as null and "output_modes" as an empty list.
  EXPECT_EQ(page->size(), 13u);
  EXPECT_TRUE(page->at("audio_flow").is_null());
  EXPECT_EQ(page->at("output_modes"), json::array());
  EXPECT_EQ(server.requests().at(0).method, "GET");
  EXPECT_EQ(leases->cached_cleanup_context_policy(revision), (CleanupContextPolicy{1, 4096}));
  // The cached policy belongs to one account revision, so asking with another revision finds
  // nothing.
  EXPECT_EQ(leases->cached_cleanup_context_policy(revision + 2), std::nullopt);

  // A later answer without "cleanup_context" removes the policy cached by the first one. Keeping
  // it would apply a limit that the server no longer states.
  server.enqueue(test::Reply::json(200, capabilities().dump()));
  ASSERT_TRUE(command());
  EXPECT_EQ(leases->cached_cleanup_context_policy(revision), std::nullopt);
}

TEST_F(CapabilitiesTest, UnusableAnswersFailAndCacheNothing) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string message;
    std::optional<std::string_view> site;
  };
  // Each row breaks one value of a usable answer. A cleanup timeout of -1 is refused, while the 0
  // in the base answer is accepted. Only the frame limit also names a failure site.
  const Case cases[] = {
      {"protocol", [](json& j) { j["protocol"] = "parlino.voice.v2"; }, "unsupported Parlino voice protocol", {}},
      {"sample rate", [](json& j) { j["audio"]["sample_rate"] = 48000; }, "unsupported Parlino audio format", {}},
      {"channels", [](json& j) { j["audio"]["channels"] = 2; }, "unsupported Parlino audio format", {}},
      {"encoding", [](json& j) { j["audio"]["encoding"] = "opus"; }, "unsupported Parlino audio format", {}},
      {"cleanup timeout", [](json& j) { j["recovery"]["cleanup_timeout_seconds"] = -1; }, "invalid cleanup timeout", {}},
      {"frame limit",
       [](json& j) { j["audio_flow"] = {{"max_audio_frame_bytes", 3211}, {"max_inflight_samples", 1600}}; },
       "invalid voice audio frame limit", "permit_audio_flow"},
  };
  for (const Case& c : cases) {
    json answer = capabilities();
    // A valid policy is added to each broken answer, so the check for an empty cache means
    // something: the policy must not be stored when another part of the answer is refused.
    answer["cleanup_context"] = {{"version", 1}, {"max_payload_bytes", 4096}};
    c.change(answer);
    server.enqueue(test::Reply::json(200, answer.dump()));
    auto fetched = run(leases->capabilities_at_revision(revision));
    ASSERT_FALSE(fetched) << c.name;
    EXPECT_EQ(fetched.error().root().text(), c.message) << c.name;
    EXPECT_EQ(failure::failure_site(fetched.error()), c.site) << c.name;
    EXPECT_EQ(leases->cached_cleanup_context_policy(revision), std::nullopt) << c.name;

    // The same answer is queued again for the command's own request. The page is given only the
    // general message, while the exact reason stays in the error checked above.
    server.enqueue(test::Reply::json(200, answer.dump()));
    auto page = command();
    ASSERT_FALSE(page) << c.name;
    EXPECT_EQ(page.error().message.id(), "native.app.action_failed") << c.name;
  }
}

TEST_F(CapabilitiesTest, SignedOutAnswersSignInWithoutARequest) {
  ASSERT_TRUE(run(session->clear_local_session_after_account_change()));
  auto page = command();
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message.id(), "native.voice_failure.sign_in_required.message");
  EXPECT_EQ(page.error().code, "auth.sign_in_required");
  EXPECT_EQ(capability_requests(), 0u);
}

TEST_F(CapabilitiesTest, UnavailableCredentialStorageAnswersTheStorageErrorWithoutARequest) {
  // A failed write leaves the storage not ready, although a session is still cached.
  store->fail_next(platform::sim::SimSecretStore::Operation::Write, platform::SecureStoreError::Kind::PermissionDenied);
  ASSERT_FALSE(session->credential_set(auth::kDeviceIdItem, std::string(auth::test_support::kDeviceId)));
  // A usable answer is waiting, so a request that was sent after all would succeed. The failure
  // therefore comes from the storage check, made before any request.
  server.enqueue(test::Reply::json(200, capabilities().dump()));
  auto page = command();
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message.id(), "native.auth.credentialUnavailable");
  EXPECT_EQ(page.error().code, "auth.storage_unavailable");
  EXPECT_EQ(capability_requests(), 0u);
}

TEST_F(CapabilitiesTest, AccountSwitchDuringTheRequestAnswersSignIn) {
  // The handler runs while the request is under way, so the account revision moves after the
  // command has started and before the answer arrives. The answer itself is valid; it is refused
  // only because it was fetched for an earlier revision.
  server.set_handler([this](const test::RecordedRequest&) {
    manager->advance_account_revision();
    manager->advance_account_revision();
    return test::Reply::json(200, capabilities().dump());
  });
  auto page = command();
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().code, "auth.sign_in_required");
  EXPECT_EQ(leases->cached_cleanup_context_policy(manager->account_revision()), std::nullopt);
}

TEST_F(CapabilitiesTest, HttpErrorIsTheCommandsError) {
  // A server error gets the same general message as an unusable answer, and the "detail" text does
  // not become the message.
  server.enqueue(test::Reply::json(503, R"({"detail":"down"})"));
  auto page = command();
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message.id(), "native.app.action_failed");
}

}  // namespace
}  // namespace parlino::asr::lease
