// Start-up read of the stored credentials, device identity and credential storage status.
#include <gtest/gtest.h>

#include <functional>

#include "core/log.h"
#include "session_fixture.h"

namespace parlino::auth {
namespace {

using test_support::kAccountKey;
using test_support::kDeviceId;
using test_support::kService;
using Kind = platform::SecureStoreError::Kind;
using Op = platform::sim::SimSecretStore::Operation;

// Tests fill a simulated secret store, then either open a session over it or call the loading
// functions directly, and compare the answers with the raw items left behind. Items have to be in
// place, and the store locked if the case needs it, before open() or InitialCredentialsRead runs,
// because that is when the start-up read happens. Two kinds of evidence recur: the storage status,
// whose reason says why credentials are unusable, and the store's call counters, which show
// whether an answer came from memory or from another read. Counters run on across calls, so tests
// note a value first and compare against it.
class SessionStorage : public test_support::SessionTest {};

TEST_F(SessionStorage, BindingOfANewerClientIsReportedAndNeverOverwritten) {
  // put_raw stores the text as given, without encode_session_binding, which is how a format this
  // code cannot write gets into the store.
  store->put_raw(kService, kSessionItem, "v3.future.format");
  open();
  auto status = session->credential_storage_status();
  EXPECT_EQ(status.reason, "newer_session_format");
  // Reading the same item again would give the same answer, so this status is not retryable,
  // unlike the one for a locked store.
  EXPECT_FALSE(status.retryable());
  EXPECT_EQ(status.message().id(), "native.update.required.body");

  // The same condition surfaces in two forms: the loader's error has a plain text, while the
  // session's error carries a LocalizedMessage that a caller finds by type.
  auto loaded = load_session_binding(*store, kService);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "stored session requires a newer client");
  auto saved = session->saved_session();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().find<locale::LocalizedMessage>()->id(), "native.update.required.body");

  SessionBinding binding{.account_key = kAccountKey,
                         .device_id = std::string(kDeviceId),
                         .refresh_token = "rt",
                         .refresh_attempt = std::nullopt,
                         .refresh_expires_at = std::nullopt};
  // The binding itself is well formed, so the refusal comes from what is already stored. The
  // FutureSessionFormat inside the error lets a caller tell this apart from a store failure.
  auto written = session->persist_binding(binding);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find<FutureSessionFormat>(), nullptr);
  // A complete sign-in has to fail as well, since installing tokens would replace the stored
  // binding.
  auto signed_in = run(session->install_tokens(pair("a", 1h), std::string(kDeviceId), kAccountKey));
  EXPECT_FALSE(signed_in);
  // Comparing the raw text after both attempts proves that neither the direct save nor the sign-in
  // changed it.
  EXPECT_EQ(store->raw(kService, kSessionItem), "v3.future.format");
  EXPECT_EQ(session->credential_storage_status().reason, "newer_session_format");
}

// The start-up reads the items on a thread of its own while the shell starts; the session is the
// one a read at creation gives, the result is handed over once, and a locked store is reported the
// same way.
TEST_F(SessionStorage, AReadAheadGivesTheSessionAReadAtCreationGives) {
  // The binding has to be stored before the read ahead is made; otherwise the read could miss it
  // and the session would start without an account.
  store_binding("rt");
  auto ahead = std::make_shared<InitialCredentialsRead>("parlino", store);
  open({.initial = ahead});
  EXPECT_EQ(session->device_id(), kDeviceId);
  EXPECT_EQ(session->active_account(), std::optional<std::string>(kAccountKey));
  EXPECT_TRUE(session->credential_storage_status().ready());
  // The test keeps its own shared pointer so that it can ask again after open() has taken the
  // result. The second take gives no value.
  EXPECT_FALSE(ahead->take().has_value());

  store->lock();
  // The lock is already on when this read is made, so the failure travels through the read ahead
  // into the session's status, and the device id stays empty.
  open({.initial = std::make_shared<InitialCredentialsRead>("parlino", store)});
  EXPECT_EQ(session->device_id(), "");
  EXPECT_EQ(session->credential_storage_status().reason, "locked");

  // The space makes the product id invalid. Construction still succeeds, and the error comes out
  // of take(), so a caller has one place to look for failures.
  InitialCredentialsRead invalid("par lino", store);
  auto refused = invalid.take();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "product id is invalid");
}

