/*
 * Checks the simulated credential store that other tests can put in place of a real one. Items go
 * in through `write` or directly through `put_raw`, and come back through `get_secret`, whose
 * result separates an error from a missing item. Failures are produced in two ways: scripted for
 * one operation, or by locking the store until it is unlocked. Each test builds its own store, so
 * no state passes between them.
 */
#include <gtest/gtest.h>

#include "platform/secret_store.h"
#include "platform/sim/secret_store.h"

namespace parlino::platform {
namespace {

using Kind = SecureStoreError::Kind;
using Op = sim::SimSecretStore::Operation;

constexpr std::string_view kService = "parlino.auth";

TEST(SimSecretStore, WriteReplacesTheValueAndKeepsOneItem) {
  sim::SimSecretStore store;
  ASSERT_TRUE(store.write(kService, "device-id", "first"));
  ASSERT_TRUE(store.write(kService, "device-id", "second"));
  // The second write went to the same service and account, so it replaced the value instead of
  // adding an item.
  EXPECT_EQ(store.item_count(), 1u);
  EXPECT_EQ(get_secret(store, kService, "device-id").value(), "second");
  // Items are told apart by service and account.
  EXPECT_EQ(get_secret(store, "other.auth", "device-id").value(), std::nullopt);
}

TEST(SimSecretStore, DeletingAMissingItemSucceeds) {
  sim::SimSecretStore store;
  // Removal is idempotent: a caller clearing credentials need not check first whether they exist.
  EXPECT_TRUE(store.remove(kService, "refresh-token"));
  ASSERT_TRUE(store.write(kService, "refresh-token", "x"));
  EXPECT_TRUE(store.remove(kService, "refresh-token"));
  EXPECT_EQ(store.item_count(), 0u);
}

TEST(SimSecretStore, EmptyValueIsEmptyTextAndInvalidUtf8IsInvalidData) {
  sim::SimSecretStore store;
  store.put_raw(kService, "empty", "");
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte (those run from 0x80 to
  // 0xBF), so the text is malformed.
  store.put_raw(kService, "broken", "\xC3\x28");
  EXPECT_EQ(get_secret(store, kService, "empty").value(), std::optional<std::string>(""));
  auto broken = get_secret(store, kService, "broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "the stored credential is not valid UTF-8");
  // The message is for people; the reason code is reached through the typed error inside the
  // general one.
  EXPECT_EQ(broken.error().find<SecureStoreError>()->reason_code(), "invalid_data");
}

TEST(SimSecretStore, ScriptedFailuresCarryTheKindMessageAndReason) {
  struct Case {
    Kind kind;
    std::string_view message;
    std::string_view reason;
  };
  const Case cases[] = {
      {Kind::Unavailable, "secure credential storage is unavailable; enable your operating system credential provider",
       "service_unavailable"},
      {Kind::DefaultCollectionUnavailable,
       "the default credential collection is unavailable; create or select a default keyring",
       "default_collection_unavailable"},
      {Kind::Locked, "secure credential storage is locked", "locked"},
      {Kind::PermissionDenied, "access to secure credential storage was denied", "permission_denied"},
      {Kind::UnlockCancelled, "unlocking secure credential storage was cancelled or interrupted", "unlock_cancelled"},
      {Kind::BackendFailure, "the secure credential provider could not complete the operation", "provider_error"},
      {Kind::InvalidData, "the stored credential is not valid UTF-8", "invalid_data"},
      {Kind::AmbiguousCredential, "multiple credentials match the same service and account", "ambiguous_credential"},
  };
  for (const auto& c : cases) {
    // A new store for each case, so neither a scripted failure nor a written item carries over to
    // the next.
    sim::SimSecretStore store;
    store.fail_next(Op::Write, c.kind);
    auto failed = store.write(kService, "device-id", "x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.message);
    EXPECT_EQ(failed.error().find<SecureStoreError>()->reason_code(), c.reason);
    // A one-shot failure is used up; nothing was written.
    EXPECT_EQ(store.raw(kService, "device-id"), std::nullopt);
    // The same write now succeeds, which shows that the failure applied to one call.
    EXPECT_TRUE(store.write(kService, "device-id", "x"));
  }
}

TEST(SimSecretStore, LockedUntilUnlocked) {
  sim::SimSecretStore store;
  store.put_raw(kService, "device-id", "abcdefgh");
  // Unlike `fail_next`, the lock is not used up: the read, the write and the removal that follow
  // are all refused.
  store.lock();
  EXPECT_EQ(get_secret(store, kService, "device-id").error().message(), "secure credential storage is locked");
  EXPECT_FALSE(store.write(kService, "device-id", "x"));
  EXPECT_FALSE(store.remove(kService, "device-id"));
  store.unlock();
  // The original value proves that the refused write and removal left the item untouched.
  EXPECT_EQ(get_secret(store, kService, "device-id").value(), "abcdefgh");
}

}  // namespace
}  // namespace parlino::platform
