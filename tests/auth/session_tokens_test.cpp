// The access-token cache, sign-in installation and the pending session.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "auth/session_state.h"
#include "auth/token_response.h"
#include "core/json.h"
#include "core/log.h"
#include "session_fixture.h"
#include "failure/voice_failure.h"

namespace parlino::auth {
namespace {

using test_support::kAccountKey;
using test_support::kDeviceId;
using test_support::kService;
using Kind = platform::SecureStoreError::Kind;
using Op = platform::sim::SimSecretStore::Operation;
using namespace std::chrono_literals;

// These tests follow an access token from sign-in through caching and refresh to storage, with a
// loopback server playing the service and a simulated store that can be locked mid-request.
// Sign-in writes the binding first and then changes the account, which moves the account revision
// by two; work tied to an older revision is refused. If the store fails after a refresh, the new
// tokens stay in memory as a pending session until a later request or an explicit retry writes
// them. The constructor opens the session on an empty store, so tests that need stored items or a
// lock at start use a second fixture.
class SessionTokens : public test_support::SessionTest {
 protected:
  SessionTokens() { open(); }
};

TEST_F(SessionTokens, TokenExpiringInExactly30SecondsIsNotHandedOut) {
  server.set_handler([this](const test::RecordedRequest&) { return token_reply("refreshed", 1h); });
  sign_in("lives-31s", 31s);
  // 31 seconds leave a second of slack for the test to run. The zero request count shows that the
  // token came from the cache.
  EXPECT_EQ(run(session->access_token()).value(), "lives-31s");
  EXPECT_EQ(refresh_requests(), 0u);

  // A token must have more than 30 seconds left, so exactly 30 already leads to a refresh.
  sign_in("lives-30s", 30s);
  EXPECT_EQ(run(session->access_token()).value(), "refreshed");
  EXPECT_EQ(refresh_requests(), 1u);
}

// Token expiries read anywhere in years 0001-9999, beyond the ±292 years of a nanosecond clock:
// a past one is expired and refreshed, a future one is handed out, and the stored refresh expiry
// is the instant read (to the second).
TEST_F(SessionTokens, FarInstantsKeepTheirOrder) {
  server.set_handler([this](const test::RecordedRequest&) { return token_reply("refreshed", 1h); });
  // A signed 64-bit count of nanoseconds since 1970 ends at 2262-04-11T23:47:16.85 and begins on
  // 1677-09-21 shortly after midnight. The list has values just inside and just outside that
  // range, where an overflow would turn a future instant into a past one or the reverse.
  for (std::string_view instant : {"0001-01-01T00:00:00Z", "1677-09-21T00:00:00Z", "2262-04-11T23:47:16Z",
                                   "2262-04-12T00:00:00Z", "9072-12-17T10:30:00Z", "9999-12-31T23:59:59Z"}) {
    SCOPED_TRACE(instant);
    // The same instant is used for both expiries, and doubled braces are literal ones for fmt. In
    // the rounds with a past instant the refresh expiry has passed too, and the refresh is still
    // sent.
    auto pair = decode_json<TokenResponse>(fmt::format(
        R"({{"access_token":"far","access_expires_at":"{0}","refresh_token":"refresh-far","refresh_expires_at":"{0}"}})",
        instant));
    ASSERT_TRUE(pair) << pair.error().report();
    ASSERT_TRUE(run(session->install_tokens(*pair, std::string(kDeviceId), kAccountKey)));
    EXPECT_EQ(stored_binding()->refresh_expires_at, parse_rfc3339(instant));
    const bool ahead = pair->access_expires_at > wall_now();
    // The server's counter runs on through the rounds, so each round looks at its own increase.
    const auto before = refresh_requests();
    EXPECT_EQ(run(session->access_token()).value(), ahead ? "far" : "refreshed");
    EXPECT_EQ(refresh_requests() - before, ahead ? 0u : 1u);
  }
}

TEST_F(SessionTokens, SignInAdvancesTheRevisionByTwoAndVerifiesTheSession) {
  const auto before = manager->account_revision();
  std::vector<std::uint64_t> heard;  // the revision each listener call saw
  // The listener records the revision it sees, which shows when it is called as well as how often.
  auto listening = manager->account_change_started().add([&] { heard.push_back(manager->account_revision()); });
  auto notice = session->session_notice_receiver();
  manager->raise_session_notice();
  ASSERT_TRUE(notice.borrow_and_update());
  EXPECT_EQ(session->require_signed_in().error().find<failure::VoiceFailure>() != nullptr, true);

  sign_in();
  EXPECT_EQ(manager->account_revision(), before + 2);
  // One call, made between the two steps: starting from 0, the listener sees 1 and the finished
  // sign-in leaves 2. Listeners can thus act before the new account is in place.
  EXPECT_EQ(heard, std::vector<std::uint64_t>{before + 1});
  EXPECT_EQ(session->active_account(), kAccountKey);
  EXPECT_EQ(session->device_id(), kDeviceId);
  // The notice raised above is withdrawn by the sign-in; left standing, it would tell a signed-in
  // user to sign in.
  EXPECT_FALSE(notice.borrow());
  // The gate passes right after a password or e-mail code sign-in.
  EXPECT_TRUE(session->require_signed_in());
  EXPECT_EQ(stored_binding()->refresh_token, "refresh-1");
  EXPECT_EQ(store->raw(kService, kActiveAccountItem), kAccountKey);
}

TEST_F(SessionTokens, SignInWhoseBindingWriteFailsChangesNothing) {
  const auto before = manager->account_revision();
  int heard = 0;
  auto listening = manager->account_change_started().add([&] { ++heard; });
  // The binding is written before the change is announced. If listeners ran first, they would
  // already have reacted to a sign-in that then fails.
  store->fail_next(Op::Write, Kind::BackendFailure);
  auto installed = run(session->install_tokens(pair("a", 1h), std::string(kDeviceId), kAccountKey));
  ASSERT_FALSE(installed);
  EXPECT_EQ(manager->account_revision(), before);
  EXPECT_EQ(heard, 0);
  EXPECT_EQ(session->active_account(), std::nullopt);
  EXPECT_EQ(run(session->cached_access()), std::nullopt);
  EXPECT_FALSE(session->session_verified());
}

TEST_F(SessionTokens, InvalidationDropsOnlyTheRejectedTokenOfTheCurrentRevision) {
  sign_in("current");
  const auto revision = manager->account_revision();
  // A stale revision changes nothing.
  auto stale = run(session->invalidate_access(revision - 2, "current"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().find<locale::LocalizedMessage>()->id(), "native.auth.accountChanged");
  EXPECT_EQ(run(session->cached_access())->token, "current");
  // A token already replaced by a refresh stays.
  ASSERT_TRUE(run(session->invalidate_access(revision, "older")));
  // The call succeeds without dropping anything, since a late rejection of an older token must not
  // discard the newer one.
  EXPECT_EQ(run(session->cached_access())->token, "current");
  ASSERT_TRUE(run(session->invalidate_access(revision, "current")));
  EXPECT_EQ(run(session->cached_access()), std::nullopt);
}

TEST_F(SessionTokens, LockedStoreKeepsARefreshedSessionPendingUntilTheFirstRequestAfterUnlock) {
  // A token that expired a second ago forces the next access_token() call to refresh.
  sign_in("expired", -1s);
  // The store locks while the refresh is in flight.
  server.set_handler([this](const test::RecordedRequest&) {
    // Locking inside the handler lets everything before the request use the open store, so just
    // the saving of the answer fails.
    store->lock();
    return token_reply("rotated", 1h, "refresh-2");
  });
  log::Capture capture;
  EXPECT_EQ(run(session->access_token()).value(), "rotated");
  EXPECT_EQ(session->credential_storage_status().reason, "locked");
  EXPECT_TRUE(session->credential_storage_status().pending_persistence);
  EXPECT_EQ(capture.with_message("refreshed session retained in native memory; secure persistence pending").size(), 1u);
  // Requests go on from memory; the stored binding still holds the previous refresh token.
  EXPECT_EQ(run(session->access_token()).value(), "rotated");
  // raw() looks into the store even while it is locked; stored_binding() is used after the unlock.
  EXPECT_EQ(store->raw(kService, kSessionItem).has_value(), true);
  store->unlock();
  EXPECT_EQ(stored_binding()->refresh_token, "refresh-1");
  // The pending token takes precedence over the stored one. Using refresh-1 here would send a
  // token that the service has already replaced.
  EXPECT_EQ(session->saved_refresh_token().value(), "refresh-2");

  // This call needs no new token, yet it writes the pending session before returning the cached
  // one.
  EXPECT_EQ(run(session->access_token()).value(), "rotated");
  EXPECT_EQ(stored_binding()->refresh_token, "refresh-2");
  EXPECT_EQ(stored_binding()->refresh_attempt, std::nullopt);
  auto status = session->credential_storage_status();
  EXPECT_TRUE(status.ready());
  EXPECT_FALSE(status.pending_persistence);
  // One refresh covers all the calls, including those made while the store was locked.
  EXPECT_EQ(refresh_requests(), 1u);
}

TEST_F(SessionTokens, PendingSessionOfAnEarlierRevisionIsIgnored) {
  sign_in("expired", -1s);
  server.set_handler([this](const test::RecordedRequest&) {
    store->lock();
    return token_reply("rotated", 1h, "refresh-2");
  });
  ASSERT_TRUE(run(session->access_token()));
  store->unlock();
  ASSERT_TRUE(session->pending_session());
  // An account change while the write is due.
  manager->advance_account_revision();
  manager->advance_account_revision();
  EXPECT_EQ(session->pending_session(), std::nullopt);
  EXPECT_EQ(run(session->cached_access())->token, "rotated");  // the cache, not the stale slot
  auto persisted = run([&]() -> rt::Task<Result<void>> {
    // The session lock is taken before the pending session is written and is held until the
    // coroutine ends. The closure is a temporary, which is sound because run() finishes within the
    // same expression.
    auto hold = co_await session->state()->session_lock.lock();
    co_return co_await session->persist_pending_session();
  }());
  ASSERT_FALSE(persisted);
  EXPECT_EQ(persisted.error().find<locale::LocalizedMessage>()->id(), "native.auth.accountChanged");
  EXPECT_EQ(session->ensure_native_session_storage().error().find<locale::LocalizedMessage>()->id(),
            "native.auth.accountChanged");
}

TEST_F(SessionTokens, RetryWritesAPendingSessionOnceTheStoreOpens) {
  sign_in("expired", -1s);
  server.set_handler([this](const test::RecordedRequest&) {
    store->lock();
    return token_reply("rotated", 1h, "refresh-2");
  });
  ASSERT_TRUE(run(session->access_token()));
  ASSERT_TRUE(session->credential_storage_status().pending_persistence);

  auto still_locked = run(session->retry_credential_storage());
  ASSERT_FALSE(still_locked);
  EXPECT_EQ(still_locked.error().find<locale::LocalizedMessage>()->id(), "native.auth.credentialUnavailable");
  // A failed retry must keep the pending session, since the store still holds the earlier refresh
  // token.
  EXPECT_TRUE(session->pending_session());

  store->unlock();
  const auto revision = manager->account_revision();
  auto status = run(session->retry_credential_storage());
  ASSERT_TRUE(status) << status.error().report();
  EXPECT_TRUE(status->ready());
  EXPECT_FALSE(status->pending_persistence);
  EXPECT_EQ(stored_binding()->refresh_token, "refresh-2");
  // Writing the pending session is not an account change. A retry after a failed start, by
  // contrast, moves the revision by two.
  EXPECT_EQ(manager->account_revision(), revision);  // the session stays signed in
  EXPECT_TRUE(session->require_signed_in());
}

// This fixture does not open the session in its constructor, because the items and the lock have
// to be in place first.
class SessionCredentialRetry : public test_support::SessionTest {};

TEST_F(SessionCredentialRetry, AfterAFailureAtStartTheStoredCredentialsAreRestoredSignedOut) {
  store->put_raw(kService, kDeviceIdItem, std::string(kDeviceId));
  store->put_raw(kService, kActiveAccountItem, kAccountKey);
  store->lock();
  open();
  ASSERT_EQ(session->credential_storage_status().reason, "locked");

  auto refused = run(session->retry_credential_storage());
  ASSERT_FALSE(refused);
  EXPECT_EQ(session->credential_storage_status().reason, "locked");
  EXPECT_EQ(session->device_id(), "");

  store->unlock();
  // The store can now be read but refuses the write. The device id stays empty, so a retry adopts
  // nothing until the store has proved writable as well.
  store->fail_next(Op::Write, Kind::PermissionDenied);
  auto write_refused = run(session->retry_credential_storage());
  ASSERT_FALSE(write_refused);
  EXPECT_EQ(session->credential_storage_status().reason, "permission_denied");
  EXPECT_EQ(session->device_id(), "");

  const auto revision = manager->account_revision();
  const auto generation = session->browser_login_generation();
  const auto writes = store->calls(Op::Write);
  auto status = run(session->retry_credential_storage());
  ASSERT_TRUE(status) << status.error().report();
  EXPECT_EQ(nlohmann::ordered_json(*status).dump(),
            R"({"status":"ready","reason":null,"retryable":false,"pending_persistence":false})");
  EXPECT_EQ(session->device_id(), kDeviceId);
  EXPECT_EQ(session->active_account(), kAccountKey);
  EXPECT_EQ(store->calls(Op::Write), writes + 1);  // the device id, written back
  // Going from no account to the restored one is an account change, hence the two steps. The
  // session is still unverified: a stored account name alone does not sign anyone in.
  EXPECT_EQ(manager->account_revision(), revision + 2);
  EXPECT_EQ(session->browser_login_generation(), generation + 1);
  EXPECT_FALSE(session->session_verified());

  // Ready now: a retry only test-writes the device id.
  auto again = run(session->retry_credential_storage());
  ASSERT_TRUE(again);
  // The count is taken from before the first successful retry: one write then and one now. The
  // unchanged revision shows that nothing was restored a second time.
  EXPECT_EQ(store->calls(Op::Write), writes + 2);
  EXPECT_EQ(manager->account_revision(), revision + 2);
}

}  // namespace
}  // namespace parlino::auth
