/*
 * Checks which permits a lease manager accepts for a given service URL and task, and how it
 * reports the ones it refuses. A fixture builds a valid lease and runs it through a newly built
 * manager; the table tests then change one aspect at a time and look at the result and at the log.
 * The last test takes the longer path of JSON text, decoding, binding of deadlines and then
 * validation, using instants at and beyond the clock's limits. Deadlines have to be bound before
 * validation, which is why the fixture fills them in by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "asr/lease/lease_manager.h"
#include "auth/auth_fixture.h"
#include "core/json.h"
#include "core/time.h"
#include "core/log.h"
#include "platform/sim/secret_store.h"
#include "support/runtime_fixture.h"
#include "failure/voice_failure.h"

namespace parlino::asr::lease {
namespace {

using namespace std::chrono_literals;

// Serves both as the lease's task and as the task validation expects, so a case breaks the match
// by changing the lease alone.
constexpr std::string_view kTask = "0c7d6a34-5a8b-4c1d-9e2f-3a4b5c6d7e8f";
constexpr std::string_view kSession = "6f1c2e8a-33a4-4f0e-9b1a-2a7c5d9e0f11";

class ValidationTest : public test::RuntimeTest {
 protected:
  // Gives a lease that passes validation against the default service. The endpoint base can be
  // changed to match another service, and the session id is repeated in the path because
  // validation compares the two.
  AsrLease lease(std::string endpoint_base = "wss://voice.example") const {
    AsrLease l;
    l.protocol = "parlino.voice.v1";
    l.session_id = std::string(kSession);
    l.task_id = std::string(kTask);
    l.endpoint = endpoint_base + "/v1/voice/sessions/" + std::string(kSession) + "/stream";
    l.credential = std::string(32, 'c');
    // About 42 days after the clock's epoch, so long past. The lease is still accepted because
    // expiry is judged by the bound deadlines below; these two dates matter for their order.
    l.expires_at = SystemTime(std::chrono::hours(1000));
    l.active_not_after = l.expires_at + 60s;
    l.max_session_seconds = 300;
    l.recovery.cleanup_timeout_seconds = 1.5;
    const auto now = rt::Clock::now();
    // Taken from the running clock at each call, which leaves a case 60 s to be validated before
    // its start deadline passes.
    l.deadlines = BoundDeadlines{now + 60s, now + 120s};
    return l;
  }

  // Builds its managers anew on each call, so no session or service URL carries over from one case
  // to the next.
  Result<void> validate(const AsrLease& l, std::string base = "https://voice.example") {
    auto auth = auth::AuthManager::create(std::move(base), std::make_shared<auth::test_support::FakeSession>());
    // Creation succeeds even for a base that is no URL, such as voice.example. That error comes up
    // later, in validation, where the site is reported.
    EXPECT_TRUE(auth);
    auto session = auth::SessionManager::create_with_service(
        "parlino.validation", {.store = std::make_shared<platform::sim::SimSecretStore>()});
    return LeaseManager::create(session, *auth).validate_lease(l, kTask);
  }
};

TEST_F(ValidationTest, ChecksInOrderWithMessagesAndSites) {
  struct Case {
    const char* name;
    std::function<void(AsrLease&)> change;
    std::string base = "https://voice.example";
    // Empty where the URL parser supplies the wording; the site is still compared.
    std::string message;
    std::string site;
  };
  const Case cases[] = {
      {"later protocol", [](AsrLease& l) { l.protocol = "parlino.voice.v2"; }, "https://voice.example",
       "invalid Parlino session protocol or task", "permit_identity"},
      {"task id in other case", [](AsrLease& l) { l.task_id = "0C7D6A34-5A8B-4C1D-9E2F-3A4B5C6D7E8F"; },
       "https://voice.example", "invalid Parlino session protocol or task", "permit_identity"},
      {"base URL unparsable", [](AsrLease&) {}, "voice.example", "", "permit_service_url"},
      {"endpoint unparsable", [](AsrLease& l) { l.endpoint = "wss://"; }, "https://voice.example", "",
       "permit_endpoint_url"},
      {"plain http off loopback", [](AsrLease&) {}, "http://voice.example", "voice service must use HTTPS",
       "permit_service_scheme"},
      {"ws under https", [](AsrLease& l) { l.endpoint.replace(0, 3, "ws"); }, "https://voice.example",
       "voice endpoint must belong to the authenticated service", "permit_endpoint_origin"},
      {"other port", [](AsrLease& l) { l.endpoint.replace(0, 19, "wss://voice.example:8443"); }, "https://voice.example",
       "voice endpoint must belong to the authenticated service", "permit_endpoint_origin"},
      {"other host", [](AsrLease& l) { l.endpoint.replace(0, 19, "wss://evil.example"); }, "https://voice.example",
       "voice endpoint must belong to the authenticated service", "permit_endpoint_origin"},
      {"query", [](AsrLease& l) { l.endpoint += "?a=1"; }, "https://voice.example",
       "invalid voice endpoint credentials", "permit_endpoint_credentials"},
      {"empty fragment", [](AsrLease& l) { l.endpoint += "#"; }, "https://voice.example",
       "invalid voice endpoint credentials", "permit_endpoint_credentials"},
      {"user name", [](AsrLease& l) { l.endpoint.replace(0, 6, "wss://u@"); }, "https://voice.example",
       "invalid voice endpoint credentials", "permit_endpoint_credentials"},
      {"session id not a UUID",
       [](AsrLease& l) {
         // The id and the path change together, so they still agree and the UUID form is the one
         // thing wrong.
         l.session_id = "not-a-uuid";
         l.endpoint = "wss://voice.example/v1/voice/sessions/not-a-uuid/stream";
       },
       "https://voice.example", "invalid voice session ID", "permit_session_id"},
      {"trailing slash", [](AsrLease& l) { l.endpoint += "/"; }, "https://voice.example",
       "invalid voice session endpoint", "permit_endpoint_path"},
      {"base path not repeated", [](AsrLease&) {}, "https://voice.example/api/", "invalid voice session endpoint",
       "permit_endpoint_path"},
      {"31-byte credential", [](AsrLease& l) { l.credential.pop_back(); }, "https://voice.example",
       "invalid or expired voice credential", "permit_credential_validity"},
      {"start deadline passed", [](AsrLease& l) { l.deadlines->start = rt::Clock::now(); }, "https://voice.example",
       "invalid or expired voice credential", "permit_credential_validity"},
      {"active before start", [](AsrLease& l) { l.active_not_after = l.expires_at - 1s; }, "https://voice.example",
       "invalid voice permit lifetime", "permit_lifetime"},
      {"no capture", [](AsrLease& l) { l.max_session_seconds = 0; }, "https://voice.example",
       "invalid voice session limit", "permit_capture_limit"},
      {"negative cleanup", [](AsrLease& l) { l.recovery.cleanup_timeout_seconds = -0.5; }, "https://voice.example",
       "invalid cleanup timeout", "permit_cleanup_budget"},
      {"NaN cleanup", [](AsrLease& l) { l.recovery.cleanup_timeout_seconds = std::nan(""); }, "https://voice.example",
       "invalid cleanup timeout", "permit_cleanup_budget"},
      {"frame limit", [](AsrLease& l) { l.audio_flow = AudioFlowPolicy{3211, 1600}; }, "https://voice.example",
       "invalid voice audio frame limit", "permit_contract"},
  };
  for (const Case& c : cases) {
    AsrLease l = lease();
    c.change(l);
    // Has to exist before validation runs in order to catch its record. A new capture per case
    // makes the count of one below meaningful.
    log::Capture capture;
    auto checked = validate(l, c.base);
    ASSERT_FALSE(checked) << c.name;
    if (!c.message.empty()) {
      // The root is compared because context may have been added around the original error.
      EXPECT_EQ(checked.error().root().text(), c.message) << c.name;
    }
    // An error without a site of its own counts as permit_contract, the name the log gives it.
    // Among these rows that is expected for the frame limit.
    EXPECT_EQ(failure::failure_site(checked.error()).value_or("permit_contract"), c.site) << c.name;
    auto failed = capture.with_message("Voice permit validation failed");
    ASSERT_EQ(failed.size(), 1u) << c.name;
    EXPECT_EQ(failed[0].field("error_site")->to_string(), c.site) << c.name;
  }
}

TEST_F(ValidationTest, AcceptedForms) {
  struct Case {
    const char* name;
    std::string base;
    std::string endpoint_base;
    // Does nothing by default, so a row that varies just the URLs can leave it out.
    std::function<void(AsrLease&)> change = [](AsrLease&) {};
  };
  // These rows mark the near side of the limits. Port 443 equals no port under https, and scheme
  // and host ignore letter case. Plain http is accepted for loopback hosts. Slashes at the end of
  // the base path are trimmed, so /api// matches /api. An empty user name passes although u@ is
  // refused. Start and active dates may be equal, and a cleanup time of zero is allowed.
  const Case cases[] = {
      {"plain", "https://voice.example", "wss://voice.example"},
      {"explicit default port", "https://voice.example:443", "wss://voice.example"},
      {"letter case", "https://Voice.Example", "WSS://VOICE.example:443"},
      {"localhost", "http://localhost:8080", "ws://localhost:8080"},
      {"127.0.0.1", "http://127.0.0.1:8080", "ws://127.0.0.1:8080"},
      {"IPv6 loopback", "http://[::1]:8080", "ws://[::1]:8080"},
      {"base path with slashes", "https://voice.example/api//", "wss://voice.example/api"},
      {"empty user name", "https://voice.example", "wss://@voice.example"},
      {"32-byte credential and equal deadlines", "https://voice.example", "wss://voice.example",
       [](AsrLease& l) { l.active_not_after = l.expires_at; }},
      {"zero cleanup and no audio flow", "https://voice.example", "wss://voice.example",
       [](AsrLease& l) { l.recovery.cleanup_timeout_seconds = 0; }},
      {"valid audio flow", "https://voice.example", "wss://voice.example",
       [](AsrLease& l) { l.audio_flow = AudioFlowPolicy{3212, 1600}; }},
  };
  for (const Case& c : cases) {
    AsrLease l = lease(c.endpoint_base);
    c.change(l);
    log::Capture capture;
    auto checked = validate(l, c.base);
    EXPECT_TRUE(checked) << c.name << ": " << (checked ? "" : checked.error().report());
    // Success is logged once as well, just as each refusal above leaves one record.
    EXPECT_EQ(capture.with_message("Voice permit validated").size(), 1u) << c.name;
  }
  // The endpoint must then use the service's scheme pair and port.
  EXPECT_FALSE(validate(lease("wss://localhost:8080"), "http://localhost:8080"));
  EXPECT_FALSE(validate(lease("ws://localhost:8081"), "http://localhost:8080"));
}

// Instants beyond what the clock holds, read from a permit's text: the permit is refused as having
// an invalid lifetime, or expired, never bound to a wrapped deadline (the sanitizer preset runs this
// with overflow checks).
TEST_F(ValidationTest, FarInstantsGiveAnInvalidOrExpiredPermit) {
  // Invalid means that binding the deadlines fails. Expired means that binding works but
  // validation then refuses the permit. Valid passes both.
  enum class Outcome { Invalid, Expired, Valid };
  struct Case {
    std::string_view instant;
    Outcome with_dates;     // deadlines from the two date-times
    Outcome with_lifetime;  // deadlines from `lifetime`
  };
  // The clock's range ends in September 1677 and April 2262, and the rows lie on both sides of
  // each end. At the earliest instant the dates give deadlines already passed, while a lifetime
  // replaces them and the permit is valid. An instant outside the range is refused even when a
  // lifetime is present.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", Outcome::Invalid, Outcome::Invalid},
      {"1677-09-21T00:00:00Z", Outcome::Invalid, Outcome::Invalid},
      {"1677-09-21T00:12:43.146Z", Outcome::Expired, Outcome::Valid},  // the clock's earliest instant
      {"2262-04-11T23:47:16Z", Outcome::Invalid, Outcome::Valid},      // within the clock, beyond a permit's life
      {"2262-04-12T00:00:00Z", Outcome::Invalid, Outcome::Invalid},
      {"9072-12-17T10:30:00Z", Outcome::Invalid, Outcome::Invalid},
      {"9999-12-31T23:59:59Z", Outcome::Invalid, Outcome::Invalid},
  };
  // Lends its matching ids, endpoint and credential, so that the instants alone decide the
  // outcome.
  const AsrLease model = lease();
  for (const Case& c : cases) {
    for (const bool with_lifetime : {false, true}) {
      SCOPED_TRACE(std::string(c.instant) + (with_lifetime ? " with lifetime" : " with dates"));
      // Both dates carry the same instant. Equal dates are allowed, so their order cannot be the
      // reason for a refusal.
      nlohmann::json permit = {{"protocol", model.protocol},
                               {"session_id", model.session_id},
                               {"task_id", model.task_id},
                               {"endpoint", model.endpoint},
                               {"credential", model.credential},
                               {"expires_at", c.instant},
                               {"active_not_after", c.instant},
                               {"max_session_seconds", 300},
                               {"recovery",
                                {{"minimum_seconds", 5},
                                 {"duration_multiplier", 1},
                                 {"overhead_seconds", 2},
                                 {"cleanup_timeout_seconds", 1.5}}}};
      if (with_lifetime) permit["lifetime"] = {{"start_remaining_ms", 30000}, {"active_remaining_ms", 60000}};
      auto read = decode_json<AsrLease>(permit.dump());
      ASSERT_TRUE(read) << read.error().report();
      // Read once and used for the comparison, the remaining lives and the binding, so all of them
      // judge the same moment.
      const SystemTime now = wall_now();
      // Unbound, the remaining lives saturate instead of wrapping.
      const bool ahead = *parse_rfc3339(c.instant) > now;
      // Holds with a lifetime too: for the year 0001 nothing may remain although the lifetime says
      // 30000 ms, so before binding the answer comes from the dates. A wrapped difference would
      // show up here with the wrong sign.
      EXPECT_EQ(read->start_remaining(now) > 0ns, ahead);
      EXPECT_EQ(read->active_remaining(now) > 0ns, ahead);
      const auto started = rt::Clock::now();
      auto bound = read->bind_deadlines(started, started, now);
      const Outcome expected = with_lifetime ? c.with_lifetime : c.with_dates;
      if (expected == Outcome::Invalid) {
        ASSERT_FALSE(bound);
        EXPECT_EQ(bound.error().root().text(), "invalid voice permit lifetime");
        EXPECT_EQ(failure::failure_site(bound.error()), "permit_lifetime");
        // A permit that could not be bound has no deadlines to validate, so this pass ends here.
        continue;
      }
      ASSERT_TRUE(bound) << bound.error().report();
      auto checked = validate(*read);
      if (expected == Outcome::Valid) {
        EXPECT_TRUE(checked) << checked.error().report();
      } else {
        ASSERT_FALSE(checked);
        // The same text as for a credential that is too short; both belong to one check.
        EXPECT_EQ(checked.error().root().text(), "invalid or expired voice credential");
      }
    }
  }
}

}  // namespace
}  // namespace parlino::asr::lease