// The read ahead brings the stored browser sign-in in the same read as the account's items; the
// session hands it over once, and a session made without a read ahead has none to hand over.
TEST_F(SessionStorage, AReadAheadBringsTheStoredBrowserSignInOnce) {
  store_binding("rt");
  store->put_raw(kService, kBrowserLoginItem, "record");
  // Noted before the read ahead is made, so that the difference covers its read and anything
  // open() might add. A total of one means the browser item did not cost a second read.
  const auto reads = store->calls(Op::Read);
  open({.initial = std::make_shared<InitialCredentialsRead>("parlino", store)});
  EXPECT_EQ(store->calls(Op::Read), reads + 1);
  auto taken = session->take_startup_browser_login();
  ASSERT_TRUE(taken);
  // There are three layers to unwrap: whether a read is there to hand over, whether that read
  // succeeded, and whether the item existed. Here all three hold and the innermost value is
  // "record".
  ASSERT_TRUE(*taken);
  EXPECT_EQ(**taken, std::optional<std::string>("record"));
  EXPECT_FALSE(session->take_startup_browser_login());

  open();
  EXPECT_FALSE(session->take_startup_browser_login());
}

// An unreadable browser sign-in item fails only its own read: the account's items still make the
// session, and the failure is what the take hands over.
TEST_F(SessionStorage, AnUnreadableBrowserSignInItemLeavesTheAccountReadWhole) {
  store_binding("rt");
  // The bytes FF and FE cannot occur in UTF-8, so this item exists but cannot be read as text.
  store->put_raw(kService, kBrowserLoginItem, "\xff\xfe");
  open({.initial = std::make_shared<InitialCredentialsRead>("parlino", store)});
  EXPECT_EQ(session->device_id(), kDeviceId);
  EXPECT_EQ(session->active_account(), std::optional<std::string>(kAccountKey));
  EXPECT_TRUE(session->credential_storage_status().ready());
  auto taken = session->take_startup_browser_login();
  ASSERT_TRUE(taken);
  // The outer value is present and the inner result is a failure. A caller can therefore tell a
  // failed read from having nothing to hand over, which would leave the outer value empty.
  ASSERT_FALSE(*taken);
  ASSERT_NE(taken->error().find<platform::SecureStoreError>(), nullptr);
  EXPECT_EQ(taken->error().find<platform::SecureStoreError>()->kind, Kind::InvalidData);
}

// Once the session writes or removes the stored browser sign-in, the start-up's read of it is out
// of date and no longer handed over; a change to another item keeps it.
TEST_F(SessionStorage, ChangingTheBrowserSignInItemDropsTheReadAhead) {
  // Both ways of changing the item are listed, since a removal outdates the earlier read just as a
  // new value does.
  const std::function<Result<void>(const SessionManager&)> changes[] = {
      [](const SessionManager& s) { return s.credential_set(kBrowserLoginItem, "newer"); },
      [](const SessionManager& s) { return s.credential_remove(kBrowserLoginItem); },
  };
  for (const auto& change : changes) {
    // The previous round replaced or removed the item, so it is planted again. put_raw goes
    // straight to the store, and a new session with a new read ahead follows.
    store->put_raw(kService, kBrowserLoginItem, "record");
    open({.initial = std::make_shared<InitialCredentialsRead>("parlino", store)});
    // This write to another item also happens in the control case after the loop, so the call to
    // change is the one difference between losing the read and keeping it.
    ASSERT_TRUE(session->credential_set(kActiveAccountItem, std::string(kAccountKey)));
    ASSERT_TRUE(change(*session));
    EXPECT_FALSE(session->take_startup_browser_login());
  }
  store->put_raw(kService, kBrowserLoginItem, "record");
  open({.initial = std::make_shared<InitialCredentialsRead>("parlino", store)});
  ASSERT_TRUE(session->credential_set(kActiveAccountItem, std::string(kAccountKey)));
  // Control case: the same steps without touching the browser item leave the read available.
  EXPECT_TRUE(session->take_startup_browser_login());
}

