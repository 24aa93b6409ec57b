// The update host for tests: an HTTPS server on loopback that serves a signed feed at
// /linux/<arch>/update.json and the release archive at its one trusted address, and release
// archives built with libzip.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/test_tls.h"
#include "support/update_signer.h"

namespace parlino::test {

struct ZipEntry {
  std::string name;
  std::string content;
  std::uint32_t mode = 0100644;  // Unix file type and permissions
  std::uint8_t host = 3;         // version-made-by host; 3 is Unix
};

// The archive's bytes, entries in order.
std::string make_zip(const std::vector<ZipEntry>& entries);
// A release: parlino/parlino (a script that appends its own path to `started_log`), its
// release-info and one resource.
std::vector<ZipEntry> release_entries(std::string_view version, std::uint64_t sequence,
                                      const std::filesystem::path& started_log);

struct PublishedRelease {
  std::string version = "2.0.0";
  std::uint64_t sequence = 2100000552;
  std::string archive;
  bool mandatory = false;
  std::string domain = std::string(updates::update_policy::kDomainV2);
  std::uint64_t declared_bytes = 0;  // 0: the archive's size
  updates::update_policy::UpdateChannel channel = updates::update_policy::UpdateChannel::Stable;
};

class UpdateHostServer {
 public:
  UpdateHostServer();

  // "127.0.0.1:<port>", the update-host setting that names this server.
  std::string host_setting() const;
  std::string origin() const { return server_.base_url(); }
  void write_ca(const std::filesystem::path& file) const { ca_.write_certificate(file); }
  const UpdateSigner& signer() const { return signer_; }

  // Signs and serves the release; answers the feed document.
  std::string publish(const PublishedRelease& release);
  // The feed document for a release, without serving it.
  std::string feed_for(const PublishedRelease& release) const;
  // Replaces what the feed or archive path answers.
  void set_feed_reply(Reply reply);
  void set_archive_reply(Reply reply);

  HttpServer& server() { return server_; }
  std::string feed_path() const;
  std::string archive_path(std::string_view version) const;

 private:
  TestCa ca_;
  UpdateSigner signer_;
  HttpServer server_;
  mutable std::mutex mutex_;
  std::optional<Reply> feed_;
  std::optional<Reply> archive_;
  std::string archive_target_;
};

}  // namespace parlino::test
