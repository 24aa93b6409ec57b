/*
 * Checks the signed update manifest from its JSON text to the verified signature. Small edits of
 * one valid document show which rule refuses which input, fixed vectors pin the digest of each
 * signing domain, and generated keys are used to sign and verify manifests under a pinned keyring.
 * The typed cause inside an error is compared as well as its text, since the cause decides how a
 * refusal is classified. The last test covers the keyring's own text format, where one bad entry
 * makes the whole list unavailable.
 */
#include "updates/update_policy.h"

#include <gtest/gtest.h>

#include "support/update_signer.h"
#include "updates/update_host/keyring.h"

namespace parlino::updates {
namespace {

using update_host::PinnedUpdateKeyring;
using namespace update_policy;

// Lower case, as to_hex() prints it, so parsed digests can be compared with this text directly.
constexpr std::string_view kDigestHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// `members` goes in just before the closing brace and has to begin with a comma. It can add a
// member or repeat one that is already there.
std::string document(std::string_view members) {
  return "{\"protocolVersion\":1,\"component\":\"app\",\"channel\":\"stable\",\"version\":\"1.2.3\","
         "\"releaseSequence\":2100000552,\"artifactSha256\":\"" +
         std::string(kDigestHex) + "\",\"artifactBytes\":12345" + std::string(members) + "}";
}

ReleaseManifest sample() { return ReleaseManifest::from_json(document("")).value(); }

// Looks for a cause of type T inside the error. If there is none the result is empty, and the
// comparison fails instead of reading a missing value.
template <class T>
std::optional<T> root_of(const Error& e) {
  if (const T* v = e.find<T>()) return *v;
  return std::nullopt;
}

TEST(ReleaseManifest, ReadsTheDocumentAndRefusesEachRuleInOrder) {
  auto padded = document("");
  // Fills up with spaces before the closing brace, which JSON ignores. With a limit of 1000 and a
  // document of 200 bytes, 800 spaces would go in at position 199. The result is exactly at the
  // limit, so one more space in the cases below is too much.
  padded.insert(padded.size() - 1, std::string(kMaxManifestBytes - padded.size(), ' '));
  ASSERT_EQ(padded.size(), kMaxManifestBytes);
  auto read = ReleaseManifest::from_json(padded);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->version, "1.2.3");
  EXPECT_EQ(read->release_sequence, 2100000552u);
  EXPECT_EQ(read->artifact_bytes, 12345u);
  EXPECT_FALSE(read->mandatory);
  EXPECT_EQ(read->artifact_sha256.to_hex(), kDigestHex);

