#include "updates/maintenance_requests.h"

namespace parlino::updates {

namespace {

// The value of `key` in an object, or the value at `index` of an array.
const nlohmann::json& member(const nlohmann::json& j, const char* key, std::size_t index) {
  return j.is_array() ? j.at(index) : j.at(key);
}

}  // namespace

void from_json(const nlohmann::json& j, StageUpdateInput& input) {
  input.component = member(j, "component", 0).get<std::string>();
  input.manifest_json = member(j, "manifestJson", 1).get<std::string>();
  input.key_id = member(j, "keyId", 2).get<std::string>();
  input.signature_hex = member(j, "signatureHex", 3).get<std::string>();
  input.artifact_path = member(j, "artifactPath", 4).get<std::string>();
}

void from_json(const nlohmann::json& j, UpdateAuditRequest& request) {
  request.audit_key = member(j, "auditKey", 0).get<std::string>();
}

}  // namespace parlino::updates
