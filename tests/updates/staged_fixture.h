// A signed update host in a private temporary folder: an installed release at a live path, a
// signed candidate artifact, a test signing key and the host's policy.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "core/sha256.h"
#include "support/temp_dir.h"
#include "support/update_signer.h"
#include "updates/update_host/signed_host.h"

namespace parlino::updates::staged_test {

namespace up = update_policy;
namespace uh = update_host;

// Takes both digest and size from the given bytes, so the manifest matches exactly these bytes and
// any later change to a file holding them can be detected.
inline up::ReleaseManifest release_of(std::string_view version, std::uint64_t sequence, std::string_view bytes,
                                      up::UpdateChannel channel = up::UpdateChannel::Stable) {
  return up::ReleaseManifest::make(channel, std::string(version), sequence, up::Sha256Digest{sha256::digest(bytes)},
                                   bytes.size())
      .value();
}

// A file that cannot be opened reads as empty text, so an empty result does not prove that the
// file exists.
inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary and closes at the end of the statement, so the bytes can be read from
// the next line on.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The order of the members matters: the byte strings must be initialised before the manifests that
// hash them, and the folder comes first so that it outlives the rest.
struct StagedFixture {
  test::TempDir dir;
  test::UpdateSigner signer{"test-key-1"};
  std::string live_bytes = "installed application bytes";
  std::string candidate_bytes = "candidate application bytes, a little longer";
  std::string bootstrapper_bytes = "#!/bin/sh\nexit 0\n";
  up::ReleaseManifest installed = release_of("1.0.0", 100, live_bytes);
  up::ReleaseManifest candidate = release_of("1.1.0", 101, candidate_bytes);
  up::UpdatePolicy policy{up::UpdateChannel::Stable, 1, 1 << 20};

  std::filesystem::path root() const { return dir / "host"; }
  std::filesystem::path live() const { return dir / "live" / "parlino.bin"; }
  std::filesystem::path download() const { return dir / "downloads" / "candidate.download"; }
  std::filesystem::path bootstrapper() const { return dir / "tools" / "bootstrapper"; }

  StagedFixture() {
    write_file(live(), live_bytes);
    write_file(download(), candidate_bytes);
    write_file(bootstrapper(), bootstrapper_bytes);
  }

  // Passing the signer's own key id as revoked gives a keyring that holds the key but refuses it.
  uh::PinnedUpdateKeyring keyring(std::string_view revoked = "") const {
    return uh::PinnedUpdateKeyring::parse_embedded(signer.key_list_entry(), revoked);
  }
  // Each call gives a new host with no memory of earlier ones; they share only the files. The
  // bootstrapper digest comes from the member string, not the file, so overwriting the file causes
  // a mismatch.
  uh::SignedUpdateHost host(std::string_view revoked = "", bool with_bootstrapper = true) const {
    std::optional<uh::PinnedBootstrapper> pinned;
    if (with_bootstrapper)
      pinned = uh::PinnedBootstrapper{bootstrapper(), up::Sha256Digest{sha256::digest(bootstrapper_bytes)}};
    return uh::SignedUpdateHost(root(), live(), installed, pinned, policy, keyring(revoked));
  }
  std::string manifest_json(const up::ReleaseManifest& m) const { return test::manifest_json(m, false); }
  std::array<std::uint8_t, 64> signature(const up::ReleaseManifest& m) const { return signer.sign(m, up::kDomainV1); }
  std::string signature_hex(const up::ReleaseManifest& m) const { return signer.sign_hex(m, up::kDomainV1); }
  // The manifest and signature are those of the candidate each time. A test makes this fail by
  // changing the download or other files first.
  Result<uh::StagedTransaction> stage(uh::SignedUpdateHost& host) const {
    const auto sig = signature(candidate);
    return host.stage_signed_artifact(manifest_json(candidate), signer.key_id(), sig, download());
  }
};

// The host error's diagnostic and reason, for checks.
struct HostFailure {
  std::string diagnostic;
  observability::ObservationReason reason;
};
template <class T>
inline std::optional<HostFailure> host_failure(const Result<T>& r) {
  // A success gives an empty optional, which has no diagnostic or reason to read.
  if (r) return std::nullopt;
  const auto* e = uh::find_host_error(r.error());
  // Another kind of error becomes a marked text, so a comparison fails with the real message in
  // view.
  if (!e) return HostFailure{"<not a host error: " + r.error().message() + ">",
                             observability::ObservationReason::OperationFailed};
  return HostFailure{e->diagnostic.text(), e->reason};
}

}  // namespace parlino::updates::staged_test
