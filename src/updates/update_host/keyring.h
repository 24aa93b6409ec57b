// The pinned update-signing keys, fixed when the program is built.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace parlino::updates::update_host {

struct PinnedKey {
  std::array<std::uint8_t, 32> key{};  // a valid Ed25519 point
  bool revoked = false;
};

class PinnedUpdateKeyring {
 public:
  // The keyring of the build settings; empty and not available when they do not form one.
  static PinnedUpdateKeyring from_build_time();
  // Entries "id=64 hex digits" separated by ";", revoked ids separated by ",". Any bad entry,
  // repeated id, unknown revoked id or empty list gives an empty, unavailable keyring.
  static PinnedUpdateKeyring parse_embedded(std::string_view key_list, std::string_view revoked_list);

  bool available() const { return available_; }
  // Available, not empty, and at least one key not revoked.
  bool is_available() const;
  const PinnedKey* find(std::string_view key_id) const;

 private:
  std::map<std::string, PinnedKey, std::less<>> keys_;
  bool available_ = false;
};

// The build setting's key id.
inline constexpr std::string_view kUpdateKeyId = "utcngez-nljywto-9350";

}  // namespace parlino::updates::update_host
