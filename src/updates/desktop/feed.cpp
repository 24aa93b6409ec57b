/*
 * Turns the feed's text into a release that the updater may act on, and builds the addresses it
 * asks for. The host setting gives the origin, from which come the feed address and the one
 * accepted archive address. Parsing only splits the document into four strings; validation then
 * decodes, restricts and verifies them, and hands out a manifest only after its signature has
 * passed.
 */
#include "updates/desktop/feed.h"

#include <charconv>

#include "core/strict_json.h"
#include "core/web_url.h"
#include "updates/update_host/keyring.h"

namespace parlino::updates::desktop {

namespace up = update_policy;

Result<SignedFeed> parse_feed(std::string_view body) {
  auto root = PARLINO_TRY(strict_json::parse(body));
  if (root.kind == strict_json::Value::Kind::Array) {
    if (root.items.size() != 4) return fail("invalid length: update feed expects 4 elements");
    std::array<std::string, 4> texts;
    for (std::size_t i = 0; i < 4; ++i) texts[i] = PARLINO_TRY(strict_json::as_text(root.items[i], "update feed"));
    return SignedFeed{texts[0], texts[1], texts[2], texts[3]};
  }
  auto fields = PARLINO_TRY(
      strict_json::Fields::exact(root, "update feed", {"manifestJson", "keyId", "signatureHex", "artifactUrl"}));
  SignedFeed feed;
  feed.manifest_json = PARLINO_TRY(fields.text("manifestJson"));
  feed.key_id = PARLINO_TRY(fields.text("keyId"));
  feed.signature_hex = PARLINO_TRY(fields.text("signatureHex"));
  feed.artifact_url = PARLINO_TRY(fields.text("artifactUrl"));
  return feed;
}

Result<UpdateHost> UpdateHost::parse(std::string_view setting) {
  UpdateHost host;
  // Without a colon, rfind gives npos, so substr takes the whole setting and the port stays 443.
  // With "name:8443" the port is 8443; "name:", "name:0" and "name:65536" fail.
  const std::size_t colon = setting.rfind(':');
  host.host = std::string(setting.substr(0, colon));
  if (colon != std::string_view::npos) {
    const std::string_view digits = setting.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), host.port);
    if (ec != std::errc() || end != digits.data() + digits.size() || host.port == 0)
      return fail("invalid update host setting");
  }
  if (host.host.empty()) return fail("invalid update host setting");
  return host;
}

std::string UpdateHost::origin() const {
  return "https://" + host + (port == 443 ? std::string() : ":" + std::to_string(port));
}

std::string_view release_arch() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

std::string feed_url(const UpdateHost& host) { return host.origin() + "/linux/" + std::string(release_arch()) + "/update.json"; }

std::string expected_artifact_path(std::string_view version) {
  return "/linux/Parlino-" + std::string(version) + "-" + std::string(release_arch()) + ".zip";
}

Result<void> trusted_artifact_url(std::string_view text, std::string_view version, const UpdateHost& host) {
  const WebUrl url = PARLINO_TRY(parse_web_url(text));
  // The URL is not among the values given to the signature check, so it must equal the address
  // derived from the manifest's version: for 2.1.0 on x86_64 the path is
  // /linux/Parlino-2.1.0-x86_64.zip.
  const bool trusted = url.scheme == "https" && url.host == host.host && url.effective_port() == host.port &&
                       url.username.empty() && url.password.empty() && !url.query && !url.fragment &&
                       url.path == expected_artifact_path(version);
  if (!trusted) return fail("untrusted update URL");
  return {};
}

Result<ValidatedFeed> validate_feed(const SignedFeed& feed, const update_host::PinnedUpdateKeyring& keyring,
                                    const UpdateHost& host) {
  auto signature = up::decode_hex<64>(feed.signature_hex);
  if (!signature) return fail("invalid update signature encoding");
  auto manifest = PARLINO_TRY(up::ReleaseManifest::from_json(feed.manifest_json));
  // The manifest's fields serve only to refuse until verify_signature succeeds below.
  if (manifest.channel != up::UpdateChannel::Stable || manifest.artifact_bytes > kMaxSignedArchiveBytes)
    return fail("incompatible update manifest");
  PARLINO_TRY(trusted_artifact_url(feed.artifact_url, manifest.version, host));
  auto signed_manifest = PARLINO_TRY(up::SignedManifest::make(std::move(manifest), feed.key_id, *signature));
  const auto domain = PARLINO_TRY(signed_manifest.verify_signature(keyring));
  // Whether the flag counts depends on the domain the signature verified under. It is read before
  // the manifest is moved into the answer.
  const bool mandatory = signed_manifest.mandatory_under(domain);
  return ValidatedFeed{std::move(signed_manifest), mandatory};
}

}  // namespace parlino::updates::desktop