// The read ahead also tells whether a refresh token is saved, as load_refresh_token decides: the
// session's first question takes that instead of reading the store; a session made without a read
// ahead, or whose legacy item could not be read, reads at the question.
TEST_F(SessionStorage, AReadAheadTellsWhetherARefreshTokenIsSaved) {
  // An absent optional means the item is not stored, while an empty legacy string means it is
  // stored without content. The third case shows that the empty one counts as not saved.
  struct Case {
    std::optional<std::string> binding_token, legacy;
    bool saved;
  } cases[] = {{"rt", std::nullopt, true}, {std::nullopt, "legacy", true}, {std::nullopt, "", false},
               {std::nullopt, std::nullopt, false}};
  // Both token items are removed at the start of a round; a binding left from the first case would
  // otherwise make the later ones report a saved token.
  for (const auto& c : cases) {
    (void)store->remove(kService, kSessionItem);
    (void)store->remove(kService, kLegacyRefreshTokenItem);
    if (c.binding_token) store_binding(*c.binding_token);
    if (c.legacy) store->put_raw(kService, kLegacyRefreshTokenItem, *c.legacy);
    open({.initial = std::make_shared<InitialCredentialsRead>("parlino", store)});
    // Noted after open(), so the reads of start-up itself are left out and only those caused by
    // the question count.
    const auto reads = store->calls(Op::Read);
    EXPECT_EQ(session->saved_refresh_token_present(), c.saved);
    EXPECT_EQ(store->calls(Op::Read), reads);
    // The second session has the same store contents but no read ahead. It must give the same
    // answer, at the price of one read.
    open();
    const auto reads_without = store->calls(Op::Read);
    EXPECT_EQ(session->saved_refresh_token_present(), c.saved);
    EXPECT_EQ(store->calls(Op::Read), reads_without + 1);
  }
  (void)store->remove(kService, kSessionItem);
  // FF is not valid UTF-8, so the read ahead has no usable answer about the legacy token. The
  // answer to the question is discarded below because just the extra read matters here.
  store->put_raw(kService, kLegacyRefreshTokenItem, "\xff");
  open({.initial = std::make_shared<InitialCredentialsRead>("parlino", store)});
  const auto reads = store->calls(Op::Read);
  (void)session->saved_refresh_token_present();
  EXPECT_EQ(store->calls(Op::Read), reads + 1);
}

// A save of the token through the session before a manager is attached outdates what the read
// ahead found.
TEST_F(SessionStorage, ATokenSavedBeforeTheManagerIsAttachedIsNotTakenFromTheReadAhead) {
  // The manager is built by hand because the save has to fall between creation and connect().
  // Nothing has been stored at this point, so the read ahead finds no token, and an answer taken
  // from it would be false.
  auto made = SessionManager::create_with_service(
      std::string(kService), {.store = store, .initial = std::make_shared<InitialCredentialsRead>("parlino", store)});
  // The session's own device id goes into the binding, so the save changes the token and account
  // without introducing another device.
  ASSERT_TRUE(made.persist_binding({.account_key = std::string(kAccountKey),
                                    .device_id = made.device_id(),
                                    .refresh_token = "rt",
                                    .refresh_attempt = std::nullopt,
                                    .refresh_expires_at = std::nullopt}));
  auto attached = made.connect(server.base_url());
  ASSERT_TRUE(attached);
  // The answer has to reflect the save made after the read; the outdated finding must not survive
  // connect().
  EXPECT_EQ(made.saved_refresh_token_present(), true);
}

