// The development service's sign-in part, asked directly: sessions bound to their device, e-mail
// codes from its log, the desktop sign-in with its pages and PKCE check, sign-out and the state file.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "auth/browser_login/pkce.h"
#include "core/web_url.h"
#include "devserver/sign_in_service.h"
#include "support/temp_dir.h"

namespace parlino::devserver {
namespace {

using nlohmann::json;

constexpr std::string_view kDevEmail = "dev@parlino.test";
constexpr std::string_view kDevPassword = "dev-password-1";

// Builds a service whose log lines are kept in notes, and sends it requests directly, without a
// network. Tests read e-mail codes from those lines, since the replies do not carry them.
class SignInServiceTest : public ::testing::Test {
 protected:
  // The log callback captures this, so a service must not outlive its fixture. Without a state
  // path the sessions last as long as the service does.
  std::shared_ptr<SignInService> make(std::optional<std::filesystem::path> state = std::nullopt, bool new_account = false) {
    auto made = SignInService::create({std::string(kDevEmail), std::string(kDevPassword), std::nullopt, std::move(state),
                                       [this](const std::string& line) {
                                         std::lock_guard lock(m);
                                         notes.push_back(line);
                                       },
                                       new_account});
    EXPECT_TRUE(made) << made.error().report();
    return *made;
  }
  static test::RecordedRequest request(std::string method, std::string target, std::string body = "",
                                       std::optional<std::string> bearer = std::nullopt) {
    test::RecordedRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    // No bearer means no Authorization header at all, which is how the tests make an
    // unauthenticated request.
    if (bearer) r.headers.emplace_back("Authorization", "Bearer " + *bearer);
    return r;
  }
  static test::Reply ask(SignInService& s, const test::RecordedRequest& r) {
    auto reply = s.answer(r);
    EXPECT_TRUE(reply) << r.target;
    return reply.value_or(test::Reply{});
  }
  static json body_of(const test::Reply& reply) { return json::parse(reply.body); }
  // Compares the header name exactly, and returns an empty string when there is no such header, so
  // a check on the link's start then fails.
  static std::string location(const test::Reply& reply) {
    for (const auto& [name, value] : reply.headers)
      if (name == "Location") return value;
    return "";
  }
  json login(SignInService& s, std::string device = "device-a") {
    // The address is sent with a leading space and capitals on purpose: the service has to
    // normalize it before it matches the development account.
    auto reply = ask(s, request("POST", "/v1/auth/password/login",
                                json{{"email", " DEV@parlino.test"}, {"password", kDevPassword}, {"device_id", device}}.dump()));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return body_of(reply);
  }
  std::string last_code() {
    std::lock_guard lock(m);
    for (auto it = notes.rbegin(); it != notes.rend(); ++it)
      if (auto at = it->find("code for "); at != std::string::npos) return it->substr(it->find(": ", at) + 2, 6);
    return "";
  }

