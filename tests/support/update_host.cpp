/*
 * Builds release archives and serves them with a signed feed from an HTTPS server on loopback.
 * publish turns a release into a manifest, signs it and stores the feed and archive replies; the
 * request handler picks one by path, and anything else gets a 404. The stored replies and the
 * archive path are guarded by one mutex, shared by the handler and the setters.
 */
#include "support/update_host.h"

#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "core/error.h"
#include "core/sha256.h"
#include "core/uuid.h"
#include "updates/desktop/feed.h"

namespace parlino::test {

namespace fs = std::filesystem;
namespace up = updates::update_policy;

std::string make_zip(const std::vector<ZipEntry>& entries) {
  // libzip writes to a named file here, so a random UUID keeps archives made at the same time
  // apart.
  const fs::path file = fs::temp_directory_path() / ("parlino-zip-" + Uuid::new_v4().to_string() + ".zip");
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) fatal("test archive could not be created");
  for (const auto& entry : entries) {
    // The 0 leaves the buffer with the caller. libzip reads it only in zip_close, so the entries
    // must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
    if (index < 0) fatal("test archive entry could not be added");
    // Unix modes sit in the upper 16 bits of the external attributes: 0100755 is 0x81ED and is
    // stored as 0x81ED0000.
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, entry.host, entry.mode << 16);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  // The archive is written to disk here, so the file can be read back only after this call.
  if (zip_close(archive) != 0) fatal("test archive could not be written");
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  fs::remove(file);
  return bytes.str();
}

std::vector<ZipEntry> release_entries(std::string_view version, std::uint64_t sequence, const fs::path& started_log) {
  return {
      {"parlino/", "", 040755},
      {"parlino/parlino", "#!/bin/sh\nprintf '%s\\n' \"$0\" >> '" + started_log.string() + "'\n", 0100755},
      {"parlino/release-info",
       fmt::format("identifier=com.parlino.desktop\nversion={}\nrelease_sequence={}\n", version, sequence)},
      {"parlino/resources/strings.txt", "hello\n"},
  };
}

// ca_ is declared before server_, so it is already built when it issues the server's identity.
// Reordering those members would break this initializer.
UpdateHostServer::UpdateHostServer() : server_(ServerOptions{.tls = ca_.issue()}) {
  server_.set_handler([this](const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    // A path matches only once its reply is set, so before the first publish the feed path answers
    // 404 too.
    if (request.target == feed_path() && feed_) return *feed_;
    if (request.target == archive_target_ && archive_) return *archive_;
    Reply missing;
    missing.status = 404;
    return missing;
  });
}

std::string UpdateHostServer::host_setting() const { return "127.0.0.1:" + std::to_string(server_.port()); }

std::string UpdateHostServer::feed_path() const {
  return "/linux/" + std::string(updates::desktop::release_arch()) + "/update.json";
}

std::string UpdateHostServer::archive_path(std::string_view version) const {
  return updates::desktop::expected_artifact_path(version);
}

std::string UpdateHostServer::feed_for(const PublishedRelease& release) const {
  auto manifest = up::ReleaseManifest::make(release.channel, release.version, release.sequence,
                                            up::Sha256Digest{sha256::digest(release.archive)},
                                            release.declared_bytes ? release.declared_bytes : release.archive.size())
                      .value();
  // Set before signing, so the signed manifest carries the flag.
  manifest.mandatory = release.mandatory;
  return signed_feed(signer_, manifest, release.domain, origin() + archive_path(release.version));
}

std::string UpdateHostServer::publish(const PublishedRelease& release) {
  // Signed before the lock is taken; the feed, archive and path are then swapped under one lock,
  // so a request never sees parts of two releases.
  std::string feed = feed_for(release);
  std::lock_guard lock(mutex_);
  feed_ = Reply::json(200, feed);
  Reply archive;
  archive.body = release.archive;
  archive_ = std::move(archive);
  archive_target_ = archive_path(release.version);
  return feed;
}

void UpdateHostServer::set_feed_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  feed_ = std::move(reply);
}

// Changes only the reply. The path it is served at stays that of the last published release, since
// only publish sets it.
void UpdateHostServer::set_archive_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  archive_ = std::move(reply);
}

}  // namespace parlino::test
