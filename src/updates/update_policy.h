// Signed release manifests: the manifest document, its digest under the signing domains and the
// Ed25519 check against the pinned keys. Pure computations on values in memory.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sha256.h"

namespace parlino::updates::update_host {
class PinnedUpdateKeyring;
}

namespace parlino::updates::update_policy {

enum class UpdateChannel { Stable, Beta, Test };
std::string_view channel_name(UpdateChannel channel);

enum class ManifestViolation {
  InvalidEncoding,
  UnsupportedProtocol,
  InvalidVersion,
  InvalidReleaseSequence,
  InvalidArtifactDigest,
  InvalidArtifactSize,
};
std::string display_text(ManifestViolation violation);

enum class SignatureRejection { UnknownKey, RevokedKey, InvalidSignature, VerifierUnavailable };
std::string display_text(SignatureRejection rejection);

struct Sha256Digest {
  sha256::Digest bytes{};

  // Exactly 64 hexadecimal digits of either case; InvalidArtifactDigest otherwise.
  [[nodiscard]] static Result<Sha256Digest> from_hex(std::string_view text);
  std::string to_hex() const { return sha256::to_hex(bytes); }
  bool operator==(const Sha256Digest&) const = default;
};

inline constexpr std::size_t kMaxManifestBytes = 16384;

struct ReleaseManifest {
  std::string version;
  std::uint64_t release_sequence = 0;
  Sha256Digest artifact_sha256;
  std::uint64_t artifact_bytes = 0;
  bool mandatory = false;
  UpdateChannel channel = UpdateChannel::Stable;

  // Parses and validates a manifest document; the error's root is a ManifestViolation.
  [[nodiscard]] static Result<ReleaseManifest> from_json(std::string_view document);
  // Validates the version, the release sequence and the size; mandatory is false.
  [[nodiscard]] static Result<ReleaseManifest> make(UpdateChannel channel, std::string version,
                                                   std::uint64_t release_sequence, Sha256Digest artifact_sha256,
                                                   std::uint64_t artifact_bytes);
};

// The signing domains, each 26 ASCII characters. The v2 domain also covers `mandatory`, as one
// final byte; a release is mandatory only when its signature is over that domain.
inline constexpr std::string_view kDomainV2 = "parlino.update-manifest.v2";
inline constexpr std::string_view kDomainV1 = "parlino.update-manifest.v1";
inline constexpr std::string_view kIdentityDomain = "tovrane.update-manifest.v1";

// The domain whose digest a signature verified against.
enum class SignedDomain { V2, V1, Identity };

struct SignedManifest {
  ReleaseManifest manifest;
  std::string key_id;
  std::array<std::uint8_t, 64> signature{};

  // Key id of 1 to 128 characters of the version alphabet and exactly 64 signature bytes;
  // InvalidEncoding otherwise.
  [[nodiscard]] static Result<SignedManifest> make(ReleaseManifest manifest, std::string_view key_id,
                                                  std::span<const std::uint8_t> signature);
  // Checks the signature under each domain in turn (v2, v1, identity); the error's root is a
  // SignatureRejection.
  [[nodiscard]] Result<SignedDomain> verify_signature(const update_host::PinnedUpdateKeyring& keyring) const;
  // A release is mandatory only when its manifest says so under a v2 signature.
  bool mandatory_under(SignedDomain domain) const { return domain == SignedDomain::V2 && manifest.mandatory; }
};

// Feeds one length-prefixed field (u64 big-endian length, then the bytes).
void hash_field(sha256::Hasher& hasher, std::string_view bytes);
Sha256Digest manifest_digest(const ReleaseManifest& manifest, std::string_view key_id, std::string_view domain);
// The digest under the identity domain, which records and results repeat.
inline Sha256Digest identity_digest(const ReleaseManifest& manifest, std::string_view key_id) {
  return manifest_digest(manifest, key_id, kIdentityDomain);
}

// True for 1 to `max` ASCII letters, digits, "+", "-", "." or "_".
bool valid_label(std::string_view text, std::size_t max);
// Exactly `bytes` × 2 hexadecimal digits decoded; none otherwise.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_hex(std::string_view text);

}  // namespace parlino::updates::update_policy
