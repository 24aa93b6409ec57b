// The update feed: its document, its validation against the pinned keys, and the one archive
// address that a release may name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "updates/update_policy.h"

namespace parlino::updates::update_host {
class PinnedUpdateKeyring;
}

namespace parlino::updates::desktop {

inline constexpr std::size_t kMaxFeedBytes = 32768;
inline constexpr std::uint64_t kMaxSignedArchiveBytes = 536870912;
inline constexpr std::string_view kFeedTooLarge = "update feed exceeds limit";

struct SignedFeed {
  std::string manifest_json;
  std::string key_id;
  std::string signature_hex;
  std::string artifact_url;
  bool operator==(const SignedFeed&) const = default;
};

// An object with exactly the four members, or the four strings as an array in that order.
[[nodiscard]] Result<SignedFeed> parse_feed(std::string_view body);

// The update host: its name and port (443 unless the setting names another).
struct UpdateHost {
  std::string host;
  std::uint16_t port = 443;

  // "host" or "host:port".
  [[nodiscard]] static Result<UpdateHost> parse(std::string_view setting);
  // "https://host" with ":port" unless it is 443.
  std::string origin() const;
};

// The architecture name of the feed and archive paths ("x86_64", "aarch64").
std::string_view release_arch();
std::string feed_url(const UpdateHost& host);
std::string expected_artifact_path(std::string_view version);

struct ValidatedFeed {
  update_policy::SignedManifest signed_manifest;
  bool mandatory = false;  // under a signature that covers the flag
};

[[nodiscard]] Result<ValidatedFeed> validate_feed(const SignedFeed& feed,
                                                  const update_host::PinnedUpdateKeyring& keyring,
                                                  const UpdateHost& host);
[[nodiscard]] Result<void> trusted_artifact_url(std::string_view url, std::string_view version, const UpdateHost& host);

}  // namespace parlino::updates::desktop