  // Replaces the first occurrence only. If `from` is not in the document, replace() throws, so a
  // case cannot silently test the unchanged text.
  auto with = [](std::string_view from, std::string_view to) {
    auto d = document("");
    d.replace(d.find(from), from.size(), to);
    return d;
  };
  using V = ManifestViolation;
  struct Case {
    std::string input;
    V expected;
  };
  const std::string upper_case_digest(kDigestHex.size(), 'A');
  // A document that cannot be read in the expected shape is InvalidEncoding: unknown, repeated or
  // missing members, an explicit null, names outside the known set, numbers that do not fit. The
  // other violations are for values that can be read but break a rule. So protocol version 65536,
  // one more than 16 bits hold, is an encoding error, while 2 is an unsupported protocol.
  const Case cases[] = {
      {"", V::InvalidEncoding},
      {padded + " ", V::InvalidEncoding},
      {document(",\"mandatory\":null"), V::InvalidEncoding},
      {document(",\"extra\":1"), V::InvalidEncoding},
      {document(",\"version\":\"1.2.4\""), V::InvalidEncoding},
      {with("\"app\"", "\"helper\""), V::InvalidEncoding},
      {with("\"stable\"", "\"nightly\""), V::InvalidEncoding},
      {with("\"protocolVersion\":1", "\"protocolVersion\":65536"), V::InvalidEncoding},
      {with("12345", "-1"), V::InvalidEncoding},
      {with("12345", "1.5"), V::InvalidEncoding},
      {with(",\"artifactBytes\":12345", ""), V::InvalidEncoding},
      {document("") + "x", V::InvalidEncoding},
      {with("\"protocolVersion\":1", "\"protocolVersion\":2"), V::UnsupportedProtocol},
      {with(kDigestHex, kDigestHex.substr(1)), V::InvalidArtifactDigest},
      {with(kDigestHex, std::string(kDigestHex) + "0"), V::InvalidArtifactDigest},
      {with(kDigestHex, "g" + std::string(kDigestHex.substr(1))), V::InvalidArtifactDigest},
      {with("\"1.2.3\"", "\"" + std::string(97, 'a') + "\""), V::InvalidVersion},
      {with("\"1.2.3\"", "\"\""), V::InvalidVersion},
      {with("\"1.2.3\"", "\"1 2\""), V::InvalidVersion},
      {with("\"1.2.3\"", "\"1.\xc3\xa9\""), V::InvalidVersion},
      {with("2100000552", "0"), V::InvalidReleaseSequence},
      {with("12345", "0"), V::InvalidArtifactSize},
  };
  for (const auto& c : cases) {
    auto r = ReleaseManifest::from_json(c.input);
    ASSERT_FALSE(r) << c.input;
    // Both the typed cause and the message are compared, as the message must be the text of that
    // same cause.
    EXPECT_EQ(root_of<V>(r.error()), c.expected) << c.input;
    EXPECT_EQ(r.error().message(), display_text(c.expected));
  }
  // When several rules fail, the first decides.
  auto bad_protocol_and_digest = with("\"protocolVersion\":1", "\"protocolVersion\":2");
  // Breaks the digest by its first digit while keeping its length. The two documents together pin
  // the order protocol, digest, version.
  bad_protocol_and_digest.replace(bad_protocol_and_digest.find(kDigestHex), 1, "z");
  EXPECT_EQ(root_of<V>(ReleaseManifest::from_json(bad_protocol_and_digest).error()), V::UnsupportedProtocol);
  auto bad_digest_and_version = with("\"1.2.3\"", "\"\"");
  bad_digest_and_version.replace(bad_digest_and_version.find(kDigestHex), 1, "z");
  EXPECT_EQ(root_of<V>(ReleaseManifest::from_json(bad_digest_and_version).error()), V::InvalidArtifactDigest);

