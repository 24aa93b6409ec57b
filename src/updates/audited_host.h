// The signed update host wrapped so that every staging attempt leaves an audit row and every
// observation the host buffers reaches the local observation store; and the two operations on
// audit rows that applying and reconciling need.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "core/error.h"
#include "updates/audit_store.h"
#include "updates/observations.h"
#include "updates/update_host/bootstrapper_result.h"
#include "updates/update_host/signed_host.h"

namespace parlino::updates::update_runtime {

struct AuditedStaging {
  std::string audit_key;
  std::string transaction_id;
  std::uint64_t release_sequence = 0;
};

class AuditedUpdateHost {
 public:
  AuditedUpdateHost(update_host::SignedUpdateHost host, store::UpdateStore store,
                    std::shared_ptr<observation_store::LocalObservationStore> observations)
      : host_(std::move(host)), store_(std::move(store)), observations_(std::move(observations)) {}

  [[nodiscard]] Result<AuditedStaging> stage_signed_artifact(std::string_view manifest_json, std::string_view key_id,
                                                             std::span<const std::uint8_t> signature,
                                                             const std::filesystem::path& artifact);
  // Appends the host's buffered observations to the store; a failed append drops that one.
  void flush_observations();

  update_host::SignedUpdateHost& host() { return host_; }
  const store::UpdateStore& store() const { return store_; }

 private:
  update_host::SignedUpdateHost host_;
  store::UpdateStore store_;
  std::shared_ptr<observation_store::LocalObservationStore> observations_;
};

[[nodiscard]] Result<void> require_update_status(const store::UpdateStore& store, std::string_view audit_key,
                                                 std::string_view expected_status);
// Moves a "staged" row to "applied" or "rolled_back"; a second call for the same result changes nothing.
[[nodiscard]] Result<void> reconcile_external_bootstrapper_result(const store::UpdateStore& store,
                                                                  const update_host::VerifiedBootstrapperResult& result);

}  // namespace parlino::updates::update_runtime
