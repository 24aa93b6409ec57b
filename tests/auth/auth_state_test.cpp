// The account state the pages read, against the loopback account service on the simulated store,
// and the account-service failures as the pages see them.
#include <gtest/gtest.h>

#include <limits>

#include "auth/auth_error.h"
#include "auth/auth_state.h"
#include "net/backend_error.h"
#include "auth/session_state.h"
#include "session_fixture.h"

namespace parlino::auth {
namespace {

using test_support::kAccountKey;
using test_support::kDeviceId;
using nlohmann::json;
using namespace std::chrono_literals;

// Wraps the state query so that each test reads as one request and one JSON answer. The tests
// differ in what they prepare first: a binding, a signed-in session, a browser sign-in entry or a
// locked store.
class AuthState : public test_support::SessionTest {
 protected:
  json state(AuthStateRequest request = {}) { return run(auth_state(*session, request)); }
  // Asks as the main window with the claim flag set. Without `consume` the entry is only read;
  // with it the request also names the revision at which the entry is to be used up.
  json main_claim(std::optional<std::uint64_t> consume = std::nullopt) {
    return state({.main_window = true, .claim_browser_login_entry = true, .consume_browser_login_entry = consume});
  }

  // Signs in a fresh account for `email` and notes it as created by the browser sign-in.
  void new_account(const std::string& email) {
    // The key is derived from the address as given, while the entry below keeps the raw text. A
    // test can therefore pass odd spacing or capitals and see which of the two is normalised.
    auto installed = run(session->install_tokens(pair("access-new", 1h, "refresh-new"), std::string(kDeviceId),
                                                 account_key_for_email(email)));
    // A fatal assertion returns from this helper only, not from the test that called it, and it
    // needs the helper to return void.
    ASSERT_TRUE(installed) << installed.error().report();
    // Generation and revision are read after the install, so the entry is stamped with the values
    // in force once the tokens are in place. has_browser_login_entry() depends on that match.
    session->set_browser_login_entry(BrowserLoginEntry{
        email, "user-7", session->browser_login_generation(), session->account_revision()});
  }
};

TEST_F(AuthState, SignedInCarriesTheServiceUserAndTheBinding) {
  store_binding("refresh-1");
  open();
  sign_in();
  server.enqueue(test::Reply::json(200, R"({"email":"ada@example.com","id":"u1"})"));
  const json got = state();
  // Compares the whole object, so an added or dropped key fails as surely as a wrong value.
  EXPECT_EQ(got, (json{{"account_key", kAccountKey},
                       {"authenticated", true},
                       {"credential_storage", {{"pending_persistence", false}, {"reason", nullptr}, {"retryable", false}, {"status", "ready"}}},
                       {"device_id", kDeviceId},
                       {"local_session_available", true},
                       {"user", {{"email", "ada@example.com"}, {"id", "u1"}}}}));
  EXPECT_EQ(server.requests().back().target, "/v1/me");
  // The successful read has a side effect: it marks the session as verified.
  EXPECT_TRUE(session->session_verified());
}

// The binding keeps the account usable on this device although the service cannot confirm it:
// `authenticated` is false, yet the account key and the local session remain. The 503 reaches the
// page through `error`, and `user` stays null because no profile was received.
TEST_F(AuthState, ServiceFailureWithABindingIsOffline) {
  store_binding("refresh-1");
  open();
  sign_in();
  server.enqueue(test::Reply::json(503, R"({"detail":"down"})"));
  const json got = state();
  EXPECT_EQ(got["authenticated"], false);
  EXPECT_EQ(got["offline"], true);
  EXPECT_EQ(got["local_session_available"], true);
  EXPECT_EQ(got["account_key"], kAccountKey);
  EXPECT_EQ(got["error"]["id"], "native.auth.securityUnavailable");
  EXPECT_EQ(got["error"]["status"], 503);
  EXPECT_EQ(got["user"], nullptr);
}

TEST_F(AuthState, SignInRequiredWithoutABindingIsNotOfflineAndClearsTheSignedInMark) {
  open();
  // Set by hand so that the check for false below proves that reading the state cleared it, not
  // that it was never set.
  session->set_session_verified(true);
  const json got = state();
  EXPECT_EQ(got["offline"], false);
  EXPECT_EQ(got["local_session_available"], false);
  EXPECT_EQ(got["account_key"], nullptr);
  EXPECT_EQ(got["error"], nullptr);  // no refresh token was saved
  EXPECT_FALSE(session->session_verified());
  // Without a refresh token there is nothing to ask the service with, so the answer is formed
  // locally.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AuthState, AnAccountChangeDuringTheRequestAnswersTheAccountChangedState) {
  store_binding("refresh-1");
  open();
  sign_in();
  // The handler runs while the request is in flight, which puts the change between sending and
  // answering. Two steps are needed for a completed change: the first makes the revision odd,
  // meaning in progress, and the second makes it even again.
  server.set_handler([this](const test::RecordedRequest&) {
    manager->advance_account_revision();
    manager->advance_account_revision();
    return test::Reply::json(200, R"({"email":"ada@example.com"})");
  });
  // The 200 answer and its user are discarded, and even the stored binding no longer yields an
  // account key. This shape has neither `offline` nor `error`, which the full comparison also
  // checks.
  EXPECT_EQ(state(), (json{{"account_key", nullptr},
                           {"authenticated", false},
                           {"device_id", kDeviceId},
                           {"local_session_available", false},
                           {"user", nullptr}}));
}

TEST_F(AuthState, UnusableCredentialStorageWinsOverEveryOtherShape) {
  store_binding("refresh-1");
  // Locked before open(), so the session already meets the unusable store when it starts.
  store->lock();
  open();
  // Sets the claim flags as well, so the request asks for the most specific shape and still gets
  // the storage failure.
  const json got = state({.main_window = true, .claim_browser_login_entry = true});
  EXPECT_EQ(got["status"], "credential_unavailable");
  EXPECT_EQ(got["credential_unavailable"], true);
  EXPECT_EQ(got["credential_storage"]["reason"], "locked");
  EXPECT_EQ(got["error"]["id"], "native.auth.credentialUnavailable");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AuthState, TheMainWindowClaimsANewAccountAndConsumesItOnlyAtItsRevision) {
  open();
  new_account("  New.User@Example.com ");
  const std::uint64_t revision = session->account_revision();
  // A handler rather than one queued reply, because several ordinary reads below each need an
  // answer.
  server.set_handler([](const test::RecordedRequest&) { return test::Reply::json(200, R"({"email":"new.user@example.com"})"); });

  const json claimed = main_claim();
  EXPECT_EQ(claimed["new_user"], true);
  EXPECT_EQ(claimed["account_revision"], revision);
  EXPECT_EQ(claimed["account_key"], account_key_for_email("new.user@example.com"));
  EXPECT_EQ(claimed["user"], (json{{"email", "  New.User@Example.com "}, {"id", "user-7"}}));
  EXPECT_FALSE(claimed.contains("onboarding"));
  EXPECT_TRUE(server.requests().empty());

  // Another window's claim, or a claim not asked for, reads the ordinary state; the entry stays.
  for (auto request : {AuthStateRequest{.main_window = false, .claim_browser_login_entry = true},
                       AuthStateRequest{.main_window = true, .claim_browser_login_entry = false}}) {
    const json plain = state(request);
    EXPECT_EQ(plain["authenticated"], true);
    EXPECT_FALSE(plain.contains("new_user"));
  }
  EXPECT_TRUE(session->has_browser_login_entry());

  // Consuming needs the entry's own, current, even revision.
  for (std::uint64_t wrong : {revision + 1, revision + 2}) {
    main_claim(wrong);
    EXPECT_TRUE(session->has_browser_login_entry()) << wrong;
  }
  // The revision is right here, but the request does not come from the main window, so the entry
  // survives.
  state({.main_window = false, .consume_browser_login_entry = revision});
  EXPECT_TRUE(session->has_browser_login_entry());
  // Claims and consumes in one request. The ordinary state comes back, so consuming takes effect
  // before the claim is considered.
  const json after = main_claim(revision);
  EXPECT_FALSE(session->has_browser_login_entry());
  EXPECT_EQ(after["authenticated"], true);
  EXPECT_FALSE(after.contains("new_user"));
}

TEST_F(AuthState, AnEntryStopsBeingClaimableWhenTheGenerationOrTheAccountMoves) {
  open();
  new_account("new@example.com");
  // Moving the counter hides the entry and moving it back reveals it again. The generation is
  // compared on each query, and a mismatch does not erase the entry.
  session->state()->browser_login_generation.fetch_add(1);
  EXPECT_FALSE(session->has_browser_login_entry());
  session->state()->browser_login_generation.fetch_sub(1);
  EXPECT_TRUE(session->has_browser_login_entry());
  // A binding of another account: the entry is no state of the signed-in account.
  session->set_browser_login_entry(BrowserLoginEntry{"other@example.com", std::nullopt,
                                                     session->browser_login_generation(), session->account_revision()});
  // Generation and revision are current for this entry, so only the address, which differs from
  // the signed-in account's, can make the snapshot empty.
  EXPECT_EQ(run(session->browser_login_entry_snapshot()), std::nullopt);
}

TEST(AccountKey, TrimsAndLowerCasesTheWholeAddress) {
  EXPECT_EQ(account_key_for_email("ada@example.com"), "b5fc85e55755f9e0d030a10ab4429b6b2944855f9a0d60077fe832becbc41d72");
  // U+2003 is an em space, so trimming has to know Unicode white space and not just the ASCII
  // blanks.
  EXPECT_EQ(account_key_for_email(" ADA@Example.COM\u2003"), "b5fc85e55755f9e0d030a10ab4429b6b2944855f9a0d60077fe832becbc41d72");
  // Full mapping: a final capital sigma becomes the final small sigma.
  EXPECT_EQ(account_key_for_email("ΟΔΟΣ@example.com"), account_key_for_email("οδο\u03c2@example.com"));
  // A mapping that lowers each character by itself would give the ordinary small sigma and make
  // these two keys equal. The sigma is final because the "@" after it ends the word.
  EXPECT_NE(account_key_for_email("ΟΔΟΣ@example.com"), account_key_for_email("οδο\u03c3@example.com"));
}

// The fixed "diag-1" is what the expected values below carry as `diagnosticId`.
net::BackendHttpError backend(std::uint16_t status, std::optional<std::string> code = std::nullopt,
                         std::optional<std::uint64_t> retry = std::nullopt) {
  net::BackendHttpError e;
  e.status = status;
  e.code = std::move(code);
  e.retry_after_secs = retry;
  e.diagnostic_id = "diag-1";
  return e;
}

// Maps each error to the message a page would show and compares it as JSON. `session` chooses the
// mapper: session_error_message(), or auth_error_message() with "native.auth.actionFailed" as the
// id for failures it has no better text for.
TEST(AccountErrors, BackendAnswersTransportFailuresAndCarriedMessages) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    Error error;
    bool session;
    json expected;
  };
  // Adds what a backend answer contributes to the message id and values. `code` is left out when
  // there is none, so a null `code` in the result would fail the comparison.
  auto with = [](std::uint16_t status, std::optional<std::string> code, json id_values) {
    json j = std::move(id_values);
    j["status"] = status;
    j["diagnosticId"] = "diag-1";
    if (code) j["code"] = *code;
    return j;
  };
  const json carried = {{"id", "native.auth.invalidCode"}, {"values", json::object()}};
  const locale::LocalizedMessage carried_message("native.auth.invalidCode");
  std::vector<Case> cases;
  // 90 s is one and a half minutes and is rounded up to 2, so the user is never told to return too
  // early.
  cases.push_back({"429 with 90 s", Error(backend(429, std::nullopt, 90)), false,
                   with(429, std::nullopt, {{"id", "native.auth.rateLimitedTryAgainInMinutes"}, {"values", {{"minutes", 2}}}})});
  // A delay of zero gives no useful number of minutes, so the plain text is chosen instead of "0
  // minutes".
  cases.push_back({"429 with 0 s", Error(backend(429, std::nullopt, 0)), false,
                   with(429, std::nullopt, {{"id", "native.auth.rateLimited"}, {"values", json::object()}})});
  // The code is enough to count as rate limiting, whatever the status says.
  cases.push_back({"400 rate_limited", Error(backend(400, "rate_limited")), false,
                   with(400, "rate_limited", {{"id", "native.auth.rateLimited"}, {"values", json::object()}})});
  // 18446744073709551615 / 60 is 307445734561825860 with 15 s left over, hence the + 1. Rounding
  // up by adding 59 first would wrap around in 64 bits.
  cases.push_back({"maximum delay", Error(backend(429, std::nullopt, kMax)), false,
                   with(429, std::nullopt, {{"id", "native.auth.rateLimitedTryAgainInMinutes"},
                                            {"values", {{"minutes", kMax / 60 + 1}}}})});  // exact, rounded up
  cases.push_back({"503 ignores its delay", Error(backend(503, std::nullopt, 30)), false,
                   with(503, std::nullopt, {{"id", "native.auth.securityUnavailable"}, {"values", json::object()}})});
  cases.push_back({"404 unknown code", Error(backend(404, "strange")), false,
                   with(404, "strange", {{"id", "native.auth.actionFailed"}, {"values", json::object()}})});
  // The carried message supplies id and values, while status and diagnostic id still come from the
  // backend error beneath it.
  cases.push_back({"404 with a carried message", Error(backend(404)).context(carried_message), false,
                   with(404, std::nullopt, carried)});
  cases.push_back({"session revoked", Error(backend(401, "session_revoked")), true,
                   with(401, "session_revoked", {{"id", "native.auth.sessionRevoked"}, {"values", json::object()}})});
  // Together with the next case this fixes the precedence: a 500 or a 429 decides the text before
  // the session code is looked at.
  cases.push_back({"revoked, but 500", Error(backend(500, "session_revoked")), true,
                   with(500, "session_revoked", {{"id", "native.auth.securityUnavailable"}, {"values", json::object()}})});
  cases.push_back({"revoked, but 429", Error(backend(429, "session_revoked")), true,
                   with(429, "session_revoked", {{"id", "native.auth.rateLimited"}, {"values", json::object()}})});
  cases.push_back({"device revoked", Error(backend(403, "device_revoked")), true,
                   with(403, "device_revoked", {{"id", "native.auth.accountDisabled"}, {"values", json::object()}})});
  // "Session_Expired" differs from a lower-case code only in its capitals and gets the general
  // text, so codes are not folded before they are compared.
  cases.push_back({"codes compare exactly", Error(backend(401, "Session_Expired")), true,
                   with(401, "Session_Expired", {{"id", "native.auth.securityUnavailable"}, {"values", json::object()}})});
  // No backend answered, so the expected message has no status, code or diagnostic id.
  cases.push_back({"login time-out", Error(LoginTransportFailure::Timeout).context("signing in"), false,
                   {{"id", "native.auth.requestTimeout"}, {"values", json::object()}}});
  // The time-out lies under three contexts, so the mapper has to search the chain instead of
  // looking at the outermost error.
  cases.push_back({"buried transport time-out",
                   Error(net::HttpError{net::HttpError::Kind::Request, true, "timed out"}).context("a").context("b").context("c"), true,
                   {{"id", "native.auth.requestTimeout"}, {"values", json::object()}}});
  cases.push_back({"carried message only", Error("x").context(carried_message), false, carried});
  for (const auto& c : cases) {
    const auto got = c.session ? session_error_message(c.error) : auth_error_message(c.error, "native.auth.actionFailed");
    EXPECT_EQ(json(got), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace parlino::auth
