// The sign-in gate, clearing the session, the account-revision guards and the cached identity.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "account/access.h"
#include "auth/session_state.h"
#include "session_fixture.h"
#include "failure/voice_failure.h"

namespace parlino::auth {
namespace {

using failure::VoiceFailure;
using test_support::kAccountKey;
using test_support::kDeviceId;
using test_support::kService;
using Kind = platform::SecureStoreError::Kind;
using namespace std::chrono_literals;

class SessionGate : public test_support::SessionTest {
 protected:
  std::optional<VoiceFailure> gate_kind() const {
    auto gate = session->require_signed_in();
    if (gate) return std::nullopt;
    const auto* kind = gate.error().find<VoiceFailure>();
    return kind ? std::optional(*kind) : std::optional(VoiceFailure::Unknown);
  }

  Result<void> sign_out() {
    return run([](SessionManager s) -> rt::Task<Result<void>> {
      auto hold = co_await s.state()->session_lock.lock();
      AccountChange change(s.state()->request_layer());
      co_return co_await s.clear_local_session();
    }(*session));
  }
};

TEST_F(SessionGate, GateFollowsTheSessionStates) {
  open();
  EXPECT_EQ(gate_kind(), VoiceFailure::SignInRequired);  // signed out

  store_binding("refresh-1");
  open();
  EXPECT_EQ(gate_kind(), VoiceFailure::ServiceUnavailable);  // saved, not verified

  test::RefusingPort refusing;
  manager = session->connect(refusing.base_url()).value();
  ASSERT_FALSE(run(session->access_token()));
  EXPECT_EQ(gate_kind(), VoiceFailure::ConnectionFailed);  // refresh failing on the network
  EXPECT_EQ(account::access::require_signed_in(*session).error().find<locale::UiError>()->code,
            "auth.sign_in_required");

  manager = session->connect(server.base_url()).value();
  manager->advance_account_revision();
  manager->advance_account_revision();
  // Under another account revision the remembered failure no longer counts.
  EXPECT_EQ(gate_kind(), VoiceFailure::ServiceUnavailable);
  server.enqueue(token_reply("fresh", 1h));
  EXPECT_EQ(run(session->access_token()).value(), "fresh");
  EXPECT_EQ(gate_kind(), std::nullopt);  // verified
}

TEST_F(SessionGate, ClearingTwiceSucceedsAndSendsTheNoticeAgain) {
  open();
  sign_in();
  auto notice = session->session_notice_receiver();
  const auto before = manager->account_revision();
  ASSERT_TRUE(sign_out());
  EXPECT_TRUE(notice.has_changed());
  notice.borrow_and_update();
  EXPECT_EQ(store->raw(kService, kSessionItem), std::nullopt);
  EXPECT_EQ(run(session->cached_access()), std::nullopt);
  EXPECT_FALSE(session->session_verified());
  ASSERT_TRUE(sign_out());
  EXPECT_TRUE(notice.has_changed());
  EXPECT_FALSE(notice.borrow());
  EXPECT_EQ(manager->account_revision(), before + 4);
  EXPECT_EQ(gate_kind(), VoiceFailure::SignInRequired);
}

TEST_F(SessionGate, ClearingWithStorageUnavailableKeepsTheItemsUnlessAPendingSessionExists) {
  open();
  sign_in();
  // Storage marked unavailable, no pending session: the storage message; the items stay.
  store->fail_next(platform::sim::SimSecretStore::Operation::Write, Kind::Locked);
  ASSERT_FALSE(session->credential_set(kDeviceIdItem, "12345678"));
  auto cleared = sign_out();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().find<locale::LocalizedMessage>()->id(), "native.auth.credentialUnavailable");
  EXPECT_TRUE(store->raw(kService, kSessionItem).has_value());
  EXPECT_FALSE(session->session_verified());
  EXPECT_EQ(run(session->cached_access()), std::nullopt);
}

TEST_F(SessionGate, ClearAfterAccountChangeAdvancesTheRevisionByTwo) {
  open();
  sign_in();
  const auto before = manager->account_revision();
  const auto generation = session->browser_login_generation();
  store->put_raw(kService, kBrowserLoginItem, "pending");
  ASSERT_TRUE(run(session->clear_local_session_after_account_change()));
  EXPECT_EQ(manager->account_revision(), before + 2);
  EXPECT_EQ(session->browser_login_generation(), generation + 1);
  EXPECT_EQ(store->raw(kService, kBrowserLoginItem), std::nullopt);
  EXPECT_FALSE(session->with_stable_account_revision(before, [] { return Result<int>(1); }));
}

TEST_F(SessionGate, RevisionGuards) {
  open();
  sign_in();
  const auto revision = manager->account_revision();
  // Called from the test's own thread, which may block.
  auto guarded = [&](std::uint64_t r) {
    return session->with_stable_account_revision(r, [] { return Result<int>(7); });
  };
  EXPECT_EQ(guarded(revision).value(), 7);
  // An odd revision is refused even when it is the current one.
  manager->advance_account_revision();
  auto odd = guarded(revision + 1);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().find<locale::LocalizedMessage>()->id(), "native.auth.accountChanged");
  manager->advance_account_revision();
  EXPECT_FALSE(guarded(revision));

