/*
 * The tests take SignedUpdateHost through its three stages on real files. Staging verifies the
 * signed manifest, saves the live artifact in the rollback slot, copies the download to the
 * candidate slot and writes the journal; loading checks that journal again; the handoff rechecks
 * the artifacts, writes a document for the bootstrapper and moves the journal to pending. The host
 * collects observations along the way, and take_observations empties that list, so a test has to
 * drain it between steps to see what one step produced.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "staged_fixture.h"

namespace parlino::updates {
namespace {

namespace fs = std::filesystem;
namespace obs = observability;
using namespace staged_test;
using Reason = obs::ObservationReason;
using up::UpdateState;

// Kind and outcome keep their default values. The tests compare whole observations, so any further
// field the host set would show up as a difference.
obs::PrivacySafeObservation transition(UpdateState from, UpdateState to) {
  obs::PrivacySafeObservation o;
  o.channel = up::UpdateChannel::Stable;
  o.from_state = from;
  o.to_state = to;
  return o;
}

// The state is Idle for a refusal of any step, including a handoff that fails after staging.
obs::PrivacySafeObservation rejected(Reason reason) {
  obs::PrivacySafeObservation o;
  o.kind = obs::ObservationKind::UpdateRejected;
  o.channel = up::UpdateChannel::Stable;
  o.from_state = UpdateState::Idle;
  o.outcome = obs::ObservationOutcome::Blocked;
  o.reason = reason;
  return o;
}

using Observations = std::vector<obs::PrivacySafeObservation>;

TEST(SignedHost, StagesOnceAndAnswersTheSameTransactionAgain) {
  StagedFixture f;
  auto host = f.host();
  auto staged = f.stage(host);
  ASSERT_TRUE(staged) << staged.error().message();
  // The id follows from the candidate alone, which lets a repeated request be recognised as the
  // same transaction.
  EXPECT_EQ(staged->transaction_id, uh::transaction_id(f.candidate));
  EXPECT_EQ(staged->release_sequence, 101u);
  EXPECT_EQ(file_text(uh::candidate_path(f.root(), f.candidate)), f.candidate_bytes);
  // The rollback slot is addressed by the installed release and holds the bytes of the live file.
  EXPECT_EQ(file_text(uh::rollback_path(f.root(), f.installed)), f.live_bytes);
  EXPECT_EQ(host.take_observations(),
            (Observations{transition(UpdateState::Idle, UpdateState::Verified),
                          transition(UpdateState::Verified, UpdateState::Staged)}));

  const std::string journal_text = file_text(uh::journal_path(f.root()));
  const auto written = nlohmann::ordered_json::parse(journal_text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : written.items()) keys.push_back(k);
  // The order is part of the check, so the text is parsed as ordered_json; the plain json type
  // would sort the keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "transactionId", "component", "channel", "installed",
                                            "candidate", "manifestJson", "keyId", "signatureHex", "state",
                                            "activationId", "healthFailure"}));
  EXPECT_EQ(written["manifestJson"], f.manifest_json(f.candidate));
  EXPECT_EQ(written["signatureHex"], f.signature_hex(f.candidate));
  EXPECT_EQ(written["state"], "staged");
  EXPECT_TRUE(written["activationId"].is_null());

  fs::remove(f.download());  // nothing is copied the second time
  auto again = f.stage(host);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->transaction_id, staged->transaction_id);
  // The manifest is verified again, but there is no second move to staged and the journal keeps
  // its exact bytes.
  EXPECT_EQ(host.take_observations(), (Observations{transition(UpdateState::Idle, UpdateState::Verified)}));
  EXPECT_EQ(file_text(uh::journal_path(f.root())), journal_text);

  // Properly signed and newer, with sequence 102, so the only ground for refusal is the
  // transaction already on disk. The observations confirm it: verification succeeds first, then
  // the rejection follows.
  const auto other = release_of("1.2.0", 102, f.candidate_bytes);
  const auto sig = f.signature(other);
  auto r = host.stage_signed_artifact(f.manifest_json(other), f.signer.key_id(), sig, f.download());
  EXPECT_EQ(host_failure(r)->diagnostic, "another durable update transaction already exists");
  EXPECT_EQ(host_failure(r)->reason, Reason::InvalidTransition);
  EXPECT_EQ(host.take_observations(), (Observations{transition(UpdateState::Idle, UpdateState::Verified),
                                                    rejected(Reason::InvalidTransition)}));
}

TEST(SignedHost, RefusedCandidatesTouchNoFileAndTamperedDownloadsNeverReachStaging) {
  {
    StagedFixture f;
    // Revokes the very key that signs the candidate. The signature is correct, yet the refusal
    // comes before even the host's folder is created.
    auto host = f.host(f.signer.key_id());
    auto r = f.stage(host);
    EXPECT_EQ(host_failure(r)->reason, Reason::RevokedSigningKey);
    EXPECT_EQ(host.take_observations(), (Observations{rejected(Reason::RevokedSigningKey)}));
    EXPECT_FALSE(fs::exists(f.root()));
  }
  {
    StagedFixture f;
    auto host = f.host();
    // One byte more than the 44 the manifest signs.
    write_file(f.download(), f.candidate_bytes + "!");
    auto r = f.stage(host);
    EXPECT_EQ(host_failure(r)->diagnostic, "artifact exceeds its signed size");
    EXPECT_EQ(host_failure(r)->reason, Reason::ArtifactTooLarge);
    EXPECT_EQ(host.take_observations(), (Observations{transition(UpdateState::Idle, UpdateState::Verified)}));
    // The rollback copy is made before the download is copied, so it exists even though the
    // staging failed. The candidate, its temporary file and the journal do not.
    EXPECT_TRUE(fs::exists(uh::rollback_path(f.root(), f.installed)));
    EXPECT_FALSE(fs::exists(uh::candidate_path(f.root(), f.candidate)));
    EXPECT_FALSE(fs::exists(uh::temporary_path(uh::candidate_path(f.root(), f.candidate))));
    EXPECT_FALSE(fs::exists(uh::journal_path(f.root())));
  }
  {
    StagedFixture f;
    auto host = f.host();
    std::string tampered = f.candidate_bytes;
    // Same length as the signed artifact, so the size bound is met and the hash has to catch it.
    tampered[0] ^= 1;
    write_file(f.download(), tampered);
    auto r = f.stage(host);
    EXPECT_EQ(host_failure(r)->diagnostic, "artifact hash or size does not match the signed manifest");
    EXPECT_FALSE(fs::exists(uh::candidate_path(f.root(), f.candidate)));
    EXPECT_FALSE(fs::exists(uh::temporary_path(uh::candidate_path(f.root(), f.candidate))));
    EXPECT_FALSE(fs::exists(uh::journal_path(f.root())));
  }
}

TEST(SignedHost, HostileJournalsAreRefusedAndLeftAsTheyAre) {
  StagedFixture f;
  auto host = f.host();
  ASSERT_TRUE(f.stage(host));
  host.take_observations();
  const fs::path path = uh::journal_path(f.root());
  const std::string good = file_text(path);
  // Starts from the good text each time, so every edited journal differs from it only by its own
  // change.
  auto edit = [&](auto change) {
    auto j = nlohmann::ordered_json::parse(good);
    change(j);
    return j.dump();
  };
  // Denotes the same digest as the lower-case text, but the journal must match in spelling too.
  std::string upper_installed = f.installed.artifact_sha256.to_hex();
  for (auto& c : upper_installed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string bytes;
    std::string diagnostic;
    // Whether the refusal leaves one observation. Size and encoding errors leave none, and neither
    // does a candidate that differs from the manifest.
    bool recorded;
  };
  // The repeated key is built by cutting off the closing brace and adding a second state with the
  // same value, which a lenient parser would accept. The oversized journal is padded with 65536
  // spaces, which JSON allows after the value, so only the size check can refuse it.
  const Case cases[] = {
      {"thirteenth key", edit([](auto& j) { j["extra"] = 1; }), "journal encoding is invalid", false},
      {"repeated key", good.substr(0, good.size() - 1) + R"(,"state":"staged"})", "journal encoding is invalid", false},
      {"no state", edit([](auto& j) { j.erase("state"); }), "journal encoding is invalid", false},
      {"wrong type", edit([](auto& j) { j["installed"]["releaseSequence"] = "100"; }), "journal encoding is invalid",
       false},
      {"unknown health failure", edit([](auto& j) { j["healthFailure"] = "TimedOut"; }), "journal encoding is invalid",
       false},
      {"trailing text", good + "x", "journal encoding is invalid", false},
      {"oversized", good + std::string(65536, ' '), "journal size is invalid", false},
      {"schema 2", edit([](auto& j) { j["schemaVersion"] = 2; }), "journal schema or component is invalid", true},
      {"beta channel", edit([](auto& j) { j["channel"] = "beta"; }), "journal schema or component is invalid", true},
      {"upper-case installed digest", edit([&](auto& j) { j["installed"]["artifactSha256"] = upper_installed; }),
       "journal identity does not match trusted Host state", true},
      {"127 signature digits", edit([](auto& j) { j["signatureHex"] = j["signatureHex"].template get<std::string>().substr(1); }),
       "journal signature encoding is invalid", true},
      {"wrong signature", edit([](auto& j) { j["signatureHex"] = std::string(128, 'a'); }),
       "update manifest signature is invalid", true},
      {"candidate differs", edit([](auto& j) { j["candidate"]["version"] = "9.9.9"; }),
       "journal candidate does not match signed manifest", false},
  };
  for (const auto& c : cases) {
    write_file(path, c.bytes);
    auto r = host.load_and_validate_journal();
    ASSERT_TRUE(host_failure(r)) << c.name;
    EXPECT_EQ(host_failure(r)->diagnostic, c.diagnostic) << c.name;
    EXPECT_EQ(host.take_observations().size(), c.recorded ? 1u : 0u) << c.name;
    EXPECT_EQ(file_text(path), c.bytes) << c.name;
    // A journal that cannot be loaded blocks staging with the load's error.
    EXPECT_EQ(host_failure(f.stage(host))->diagnostic, c.diagnostic) << c.name;
    // Drops what the staging attempt recorded, so the count in the next case starts from zero.
    host.take_observations();
  }
  std::string bad_utf8 = good;
  // Swaps ten bytes for ten, so only the invalid UTF-8 byte is new and the length stays the same.
  bad_utf8.replace(bad_utf8.find("test-key-1"), 10, "test-key-\xff");
  write_file(path, bad_utf8);
  EXPECT_EQ(host_failure(host.load_and_validate_journal())->diagnostic, "journal encoding is invalid");

  // These two may be missing and then count as not set, unlike state, whose absence is an encoding
  // error above.
  write_file(path, edit([](auto& j) {
               j.erase("activationId");
               j.erase("healthFailure");
             }));
  auto loaded = host.load_and_validate_journal();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_FALSE(loaded->activation_id);

  // Loading also requires the staged file itself. Staging again does not repair the loss, even
  // though the download is still there, because it loads the journal first.
  fs::remove(uh::candidate_path(f.root(), f.candidate));
  EXPECT_EQ(host_failure(host.load_and_validate_journal())->diagnostic, "required update path does not exist");
  EXPECT_EQ(host_failure(f.stage(host))->diagnostic, "required update path does not exist");
}

struct HandoffFixture : StagedFixture {
  // Stages with the host's own sources, then drains the observations, so a test sees only those of
  // the handoff. It uses EXPECT_TRUE because the ASSERT macros cannot be used in a function that
  // returns a value.
  uh::SignedUpdateHost staged_host(uh::HandoffSources sources) {
    auto host = this->host();
    EXPECT_TRUE(stage(host));
    host.take_observations();
    host.set_handoff_sources(std::move(sources));
    return host;
  }
  // The first source gives the current time in Unix milliseconds, the second the creation time of
  // this process in units of 100 nanoseconds.
  static uh::HandoffSources fixed(std::uint64_t now) {
    return {[now] { return Result<std::uint64_t>(now); }, [] { return Result<std::uint64_t>(123456789); }};
  }
};

TEST(SignedHost, HandoffWritesTheDocumentAndMovesTheJournalToPending) {
  HandoffFixture f;
  auto host = f.staged_host(HandoffFixture::fixed(1'700'000'000'000));
  auto handoff = host.prepare_app_handoff();
  ASSERT_TRUE(handoff) << handoff.error().message();
  EXPECT_EQ(handoff->bootstrapper, f.bootstrapper());
  EXPECT_EQ(handoff->handoff_document, uh::handoff_path(f.root()));
  const auto doc = nlohmann::ordered_json::parse(file_text(handoff->handoff_document));
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "transactionId", "component", "livePath", "manifestJson",
                                            "keyId", "signatureHex", "parentProcessId", "parentCreationTime100ns",
                                            "createdAtUnixMs", "expiresAtUnixMs", "healthNonce"}));
  EXPECT_EQ(doc["schemaVersion"], 2);
  EXPECT_EQ(doc["livePath"], f.live().string());
  EXPECT_EQ(doc["parentProcessId"], ::getpid());
  EXPECT_EQ(doc["parentCreationTime100ns"], 123456789u);
  // The document is valid for 300000 milliseconds, which is five minutes.
  EXPECT_EQ(doc["expiresAtUnixMs"].get<std::uint64_t>() - doc["createdAtUnixMs"].get<std::uint64_t>(), 300000u);
  const std::string first_nonce = doc["healthNonce"];
  EXPECT_EQ(first_nonce.size(), 64u);
  // The journal is read back from disk, so the new state must have been written, not just held in
  // memory.
  EXPECT_EQ(uh::read_journal(uh::journal_path(f.root()))->state, uh::JournalState::ExternalBootstrapperPending);

  // Again while pending: a new document with a new nonce.
  ASSERT_TRUE(host.prepare_app_handoff());
  const auto second = nlohmann::ordered_json::parse(file_text(handoff->handoff_document));
  // Clock, process id and creation time are the same in both calls, so the nonce cannot be derived
  // from these alone.
  EXPECT_NE(second["healthNonce"], first_nonce);
  EXPECT_TRUE(host.take_observations().empty());
}

// Pins the exact way the inputs are combined. All eight bytes of the number differ, so a changed
// byte order gives another digest, and the two arrays differ, so swapping them does as well.
TEST(SignedHost, HealthNonceMatchesAnIndependentVector) {
  std::array<std::uint8_t, 16> ones{};
  ones.fill(0x11);
  std::array<std::uint8_t, 16> counting{};
  for (std::uint8_t i = 0; i < 16; ++i) counting[i] = i;
  EXPECT_EQ(uh::health_nonce("app-42-00112233aabbccdd", 0x0102030405060708, ones, counting),
            "abe109a4b32d34359309fdda776ba7f08e844461d5663758ce0c6a749b6e780e");
}

TEST(SignedHost, HandoffRefusalsWriteNothing) {
  struct Case {
    const char* name;
    // Runs after a successful staging and before the handoff, so each change hits a state that was
    // valid.
    std::function<void(HandoffFixture&)> arrange;
    // The handoff adds 300000 to this. UINT64_MAX - 299999 is the smallest value for which the sum
    // no longer fits in 64 bits.
    std::uint64_t now;
    std::string diagnostic;
    Reason reason;
    // Failed artifact checks leave no observation; a wrong journal state and an overflowing expiry
    // leave one each.
    std::size_t recorded;
  };
  // Live file, candidate slot and rollback slot are each altered by one bit, so their sizes still
  // match. The large bootstrapper is made by extending the file to 67108865 bytes, one more than
  // 64 MiB, and is refused for its size, not its digest.
  const Case cases[] = {
      {"tampered live artifact",
       [](HandoffFixture& f) {
         std::string b = f.live_bytes;
         b[0] ^= 1;
         write_file(f.live(), b);
       },
       1, "artifact evidence mismatch", Reason::StagedArtifactMismatch, 0},
      {"tampered staging slot",
       [](HandoffFixture& f) {
         std::string b = f.candidate_bytes;
         b[1] ^= 1;
         write_file(uh::candidate_path(f.root(), f.candidate), b);
       },
       1, "artifact evidence mismatch", Reason::StagedArtifactMismatch, 0},
      {"tampered rollback slot",
       [](HandoffFixture& f) {
         std::string b = f.live_bytes;
         b[2] ^= 1;
         write_file(uh::rollback_path(f.root(), f.installed), b);
       },
       1, "artifact evidence mismatch", Reason::StagedArtifactMismatch, 0},
      {"bootstrapper digest", [](HandoffFixture& f) { write_file(f.bootstrapper(), "#!/bin/sh\nexit 1\n"); }, 1,
       "artifact evidence mismatch", Reason::StagedArtifactMismatch, 0},
      {"bootstrapper over 64 MiB",
       [](HandoffFixture& f) { ASSERT_EQ(::truncate(f.bootstrapper().c_str(), 67108865), 0); }, 1,
       "expected artifact exceeds configured bound", Reason::ArtifactTooLarge, 0},
      {"applied journal",
       [](HandoffFixture& f) {
         // Goes through the journal functions, so the file stays valid and only its state stands
         // in the way.
         auto j = uh::read_journal(uh::journal_path(f.root())).value();
         j.state = uh::JournalState::Applied;
         ASSERT_TRUE(uh::write_journal(uh::journal_path(f.root()), j));
       },
       1, "application handoff requires a staged update", Reason::InvalidTransition, 1},
      {"expiry overflow", [](HandoffFixture&) {}, UINT64_MAX - 299999, "application handoff expiry overflowed",
       Reason::InternalInvariant, 1},
  };
  for (const auto& c : cases) {
    HandoffFixture f;
    auto host = f.staged_host(HandoffFixture::fixed(c.now));
    c.arrange(f);
    // Read after arrange, which may have rewritten the journal itself.
    const std::string journal = file_text(uh::journal_path(f.root()));
    auto r = host.prepare_app_handoff();
    ASSERT_TRUE(host_failure(r)) << c.name;
    EXPECT_EQ(host_failure(r)->diagnostic, c.diagnostic) << c.name;
    EXPECT_EQ(host_failure(r)->reason, c.reason) << c.name;
    EXPECT_EQ(host.take_observations().size(), c.recorded) << c.name;
    EXPECT_FALSE(fs::exists(uh::handoff_path(f.root()))) << c.name;
    EXPECT_EQ(file_text(uh::journal_path(f.root())), journal) << c.name;
  }

  HandoffFixture f;
  auto unpinned = f.host("", false);
  // Nothing has been staged here, yet the error names the bootstrapper, so that check comes before
  // the journal is needed.
  auto r = unpinned.prepare_app_handoff();
  EXPECT_EQ(host_failure(r)->diagnostic, "pinned bootstrapper is not configured");
  EXPECT_EQ(unpinned.take_observations(), (Observations{rejected(Reason::RuntimeUnavailable)}));

  // The clock works and the creation time fails. Its error must come through unchanged, without an
  // observation and before a document is written.
  auto host = f.staged_host({[] { return Result<std::uint64_t>(5); },
                             [] { return Result<std::uint64_t>(fail(uh::host_error(
                                      Reason::RuntimeUnavailable, "application update process identity is unavailable"))); }});
  r = host.prepare_app_handoff();
  EXPECT_EQ(host_failure(r)->diagnostic, "application update process identity is unavailable");
  EXPECT_TRUE(host.take_observations().empty());
  EXPECT_FALSE(fs::exists(uh::handoff_path(f.root())));
}

TEST(SignedHost, ProcessCreationTimeLiesBetweenBootAndNow) {
  const auto created = uh::current_process_creation_time_100ns();
  ASSERT_TRUE(created) << created.error().message();
  // Nanoseconds since the Unix epoch divided by 100, the unit of the creation time.
  const auto now_100ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count() /
      100);
  // Ten million units make one second of tolerance.
  EXPECT_LE(*created, now_100ns + 10'000'000);  // clock tick rounding
  // The lower bound is one year before now, which is enough to expose a value counted from boot or
  // given in a larger unit.
  EXPECT_GT(*created, now_100ns - 10'000'000ull * 86400 * 365);
}

}  // namespace
}  // namespace parlino::updates
