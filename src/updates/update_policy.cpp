/*
 * Turns manifest JSON into a checked release and proves a detached Ed25519 signature over it with
 * a key from the pinned keyring. Parsing ends in ReleaseManifest::make, which applies the value
 * rules; SignedManifest::make then attaches a key id and signature, and verify_signature
 * recomputes the digest and tests it. What is signed is a hash of the fields in a fixed binary
 * layout, not the JSON text, so spacing and member order do not matter to the signature. Any
 * change to the field order, integer widths or channel names in that layout makes existing
 * signatures fail.
 */
#include "updates/update_policy.h"

#include <sodium.h>

#include "core/strict_json.h"
#include "updates/update_host/keyring.h"

namespace parlino::updates::update_policy {

// These names go into the signed digest and must stay equal to the spellings that read_channel
// accepts.
std::string_view channel_name(UpdateChannel channel) {
  switch (channel) {
    case UpdateChannel::Stable: return "stable";
    case UpdateChannel::Beta: return "beta";
    case UpdateChannel::Test: return "test";
  }
  return "stable";
}

std::string display_text(ManifestViolation violation) {
  switch (violation) {
    case ManifestViolation::InvalidEncoding: return "update manifest encoding is invalid";
    case ManifestViolation::UnsupportedProtocol: return "update manifest protocol is unsupported";
    case ManifestViolation::InvalidVersion: return "update manifest version label is invalid";
    case ManifestViolation::InvalidReleaseSequence: return "update manifest release sequence is invalid";
    case ManifestViolation::InvalidArtifactDigest: return "update manifest artifact digest is invalid";
    case ManifestViolation::InvalidArtifactSize: return "update manifest artifact size is invalid";
  }
  return {};
}

std::string display_text(SignatureRejection rejection) {
  switch (rejection) {
    case SignatureRejection::UnknownKey: return "update signing key is not trusted";
    case SignatureRejection::RevokedKey: return "update signing key is revoked";
    case SignatureRejection::InvalidSignature: return "update manifest signature is invalid";
    case SignatureRejection::VerifierUnavailable: return "update signature verifier is unavailable";
  }
  return {};
}

// The length limit is inclusive. Explicit ASCII ranges keep the result independent of the locale:
// "1.4.0+build_7" passes, while a space, a slash or a non-ASCII byte fails.
bool valid_label(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes the value big-endian whatever the host's byte order, filling from the last byte: 258
// becomes six zero bytes, then 1 and 2.
void hash_u64(sha256::Hasher& hasher, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (int i = 7; i >= 0; --i, value >>= 8) bytes[i] = static_cast<std::uint8_t>(value & 0xff);
  hasher.update(bytes);
}

Result<ReleaseManifest> violation(ManifestViolation v) { return fail(v); }

// The match is exact and case-sensitive, so "Stable" is refused.
Result<UpdateChannel> read_channel(const strict_json::Value& value) {
  auto text = PARLINO_TRY(strict_json::as_text(value, "channel"));
  if (text == "stable") return UpdateChannel::Stable;
  if (text == "beta") return UpdateChannel::Beta;
  if (text == "test") return UpdateChannel::Test;
  return fail("unknown channel");
}

}  // namespace

// The length is tested first, which keeps both indexes below within the text. Upper and lower case
// are accepted, even mixed: "7F" gives 7 and 15, and 7 << 4 | 15 is 127.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_hex(std::string_view text) {
  if (text.size() != N * 2) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}
// The template's body is visible only in this source file, so other files can link just these two
// sizes; a further size needs its own line here.
template std::optional<std::array<std::uint8_t, 32>> decode_hex<32>(std::string_view);
template std::optional<std::array<std::uint8_t, 64>> decode_hex<64>(std::string_view);

Result<Sha256Digest> Sha256Digest::from_hex(std::string_view text) {
  auto bytes = decode_hex<32>(text);
  if (!bytes) return fail(ManifestViolation::InvalidArtifactDigest);
  return Sha256Digest{*bytes};
}

// The first rule broken decides the violation reported. Only zero is refused for sequence and
// size; upper bounds are not applied here. The mandatory flag starts as false.
Result<ReleaseManifest> ReleaseManifest::make(UpdateChannel channel, std::string version,
                                              std::uint64_t release_sequence, Sha256Digest artifact_sha256,
                                              std::uint64_t artifact_bytes) {
  if (!valid_label(version, 96)) return violation(ManifestViolation::InvalidVersion);
  if (release_sequence == 0) return violation(ManifestViolation::InvalidReleaseSequence);
  if (artifact_bytes == 0) return violation(ManifestViolation::InvalidArtifactSize);
  return ReleaseManifest{std::move(version), release_sequence, artifact_sha256, artifact_bytes, false, channel};
}