  // Guards notes, which the log callback appends to and last_code() reads.
  std::mutex m;
  std::vector<std::string> notes;
};

TEST_F(SignInServiceTest, EachSignInIsASessionOfItsDevice) {
  auto s = make();
  const json tokens = login(*s);
  EXPECT_EQ(ask(*s, request("POST", "/v1/auth/password/login",
                            json{{"email", kDevEmail}, {"password", "wrong"}, {"device_id", "d"}}.dump()))
                .status,
            401);
  const auto me = ask(*s, request("GET", "/v1/me", "", tokens["access_token"].get<std::string>()));
  EXPECT_EQ(body_of(me)["email"], kDevEmail);
  EXPECT_EQ(ask(*s, request("GET", "/v1/me")).status, 401);

  // Each call presents the refresh token of the first sign-in, so the device is the one thing that
  // varies.
  const auto refresh = [&](std::string device) {
    return ask(*s, request("POST", "/v1/auth/refresh",
                           json{{"refresh_token", tokens["refresh_token"]}, {"device_id", device}}.dump()));
  };
  // A refresh token is bound to the device that signed in. The refusal does not end the session,
  // as the next refresh from device-a shows.
  EXPECT_EQ(refresh("device-b").status, 401);
  const auto refreshed = refresh("device-a");
  ASSERT_EQ(refreshed.status, 200);
  const std::string access = body_of(refreshed)["access_token"];

  // The refresh continued the session instead of adding a device, and the failed sign-in from
  // device "d" left no trace in the list.
  const auto devices = body_of(ask(*s, request("GET", "/v1/devices", "", access)));
  ASSERT_EQ(devices["devices"].size(), 1u);
  EXPECT_EQ(devices["devices"][0]["id"], "device-a");

  // With a null refresh token, the session to end is found from the bearer token. Afterwards
  // neither the access token nor the refresh token is accepted.
  EXPECT_EQ(ask(*s, request("POST", "/v1/auth/logout", R"({"refresh_token":null})", access)).status, 204);
  EXPECT_EQ(ask(*s, request("GET", "/v1/me", "", access)).status, 401);
  EXPECT_EQ(refresh("device-a").status, 401);
}

TEST_F(SignInServiceTest, EmailCodesComeFromTheLogAndSignANewAccountIn) {
  auto s = make();
  // No account has this address yet. Verifying the code creates it.
  const auto requested = ask(*s, request("POST", "/v1/auth/email/request", R"({"email":"new@parlino.test"})"));
  ASSERT_EQ(requested.status, 200);
  const std::string challenge = body_of(requested)["challenge_id"];
  const std::string code = last_code();
  ASSERT_EQ(code.size(), 6u);
  const auto verify = [&](std::string c) {
    return ask(*s, request("POST", "/v1/auth/email/verify",
                           json{{"challenge_id", challenge}, {"code", c}, {"device_id", "device-c"}}.dump()));
  };
  // The wrong code is chosen so that it can't match by chance: if the real one is "000000",
  // "111111" is sent. One wrong attempt gets 401 and leaves the challenge usable, while a
  // challenge already used gets 400.
  EXPECT_EQ(verify(code == "000000" ? "111111" : "000000").status, 401);
  const auto verified = verify(code);
  ASSERT_EQ(verified.status, 200) << verified.body;
  const auto me = body_of(ask(*s, request("GET", "/v1/me", "", body_of(verified)["access_token"].get<std::string>())));
  EXPECT_EQ(me["email"], "new@parlino.test");
  EXPECT_EQ(verify(code).status, 400);  // used up
}

TEST_F(SignInServiceTest, DesktopSignInApprovesThroughItsPageAndChecksTheVerifier) {
  auto s = make();
  // The verifier stays with the client at the start, which sends just the challenge derived from
  // it. Poll and redeem then have to show the verifier itself, together with the same state.
  const std::string verifier(64, 'a');
  const std::string state(64, 'b');
  const auto started = ask(*s, request("POST", "/v1/auth/desktop-login/start",
                                       json{{"state", state},
                                            {"code_challenge", auth::browser_login::challenge(verifier)},
                                            {"device_id", "device-d"}}
                                           .dump()));
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = body_of(started)["request_id"];
  const auto poll = [&](std::string v) {
    return body_of(ask(*s, request("POST", "/v1/auth/desktop-login/poll",
                                   json{{"code_verifier", v}, {"request_id", id}, {"state", state}}.dump())));
  };
  EXPECT_EQ(poll(verifier)["status"], "pending");
  // A wrong verifier is reported as the status "invalid" in the body. It does not cancel the
  // request, which is approved further down.
  EXPECT_EQ(poll(std::string(64, 'c'))["status"], "invalid");

  const auto page = ask(*s, request("GET", "/account/desktop-login?request_id=" + id + "&state=" + state + "&lang=en"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("name=\"password\""), std::string::npos);
  // The e-mail address and password are form-encoded because characters such as "@" have a
  // reserved or escaped form in such a body.
  const std::string form = "request_id=" + form_encode(id) + "&state=" + state + "&action=sign_in&email=" +
                           form_encode(kDevEmail) + "&password=" + form_encode(kDevPassword);
  // Wrong credentials on the page get 401 and keep the request open, so the user can try again
  // with the same request id and state.
  const auto wrong = ask(*s, request("POST", "/account/desktop-login", "request_id=" + id + "&state=" + state +
                                                                          "&action=sign_in&email=x%40y&password=no"));
  EXPECT_EQ(wrong.status, 401);
  // Approval answers with a redirect to the application's own link, which carries the one-time
  // code.
  const auto approved = ask(*s, request("POST", "/account/desktop-login", form));
  ASSERT_EQ(approved.status, 303) << approved.body;
  const std::string link = location(approved);
  ASSERT_TRUE(link.starts_with("parlino://auth/callback?request_id=" + id + "&state=" + state + "&code=")) << link;
  // Skips the 6 characters of "&code=" and takes the rest of the link, so the code has to be its
  // last parameter.
  const std::string code = link.substr(link.find("&code=") + 6);

  const auto redeem = [&](std::string v) {
    return ask(*s, request("POST", "/v1/auth/desktop-login/redeem",
                           json{{"code", code}, {"code_verifier", v}, {"request_id", id}, {"state", state}}.dump()));
  };
  // A wrong verifier does not use up the code: the same code is redeemed on the next line with the
  // right one.
  EXPECT_EQ(redeem(std::string(64, 'c')).status, 400);
  const auto redeemed = redeem(verifier);
  ASSERT_EQ(redeemed.status, 200) << redeemed.body;
  EXPECT_EQ(body_of(redeemed)["user"]["email"], kDevEmail);
  EXPECT_EQ(body_of(redeemed)["new_user"], false);
  EXPECT_EQ(redeem(verifier).status, 400);  // one time
  // Redeeming has handed out this request's session, so a poll can't collect it a second time.
  EXPECT_EQ(poll(verifier)["status"], "invalid");
}

// With new_account, the development account's first browser sign-in is a new account's (the
// application then opens its course); later ones, also after a restart, are not.
TEST_F(SignInServiceTest, ANewDevelopmentAccountIsNewUntilItsFirstBrowserSignIn) {
  test::TempDir dir;
  const auto state_file = dir / "state.json";
  const std::string verifier(64, 'h');
  // Runs one whole browser sign-in: start, approval and poll. It approves through the service
  // directly, without the page, and each call gets its own state character.
  const auto sign_in = [&](SignInService& s, char state_char) {
    // The parentheses matter: with braces this would be a string of two characters, not 40 copies
    // of one.
    const std::string state(40, state_char);
    const json start{{"state", state}, {"code_challenge", auth::browser_login::challenge(verifier)}};
    const std::string id = body_of(ask(s, request("POST", "/v1/auth/desktop-login/start", start.dump())))["request_id"];
    EXPECT_TRUE(s.approve(id, std::string(kDevEmail)));
    return body_of(ask(s, request("POST", "/v1/auth/desktop-login/poll",
                                  json{{"code_verifier", verifier}, {"request_id", id}, {"state", state}}.dump())));
  };
  {
    // The block ends this service before the next one opens the same state file.
    auto s = make(state_file, true);
    const auto first = sign_in(*s, 'i');
    EXPECT_EQ(first["status"], "approved");
    EXPECT_EQ(first["new_user"], true);
    EXPECT_EQ(sign_in(*s, 'j')["new_user"], false);
  }
  // The setting is on again here, but the sign-in recorded in the file takes precedence over it.
  EXPECT_EQ(sign_in(*make(state_file, true), 'k')["new_user"], false) << "a restart keeps the account's history";
  // There is no state file here, so the answer comes from the setting alone.
  EXPECT_EQ(sign_in(*make(std::nullopt, false), 'l')["new_user"], false) << "without the setting: an existing account";
}

TEST_F(SignInServiceTest, PollHandsOutTheSessionOfAnApprovalOnceAndDeniedEndsIt) {
  auto s = make();
  const std::string verifier(64, 'e');
  const auto start = [&](std::string state) {
    return body_of(ask(*s, request("POST", "/v1/auth/desktop-login/start",
                                   json{{"state", state}, {"code_challenge", auth::browser_login::challenge(verifier)}}
                                       .dump())))["request_id"]
        .get<std::string>();
  };
  const auto poll = [&](std::string id, std::string state) {
    return body_of(ask(*s, request("POST", "/v1/auth/desktop-login/poll",
                                   json{{"code_verifier", verifier}, {"request_id", id}, {"state", state}}.dump())));
  };
  const std::string approved_id = start(std::string(40, 'f'));
  // This address is new to the service, so its approval counts as a new account even though
  // new_account is off.
  ASSERT_TRUE(s->approve(approved_id, "fresh@parlino.test"));
  const auto answer = poll(approved_id, std::string(40, 'f'));
  EXPECT_EQ(answer["status"], "approved");
  EXPECT_EQ(answer["new_user"], true);
  // The approved poll delivers the session itself, with no separate redeem. The next poll of the
  // same request therefore finds it invalid.
  EXPECT_TRUE(answer.contains("refresh_token"));
  EXPECT_EQ(poll(approved_id, std::string(40, 'f'))["status"], "invalid");

  const std::string denied_id = start(std::string(40, 'g'));
  // Denying needs no credentials. It answers with a page instead of a redirect, and the waiting
  // application learns of it from its next poll.
  const auto denied = ask(*s, request("POST", "/account/desktop-login",
                                      "request_id=" + denied_id + "&state=" + std::string(40, 'g') + "&action=deny"));
  EXPECT_EQ(denied.status, 200);
  EXPECT_EQ(poll(denied_id, std::string(40, 'g'))["status"], "denied");
}

TEST_F(SignInServiceTest, TheStateFileKeepsSessionsOverARestart) {
  test::TempDir dir;
  const auto file = dir / "state.json";
  std::string refresh;
  {
    auto s = make(file);
    refresh = login(*s)["refresh_token"];
  }
  // The file holds sessions, so its permissions must be exactly read and write for the owner, with
  // nothing for group or others.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto again = make(file);
  // The device has to be "device-a", the default of login(), because the reloaded session is still
  // bound to it.
  const auto refreshed = ask(*again, request("POST", "/v1/auth/refresh",
                                              json{{"refresh_token", refresh}, {"device_id", "device-a"}}.dump()));
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  // A state file that is not complete JSON makes creation fail, instead of starting with an empty
  // state.
  dir.write("broken.json", "{");
  EXPECT_FALSE(SignInService::create({std::string(kDevEmail), std::string(kDevPassword), std::nullopt, dir / "broken.json", nullptr}));
}

}  // namespace
}  // namespace parlino::devserver
