// The development service's update feed: one release archive (a zip of the `parlino/` folder whose
// `release-info` names its version and sequence), signed with a development key whose seed is kept
// in a file (made on first use, owner-only). Serves the feed at /linux/<arch>/update.json and the
// archive at its one trusted address on the service's own origin.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "support/http_server.h"
#include "support/update_signer.h"

namespace parlino::devserver {

class UpdateFeed {
 public:
  // Reads the archive and the key (making the key file when it is missing); `origin` is the
  // feed's https origin, which the client's update-host setting names. A mandatory release is
  // installed without the person's request.
  [[nodiscard]] static Result<std::unique_ptr<UpdateFeed>> open(const std::filesystem::path& archive,
                                                                const std::filesystem::path& key_file,
                                                                std::string origin, bool mandatory = false);

  // The public key (PARLINO_UPDATE_PUBLIC_KEY) of the key kept in `key_file`, made when missing.
  [[nodiscard]] static Result<std::string> public_key_of(const std::filesystem::path& key_file);

  // The answer when the request is for the feed or the archive; none otherwise.
  std::optional<test::Reply> answer(const test::RecordedRequest& request) const;

  const std::string& version() const { return version_; }
  std::uint64_t sequence() const { return sequence_; }
  std::string feed_path() const;
  // The client's build setting for the pinned key (PARLINO_UPDATE_PUBLIC_KEY).
  std::string public_key_hex() const { return signer_.public_key_hex(); }

  UpdateFeed(test::UpdateSigner signer, std::string archive, std::string version, std::uint64_t sequence,
             std::string feed);

 private:
  test::UpdateSigner signer_;
  std::string archive_;
  std::string version_;
  std::uint64_t sequence_ = 0;
  std::string feed_;
};

}  // namespace parlino::devserver
