// The browser sign-in: the start and its record, the callback link, the poll's answers and one
// attempt, against a loopback server on the simulated secret store with paused time.
#include <gtest/gtest.h>

#include <set>

#include "auth/browser_login/browser_login.h"
#include "auth/browser_login/pkce.h"
#include "auth/login.h"
#include "auth/session_binding.h"
#include "auth/session_state.h"
#include "platform/sim/url_opener.h"
#include "session_fixture.h"

namespace parlino::auth::browser_login {
namespace {

using test::Reply;
using namespace std::chrono_literals;

// An error that carries no LocalizedMessage gives an empty id, so a test can compare ids without
// checking first which kind of error it holds.
std::string id_of(const Error& error) {
  const auto* message = error.find<locale::LocalizedMessage>();
  return message ? message->id() : "";
}

// The length is checked as well because find_first_not_of finds nothing wrong with an empty or
// short string. Upper-case digits fail.
bool lower_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The canonical form, lower case with hyphens. Records and links are compared with it as text, so
// the form matters as well as the value.
constexpr std::string_view kRequestId = "3f1c2a4e-8b7d-4c6e-9f0a-1b2c3d4e5f60";

// Gives each test an open session with the account website set. The website belongs to the session
// that open() yields, so a test that calls open() again has to set it again before it builds a
// page link.
class BrowserLogin : public test_support::SessionTest {
 protected:
  BrowserLogin() {
    open();
    session->set_account_website("https://accounts.example");
  }

