/*
 * Signs update manifests with an Ed25519 key from libsodium and writes the feed documents that
 * carry them. A constructor fills the key pair, random or from a seed; signed_feed then combines
 * the manifest's JSON, the key id, the hex signature and the archive address. The signature is
 * made over a digest of the manifest, key id and domain, not over the JSON text.
 */
#include "support/update_signer.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/sha256.h"

namespace parlino::test {

namespace up = updates::update_policy;

UpdateSigner::UpdateSigner(std::string key_id) : key_id_(std::move(key_id)) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0 || crypto_sign_keypair(public_key_.data(), secret_key_.data()) != 0)
    fatal("test signing key could not be made");
}

// The key pair is derived from the seed alone, so the same seed gives the same keys on every run.
UpdateSigner::UpdateSigner(std::string key_id, const std::array<std::uint8_t, 32>& seed) : key_id_(std::move(key_id)) {
  if (sodium_init() < 0 || crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed.data()) != 0)
    fatal("update signing key could not be made");
}

std::string UpdateSigner::public_key_hex() const { return sha256::to_hex(public_key_); }

std::string UpdateSigner::key_list_entry() const { return key_id_ + "=" + public_key_hex(); }

std::array<std::uint8_t, 64> UpdateSigner::sign(const up::ReleaseManifest& manifest, std::string_view domain) const {
  const auto digest = up::manifest_digest(manifest, key_id_, domain);
  std::array<std::uint8_t, 64> signature{};
  // The length output can be null because a detached Ed25519 signature is always 64 bytes, the
  // size of the array.
  crypto_sign_detached(signature.data(), nullptr, digest.bytes.data(), digest.bytes.size(), secret_key_.data());
  return signature;
}

std::string UpdateSigner::sign_hex(const up::ReleaseManifest& manifest, std::string_view domain) const {
  const auto signature = sign(manifest, domain);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // High half first: the byte 0xa3 becomes "a3", and the 64 bytes become 128 digits.
  for (auto byte : signature) {
    out += digits[byte >> 4];
    out += digits[byte & 0x0f];
  }
  return out;
}

std::string manifest_json(const up::ReleaseManifest& manifest, bool with_mandatory) {
  // ordered_json keeps keys in insertion order, where the plain json type would sort them by name.
  nlohmann::ordered_json doc = {{"protocolVersion", 1},
                                {"component", "app"},
                                {"channel", up::channel_name(manifest.channel)},
                                {"version", manifest.version},
                                {"releaseSequence", manifest.release_sequence},
                                {"artifactSha256", manifest.artifact_sha256.to_hex()},
                                {"artifactBytes", manifest.artifact_bytes}};
  // Without the flag the key is left out altogether, not written as false.
  if (with_mandatory) doc["mandatory"] = manifest.mandatory;
  return doc.dump();
}

std::string signed_feed(const UpdateSigner& signer, const up::ReleaseManifest& manifest, std::string_view domain,
                        std::string_view artifact_url) {
  // manifestJson holds the manifest as a string, not a nested object, so a reader has to parse it
  // a second time.
  nlohmann::ordered_json feed = {{"manifestJson", manifest_json(manifest)},
                                 {"keyId", signer.key_id()},
                                 {"signatureHex", signer.sign_hex(manifest, domain)},
                                 {"artifactUrl", artifact_url}};
  return feed.dump();
}

}  // namespace parlino::test