  // 96 characters is the longest version accepted; the table refuses 97.
  auto long_version = ReleaseManifest::from_json(with("\"1.2.3\"", "\"" + std::string(96, 'a') + "\""));
  EXPECT_TRUE(long_version);
  auto upper = ReleaseManifest::from_json(with(kDigestHex, upper_case_digest));
  ASSERT_TRUE(upper);
  // Upper-case hex is accepted but comes back in lower case, so a digest has one printed form.
  EXPECT_EQ(upper->artifact_sha256.to_hex(), std::string(kDigestHex.size(), 'a'));
  EXPECT_TRUE(ReleaseManifest::from_json(document(",\"mandatory\":true"))->mandatory);
}

TEST(SignedManifest, RefusesBadKeyIdsAndSignatureLengths) {
  const std::array<std::uint8_t, 64> signature{};
  // make() gets no key and cannot verify anything; it only checks the form. An id of 128
  // characters passes and 129 is refused, and a signature needs exactly 64 bytes.
  EXPECT_TRUE(SignedManifest::make(sample(), std::string(128, 'k'), signature));
  for (std::string_view id : {std::string_view(""), std::string_view("a/b")}) {
    auto r = SignedManifest::make(sample(), id, signature);
    ASSERT_FALSE(r);
    EXPECT_EQ(root_of<ManifestViolation>(r.error()), ManifestViolation::InvalidEncoding);
  }
  EXPECT_FALSE(SignedManifest::make(sample(), std::string(129, 'k'), signature));
  EXPECT_FALSE(SignedManifest::make(sample(), "k", std::span(signature).first(63)));
}

// The vectors were computed independently with Python's hashlib from the byte layout.
TEST(ManifestDigest, MatchesIndependentVectorsPerDomain) {
  auto m = sample();
  const std::string id = "utcngez-nljywto-9350";
  EXPECT_EQ(manifest_digest(m, id, kDomainV1).to_hex(),
            "afbdf42761dbcc59228eddfd167ca3e73b9c98430dafa53967aac071724ce8d5");
  EXPECT_EQ(identity_digest(m, id).to_hex(), "9e7439a1e2a5dbec582481e575f05e4c9e7872d475cba20be85b1b9b1e643e74");
  EXPECT_EQ(manifest_digest(m, id, kDomainV2).to_hex(),
            "dc93f108d225f6a6a1d6678594d414cd265ccee0a3530e35052cb4ef41a46280");
  // The same manifest with only this flag changed must give another v2 digest.
  m.mandatory = true;
  EXPECT_EQ(manifest_digest(m, id, kDomainV2).to_hex(),
            "bcfb93ac6aecf9114457ffa6543712a08ce868643730b3c9f7ee391a2fa19801");
  // v1 digests do not cover the flag; every other field changes them.
  EXPECT_EQ(manifest_digest(m, id, kDomainV1), manifest_digest(sample(), id, kDomainV1));
  const auto base = manifest_digest(sample(), id, kDomainV1);
  // One copy for each field changed below, so each digest differs from `base` through a single
  // field.
  std::vector<ReleaseManifest> changed(5, sample());
  changed[0].version = "1.2.4";
  changed[1].channel = UpdateChannel::Beta;
  changed[2].release_sequence += 1;
  changed[3].artifact_sha256.bytes[0] ^= 1;
  changed[4].artifact_bytes += 1;
  for (const auto& c : changed) EXPECT_NE(manifest_digest(c, id, kDomainV1), base);
  // The key id is part of the digest too, so a signature cannot be carried over to another id.
  EXPECT_NE(manifest_digest(sample(), id + "x", kDomainV1), base);
}

TEST(SignedManifest, VerifiesAgainstThePinnedKeys) {
  test::UpdateSigner signer;
  // Same key id as the ring's entry but another key. Its signature therefore gets past the lookup
  // and fails as InvalidSignature, not as UnknownKey.
  test::UpdateSigner other("utcngez-nljywto-9350");
  const auto ring = PinnedUpdateKeyring::parse_embedded(signer.key_list_entry(), "");
  ASSERT_TRUE(ring.is_available());
  // The result of make() is used unchecked, so ids and signatures passed here have to be well
  // formed.
  auto verify = [&](const ReleaseManifest& m, const std::array<std::uint8_t, 64>& sig, const PinnedUpdateKeyring& r,
                    std::string_view id = "utcngez-nljywto-9350") {
    return SignedManifest::make(m, id, sig)->verify_signature(r);
  };
  auto m = sample();
  // Verification returns the domain that matched, and callers need it to decide how far the
  // mandatory flag counts.
  EXPECT_EQ(verify(m, signer.sign(m, kDomainV1), ring).value(), SignedDomain::V1);
  EXPECT_EQ(verify(m, signer.sign(m, kIdentityDomain), ring).value(), SignedDomain::Identity);
  EXPECT_EQ(verify(m, signer.sign(m, kDomainV2), ring).value(), SignedDomain::V2);

  // Only a v2 signature makes a release mandatory; flipping the flag breaks a v2 signature.
  auto mandatory = sample();
  mandatory.mandatory = true;
  auto v2 = SignedManifest::make(mandatory, signer.key_id(), signer.sign(mandatory, kDomainV2)).value();
  EXPECT_TRUE(v2.mandatory_under(v2.verify_signature(ring).value()));
  // The flag is set in this manifest, but a v1 signature does not cover it, so it must be ignored.
  auto v1 = SignedManifest::make(mandatory, signer.key_id(), signer.sign(mandatory, kDomainV1)).value();
  EXPECT_FALSE(v1.mandatory_under(v1.verify_signature(ring).value()));
  // Signed as mandatory but presented with the flag off: the v2 digest no longer matches.
  auto flipped = verify(sample(), signer.sign(mandatory, kDomainV2), ring);
  ASSERT_FALSE(flipped);
  EXPECT_EQ(flipped.error().message(), "update manifest signature is invalid");

  using R = SignatureRejection;
  auto tampered = signer.sign(m, kDomainV1);
  tampered[10] ^= 1;
  const auto revoked_ring = PinnedUpdateKeyring::parse_embedded(signer.key_list_entry(), signer.key_id());
  // The two queries differ here: the list was read correctly, so available() is true, but its only
  // key is revoked, so is_available() is false.
  EXPECT_TRUE(revoked_ring.available());
  EXPECT_FALSE(revoked_ring.is_available());
  struct Case {
    std::string name;
    Result<SignedDomain> result;
    R expected;
  };
  // The verifications run while the table is built; the loop only compares. A ring without keys
  // reports VerifierUnavailable, which is kept apart from an id that a working ring does not know.
  Case cases[] = {
      {"wrong key", verify(m, other.sign(m, kDomainV1), ring), R::InvalidSignature},
      {"tampered", verify(m, tampered, ring), R::InvalidSignature},
      {"unknown id", verify(m, signer.sign(m, kDomainV1), ring, "someone-else"), R::UnknownKey},
      {"revoked", verify(m, signer.sign(m, kDomainV1), revoked_ring), R::RevokedKey},
      {"no keys", verify(m, signer.sign(m, kDomainV1), PinnedUpdateKeyring{}), R::VerifierUnavailable},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(root_of<R>(c.result.error()), c.expected) << c.name;
    EXPECT_EQ(c.result.error().message(), display_text(c.expected)) << c.name;
  }
}

TEST(PinnedUpdateKeyring, RefusesAnyMalformedList) {
  test::UpdateSigner a("a");
  test::UpdateSigner b("b");
  // Entries are separated by semicolons and revoked ids by commas. Empty items in the revoked list
  // are accepted, and with `a` revoked, `b` is still enough for is_available().
  EXPECT_TRUE(PinnedUpdateKeyring::parse_embedded(a.key_list_entry() + ";" + b.key_list_entry(), ",a,").is_available());
  std::string not_a_point = "a=" + std::string(63, '0') + "2";  // small-order or off-curve encodings
  struct Case {
    std::string keys;
    std::string revoked;
  };
  // The keys text allows no slack: a trailing semicolon, a leading space, a repeated id or a hex
  // digit too few refuses the list. Revoking an id that is not listed does so as well, so a
  // mistyped revocation cannot pass unnoticed.
  const Case cases[] = {
      {"", ""},
      {a.key_list_entry() + ";", ""},
      {a.key_list_entry() + ";" + a.key_list_entry(), ""},
      {a.key_list_entry(), "b"},
      {a.key_list_entry().substr(0, a.key_list_entry().size() - 1), ""},
      {" " + a.key_list_entry(), ""},
      {"a/b=" + a.public_key_hex(), ""},
      {"a=" + std::string(64, 'f'), ""},
      {not_a_point, ""},
  };
  for (const auto& c : cases) {
    const auto ring = PinnedUpdateKeyring::parse_embedded(c.keys, c.revoked);
    // available() must be false too, which tells a refused list from a valid one whose keys are
    // revoked.
    EXPECT_FALSE(ring.available()) << c.keys;
    EXPECT_FALSE(ring.is_available()) << c.keys;
  }
}

}  // namespace
}  // namespace parlino::updates