  // The expiry is worked out from the wall clock when the reply is built, not when it is served. A
  // life of 0s therefore names the present moment, which the start must already refuse.
  Reply start_reply(rt::Clock::duration life, std::string request_id = std::string(kRequestId)) const {
    return Reply::json(200, nlohmann::json{{"request_id", request_id}, {"expires_at", format_rfc3339(wall_in(life))}}.dump());
  }
  // Serves both the redeem call and the poll, which read the same shape. The address is in mixed
  // case on purpose: the account key expected later is that of the lower-case address.
  Reply approved(bool new_user = false) const {
    auto at = [](SystemTime t) { return format_rfc3339(t); };
    return Reply::json(200, nlohmann::json{{"status", "approved"},
                                           {"access_token", "access-b"},
                                           {"access_expires_at", at(wall_in(1h))},
                                           {"refresh_token", "refresh-b"},
                                           {"refresh_expires_at", at(wall_in(24h))},
                                           {"user", {{"id", "u-1"}, {"email", "New@Example.com"}}},
                                           {"new_user", new_user}}
                                .dump());
  }
  // Starts an attempt whose request lives ten minutes.
  Started start(std::optional<std::string> provider = std::nullopt) {
    // The reply has to be queued before the call, because run() drives the whole start, request
    // included, to its end.
    server.enqueue(start_reply(10min));
    auto started = run(begin_browser_login(*session, std::move(provider)));
    EXPECT_TRUE(started) << started.error().report();
    return *started;
  }
  // Reads the stored text directly and not through the session, so it shows what was really
  // written. It needs a record in the store: after a completed or cancelled sign-in there is none
  // to read.
  PendingLogin record() const {
    return read_pending_login(store->raw(test_support::kService, kBrowserLoginItem).value()).value();
  }
};

// The provider is given with spaces and in upper case to show that one normalized value, "email",
// reaches both the record and the page link.
TEST_F(BrowserLogin, StartStoresTheRecordAndAnswersThePage) {
  const Started started = start(" EMAIL ");
  const PendingLogin login = record();
  EXPECT_TRUE(lower_hex64(login.state));
  EXPECT_TRUE(lower_hex64(login.verifier));
  // The two must be independent values: the state travels in the page link, while the verifier
  // must stay out of it.
  EXPECT_NE(login.state, login.verifier);
  EXPECT_EQ(login.provider, "email");
  EXPECT_EQ(login.generation, started.generation);
  EXPECT_EQ(session->browser_login_generation(), started.generation);
  EXPECT_EQ(login.request_id, kRequestId);

  // The start is the first request this test makes, so index 0 is its body.
  const auto body = nlohmann::json::parse(server.requests().at(0).body);
  EXPECT_EQ(body["state"], login.state);
  EXPECT_EQ(body["device_id"], login.device_id);
  // A 32-byte digest is 256 bits, and at 6 bits a character that takes 43 characters; padding
  // would make it 44.
  EXPECT_EQ(body["code_challenge"].get<std::string>().size(), 43u);
  EXPECT_EQ(body["code_challenge"], challenge(login.verifier));
  // Only the challenge goes out at the start. The verifier follows later, in the poll and redeem
  // bodies, where it proves that the same client is asking.
  EXPECT_FALSE(body.contains("code_verifier"));
  // The whole link is compared, so the order of its parameters is fixed here too, with the
  // provider hint last.
  EXPECT_EQ(started.url, "https://accounts.example/account/desktop-login?request_id=" + std::string(kRequestId) +
                             "&state=" + login.state + "&lang=en-US&provider=email");
  EXPECT_EQ(started.url.find(login.verifier), std::string::npos);
}

// A record read ahead is taken as a read now would find it, without reading the store again; its
// storage errors count as a read's, and an unreadable text fails as a stored one does.
TEST_F(BrowserLogin, ARecordReadAheadIsTakenAsAReadNowGivesIt) {
  start();
  const std::string text = store->raw(test_support::kService, kBrowserLoginItem).value();
  // The baseline is taken after start() and the raw read, so the comparison below counts only what
  // the read-ahead call does.
  const auto reads = store->calls(platform::sim::SimSecretStore::Operation::Read);
  auto ahead = load_pending_browser_login(*session, std::optional<std::string>(text));
  EXPECT_EQ(store->calls(platform::sim::SimSecretStore::Operation::Read), reads);
  auto now = load_pending_browser_login(*session);
  ASSERT_TRUE(ahead && *ahead);
  ASSERT_TRUE(now && *now);
  EXPECT_EQ((*ahead)->request_id, (*now)->request_id);
  EXPECT_EQ((*ahead)->state, (*now)->state);

  // An empty optional says that the store was read and held nothing, which is a success without a
  // record. Leaving the argument out is different: then the store is read now.
  auto none = load_pending_browser_login(*session, std::optional<std::string>());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto unreadable = load_pending_browser_login(*session, std::optional<std::string>("not a record"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(id_of(unreadable.error()), "native.auth.loginRequestExpired");
  // The store itself is not locked here. The failure is handed in as the result of the earlier
  // read, and it must still reach the session's storage status as a failure met now would.
  auto locked = load_pending_browser_login(
      *session, Result<std::optional<std::string>>(fail(platform::secure_store_error(platform::SecureStoreError::Kind::Locked))));
  ASSERT_FALSE(locked);
  EXPECT_EQ(session->credential_storage_status().reason, "locked");
}

// The digest is taken over the verifier's text as it stands, not over bytes decoded from it. For
// the 64-digit hex verifiers above, that means 64 characters are hashed, not 32 bytes.
TEST_F(BrowserLogin, ChallengeIsUnpaddedBase64UrlOfTheDigest) {
  // RFC 7636, appendix B.
  EXPECT_EQ(challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// An unknown name, an empty one, a blank one and none at all end alike, as no hint and not as an
// error. A known name comes back trimmed and in lower case.
TEST_F(BrowserLogin, ProvidersOutsideTheThreeGiveNoHint) {
  for (std::optional<std::string_view> p : {std::optional<std::string_view>("github"), std::optional<std::string_view>(""),
                                            std::optional<std::string_view>("   "), std::optional<std::string_view>()})
    EXPECT_EQ(normalize_provider(p), std::nullopt);
  EXPECT_EQ(normalize_provider(" Google "), "google");
}

// The accepted life is more than 0 and at most 660 seconds: 0s and 661s are refused, and 660s
// passes at the end. Paused time keeps these edges exact. An id of the wrong JSON type counts as
// missing, while a string that is no UUID counts as invalid.
TEST_F(BrowserLogin, StartRefusesUnusableAnswers) {
  struct Case {
    Reply reply;
    // Empty for the answer without expires_at, whose error carries no localized message.
    std::string id;
  };
  const std::vector<Case> cases{
      {start_reply(0s), "native.auth.loginExpired"},
      {start_reply(661s), "native.auth.loginExpired"},
      {Reply::json(200, R"({"request_id":42,"expires_at":"2030-01-01T00:00:00Z"})"), "native.auth.missingServerRequest"},
      {Reply::json(200, R"({"request_id":"abc","expires_at":"2030-01-01T00:00:00Z"})"), "native.auth.invalidServerRequest"},
      {Reply::json(200, nlohmann::json{{"request_id", kRequestId}}.dump()), ""},
  };
  for (const auto& c : cases) {
    // A refused start must leave nothing behind: the generation stays where it was and no record
    // is written, so no later poll or callback can pick up a half-made attempt.
    const auto before = session->browser_login_generation();
    server.enqueue(c.reply);
    auto started = run(begin_browser_login(*session, std::nullopt));
    ASSERT_FALSE(started);
    EXPECT_EQ(id_of(started.error()), c.id) << started.error().report();
    EXPECT_EQ(session->browser_login_generation(), before);
    EXPECT_FALSE(store->raw(test_support::kService, kBrowserLoginItem));
  }
  // After five refusals the same session can still start, now with the longest life allowed.
  server.enqueue(start_reply(660s));
  EXPECT_TRUE(run(begin_browser_login(*session, std::nullopt)));
}

TEST_F(BrowserLogin, RecordIsCompactAndReadStrictly) {
  // The 123 milliseconds are there to show that the fraction survives; the record must come back
  // equal, not merely close.
  PendingLogin login{7, "r", "s", "v", "d", SystemTime(std::chrono::milliseconds(1'700'000'000'123)), "google"};
  EXPECT_EQ(write_pending_login(login),
            R"({"generation":7,"request_id":"r","state":"s","verifier":"v","device_id":"d",)"
            R"("expires_at":"2023-11-14T22:13:20.123Z","provider":"google"})");
  EXPECT_EQ(read_pending_login(write_pending_login(login)).value(), login);
  // The second round trip covers the other form: no provider, and a time on a whole second, which
  // is written without a fraction.
  login.provider.reset();
  login.expires_at = SystemTime(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(record_time(login.expires_at), "2023-11-14T22:13:20Z");
  EXPECT_EQ(read_pending_login(write_pending_login(login)).value(), login);

  // The time with +01:00 is 22:13:20Z, the same instant as above, so offsets are converted on
  // reading. A missing generation reads as 0 and the unknown member "x" is ignored.
  const auto without_generation =
      read_pending_login(R"({"request_id":"r","state":"s","verifier":"v","device_id":"d","expires_at":"2023-11-14T23:13:20+01:00","x":1})");
  ASSERT_TRUE(without_generation);
  EXPECT_EQ(without_generation->generation, 0u);
  EXPECT_EQ(without_generation->expires_at, login.expires_at);
  // In turn: the state is missing, request_id appears twice, and text follows the closing brace. A
  // lenient JSON reader would let the last two through.
  for (std::string_view bad :
       {R"({"request_id":"r","verifier":"v","device_id":"d","expires_at":"2023-11-14T22:13:20Z"})",
        R"({"request_id":"r","request_id":"r","state":"s","verifier":"v","device_id":"d","expires_at":"2023-11-14T22:13:20Z"})",
        R"({"request_id":"r","state":"s","verifier":"v","device_id":"d","expires_at":"2023-11-14T22:13:20Z"} x)"}) {
    // Written past the record writer, which could not produce such texts. Loading reports each of
    // them as an expired request, the same answer an unreadable read-ahead text gets.
    store->put_raw(test_support::kService, kBrowserLoginItem, std::string(bad));
    auto loaded = load_pending_browser_login(*session);
    ASSERT_FALSE(loaded) << bad;
    EXPECT_EQ(id_of(loaded.error()), "native.auth.loginRequestExpired");
  }
}

// Each refused link departs from an accepted one in a small way, so its error id shows which rule
// caught it. The reading order shows too: with both state and code absent, the missing state is
// named first.
TEST(BrowserLoginCallback, OnlyTheStrictLinkPasses) {
  const std::string id(kRequestId);
  const std::string state(32, 'S');
  // 43 characters that include '-' and '_', the two signs base64url has beyond letters and digits.
  const std::string code = "abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE";
  const std::string good = "parlino://auth/callback?code=" + code + "&request_id=" + id + "&state=" + state;
  const auto parsed = parse_callback(good);
  ASSERT_TRUE(parsed) << parsed.error().report();
  EXPECT_EQ(parsed->code, code);
  EXPECT_EQ(parsed->state, state);
  // Puts the parameters in another order than the link above; both must pass, since order carries
  // no meaning.
  const std::string query = "?request_id=" + id + "&state=" + state + "&code=" + code;
  // Repeats the state with the same value. A duplicate is refused even when the copies agree, so
  // there is never a choice between two values.
  const std::string padded = good + "&state=" + state;
  struct Case {
    std::string link;
    std::string id;  // empty: accepted
  };
  // Without a code, so that a link within the limit shows that it was read.
  std::string at_limit = "parlino://auth/callback?request_id=" + id + "&state=";
  // The part before the filler is 78 characters, so 1970 are added to reach 2048. That state is
  // far over its own limit of 256, yet the answer is the missing code: presence is checked before
  // length.
  at_limit += std::string(2048 - at_limit.size(), 's');
  // Path and host must match exactly, case included, and a port, user, fragment or extra parameter
  // is refused. The request id may stand in braces. A state has 20 to 256 characters: 19 and 257
  // fail, 20 and 256 pass. A plus sign in it fails both raw and as %2B, so escaping does not get
  // round the character rule.
  const std::vector<Case> cases{
      {"parlino://auth/callback" + query, ""},
      {"parlino://auth/callback" + query + "&lang=de", "native.auth.invalidLoginLink"},
      {padded, "native.auth.invalidLoginLink"},
      {"parlino://auth:443/callback" + query, "native.auth.invalidLoginLink"},
      {"parlino://auth/callback" + query + "#f", "native.auth.invalidLoginLink"},
      {"parlino://auth/callback/" + query, "native.auth.invalidLoginLink"},
      {"parlino://Auth/callback" + query, "native.auth.invalidLoginLink"},
      {"parlino://u@auth/callback" + query, "native.auth.invalidLoginLink"},
      {at_limit, "native.auth.missingCode"},
      {at_limit + "s", "native.auth.invalidLoginLink"},
      {"parlino://auth/callback?request_id=" + id, "native.auth.missingState"},
      {"parlino://auth/callback?request_id=" + id + "&state=" + state, "native.auth.missingCode"},
      {"parlino://auth/callback?state=" + state + "&code=" + code, "native.auth.missingRequest"},
      {"parlino://auth/callback?request_id=nope&state=" + state + "&code=" + code, "native.auth.invalidRequestId"},
      {"parlino://auth/callback?request_id={" + id + "}&state=" + state + "&code=" + code, ""},
      {"parlino://auth/callback?request_id=" + id + "&state=" + std::string(19, 's') + "&code=" + code,
       "native.auth.invalidLoginCode"},
      {"parlino://auth/callback?request_id=" + id + "&state=" + std::string(20, 's') + "&code=" + code, ""},
      {"parlino://auth/callback?request_id=" + id + "&state=" + std::string(256, 's') + "&code=" + code, ""},
      {"parlino://auth/callback?request_id=" + id + "&state=" + std::string(257, 's') + "&code=" + code,
       "native.auth.invalidLoginCode"},
      {"parlino://auth/callback?request_id=" + id + "&state=" + state + "+x&code=" + code, "native.auth.invalidLoginCode"},
      {"parlino://auth/callback?request_id=" + id + "&state=" + state + "%2B&code=" + code, "native.auth.invalidLoginCode"},
  };
  for (const auto& c : cases) {
    auto checked = parse_callback(c.link);
    EXPECT_EQ(checked ? "" : id_of(checked.error()), c.id) << c.link;
  }
  // Guards the table itself: should the fixed part outgrow the filler sum, the two limit cases
  // would no longer sit on the edge.
  EXPECT_EQ(at_limit.size(), 2048u);
}

// Without hyphens the id still parses, or the error would be invalidRequestId. It is then compared
// with the record as text and so does not match, although both spell the same UUID.
TEST_F(BrowserLogin, ACallbackWithAPlainIdDoesNotMatchAHyphenatedRecord) {
  const Started started = start();
  std::string plain(kRequestId);
  std::erase(plain, '-');
  const std::string link = "parlino://auth/callback?request_id=" + plain + "&state=" + record().state +
                           "&code=" + std::string(40, 'c');
  auto completed = run(complete_browser_login(*session, link, started.generation));
  ASSERT_FALSE(completed);
  EXPECT_EQ(id_of(completed.error()), "native.auth.wrongLoginRequest");
}

TEST_F(BrowserLogin, TheCallbackRedeemsAndInstallsTheSession) {
  const Started started = start();
  const PendingLogin login = record();
  // A new user this time, which is what leaves the browser login entry checked below; the poll
  // test completes with new_user false and finds none.
  server.enqueue(approved(true));
  const std::string link = "parlino://auth/callback?request_id=" + login.request_id + "&state=" + login.state +
                           "&code=" + std::string(40, 'c');
  auto completed = run(complete_browser_login(*session, link, started.generation));
  ASSERT_TRUE(completed) << completed.error().report();
  // True says that this call installed the session. False, as for the repeated link below, is also
  // a success but means that nothing was done.
  EXPECT_TRUE(*completed);
  const auto redeem = server.requests().back();
  EXPECT_EQ(redeem.target, "/v1/auth/desktop-login/redeem");
  // Comparing text is sound because nlohmann::json keeps object keys sorted. It also shows that no
  // further member is sent.
  EXPECT_EQ(redeem.body, nlohmann::json({{"code", std::string(40, 'c')},
                                         {"code_verifier", login.verifier},
                                         {"request_id", login.request_id},
                                         {"state", login.state}})
                             .dump());
  // The record goes once it is redeemed, and its device id becomes the session's, so the device
  // the service saw at the start is the one signed in.
  EXPECT_FALSE(store->raw(test_support::kService, kBrowserLoginItem));
  EXPECT_EQ(session->device_id(), login.device_id);
  EXPECT_EQ(session->active_account(), account_key_for_email("new@example.com"));
  EXPECT_TRUE(session->has_browser_login_entry());
  // The same link again: signed in, nothing to do.
  EXPECT_EQ(run(complete_browser_login(*session, link, started.generation)).value(), false);
}

TEST(BrowserLoginPoll, AnswersReadAsTheirStatus) {
  const nlohmann::json tokens{{"access_token", "a"},
                              {"access_expires_at", "2030-01-01T00:00:00Z"},
                              {"refresh_token", "r"},
                              {"refresh_expires_at", "2030-01-01T00:00:00Z"}};
  EXPECT_EQ(parse_poll_response({{"status", "pending"}})->kind, PollAnswer::Kind::Pending);
  // Both spellings of "cancelled" count. All six words end the attempt as an answer and not as an
  // error.
  for (std::string word : {"expired", "invalid", "denied", "rejected", "canceled", "cancelled"})
    EXPECT_EQ(parse_poll_response({{"status", word}})->kind, PollAnswer::Kind::Ended) << word;
  // Words are matched with their case, so "APPROVED" is as unknown as "waiting". Both are errors
  // and are not taken for pending.
  for (std::string word : {"APPROVED", "waiting"})
    EXPECT_EQ(id_of(parse_poll_response({{"status", word}}).error()), "native.auth.unknownLoginState") << word;
  // A status that is not a string is treated as if it were absent: the token fields alone then
  // make the answer an approval. The word "approved" without tokens, on the other hand, is an
  // invalid result.
  nlohmann::json numbered = tokens;
  numbered["status"] = 3;
  EXPECT_EQ(parse_poll_response(tokens)->kind, PollAnswer::Kind::Approved);
  EXPECT_EQ(parse_poll_response(numbered)->kind, PollAnswer::Kind::Approved);
  EXPECT_EQ(id_of(parse_poll_response({{"status", "approved"}}).error()), "native.auth.invalidLoginResult");
}

TEST(BrowserLoginPoll, OnlyTransportTroubleAndBusyAnswersAreTransient) {
  // The error is wrapped in a context, so the check has to look beneath the outer message to find
  // the HTTP status.
  const auto backend = [](std::uint16_t status) {
    net::BackendHttpError e;
    e.status = status;
    return Error(e).context("backend request failed");
  };
  EXPECT_TRUE(is_transient_poll_error(backend(429)));
  EXPECT_TRUE(is_transient_poll_error(backend(503)));
  EXPECT_FALSE(is_transient_poll_error(backend(404)));
  // Failing to connect is worth another try, but a body that breaks off is not, even though both
  // are transport errors.
  EXPECT_TRUE(is_transient_poll_error(Error(net::HttpError{net::HttpError::Kind::Connect, false, "refused"})));
  EXPECT_FALSE(is_transient_poll_error(Error(net::HttpError{net::HttpError::Kind::Body, false, "cut"})));
}

TEST_F(BrowserLogin, OneAttemptFollowsTheServiceAndStandsDownForAnotherGeneration) {
  const Started started = start();
  server.enqueue(Reply::json(200, R"({"status":"pending"})"));
  EXPECT_EQ(run(poll_browser_login_once(*session, started.generation)).kind, PollOutcome::Kind::Pending);
  // A poll sends no code, as there is no callback yet; verifier, request id and state identify the
  // attempt. The comparison is of the whole object.
  const auto poll = nlohmann::json::parse(server.requests().back().body);
  EXPECT_EQ(poll, nlohmann::json({{"code_verifier", record().verifier},
                                  {"request_id", record().request_id},
                                  {"state", record().state}}));
  server.enqueue(Reply::json(200, R"({"status":"denied"})"));
  auto ended = run(poll_browser_login_once(*session, started.generation));
  // Asserted, not just expected, because the next line reads a message that is relied on only for
  // an ended attempt.
  ASSERT_EQ(ended.kind, PollOutcome::Kind::Ended);
  EXPECT_EQ(ended.ended->id(), "native.auth.browserLoginEnded");
  // A poll that holds another generation than the session's gives way instead of reporting an
  // error.
  EXPECT_EQ(run(poll_browser_login_once(*session, started.generation + 1)).kind, PollOutcome::Kind::StoodDown);

  // The same generation can still complete after the "denied" answer, so an ended poll does not
  // itself remove the record or move the generation.
  server.enqueue(approved());
  EXPECT_EQ(run(poll_browser_login_once(*session, started.generation)).kind, PollOutcome::Kind::Completed);
  EXPECT_FALSE(session->has_browser_login_entry());
  // Counted before the repeat to show that it stands down locally, without asking the service
  // again.
  const auto requests = server.request_count();
  EXPECT_EQ(run(poll_browser_login_once(*session, started.generation)).kind, PollOutcome::Kind::StoodDown);
  EXPECT_EQ(server.request_count(), requests);
}

// A browser sign-in left open while the person signs in by password: approving the old request on
// the website, for any account, changes nothing, by either road.
TEST_F(BrowserLogin, AnApprovalNeverReplacesAPasswordSignIn) {
  const Started started = start();
  const PendingLogin login = record();
  // One pending poll first, to show that the attempt was live before the password sign-in overtook
  // it.
  server.enqueue(Reply::json(200, R"({"status":"pending"})"));
  EXPECT_EQ(run(poll_browser_login_once(*session, started.generation)).kind, PollOutcome::Kind::Pending);
  server.enqueue(token_reply("access-password", 1h, "refresh-password"));
  ASSERT_TRUE(run(login_password(*session, "dev@example.com", "secret pass")));
  const std::optional<std::string> password_account = session->active_account();
  ASSERT_EQ(password_account, account_key_for_email("dev@example.com"));

  // The approval lies ready, so any stray request would receive it. The count taken next stays the
  // same across both the poll and the callback, which proves that neither asked.
  server.enqueue(approved());  // for new@example.com, should anyone ask
  const auto requests = server.request_count();
  EXPECT_EQ(run(poll_browser_login_once(*session, started.generation)).kind, PollOutcome::Kind::StoodDown);
  const std::string link = "parlino://auth/callback?request_id=" + login.request_id + "&state=" + login.state +
                           "&code=" + std::string(40, 'c');
  // Not an error for the person who follows the old link: the callback succeeds and reports that
  // nothing was done.
  EXPECT_EQ(run(complete_browser_login(*session, link, started.generation)).value(), false);
  EXPECT_EQ(server.request_count(), requests) << "nothing was asked of the service";
  EXPECT_EQ(session->active_account(), password_account);
  EXPECT_EQ(run(session->access_token()).value(), "access-password");
  EXPECT_FALSE(session->has_browser_login_entry());
}

// Moving the generation is what stops a poll still running for the old attempt, while removing the
// record stops a later callback or reopen. Cancelling with nothing stored succeeds too and still
// moves the generation, here from +1 to +2.
TEST_F(BrowserLogin, CancelMovesTheGenerationAndRemovesTheRecord) {
  const Started started = start();
  ASSERT_TRUE(run(cancel_browser_login(*session)));
  EXPECT_EQ(session->browser_login_generation(), started.generation + 1);
  EXPECT_FALSE(store->raw(test_support::kService, kBrowserLoginItem));
  EXPECT_EQ(id_of(run(reopen_browser_login(*session)).error()), "native.auth.startFromApp");
  ASSERT_TRUE(run(cancel_browser_login(*session)));
  EXPECT_EQ(session->browser_login_generation(), started.generation + 2);
}

TEST_F(BrowserLogin, ReopenAfterARestartAdoptsTheStoredGeneration) {
  start("google");
  PendingLogin login = record();
  // A value the fresh counter cannot hold by chance, so finding 7 afterwards proves that it came
  // from the record.
  login.generation = 7;
  store->put_raw(test_support::kService, kBrowserLoginItem, write_pending_login(login));
  open();  // a new process: the counter starts at 0
  session->set_account_website("https://accounts.example");
  auto reopened = run(reopen_browser_login(*session));
  ASSERT_TRUE(reopened) << reopened.error().report();
  // The answer and the session must agree on the generation, or a poll begun with the returned one
  // would stand down at once.
  EXPECT_EQ(reopened->generation, 7u);
  EXPECT_EQ(session->browser_login_generation(), 7u);
  EXPECT_NE(reopened->url.find("&provider=google"), std::string::npos);

  // An expiry equal to the present moment already counts as expired. The refused reopen leaves the
  // record in the store.
  login.expires_at = wall_now();
  store->put_raw(test_support::kService, kBrowserLoginItem, write_pending_login(login));
  EXPECT_EQ(id_of(run(reopen_browser_login(*session)).error()), "native.auth.restartExpiredLogin");
  EXPECT_TRUE(store->raw(test_support::kService, kBrowserLoginItem));
}

}  // namespace
}  // namespace parlino::auth::browser_login
