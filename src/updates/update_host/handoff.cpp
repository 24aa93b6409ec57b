/*
 * Hands a staged app update to the pinned bootstrapper: it verifies the bootstrapper, journal and
 * release files, writes a document naming this process, then marks the journal as pending. The
 * process is identified by its id together with a creation time worked out from /proc, because an
 * id alone can be reused. The document goes to disk before the journal, so a journal marked
 * pending here implies that the document write succeeded. A call that finds the journal already
 * pending repeats the whole sequence with new times and a new nonce.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/sha256.h"
#include "core/uuid.h"
#include "updates/update_host/signed_host.h"

namespace parlino::updates::update_host {

namespace fs = std::filesystem;
namespace up = update_policy;
using R = ObservationReason;

namespace {

constexpr std::string_view kIdentityUnavailable = "application update process identity is unavailable";

// Field 22 of /proc/<pid>/stat: the start time in clock ticks since boot. The command name in
// field 2 may hold spaces and parentheses, so fields are counted after its last ")".
std::optional<std::uint64_t> start_ticks(const std::string& stat_line) {
  const auto close = stat_line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat_line.substr(close + 1));
  std::string field;
  // The first token after the name is field 3, the process state, so counting starts there. A line
  // that ends before field 22 falls through to nullopt.
  for (int index = 3; rest >> field; ++index) {
    if (index != 22) continue;
    // Nineteen digits are at most 9999999999999999999, which still fits in 64 bits, so stoull
    // cannot throw.
    if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos || field.size() > 19)
      return std::nullopt;
    return std::stoull(field);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> boot_time_seconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key) {
    if (key == "btime") {
      if (in >> value) return value;
      return std::nullopt;
    }
    // Dropping the rest of the line keeps key on the first word of each line, so a later word is
    // never mistaken for a key.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

}  // namespace

std::string health_nonce(std::string_view transaction_id, std::uint64_t created_at_ms,
                         const std::array<std::uint8_t, 16>& first, const std::array<std::uint8_t, 16>& second) {
  sha256::Hasher hasher;
  hasher.update(kHealthDomain);
  // The explicit length matters: built from the literal alone, the view would stop at the zero
  // byte and hash nothing. The byte marks where the domain ends and the id begins.
  hasher.update(std::string_view("\0", 1));
  hasher.update(transaction_id);
  std::array<std::uint8_t, 8> time{};
  // Fills from the last byte backwards, giving big-endian order on any machine: 0x0102 becomes six
  // zero bytes, then 01 02.
  for (int i = 7; i >= 0; --i, created_at_ms >>= 8) time[i] = static_cast<std::uint8_t>(created_at_ms & 0xff);
  hasher.update(time);
  hasher.update(first);
  hasher.update(second);
  return sha256::to_hex(hasher.finish());
}

// Two random UUIDs make the nonce differ even for the same transaction and millisecond;
// health_nonce itself is deterministic.
std::string new_health_nonce(std::string_view transaction_id, std::uint64_t created_at_ms) {
  return health_nonce(transaction_id, created_at_ms, Uuid::new_v4().bytes(), Uuid::new_v4().bytes());
}

Result<std::uint64_t> current_process_creation_time_100ns() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  const long hz = ::sysconf(_SC_CLK_TCK);
  const auto ticks = start_ticks(line);
  const auto boot = boot_time_seconds();
  // An unreadable stat file leaves line empty, which start_ticks turns into nullopt, so this one
  // check covers read and parse failures alike.
  if (!ticks || !boot || hz <= 0) return fail(host_error(R::RuntimeUnavailable, kIdentityUnavailable));
  // 100 ns units: seconds × 10^7, ticks × 10^7 / hz.
  const auto per_second = std::uint64_t{10'000'000};
  std::uint64_t boot_units = 0;
  std::uint64_t tick_units = 0;
  std::uint64_t total = 0;
  // With hz = 100 a tick is 100,000 units, so 250 ticks add 25,000,000 to the boot time. The
  // factor is a whole-number division, exact when hz divides ten million.
  if (__builtin_mul_overflow(*boot, per_second, &boot_units) ||
      __builtin_mul_overflow(*ticks, per_second / static_cast<std::uint64_t>(hz), &tick_units) ||
      __builtin_add_overflow(boot_units, tick_units, &total))
    return fail(host_error(R::RuntimeUnavailable, kIdentityUnavailable));
  return total;
}

Result<ExternalBootstrapperHandoff> SignedUpdateHost::prepare_app_handoff() {
  if (!pinned_bootstrapper_)
    return fail(failure(R::RuntimeUnavailable, "pinned bootstrapper is not configured"));
  const PinnedBootstrapper& bootstrapper = *pinned_bootstrapper_;
  struct stat st {};
  if (::stat(bootstrapper.path.c_str(), &st) != 0) return fail(storage_error("bootstrapper metadata", errno));
  // The size just read from the file is passed as the expected one, so the pinned digest and the
  // size cap decide here.
  PARLINO_TRY(verify_file(bootstrapper.path, 1, static_cast<std::uint64_t>(st.st_size), bootstrapper.sha256,
                          kMaxBootstrapperBytes));
  UpdateJournal journal = PARLINO_TRY(load_and_validate_journal());
  if (journal.state != JournalState::Staged && journal.state != JournalState::ExternalBootstrapperPending)
    return fail(failure(R::InvalidTransition, "application handoff requires a staged update"));
  const up::ReleaseManifest candidate = PARLINO_TRY(manifest_from_journal(journal));
  const std::uint64_t limit = policy_.max_artifact_bytes;
  // Loading the journal has already checked the candidate and rollback copies, but not the live
  // file. All three are checked here, right before the hand-off.
  PARLINO_TRY(verify_file(live_path_, installed_.release_sequence, installed_.artifact_bytes,
                          installed_.artifact_sha256, limit));
  PARLINO_TRY(verify_file(candidate_path(root_dir_, candidate), candidate.release_sequence, candidate.artifact_bytes,
                          candidate.artifact_sha256, limit));
  PARLINO_TRY(verify_file(rollback_path(root_dir_, installed_), installed_.release_sequence,
                          installed_.artifact_bytes, installed_.artifact_sha256, limit));
  const std::uint64_t created = PARLINO_TRY(handoff_sources_.now_ms());
  // Tested up front so that the expiry sum written below cannot wrap to a time in the past.
  if (created > UINT64_MAX - kHandoffLifetimeMs)
    return fail(failure(R::InternalInvariant, "application handoff expiry overflowed"));
  const auto process_id = static_cast<std::uint32_t>(::getpid());
  const std::uint64_t creation_time = PARLINO_TRY(handoff_sources_.creation_time_100ns());

  nlohmann::ordered_json document;
  document["schemaVersion"] = 2;
  document["transactionId"] = journal.transaction_id;
  document["component"] = "app";
  document["livePath"] = live_path_.string();
  document["manifestJson"] = journal.manifest_json;
  document["keyId"] = journal.key_id;
  document["signatureHex"] = journal.signature_hex;
  document["parentProcessId"] = process_id;
  document["parentCreationTime100ns"] = creation_time;
  document["createdAtUnixMs"] = created;
  document["expiresAtUnixMs"] = created + kHandoffLifetimeMs;
  document["healthNonce"] = new_health_nonce(journal.transaction_id, created);
  const fs::path document_path = handoff_path(root_dir_);
  PARLINO_TRY(write_durable_json(document_path, document, &seam_));

  // If this write fails after the document was stored, the journal on disk can still say staged, a
  // state from which this method may be called again.
  journal.state = JournalState::ExternalBootstrapperPending;
  PARLINO_TRY(write_journal(journal_path(root_dir_), journal, &seam_));
  return ExternalBootstrapperHandoff{bootstrapper.path, document_path};
}

}  // namespace parlino::updates::update_host
