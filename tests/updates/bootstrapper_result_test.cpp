/*
 * Exercises how the host accepts, writes, refuses and clears the result of an update that an
 * external bootstrapper has finished. FinishedFixture stages a transaction through the host code
 * and then rewrites its journal to the state under test, which sets what the live file and the
 * result document must agree with. verify() writes the result document when there is none and
 * compares the one it finds otherwise. Clearing is given the transaction id and deletes the
 * handoff, the result and then the journal, so an interrupted run can be repeated.
 */
#include <gtest/gtest.h>

#include "staged_fixture.h"
#include "updates/update_host/bootstrapper_result.h"

namespace parlino::updates {
namespace {

namespace fs = std::filesystem;
using namespace staged_test;
using Reason = observability::ObservationReason;

// A staged transaction that the (hand-written) bootstrapper has finished.
struct FinishedFixture : StagedFixture {
  // Staging writes a genuine journal first; changing just its state and failure afterwards keeps
  // the identities those of the candidate. Applied also needs the candidate's bytes in the live
  // file, because verification compares that file with the journal. EXPECT is used since the
  // ASSERT macros return from the function, which a constructor does not allow.
  explicit FinishedFixture(uh::JournalState state, std::optional<up::HealthFailure> failure = std::nullopt) {
    auto h = host();
    EXPECT_TRUE(stage(h));
    auto journal = uh::read_journal(uh::journal_path(root())).value();
    journal.state = state;
    journal.health_failure = failure;
    EXPECT_TRUE(uh::write_journal(uh::journal_path(root()), journal));
    write_file(uh::handoff_path(root()), "{}");
    if (state == uh::JournalState::Applied) write_file(live(), candidate_bytes);
  }
  Result<std::optional<uh::VerifiedBootstrapperResult>> verify() const {
    return uh::verified_external_bootstrapper_result(root(), live(), keyring());
  }
  std::string key() const {
    return uh::audit_key(candidate.release_sequence, up::identity_digest(candidate, signer.key_id()));
  }
  // Builds the document that matches this fixture's journal, so a test can spoil one member and
  // know what caused the refusal. The insertion order matters: the array form below carries the
  // values alone, in this order.
  nlohmann::ordered_json document(nlohmann::ordered_json outcome) const {
    nlohmann::ordered_json d;
    d["schemaVersion"] = 1;
    d["transactionId"] = uh::transaction_id(candidate);
    d["auditKey"] = key();
    d["component"] = "app";
    d["outcome"] = std::move(outcome);
    d["releaseSequence"] = candidate.release_sequence;
    d["artifactSha256"] = candidate.artifact_sha256.to_hex();
    d["installedSha256"] = installed.artifact_sha256.to_hex();
    d["manifestDigest"] = up::identity_digest(candidate, signer.key_id()).to_hex();
    d["completedAtUnixMs"] = 5;
    return d;
  }
};

TEST(BootstrapperResult, NothingWaitsUntilTheJournalIsTerminal) {
  StagedFixture none;
  // No stage() call was made, so there is no journal. That is a success holding an empty optional,
  // not an error.
  EXPECT_FALSE(uh::verified_external_bootstrapper_result(none.root(), none.live(), none.keyring()).value());
  for (auto state : {uh::JournalState::Staged, uh::JournalState::AwaitingHealth, uh::JournalState::RollbackRequired,
                     uh::JournalState::ExternalBootstrapperPending}) {
    FinishedFixture f(state);
    EXPECT_FALSE(f.verify().value());
    // A document written too early would be compared with the journal once it becomes terminal, so
    // a pending state must leave none.
    EXPECT_FALSE(fs::exists(uh::result_path(f.root())));
  }
}

TEST(BootstrapperResult, FirstVerificationWritesTheDocumentAndLaterOnesCompare) {
  FinishedFixture f(uh::JournalState::Applied);
  auto first = f.verify();
  ASSERT_TRUE(first && *first) << (first ? "none" : first.error().message());
  EXPECT_EQ((*first)->audit_key, f.key());
  EXPECT_EQ((*first)->transaction_id, uh::transaction_id(f.candidate));
  EXPECT_TRUE((*first)->outcome.applied);
  const std::string written = file_text(uh::result_path(f.root()));
  const auto parsed = nlohmann::ordered_json::parse(written);
  EXPECT_EQ(parsed["outcome"], "applied");
  EXPECT_EQ(parsed["auditKey"], f.key());
  auto second = f.verify();
  ASSERT_TRUE(second && *second);
  // Equal bytes show that the second call read the document instead of writing a new one with a
  // later time.
  EXPECT_EQ(file_text(uh::result_path(f.root())), written);  // completedAtUnixMs kept

  // Each outcome form, and upper-case digests, are read and match.
  auto upper = f.document(nlohmann::ordered_json::parse(R"({"applied":null})"));
  std::string digest = upper["manifestDigest"];
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold.
  for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["manifestDigest"] = digest;
  write_file(uh::result_path(f.root()), upper.dump());
  EXPECT_TRUE(f.verify().value());
  nlohmann::ordered_json as_array = nlohmann::ordered_json::array();
  // Kept in a variable because items() refers to the object it was called on, which must live as
  // long as the loop.
  const auto object_form = f.document("applied");
  for (const auto& [k, v] : object_form.items()) as_array.push_back(v);
  write_file(uh::result_path(f.root()), as_array.dump());
  EXPECT_TRUE(f.verify().value());
}

// The journal may record a rollback with no health failure. Verification then fills in
// ProbeFailed, and the written document says so too; a recorded failure such as TimedOut is kept
// as it is.
TEST(BootstrapperResult, RolledBackWithoutAFailureIsAProbeFailure) {
  FinishedFixture f(uh::JournalState::RolledBack);
  auto r = f.verify();
  ASSERT_TRUE(r && *r) << (r ? "none" : r.error().message());
  EXPECT_FALSE((*r)->outcome.applied);
  EXPECT_EQ((*r)->outcome.failure, up::HealthFailure::ProbeFailed);
  EXPECT_EQ(nlohmann::json::parse(file_text(uh::result_path(f.root())))["outcome"],
            nlohmann::json::parse(R"({"rolled_back":"probe_failed"})"));

  FinishedFixture timed(uh::JournalState::RolledBack, up::HealthFailure::TimedOut);
  // Here the document exists before the first verification, so this takes the comparing path from
  // the start.
  write_file(uh::result_path(timed.root()),
             timed.document(nlohmann::ordered_json::parse(R"({"rolled_back":"timed_out"})")).dump());
  EXPECT_EQ(timed.verify().value()->outcome.failure, up::HealthFailure::TimedOut);
}

TEST(BootstrapperResult, ADifferentOrHostileResultIsRefusedAndLeftAlone) {
  FinishedFixture f(uh::JournalState::Applied);
  auto other_id = f.document("applied");
  // Still a well-formed id, so decoding succeeds and the comparison with the journal is what
  // refuses it.
  other_id["transactionId"] = "app-1-0000000000000000";
  auto extra = f.document("applied");
  extra["extra"] = 1;
  auto bad_type = f.document("applied");
  bad_type["releaseSequence"] = "101";
  const std::string good = f.document("applied").dump();
  struct Case {
    const char* name;
    std::string bytes;
    std::string diagnostic;
  };
  // The first two cases decode but disagree with the journal; the others fail earlier, on encoding
  // or size. The repeated key has the same value as the first, so repetition alone is at fault.
  // The oversized case adds 65536 newlines, which JSON permits as white space, so its length is
  // what refuses it. The search for "app" with both quotes skips "applied" and the transaction id.
  const Case cases[] = {
      {"another transaction", other_id.dump(), "bootstrapper result does not match the verified terminal journal"},
      {"another outcome", f.document(nlohmann::ordered_json::parse(R"({"rolled_back":"timed_out"})")).dump(),
       "bootstrapper result does not match the verified terminal journal"},
      {"bare rolled_back", f.document("rolled_back").dump(), "journal encoding is invalid"},
      {"extra key", extra.dump(), "journal encoding is invalid"},
      {"wrong type", bad_type.dump(), "journal encoding is invalid"},
      {"repeated key", good.substr(0, good.size() - 1) + R"(,"component":"app"})", "journal encoding is invalid"},
      {"trailing text", good + "{}", "journal encoding is invalid"},
      {"not UTF-8", std::string(good).replace(good.find("\"app\""), 5, "\"\xff\xfe\""), "journal encoding is invalid"},
      {"oversized", good + std::string(65536, '\n'), "journal size is invalid"},
      {"empty", "", "journal size is invalid"},
  };
  for (const auto& c : cases) {
    write_file(uh::result_path(f.root()), c.bytes);
    auto r = f.verify();
    ASSERT_TRUE(host_failure(r)) << c.name;
    EXPECT_EQ(host_failure(r)->diagnostic, c.diagnostic) << c.name;
    // A refused document keeps its bytes: it is neither replaced by a correct one nor deleted.
    EXPECT_EQ(file_text(uh::result_path(f.root())), c.bytes) << c.name;
  }

  FinishedFixture wrong_file(uh::JournalState::Applied);
  // The journal says Applied while the live file still holds the old bytes. The mismatch is found
  // before a result is written.
  write_file(wrong_file.live(), wrong_file.live_bytes);  // still the old release
  EXPECT_EQ(host_failure(wrong_file.verify())->diagnostic, "artifact evidence mismatch");
  EXPECT_FALSE(fs::exists(uh::result_path(wrong_file.root())));

  FinishedFixture revoked(uh::JournalState::Applied);
  // Revoking the signing key leaves the keyring with no usable key, so even a finished transaction
  // cannot be verified.
  auto r = uh::verified_external_bootstrapper_result(revoked.root(), revoked.live(), revoked.keyring(revoked.signer.key_id()));
  EXPECT_EQ(host_failure(r)->diagnostic, "no non-revoked build-time update key is configured");
  EXPECT_EQ(host_failure(r)->reason, Reason::SignatureVerifierUnavailable);
}

TEST(BootstrapperResult, ClearingDeletesHandoffResultJournalInOrder) {
  FinishedFixture f(uh::JournalState::Applied);
  // This writes the result document, so there are three files to clear.
  ASSERT_TRUE(f.verify().value());
  const std::string id = uh::transaction_id(f.candidate);
  for (const std::string& bad : {std::string(201, 'a'), std::string("app/1")}) {
    EXPECT_EQ(host_failure(uh::clear_external_bootstrapper_result(f.root(), bad))->diagnostic,
              "bootstrapper transaction id is invalid");
  }
  // A well-formed id of another transaction gets its own diagnostic. The handoff, first to be
  // deleted, is still there afterwards, so the id is checked before any deletion.
  EXPECT_EQ(host_failure(uh::clear_external_bootstrapper_result(f.root(), "app-1-0000000000000000"))->diagnostic,
            "bootstrapper result transaction changed before cleanup");
  EXPECT_TRUE(fs::exists(uh::handoff_path(f.root())));

  std::vector<std::string> removed;
  uh::StorageSeam seam;
  // Records each attempt, then fails the result's deletion with EBUSY to stop the cleanup halfway.
  seam.unlink = [&](const char* path) {
    removed.push_back(fs::path(path).filename());
    if (fs::path(path) == uh::result_path(f.root())) {
      errno = EBUSY;
      return -1;
    }
    return ::unlink(path);
  };
  auto r = uh::clear_external_bootstrapper_result(f.root(), id, &seam);
  EXPECT_TRUE(host_failure(r)->diagnostic.starts_with("clear completed bootstrapper state: "));
  // The journal was not attempted after the failure. While it remains, a later call can still
  // match the transaction id and finish the work.
  EXPECT_EQ(removed, (std::vector<std::string>{"app-handoff.json", "bootstrapper-result.json"}));
  EXPECT_FALSE(fs::exists(uh::handoff_path(f.root())));
  EXPECT_TRUE(fs::exists(uh::result_path(f.root())));
  EXPECT_TRUE(fs::exists(uh::journal_path(f.root())));

  removed.clear();
  seam.unlink = [&](const char* path) {
    removed.push_back(fs::path(path).filename());
    return ::unlink(path);
  };
  ASSERT_TRUE(uh::clear_external_bootstrapper_result(f.root(), id, &seam));
  // The retry makes no attempt on the handoff, which is already gone, and carries on from the
  // result. With the journal deleted as well, verification finds nothing waiting.
  EXPECT_EQ(removed, (std::vector<std::string>{"bootstrapper-result.json", "journal.json"}));
  EXPECT_FALSE(f.verify().value());
}

}  // namespace
}  // namespace parlino::updates