  // A failing work releases the lock for the next guard.
  const auto now = manager->account_revision();
  auto failing = session->with_stable_account_revision(now, [] { return Result<int>(fail("work failed")); });
  EXPECT_EQ(failing.error().message(), "work failed");
  EXPECT_EQ(guarded(now).value(), 7);
}

TEST_F(SessionGate, AccountChangeWaitsForGuardedWork) {
  open();
  sign_in();
  const auto revision = manager->account_revision();
  const auto generation = session->browser_login_generation();
  std::atomic<std::uint64_t> seen_during_work = 0;
  std::atomic<bool> work_started = false;
  std::thread worker([&] {
    auto worked = session->with_stable_account_revision(revision, [&] {
      work_started = true;
      // The sign-out has begun and now waits for the session lock.
      while (session->browser_login_generation() == generation) std::this_thread::yield();
      seen_during_work = manager->account_revision();
      return Result<int>(1);
    });
    EXPECT_TRUE(worked);
  });
  while (!work_started) std::this_thread::yield();
  auto signed_out = run(session->clear_local_session_after_account_change());
  worker.join();
  EXPECT_TRUE(signed_out);
  EXPECT_EQ(seen_during_work, revision);
  EXPECT_EQ(manager->account_revision(), revision + 2);
}

TEST_F(SessionGate, CachedIdentity) {
  open();
  auto unavailable = session->statistics_cached_identity();
  EXPECT_EQ(unavailable.error().message(), "account unavailable");
  // Signed out with an active account left over.
  sign_in();
  ASSERT_TRUE(run(session->clear_local_session_after_account_change()));
  EXPECT_EQ(session->statistics_cached_identity().error().message(), "account unavailable");
  EXPECT_EQ(account::access::cached_identity(*session).error().find<locale::UiError>()->code, "auth.sign_in_required");

  sign_in();
  auto identity = session->statistics_cached_identity().value();
  EXPECT_EQ(identity.identity, server.base_url() + ":" + kAccountKey);
  EXPECT_EQ(identity.revision, manager->account_revision());
  EXPECT_EQ(session->with_stable_identity(identity.identity, identity.revision, [] { return Result<int>(3); }).value(), 3);
  EXPECT_FALSE(session->with_stable_identity(identity.identity + "x", identity.revision, [] { return Result<int>(3); }));
  // Trailing slashes of the base URL do not change the identity.
  auto slashed = session->connect(server.base_url() + "///").value();
  for (int i = 0; i < 4; ++i) slashed->advance_account_revision();
  EXPECT_EQ(session->statistics_cached_identity()->identity, identity.identity);
  session->attach(manager);

  // A binding without an active account key.
  store = std::make_shared<platform::sim::SimSecretStore>();
  SessionBinding b{.account_key = "",
                   .device_id = std::string(kDeviceId),
                   .refresh_token = "rt",
                   .refresh_attempt = std::nullopt,
                   .refresh_expires_at = std::nullopt};
  store->put_raw(kService, kSessionItem, encode_session_binding(b).value());
  open();
  EXPECT_EQ(session->statistics_cached_identity().error().message(), "account binding unavailable");
}

