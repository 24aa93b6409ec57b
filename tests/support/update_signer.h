// An Ed25519 signing key for update feeds: a throw-away one generated when a test runs, or the
// development service's, made from a kept seed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "updates/update_policy.h"

namespace parlino::test {

class UpdateSigner {
 public:
  explicit UpdateSigner(std::string key_id = "utcngez-nljywto-9350");
  UpdateSigner(std::string key_id, const std::array<std::uint8_t, 32>& seed);

  const std::string& key_id() const { return key_id_; }
  // "id=hex" as the keyring's key list holds it.
  std::string key_list_entry() const;
  std::string public_key_hex() const;
  std::array<std::uint8_t, 64> sign(const updates::update_policy::ReleaseManifest& manifest,
                                    std::string_view domain) const;
  std::string sign_hex(const updates::update_policy::ReleaseManifest& manifest, std::string_view domain) const;

 private:
  std::string key_id_;
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

// The manifest document of a manifest, keys in the wire's order.
std::string manifest_json(const updates::update_policy::ReleaseManifest& manifest, bool with_mandatory = true);

// The feed document of a manifest signed under `domain`, naming the archive at `artifact_url`.
std::string signed_feed(const UpdateSigner& signer, const updates::update_policy::ReleaseManifest& manifest,
                        std::string_view domain, std::string_view artifact_url);

}  // namespace parlino::test
