// The external bootstrapper's result: a terminal journal ("applied" or "rolled_back") is re-proved
// from scratch (pinned signature, installed file), the proven facts are fixed once in
// app/bootstrapper-result.json and compared afterwards, and the transaction's files are cleared
// once its audit row is reconciled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "updates/policy.h"
#include "updates/update_host/keyring.h"
#include "updates/update_host/storage.h"

namespace parlino::updates::update_host {

// Applied, or rolled back with the health failure.
struct ExternalBootstrapperOutcome {
  bool applied = true;
  update_policy::HealthFailure failure = update_policy::HealthFailure::ProbeFailed;  // when rolled back
  bool operator==(const ExternalBootstrapperOutcome&) const = default;
};

struct BootstrapperResultDocument {
  std::uint16_t schema_version = 1;
  std::string transaction_id;
  std::string audit_key;
  std::string component = "app";
  ExternalBootstrapperOutcome outcome;
  std::uint64_t release_sequence = 0;
  std::string artifact_sha256;
  std::string installed_sha256;
  std::string manifest_digest;
  std::uint64_t completed_at_unix_ms = 0;
};
nlohmann::ordered_json to_json(const BootstrapperResultDocument& document);
// The object with exactly its ten keys, or the ten values as an array in order.
[[nodiscard]] Result<BootstrapperResultDocument> result_from_value(const strict_json::Value& value);

struct VerifiedBootstrapperResult {
  std::string transaction_id;
  std::string audit_key;
  std::uint64_t release_sequence = 0;
  ExternalBootstrapperOutcome outcome;
};

inline constexpr std::uint64_t kMaxInstalledBytes = 536870912;

// "update:app:<sequence>:<first 16 hex digits of the manifest digest>".
std::string audit_key(std::uint64_t release_sequence, const update_policy::Sha256Digest& manifest_digest);

// None when no terminal journal waits; writes the result document on first success.
[[nodiscard]] Result<std::optional<VerifiedBootstrapperResult>> verified_external_bootstrapper_result(
    const std::filesystem::path& root, const std::filesystem::path& installed_app, const PinnedUpdateKeyring& keyring,
    const StorageSeam* seam = nullptr);
// Deletes the hand-off, the result and the journal, in that order, each followed by a folder sync.
[[nodiscard]] Result<void> clear_external_bootstrapper_result(const std::filesystem::path& root,
                                                              std::string_view transaction_id,
                                                              const StorageSeam* seam = nullptr);

}  // namespace parlino::updates::update_host
