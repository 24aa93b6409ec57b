// The arguments of the staging and apply commands: a signed artifact to stage, and the audit key
// of an update record. Each is a JSON object, or an array of its values in order; a missing key
// or too few values fail the read.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace parlino::updates {

struct StageUpdateInput {
  std::string component;
  std::string manifest_json;
  std::string key_id;
  std::string signature_hex;
  std::string artifact_path;
};
void from_json(const nlohmann::json& j, StageUpdateInput& input);

struct UpdateAuditRequest {
  std::string audit_key;
};
void from_json(const nlohmann::json& j, UpdateAuditRequest& request);

// The answer of both commands in this application: the update is installed by the desktop updater.
inline constexpr std::string_view kManualInstallRequired = "manual_install_required";

}  // namespace parlino::updates