TEST_F(SessionStorage, LockedStoreAtStartGivesARunningSessionWithTheReason) {
  store->lock();
  // The capture has to exist before open(), because the warning is logged while the session is
  // being created.
  log::Capture capture;
  open();
  EXPECT_EQ(session->device_id(), "");
  EXPECT_EQ(session->active_account(), std::nullopt);
  auto status = session->credential_storage_status();
  EXPECT_EQ(status.status(), "credential_unavailable");
  EXPECT_EQ(status.reason, "locked");
  // A locked store can be opened later, so the same session may try again instead of having to be
  // created anew.
  EXPECT_TRUE(status.retryable());
  auto warnings = capture.with_message("account storage is unavailable; account initialization can be retried");
  // Exactly one warning is expected, so a start that fails on several items still reports once.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("reason")->to_string(), "locked");

  // The gate and the credential writes refuse with the storage message without touching the store.
  EXPECT_EQ(session->require_signed_in().error().message(), status.message().text());
  // The count shows that the write is refused on the strength of the recorded status. A write that
  // reached the locked store would also fail, but would raise the counter.
  const auto writes = store->calls(Op::Write);
  EXPECT_FALSE(session->credential_set(kDeviceIdItem, "whatever"));
  EXPECT_EQ(store->calls(Op::Write), writes);

  auto state = session->credential_unavailable_state();
  // The whole text is compared, so an added, renamed or missing key fails the test. The keys come
  // out in alphabetical order, as nlohmann::json sorts them by default.
  EXPECT_EQ(state.dump(),
            R"({"account_key":null,"authenticated":false,"credential_storage":{"pending_persistence":false,)"
            R"("reason":"locked","retryable":true,"status":"credential_unavailable"},"credential_unavailable":true,)"
            R"("device_id":"","error":{"id":"native.auth.credentialUnavailable","values":{}},)"
            R"("local_session_available":false,"status":"credential_unavailable","user":null})");
}

TEST_F(SessionStorage, FreshStartStoresADeviceIdAndIsReady) {
  open();
  const auto id = session->device_id();
  EXPECT_EQ(id.size(), 36u);
  // The generated id is written back at once; otherwise the next start would find no id and make a
  // different one.
  EXPECT_EQ(store->raw(kService, kDeviceIdItem), id);
  // Conversion to ordered_json keeps the order in which the fields are added, so status comes
  // first here, unlike in the sorted state text of the locked case.
  nlohmann::ordered_json status = session->credential_storage_status();
  EXPECT_EQ(status.dump(), R"({"status":"ready","reason":null,"retryable":false,"pending_persistence":false})");
  EXPECT_EQ(session->platform(), "macos");
  EXPECT_FALSE(session->device_name().empty());
}

TEST_F(SessionStorage, InitialCredentialRules) {
  // The device id can come from three places: the binding, the stored item, or a newly generated
  // value. The fields select which of these a case expects.
  struct Case {
    const char* name;
    std::optional<std::string> binding_device;  // a stored binding with this device id
    std::optional<std::string> device_item;
    std::optional<std::string> active_item;
    // Consulted only for cases without a binding. False then means that the id must be a generated
    // one.
    bool device_from_item;
    // For cases with a binding this is the binding's account, although no active-account item is
    // stored.
    std::optional<std::string> active;
  };
  // B is a hexadecimal digit, so 64 of them form a valid key. It is expected back unchanged, which
  // shows that the case of letters is not normalised.
  const std::string other_key = std::string(64, 'B');
  // The limits are tested from both sides: seven bytes of device id are too few and eight suffice,
  // while 63 characters of account are too short and 63 plus "g" have the right length but a wrong
  // digit. In the UTF-8 case, C3 opens a two-byte sequence that 28 cannot continue, yet the load
  // succeeds because the binding already supplies the id.
  const Case cases[] = {
      {"seven-byte device id is replaced", std::nullopt, "1234567", std::nullopt, false, std::nullopt},
      {"eight-byte device id is kept", std::nullopt, "12345678", kAccountKey, true, kAccountKey},
      {"binding wins over the item", "binding-device", "12345678", std::nullopt, false, kAccountKey},
      {"binding wins over an item that is not UTF-8", "binding-device", "\xC3\x28", std::nullopt, false, kAccountKey},
      {"63-character account is none", std::nullopt, "12345678", std::string(63, 'a'), true, std::nullopt},
      {"non-hex account is none", std::nullopt, "12345678", std::string(63, 'a') + "g", true, std::nullopt},
      {"upper-case account is kept", std::nullopt, "12345678", other_key, true, other_key},
  };
  for (const auto& c : cases) {
    // A store of its own for each case keeps items from leaking between cases and starts the read
    // counter at zero, so it can be compared with one directly.
    platform::sim::SimSecretStore s;
    if (c.binding_device) {
      SessionBinding b{.account_key = kAccountKey,
                       .device_id = *c.binding_device,
                       .refresh_token = "rt",
                       .refresh_attempt = std::nullopt,
                       .refresh_expires_at = std::nullopt};
      s.put_raw(kService, kSessionItem, encode_session_binding(b).value());
    }
    if (c.device_item) s.put_raw(kService, kDeviceIdItem, *c.device_item);
    if (c.active_item) s.put_raw(kService, kActiveAccountItem, *c.active_item);
    auto initial = load_initial_credentials(s, kService);
    ASSERT_TRUE(initial) << c.name << ": " << initial.error().report();
    EXPECT_EQ(s.calls(Op::Read), 1u) << c.name << ": the items come in one read";
    if (c.binding_device) {
      EXPECT_EQ(initial->device_id, *c.binding_device) << c.name;
    } else if (c.device_from_item) {
      EXPECT_EQ(initial->device_id, *c.device_item) << c.name;
    } else {
      EXPECT_EQ(initial->device_id.size(), 36u) << c.name;
      // The generated id must also replace the rejected item: "1234567" is gone from the store
      // afterwards.
      EXPECT_EQ(s.raw(kService, kDeviceIdItem), initial->device_id) << c.name;
    }
    EXPECT_EQ(initial->active_account, c.active) << c.name;
  }
}