// The identity reads the store once per account revision; this process's own writes of the saved
// token keep what it knows current, and a removal by another program is seen under the next revision.
TEST_F(SessionGate, CachedIdentityReadsTheStoreOncePerRevision) {
  using Op = platform::sim::SimSecretStore::Operation;
  store_binding("refresh-1");
  open();
  const auto reads = store->calls(Op::Read);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(session->statistics_cached_identity());
  EXPECT_EQ(store->calls(Op::Read), reads + 1);

  ASSERT_TRUE(store->remove(kService, kSessionItem));
  EXPECT_TRUE(session->statistics_cached_identity());
  manager->advance_account_revision();
  manager->advance_account_revision();
  EXPECT_EQ(session->statistics_cached_identity().error().message(), "account unavailable");
  EXPECT_EQ(session->statistics_cached_identity().error().message(), "account unavailable");

  sign_in();
  ASSERT_TRUE(session->statistics_cached_identity());
  ASSERT_TRUE(sign_out());
  EXPECT_EQ(session->statistics_cached_identity().error().message(), "account unavailable");

  // A rotation under the same revision is known without a read (the store now refuses them).
  store_binding("refresh-1");
  open();
  ASSERT_TRUE(session->statistics_cached_identity());
  server.enqueue(token_reply("access-2", 1h, "refresh-2"));
  ASSERT_TRUE(run(session->access_token()));
  ASSERT_EQ(stored_binding()->refresh_token, "refresh-2");
  store->fail_always(Op::Read, Kind::Locked);
  EXPECT_TRUE(session->statistics_cached_identity());
}

// Signed out, the gate does not poll the store: it reads it once per account revision, learns of
// a sign-in from the sign-in itself, and of a change made by another program at the next read of
// the saved token.
TEST_F(SessionGate, SignedOutTheGateReadsTheStoreOncePerRevision) {
  using Op = platform::sim::SimSecretStore::Operation;
  open();
  const auto reads = store->calls(Op::Read);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(gate_kind(), VoiceFailure::SignInRequired);
  EXPECT_EQ(store->calls(Op::Read), reads + 1);

  manager->advance_account_revision();
  manager->advance_account_revision();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(gate_kind(), VoiceFailure::SignInRequired);
  EXPECT_EQ(store->calls(Op::Read), reads + 2);

  // Another program stores a session: the gate knows at the next read of the saved token.
  store_binding("refresh-1");
  EXPECT_EQ(gate_kind(), VoiceFailure::SignInRequired);
  ASSERT_TRUE(session->saved_refresh_token().value());
  const auto after_read = store->calls(Op::Read);
  EXPECT_EQ(gate_kind(), VoiceFailure::ServiceUnavailable);  // saved, not verified
  EXPECT_EQ(store->calls(Op::Read), after_read);

  ASSERT_TRUE(sign_out());
  const auto signed_out = store->calls(Op::Read);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(gate_kind(), VoiceFailure::SignInRequired);
  EXPECT_LE(store->calls(Op::Read), signed_out + 1);

  // A sign-in is known from the sign-in: the gate passes without reading the store.
  sign_in();
  const auto signed_in = store->calls(Op::Read);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(gate_kind(), std::nullopt);
  EXPECT_EQ(store->calls(Op::Read), signed_in);
}

TEST_F(SessionGate, SnapshotFromBeforeAnAccountChangeBecomesSignedOut) {
  open();
  sign_in();
  AuthStateSnapshot snapshot{nlohmann::json{{"authenticated", true}}, manager->account_revision()};
  EXPECT_EQ(AuthStateSnapshot::into_current(snapshot, *session), snapshot.value);
  ASSERT_TRUE(run(session->clear_local_session_after_account_change()));
  sign_in();
  EXPECT_EQ(AuthStateSnapshot::into_current(snapshot, *session).dump(),
            R"({"account_key":null,"authenticated":false,"device_id":"device-0001","local_session_available":false,"user":null})");
}

}  // namespace
}  // namespace parlino::auth
