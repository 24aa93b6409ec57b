// The direct sign-ins, sign-out, new passwords, device paths and external links, against a
// loopback server on the simulated secret store.
#include <gtest/gtest.h>

#include "net/backend_error.h"
#include "auth/external_url.h"
#include "auth/login.h"
#include "auth/password.h"
#include "auth/session_binding.h"
#include "auth/session_state.h"
#include "auth/sign_out.h"
#include "core/log.h"
#include "net/http.h"
#include "session_fixture.h"

namespace parlino::auth {
namespace {

using test::Reply;
using namespace std::chrono_literals;

// Sign-in, sign-out and new passwords are run against queued or computed server answers, and the
// tests check the requests sent, the message shown for a failure and what remains stored. Queued
// answers are used up in order, so their order has to match the requests a flow makes, including a
// refresh in the middle. Failures are compared by message id, for which this helper gives an empty
// string if the error has no localized message. The last tests need no session: they check how
// device paths and external links are validated and written.
std::string id_of(const Error& error) {
  const auto* message = error.find<locale::LocalizedMessage>();
  return message ? message->id() : "";
}

class SignIn : public test_support::SessionTest {
 protected:
  SignIn() { open(); }

  // Builds a complete token answer valid for an hour; the refresh token can be varied to tell one
  // answer from the next.
  Reply tokens(std::string refresh = "refresh-1") const { return token_reply("access-1", 1h, std::move(refresh)); }
  // Builds an error answer with the code nested under "detail", so cases can vary status and code
  // separately.
  Reply refusal(std::uint16_t status, std::string_view code) const {
    return Reply::json(status, fmt::format(R"({{"detail":{{"code":"{}","message":"no"}}}})", code));
  }
};

TEST_F(SignIn, PasswordSendsItsFieldsInOrderAndInstallsTheSession) {
  server.enqueue(tokens());
  auto result = run(login_password(*session, " Dev@Example.com ", "secret pass"));
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_EQ(*result, public_login_result());
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.target, kPasswordLoginPath);
  const std::string device = session->device_id();
  // The body is compared as text, which fixes the order of the fields. The address goes out with
  // its spaces and capitals.
  EXPECT_EQ(request.body, fmt::format(R"({{"email":" Dev@Example.com ","password":"secret pass","device_id":"{}",)"
                                      R"("device_name":"{}","platform":"{}"}})",
                                      device, session->device_name(), session->platform()));
  EXPECT_TRUE(request.header("X-Parlino-Diagnostic-ID"));
  // A sign-in has no access token to present, so the header must be absent, not empty.
  EXPECT_EQ(request.header("Authorization"), nullptr);
  // For the account key the address is trimmed and lower-cased, so different spellings of one
  // address lead to the same account.
  EXPECT_EQ(session->active_account(), account_key_for_email("dev@example.com"));
  EXPECT_TRUE(session->require_signed_in());
}

TEST_F(SignIn, PasswordRefusalsAndBrokenAnswersGiveTheirMessages) {
  struct Case {
    Reply reply;
    std::string id;
    // True if the message must come without a status; the other cases leave the status unchecked.
    bool bare;
  };
  // A 401 means wrong credentials whatever its code, while 400 and 403 need a code that says so:
  // "password_invalid" does and "bad" does not. The 200 answer lacks a refresh token, so it cannot
  // make a session and counts as a failed login.
  const std::vector<Case> cases{
      {refusal(401, "anything"), "native.auth.invalidCredentials", true},
      {refusal(400, "password_invalid"), "native.auth.invalidCredentials", true},
      {refusal(403, "invalid_credentials"), "native.auth.invalidCredentials", true},
      {Reply::json(200, R"({"access_token":"a","access_expires_at":"2030-01-01T00:00:00Z"})"), "native.auth.loginFailed",
       false},
      {refusal(400, "bad"), "native.auth.loginFailed", false},
  };
  for (const auto& c : cases) {
    server.enqueue(c.reply);
    auto result = run(login_password(*session, "a@b.c", "pw"));
    ASSERT_FALSE(result);
    const auto ui = password_login_error_message(result.error());
    EXPECT_EQ(ui.message.id(), c.id) << result.error().report();
    if (c.bare) { EXPECT_FALSE(ui.status); }
    EXPECT_FALSE(session->require_signed_in());
  }
}

TEST_F(SignIn, TransportFailuresShowTheirCatalogueTexts) {
  net::HttpError timeout{net::HttpError::Kind::Request, true, "timed out"};
  net::HttpError refused{net::HttpError::Kind::Connect, false, "refused"};
  // A timeout and a refused connection are told apart here, because they lead to different
  // messages.
  const Error slow = classify_login_transport(Error(timeout));
  EXPECT_EQ(slow.message(), "Verifying the code took too long. Try again.");
  EXPECT_EQ(password_login_error_message(slow).message.id(), "native.auth.requestTimeout");
  EXPECT_EQ(login_error_message(classify_login_transport(Error(refused))).message.id(), "native.auth.networkError");
  // An answer refused by the service stays as it is.
  const Error answered(net::BackendHttpError{});
  EXPECT_EQ(classify_login_response(Error(answered)).find<LoginTransportFailure>(), nullptr);
}

TEST_F(SignIn, CodeVerificationRepeatsKeepTheAttemptAndSucceedForTheRequestedAccount) {
  server.enqueue(Reply::json(200, R"({"challenge_id":"ch-1","extra":1})"));
  auto requested = run(request_code(*session, "  Me@Example.com "));
  ASSERT_TRUE(requested);
  // The answer is passed on whole, including fields this code does not use.
  EXPECT_EQ((*requested)["extra"], 1);
  EXPECT_EQ(server.requests().at(0).body, R"({"email":"  Me@Example.com "})");

  // Two refusals and then a success, used up in this order by the three verifications below.
  server.enqueue(refusal(401, "invalid_code"));
  server.enqueue(refusal(401, "invalid_code"));
  server.enqueue(tokens());
  for (int i = 0; i < 2; ++i) {
    auto wrong = run(verify_code(*session, "ch-1", "000000"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(login_error_message(wrong.error()).message.id(), "native.auth.invalidCode");
  }
  ASSERT_TRUE(run(verify_code(*session, "ch-1", "123456")));
  const auto requests = server.requests();
  // Index 0 is the request for the code and 1 to 3 are the verifications, so the helpers below are
  // called with 1 to 3.
  ASSERT_EQ(requests.size(), 4u);
  const auto attempt = [&](std::size_t i) { return *requests[i].header(kLoginAttemptHeader); };
  const auto diagnostic = [&](std::size_t i) { return *requests[i].header("X-Parlino-Diagnostic-ID"); };
  const auto device = [&](std::size_t i) { return nlohmann::json::parse(requests[i].body)["device_id"]; };
  // Repeats for one challenge share the attempt header and the device id, while the diagnostic id
  // is new for the second request. A service can thus group the tries and still tell single
  // requests apart.
  EXPECT_EQ(attempt(1), attempt(2));
  EXPECT_EQ(attempt(2), attempt(3));
  EXPECT_EQ(device(1), device(3));
  EXPECT_NE(diagnostic(1), diagnostic(2));
  // verify_code receives no address, so the account comes from what request_code remembered for
  // the challenge. After success that memory and the attempt are cleared.
  EXPECT_EQ(session->active_account(), account_key_for_email("me@example.com"));
  EXPECT_TRUE(session->state()->email_challenges.empty());
  EXPECT_FALSE(session->state()->verify_attempt);
}

TEST_F(SignIn, NewPasswordsAreMeasuredInCharactersAndBytesAndARefusalSendsNothing) {
  const std::string three_bytes = "\xE2\x82\xAC";  // €
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string password;
    std::string id;  // empty: accepted
  };
  // The upper limit counts bytes: 24 euro signs are 24 * 3 = 72 and pass, while 25 are 75 and fail
  // although they are just 25 characters. The lower limit lies between 11 and 12.
  const std::vector<Case> cases{{repeat("a", 11), "native.auth.passwordMin"}, {repeat("a", 12), ""},
                                {repeat("a", 72), ""},                        {repeat("a", 73), "native.auth.passwordMax"},
                                {repeat(three_bytes, 24), ""},                {repeat(three_bytes, 25), "native.auth.passwordMax"},
                                {"", "native.auth.passwordMin"}};
  for (const auto& c : cases) {
    auto checked = validate_new_password(c.password);
    EXPECT_EQ(checked ? "" : id_of(checked.error()), c.id) << c.password;
  }
  // The password is checked before anything is sent, as the request count of zero shows. The
  // message carries a count value to fill into its text.
  auto refused = run(confirm_password_recovery(*session, "ch", "1", repeat("a", 11)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().find<locale::LocalizedMessage>()->values().contains("count"));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SignIn, SignOutWhileOfflineClearsEverythingAndSaysSo) {
  test::RefusingPort offline;
  // Opens a new session in place of the constructor's, pointed at a port that refuses connections.
  // Signing in still works, as it installs tokens locally.
  open({}, offline.base_url());
  sign_in();
  store->put_raw(test_support::kService, kBrowserLoginItem, "{}");
  log::Capture capture("info");
  // Sign-out succeeds although the service cannot be told; otherwise a user without a network
  // could not remove the local session.
  auto done = run(logout(*session));
  ASSERT_TRUE(done) << done.error().report();
  EXPECT_FALSE(stored_binding());
  EXPECT_FALSE(store->raw(test_support::kService, kBrowserLoginItem));
  EXPECT_FALSE(session->require_signed_in());
  const auto cleared = capture.with_message("local session cleared by sign-out");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].field("outcome")->to_string(), "signed_out");
}

TEST_F(SignIn, SignOutTellsTheServiceOnlyWithAnUnexpiredToken) {
  sign_in("fresh", 1h);
  server.set_handler([](const test::RecordedRequest&) { return Reply::json(204, ""); });
  ASSERT_TRUE(run(logout(*session)));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/auth/logout");
  EXPECT_EQ(*requests[0].header("Authorization"), "Bearer fresh");
  EXPECT_EQ(requests[0].body, R"({"refresh_token":"refresh-1"})");

  // With the token expired, sign-out first tries to get a new one. The 503 denies it, and the
  // local sign-out must succeed without a logout request.
  sign_in("stale", -1s);
  // The first sign-out did send a logout request, so the loop looks at requests made from here on.
  const std::size_t before = server.request_count();
  // The expired token is refreshed by the wait for a token: that answer has no token pair.
  server.set_handler([](const test::RecordedRequest&) { return Reply::json(503, "{}"); });
  ASSERT_TRUE(run(logout(*session)));
  for (std::size_t i = before; i < server.request_count(); ++i)
    EXPECT_NE(server.requests()[i].target, "/v1/auth/logout");
}

TEST_F(SignIn, SignOutEverywhereKeepsTheSessionWhenTheServiceRefuses) {
  sign_in();
  // Refused, refreshed once, refused again.
  server.enqueue(refusal(401, "session_expired"));
  server.enqueue(token_reply("access-2", 1h, "refresh-2"));
  server.enqueue(refusal(401, "session_expired"));
  auto refused = run(logout_all(*session, session->account_revision()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find<net::BackendHttpError>()->status, 401);
  // Unlike the ordinary sign-out, this one keeps the local session on refusal, so the user can
  // still try again.
  EXPECT_TRUE(stored_binding());

  // The revision from before the sign-in belongs to another account state, so the call is refused
  // instead of signing out the present account everywhere.
  auto stale = run(logout_all(*session, session->account_revision() - 2));
  ASSERT_FALSE(stale);
  EXPECT_EQ(id_of(stale.error()), "native.auth.accountChanged");
}

TEST(DevicePath, IsOneEncodedSegment) {
  EXPECT_EQ(device_path("abc-1"), "/v1/devices/abc-1");
  // The slash is encoded, so the dots stay inside one segment and cannot climb to another path.
  EXPECT_EQ(device_path("a/../b"), "/v1/devices/a%2F..%2Fb");
  EXPECT_EQ(device_path("x y?#%"), "/v1/devices/x%20y%3F%23%25");
  // Percent-encoding leaves dots as they are, and URL resolution would drop "." or step up at
  // "..". An empty id would address the collection, so these three are refused.
  for (std::string_view refused : {"", ".", ".."}) EXPECT_FALSE(device_path(refused)) << refused;
}

TEST(ExternalUrl, OnlySecureLinksWithoutUserInformationPass) {
  struct Case {
    std::string url;
    std::string id;  // empty: accepted
  };
  // The prefix is 20 characters long, so 4076 letters bring the link to exactly 4096, the longest
  // accepted. One more letter is refused.
  const std::string long_path = "https://example.com/" + std::string(4096 - 20, 'a');
  ASSERT_EQ(long_path.size(), 4096u);
  // Text that cannot be accepted as a link is "invalid"; a readable link with a forbidden scheme,
  // host or user part is "unsafe". Plain http passes for loopback hosts, judged on the parsed
  // host: 2130706433 is 127 * 2^24 + 1, while "127.evil.example" merely begins like a loopback
  // address.
  const std::vector<Case> cases{
      {"https://example.com/a?b#c", ""},
      {long_path, ""},
      {long_path + "a", "native.auth.invalidExternalUrl"},
      {"not a url", "native.auth.invalidExternalUrl"},
      {"http://example.com/", "native.auth.unsafeExternalUrl"},
      {"http://127.0.0.1:8787/account", ""},
      {"http://localhost:1/", ""},
      {"http://127.9.8.7/", ""},
      {"http://[::1]:8787/", ""},
      {"http://2130706433/", ""},  // 127.0.0.1 written as one number
      {"http://127.evil.example/", "native.auth.unsafeExternalUrl"},
      {"http://127.0.0.1.evil.example/", "native.auth.invalidExternalUrl"},  // not a valid host at all
      {"http://localhost.evil.example/", "native.auth.unsafeExternalUrl"},
      {"http://[::2]/", "native.auth.unsafeExternalUrl"},
      {"http://128.0.0.1/", "native.auth.unsafeExternalUrl"},
      {"https://user@example.com/", "native.auth.unsafeExternalUrl"},
      {"https://:pw@example.com/", "native.auth.unsafeExternalUrl"},
      {"parlino://auth/callback", "native.auth.unsafeExternalUrl"},
  };
  for (const auto& c : cases) {
    auto checked = validate_external_url(c.url);
    EXPECT_EQ(checked ? "" : id_of(checked.error()), c.id) << c.url;
  }
  // Scheme and host are lower-cased because their case carries no meaning; the path keeps its
  // capitals, since a server may distinguish them.
  EXPECT_EQ(serialize(validate_external_url("HTTPS://Example.COM/Path").value()), "https://example.com/Path");
}

TEST(ExternalUrl, TheAccountWebsiteIsTheLoopbackServiceInDevelopment) {
  // A loopback service address replaces the website, so a development build stays on the local
  // service. With the public service the website is kept, reduced to its origin without the final
  // slash.
  EXPECT_EQ(account_website_origin("https://parlino.app/", "http://127.0.0.1:8787"), "http://127.0.0.1:8787");
  EXPECT_EQ(account_website_origin("https://parlino.app/", "https://api.parlino.app"), "https://parlino.app");
}

}  // namespace
}  // namespace parlino::auth
