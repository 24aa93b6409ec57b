/*
 * Builds a ring of pinned Ed25519 public keys from embedded text and looks them up by id. Parsing
 * is all or nothing: one bad entry yields an empty ring that reports itself unavailable.
 */
#include "updates/update_host/keyring.h"

#include <set>

#include <sodium.h>

#include "updates/build_settings.h"
#include "updates/update_policy.h"

namespace parlino::updates::update_host {

namespace {

// Empty parts are kept, so "a;;b" gives three parts; that is how parse_embedded notices an empty
// entry.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

PinnedUpdateKeyring PinnedUpdateKeyring::from_build_time() {
  const std::string& key = build_settings().public_key;
  if (key.empty()) return {};
  return parse_embedded(std::string(kUpdateKeyId) + "=" + std::string(key), "");
}

PinnedUpdateKeyring PinnedUpdateKeyring::parse_embedded(std::string_view key_list, std::string_view revoked_list) {
  std::set<std::string, std::less<>> revoked;
  for (std::string_view id : split(revoked_list, ','))
    if (!id.empty()) revoked.emplace(id);

  if (sodium_init() < 0) return {};
  PinnedUpdateKeyring ring;
  // An empty entry, an id outside the envelope's alphabet or spaces anywhere refuse the whole list.
  for (std::string_view entry : split(key_list, ';')) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) return {};
    const std::string_view id = entry.substr(0, equals);
    if (!update_policy::valid_label(id, 128)) return {};
    auto bytes = update_policy::decode_hex<32>(entry.substr(equals + 1));
    // Besides the 32-byte length, the point itself is tested, which rejects encodings off the
    // curve or of small order.
    if (!bytes || crypto_core_ed25519_is_valid_point(bytes->data()) != 1) return {};
    PinnedKey key{*bytes, revoked.contains(id)};
    // A repeated id refuses the list, so neither key silently wins.
    if (!ring.keys_.emplace(std::string(id), key).second) return {};
  }
  // A revoked id must name a pinned key; a mistyped one would otherwise revoke nothing unnoticed.
  for (const auto& id : revoked)
    if (!ring.keys_.contains(id)) return {};
  ring.available_ = !ring.keys_.empty();
  return ring;
}

bool PinnedUpdateKeyring::is_available() const {
  if (!available_) return false;
  for (const auto& [id, key] : keys_)
    if (!key.revoked) return true;
  return false;
}

// Revoked keys are returned too, so callers must look at the flag.
const PinnedKey* PinnedUpdateKeyring::find(std::string_view key_id) const {
  auto it = keys_.find(key_id);
  return it == keys_.end() ? nullptr : &it->second;
}

}  // namespace parlino::updates::update_host