TEST_F(SessionStorage, RefreshTokenRules) {
  struct Case {
    const char* name;
    std::optional<std::string> binding_token;  // a stored binding with this refresh token
    std::optional<std::string> legacy_item;
    // Without a value the load is still expected to succeed: having no token is an ordinary
    // answer, not an error.
    std::optional<std::string> token;
  };
  // The order of precedence is binding first, then a legacy item that is not empty. Once a binding
  // supplies the token, even an undecodable legacy item does no harm.
  const Case cases[] = {
      {"binding's token", "rt-binding", std::nullopt, "rt-binding"},
      {"binding wins over the legacy item", "rt-binding", "rt-legacy", "rt-binding"},
      {"binding wins over a legacy item that is not UTF-8", "rt-binding", "\xC3\x28", "rt-binding"},
      {"legacy item without a binding", std::nullopt, "rt-legacy", "rt-legacy"},
      {"empty legacy item is none", std::nullopt, "", std::nullopt},
      {"nothing stored", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    platform::sim::SimSecretStore s;
    if (c.binding_token)
      s.put_raw(kService, kSessionItem,
                encode_session_binding(SessionBinding{.account_key = kAccountKey,
                                                      .device_id = std::string(kDeviceId),
                                                      .refresh_token = *c.binding_token,
                                                      .refresh_attempt = std::nullopt,
                                                      .refresh_expires_at = std::nullopt})
                    .value());
    if (c.legacy_item) s.put_raw(kService, kLegacyRefreshTokenItem, *c.legacy_item);
    auto token = load_refresh_token(s, kService);
    ASSERT_TRUE(token) << c.name << ": " << token.error().report();
    EXPECT_EQ(*token, c.token) << c.name;
    EXPECT_EQ(s.calls(Op::Read), 1u) << c.name << ": the items come in one read";
  }
  platform::sim::SimSecretStore s;
  // The same bytes are ignored beside a binding, but here the legacy item is the sole source.
  // Reporting no token would hide a damaged credential, so the load fails.
  s.put_raw(kService, kLegacyRefreshTokenItem, "\xC3\x28");
  EXPECT_EQ(load_refresh_token(s, kService).error().message(), "the stored credential is not valid UTF-8");
}

TEST_F(SessionStorage, LoginDeviceIdPerAccount) {
  open();
  const auto current = session->device_id();
  // No key: a fresh id each time, nothing stored.
  const auto items = store->item_count();
  auto a = session->choose_login_device_id("").value();
  auto b = session->choose_login_device_id("").value();
  EXPECT_NE(a, b);
  EXPECT_NE(a, current);
  // Ids made without a key leave no trace, so repeated anonymous attempts do not fill the store
  // with items.
  EXPECT_EQ(store->item_count(), items);

  // Another account gets its own id, remembered for its later sign-ins.
  const std::string other(64, 'c');
  // 64 times "c" is a well-formed account key that differs from the signed-in one, so the id is
  // stored under the prefix followed by that key.
  auto first = session->choose_login_device_id(other).value();
  EXPECT_NE(first, current);
  EXPECT_EQ(store->raw(kService, std::string(kAccountDeviceIdItemPrefix) + other), first);
  EXPECT_EQ(session->choose_login_device_id(other).value(), first);

  // The signed-in account keeps the current device id.
  sign_in();
  // sign_in() makes kAccountKey the active account with kDeviceId, so the answer is the session's
  // current id and not a newly generated one.
  EXPECT_EQ(session->choose_login_device_id(kAccountKey).value(), std::string(kDeviceId));
}

TEST_F(SessionStorage, CredentialFailuresRecordTheLatestReason) {
  open();
  // The failure is armed for the next write and is used up by it; open() has to come first or its
  // own write of the device id would consume it.
  store->fail_next(Op::Write, Kind::PermissionDenied);
  auto first = session->credential_set(kDeviceIdItem, "12345678");
  ASSERT_FALSE(first);
  // The caller gets one general message whatever went wrong, while the specific cause is kept in
  // the storage status.
  EXPECT_EQ(first.error().message(), locale::LocalizedMessage("native.auth.credentialUnavailable").text());
  EXPECT_EQ(session->credential_storage_status().reason, "permission_denied");
  // Not ready any more: later writes refuse before the store; a forced path records a new reason.
  store->fail_next(Op::Read, Kind::UnlockCancelled);
  // Unlike credential_set, saving a binding goes on although the status is no longer ready. It
  // gets as far as a read, where the armed failure strikes, and that newer reason replaces
  // permission_denied.
  EXPECT_FALSE(session->persist_binding(SessionBinding{.account_key = "",
                                                       .device_id = std::string(kDeviceId),
                                                       .refresh_token = "rt",
                                                       .refresh_attempt = std::nullopt,
                                                       .refresh_expires_at = std::nullopt}));
  EXPECT_EQ(session->credential_storage_status().reason, "unlock_cancelled");
}

TEST_F(SessionStorage, PreflightRefusesAShortDeviceIdWithoutTouchingTheStore) {
  store->put_raw(kService, kDeviceIdItem, "12345678");
  open();
  // The stored id is valid, but the one in memory is now seven bytes long, one short of the
  // minimum. The check is therefore seen to look at the session's own id.
  session->set_active_session("1234567", "");
  const auto writes = store->calls(Op::Write);
  auto preflight = session->preflight_credential_storage();
  ASSERT_FALSE(preflight);
  EXPECT_EQ(preflight.error().find<locale::LocalizedMessage>()->id(), "native.auth.credentialUnavailable");
  EXPECT_EQ(store->calls(Op::Write), writes);
  // The refusal concerns the id and not the store, so the status stays ready and other credential
  // writes are not blocked.
  EXPECT_TRUE(session->credential_storage_status().ready());
}

TEST_F(SessionStorage, PersistingABindingTidiesTheLegacyTokenAndRecordsTheAccount) {
  store->put_raw(kService, kLegacyRefreshTokenItem, "legacy");
  open();
  // Until a binding exists the legacy token is what the session offers, so users of the older item
  // are not signed out.
  EXPECT_EQ(session->saved_refresh_token().value(), "legacy");
  SessionBinding b{.account_key = kAccountKey,
                   .device_id = std::string(kDeviceId),
                   .refresh_token = "rt",
                   .refresh_attempt = std::nullopt,
                   .refresh_expires_at = std::nullopt};
  ASSERT_TRUE(session->persist_binding(b));
  // The legacy item goes once the binding holds the token, leaving a single place where the
  // refresh token is stored.
  EXPECT_EQ(store->raw(kService, kLegacyRefreshTokenItem), std::nullopt);
  EXPECT_EQ(store->raw(kService, kActiveAccountItem), kAccountKey);
  EXPECT_EQ(stored_binding(), b);

  // An empty legacy value counts as no session.
  store->remove(kService, kSessionItem).value();
  store->put_raw(kService, kLegacyRefreshTokenItem, "");
  EXPECT_EQ(session->saved_refresh_token().value(), std::nullopt);
  EXPECT_FALSE(session->has_saved_session());
}

}  // namespace
}  // namespace parlino::auth