// Works in two stages. The lambda reads the shape of the document, and whatever fails there is
// reported as InvalidEncoding with its detail dropped; only after that do the protocol, digest and
// value rules report violations of their own.
Result<ReleaseManifest> ReleaseManifest::from_json(std::string_view document) {
  if (document.empty() || document.size() > kMaxManifestBytes) return violation(ManifestViolation::InvalidEncoding);
  struct Wire {
    std::uint64_t protocol = 0;
    UpdateChannel channel = UpdateChannel::Stable;
    std::string version;
    std::uint64_t sequence = 0;
    std::string digest;
    std::uint64_t bytes = 0;
    bool mandatory = false;
  };
  auto read = [&]() -> Result<Wire> {
    auto root = PARLINO_TRY(strict_json::parse(document));
    auto fields = PARLINO_TRY(strict_json::Fields::exact(
        root, "manifest",
        {"protocolVersion", "component", "channel", "version", "releaseSequence", "artifactSha256", "artifactBytes",
         "mandatory"}));
    Wire wire;
    wire.protocol = PARLINO_TRY(fields.unsigned_int("protocolVersion", 0xffff));
    if (PARLINO_TRY(fields.text("component")) != "app") return fail("unknown component");
    wire.channel = PARLINO_TRY(fields.record("channel", read_channel));
    wire.version = PARLINO_TRY(fields.text("version"));
    wire.sequence = PARLINO_TRY(fields.unsigned_int("releaseSequence", UINT64_MAX));
    wire.digest = PARLINO_TRY(fields.text("artifactSha256"));
    wire.bytes = PARLINO_TRY(fields.unsigned_int("artifactBytes", UINT64_MAX));
    wire.mandatory = PARLINO_TRY(fields.boolean_or("mandatory", false));
    return wire;
  };
  auto wire = read();
  if (!wire) return violation(ManifestViolation::InvalidEncoding);
  if (wire->protocol != 1) return violation(ManifestViolation::UnsupportedProtocol);
  auto digest = PARLINO_TRY(Sha256Digest::from_hex(wire->digest));
  auto manifest = PARLINO_TRY(make(wire->channel, std::move(wire->version), wire->sequence, digest, wire->bytes));
  // make takes no mandatory flag, so it has to be carried over afterwards; without this line each
  // parsed manifest would count as optional.
  manifest.mandatory = wire->mandatory;
  return manifest;
}

Result<SignedManifest> SignedManifest::make(ReleaseManifest manifest, std::string_view key_id,
                                            std::span<const std::uint8_t> signature) {
  // The exact length matters for memory as well as format, because the copy below writes into a
  // fixed array of 64 bytes.
  if (!valid_label(key_id, 128) || signature.size() != 64) return fail(ManifestViolation::InvalidEncoding);
  SignedManifest out{std::move(manifest), std::string(key_id), {}};
  std::copy(signature.begin(), signature.end(), out.signature.begin());
  return out;
}

// The length prefix keeps field boundaries distinct. Without it "ab" followed by "c" would hash
// the same as "a" followed by "bc"; with it the first is 2, "ab", 1, "c" and the second 1, "a", 2,
// "bc".
void hash_field(sha256::Hasher& hasher, std::string_view bytes) {
  hash_u64(hasher, bytes.size());
  hasher.update(bytes);
}

// The key id is part of the digest, so a signature is bound to the id it was made under, not only
// to the key. The explicit lengths of the string views are needed because the literals contain
// zero bytes, at which a plain conversion would stop.
Sha256Digest manifest_digest(const ReleaseManifest& manifest, std::string_view key_id, std::string_view domain) {
  sha256::Hasher hasher;
  hasher.update(domain);
  hasher.update(std::string_view("\0\0\x01", 3));  // domain terminator, protocol 1 (u16 big-endian)
  hash_field(hasher, "app");
  hash_field(hasher, channel_name(manifest.channel));
  hash_field(hasher, manifest.version);
  hash_u64(hasher, manifest.release_sequence);
  hasher.update(manifest.artifact_sha256.bytes);
  hash_u64(hasher, manifest.artifact_bytes);
  hash_field(hasher, key_id);
  // Only the V2 layout covers the mandatory flag; in the other two it has no influence on the
  // digest.
  if (domain == kDomainV2) hasher.update(std::string_view(manifest.mandatory ? "\x01" : "\x00", 1));
  return Sha256Digest{hasher.finish()};
}

// Unknown and revoked keys are refused before any signature is computed, so a revoked key fails
// even with a correct signature. On success the result names the layout that matched, which tells
// the caller whether the mandatory flag was signed.
Result<SignedDomain> SignedManifest::verify_signature(const update_host::PinnedUpdateKeyring& keyring) const {
  if (!keyring.available()) return fail(SignatureRejection::VerifierUnavailable);
  const update_host::PinnedKey* key = keyring.find(key_id);
  if (!key) return fail(SignatureRejection::UnknownKey);
  if (key->revoked) return fail(SignatureRejection::RevokedKey);
  // sodium_init returns 1 when the library is already initialised, so repeated calls are fine and
  // only a negative value is a failure.
  if (sodium_init() < 0) return fail(SignatureRejection::VerifierUnavailable);
  struct Attempt {
    std::string_view domain;
    SignedDomain result;
  };
  // Each domain yields a different digest, so a signature made for one does not pass as another.
  // The newest layout is tried first and the first match ends the loop.
  for (const Attempt& attempt : {Attempt{kDomainV2, SignedDomain::V2}, Attempt{kDomainV1, SignedDomain::V1},
                                 Attempt{kIdentityDomain, SignedDomain::Identity}}) {
    const Sha256Digest digest = manifest_digest(manifest, key_id, attempt.domain);
    if (crypto_sign_verify_detached(signature.data(), digest.bytes.data(), digest.bytes.size(), key->key.data()) == 0)
      return attempt.result;
  }
  return fail(SignatureRejection::InvalidSignature);
}

}  // namespace parlino::updates::update_policy
