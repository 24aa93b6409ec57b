/*
 * Exercises durable JSON writes, bounded reads and artifact copying against a real temporary
 * folder. A write passes through numbered steps to a temporary file that is then renamed over the
 * document, and a StorageSeam lets a test stop after a step or replace the system call. Each
 * failure is judged twice: by the error returned and by the bytes left on disk. Refusals carry a
 * fixed diagnostic and a reason, which the tests read through host_failure.
 */
#include <gtest/gtest.h>

#include "staged_fixture.h"
#include "updates/update_host/storage.h"

namespace parlino::updates {
namespace {

namespace fs = std::filesystem;
using namespace staged_test;
using Reason = observability::ObservationReason;
using uh::DurableStep;

// The ordered JSON type keeps insertion order, so dump() can be compared byte for byte with the
// file.
nlohmann::ordered_json doc(std::string_view value) {
  nlohmann::ordered_json j;
  j["schemaVersion"] = 1;
  j["value"] = value;
  return j;
}

TEST(HostStorage, ACrashAfterAnyStepLeavesTheOldOrTheNewDocument) {
  test::TempDir dir;
  const fs::path path = dir / "app" / "journal.json";
  // Every value from 1 to 11 must be reached by the write: a number that no step reports would let
  // it succeed and fail the ASSERT_FALSE below. Each round first puts "old" back.
  for (int stop = 1; stop <= 11; ++stop) {
    ASSERT_TRUE(uh::write_durable_json(path, doc("old")));
    uh::StorageSeam seam;
    seam.after_step = [stop](DurableStep step) -> Result<void> {
      if (static_cast<int>(step) == stop) return fail("stopped");
      return {};
    };
    auto r = uh::write_durable_json(path, doc("new"), &seam);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "stopped");
    const std::string text = file_text(path);
    // The hook runs once a step is done, so stopping at Replace itself already leaves the new
    // document in place. Only smaller step numbers leave the old one.
    const bool replaced = stop >= static_cast<int>(DurableStep::Replace);
    EXPECT_EQ(text, (replaced ? doc("new") : doc("old")).dump()) << "step " << stop;
    // The next write removes whatever temporary file the crash left.
    ASSERT_TRUE(uh::write_durable_json(path, doc("next")));
    EXPECT_EQ(file_text(path), doc("next").dump());
    EXPECT_FALSE(fs::exists(uh::temporary_path(path)));
  }
}

TEST(HostStorage, ShortWritesFailedRenamesAndLinksLeaveTheDocumentWhole) {
  test::TempDir dir;
  const fs::path path = dir / "app" / "journal.json";
  ASSERT_TRUE(uh::write_durable_json(path, doc("old")));

  uh::StorageSeam short_write;
  // The first call writes three bytes; the next finds the disk full.
  auto calls = std::make_shared<int>(0);
  // The writer has to carry on after a short count to meet the second call. Treating the three
  // bytes as a finished write would replace the document with a fragment. The counter is shared,
  // so copies of the callback count together.
  short_write.write = [calls](int fd, const void* data, std::size_t size) -> ssize_t {
    if ((*calls)++ == 0) return ::write(fd, data, std::min<std::size_t>(size, 3));
    errno = ENOSPC;
    return -1;
  };
  auto r = uh::write_durable_json(path, doc("new"), &short_write);
  EXPECT_EQ(host_failure(r)->reason, Reason::StorageUnavailable);
  EXPECT_TRUE(host_failure(r)->diagnostic.starts_with("write journal: "));
  EXPECT_EQ(file_text(path), doc("old").dump());

  uh::StorageSeam bad_rename;
  bad_rename.rename = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  r = uh::write_durable_json(path, doc("new"), &bad_rename);
  EXPECT_TRUE(host_failure(r)->diagnostic.starts_with("atomically replace file: "));
  EXPECT_EQ(file_text(path), doc("old").dump());
  // A failed rename leaves the temporary file behind; clearing it is the job of the next write.
  EXPECT_TRUE(fs::exists(uh::temporary_path(path)));

  // A link planted in the middle of the path, pointing at a real folder, on writing and reading.
  fs::create_directory(dir / "elsewhere");
  // The path still resolves to the same journal after this swap, so a plain open would succeed.
  // Only a check of the folders along the path can refuse it.
  fs::rename(dir / "app", dir / "elsewhere" / "app");
  fs::create_directory_symlink(dir / "elsewhere" / "app", dir / "app");
  r = uh::write_durable_json(path, doc("new"), nullptr);
  EXPECT_EQ(host_failure(r)->diagnostic, "reparse points are not allowed in update paths");
  EXPECT_EQ(host_failure(uh::read_bounded_json(path))->diagnostic, "reparse points are not allowed in update paths");
  EXPECT_EQ(file_text(dir / "elsewhere" / "app" / "journal.json"), doc("old").dump());

  EXPECT_EQ(host_failure(uh::write_durable_json("relative/journal.json", doc("x")))->diagnostic,
            "path must be absolute");
}

TEST(HostStorage, StaleTemporaryFilesAreRemovedUnlessTheyAreLinks) {
  test::TempDir dir;
  const fs::path path = dir / "app" / "journal.json";
  write_file(uh::temporary_path(path), "half a docu");
  ASSERT_TRUE(uh::write_durable_json(path, doc("new")));
  EXPECT_EQ(file_text(path), doc("new").dump());

  const fs::path outside = dir.write("outside.txt", "keep");
  // This link has a real target, and following it would overwrite outside.txt.
  fs::create_symlink(outside, uh::temporary_path(path));
  EXPECT_EQ(host_failure(uh::write_durable_json(path, doc("x")))->diagnostic,
            "reparse points are not allowed in update paths");
  // Removing a symlink deletes the link and not its target, so the "keep" check below still means
  // something.
  fs::remove(uh::temporary_path(path));
  // A dangling link takes another route: it is refused when the temporary file is created, hence
  // the other diagnostic. The target must not come into being either.
  fs::create_symlink(dir / "nowhere", uh::temporary_path(path));
  EXPECT_TRUE(host_failure(uh::write_durable_json(path, doc("x")))->diagnostic.starts_with("create journal temp: "));
  EXPECT_EQ(file_text(outside), "keep");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(file_text(path), doc("new").dump());
}

TEST(HostStorage, BoundedReadsRefuseHostileDocuments) {
  test::TempDir dir;
  const fs::path path = dir / "doc.json";
  // The wrapping takes eight bytes, six before the x's and two after, so 65528 x's give exactly
  // 65536, the largest size accepted.
  std::string exact = R"({"a":")" + std::string(65536 - 8, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 65536u);
  write_file(path, exact);
  EXPECT_TRUE(uh::read_bounded_json(path));

  struct Case {
    std::string bytes;
    std::string diagnostic;
  };
  // Size is judged before content: an empty file is a size error, and so is the 65537-byte one,
  // though a trailing space is valid JSON. The others fit but fail on trailing text, on a UTF-8
  // lead byte without its continuation byte, and on a cut-off array.
  const Case cases[] = {
      {"", "journal size is invalid"},
      {exact + " ", "journal size is invalid"},
      {R"({"a":1} x)", "journal encoding is invalid"},
      {"{\"a\":\"\xc3\x28\"}", "journal encoding is invalid"},
      {"[1,", "journal encoding is invalid"},
  };
  for (const auto& c : cases) {
    write_file(path, c.bytes);
    auto r = uh::read_bounded_json(path);
    ASSERT_FALSE(r) << c.bytes.substr(0, 40);
    EXPECT_EQ(host_failure(r)->diagnostic, c.diagnostic);
    EXPECT_EQ(host_failure(r)->reason, Reason::ProtocolViolation);
  }
  EXPECT_EQ(host_failure(uh::read_bounded_json(dir / "missing.json"))->diagnostic, "required update path does not exist");
}

TEST(HostStorage, CopyAndVerifyHoldArtifactsToTheirSignedSizeAndDigest) {
  test::TempDir dir;
  const std::string bytes(200000, 'b');
  const auto digest = up::Sha256Digest{sha256::digest(bytes)};
  const fs::path source = dir.write("source.bin", bytes);
  const fs::path dest = dir / "app" / "staging" / "7-x.bin";

  auto copied = uh::copy_or_verify(source, dest, 7, bytes.size(), digest, 1 << 20);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(copied->artifact_bytes, bytes.size());
  EXPECT_EQ(file_text(dest), bytes);
  fs::remove(source);  // an existing, right destination is only verified
  EXPECT_TRUE(uh::copy_or_verify(source, dest, 7, bytes.size(), digest, 1 << 20));
  // The length stays the same, so only the digest can tell this file from the right one.
  write_file(dest, std::string(bytes.size(), 'c'));
  EXPECT_EQ(host_failure(uh::copy_or_verify(source, dest, 7, bytes.size(), digest, 1 << 20))->diagnostic,
            "artifact evidence mismatch");
  // With the destination gone, the cases below have to copy instead of only verifying.
  fs::remove(dest);

  struct Case {
    std::string source_bytes;
    std::uint64_t expected;
    std::string diagnostic;
    Reason reason;
  };
  // Against a signed size of 200000, a source of 200001 bytes is too large, while 199999 bytes is
  // a mismatch. The last two use a correct source but expect 0 and 1048577 bytes, just outside the
  // range that the 1048576 bound allows.
  const Case cases[] = {
      {bytes + "x", bytes.size(), "artifact exceeds its signed size", Reason::ArtifactTooLarge},
      {bytes.substr(1), bytes.size(), "artifact hash or size does not match the signed manifest",
       Reason::StagedArtifactMismatch},
      {bytes, 0, "artifact size is outside the configured bound", Reason::ArtifactTooLarge},
      {bytes, (1 << 20) + 1, "artifact size is outside the configured bound", Reason::ArtifactTooLarge},
  };
  for (const auto& c : cases) {
    write_file(source, c.source_bytes);
    auto r = uh::copy_or_verify(source, dest, 7, c.expected, digest, 1 << 20);
    ASSERT_TRUE(host_failure(r)) << c.diagnostic;
    EXPECT_EQ(host_failure(r)->diagnostic, c.diagnostic);
    EXPECT_EQ(host_failure(r)->reason, c.reason);
    // A refused copy cleans up after itself, leaving neither the destination nor its temporary
    // file.
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(uh::temporary_path(dest)));
  }

  write_file(source, bytes);
  EXPECT_EQ(host_failure(uh::verify_file(source, 0, bytes.size(), digest, 1 << 20))->diagnostic,
            "invalid artifact evidence");
  EXPECT_EQ(host_failure(uh::verify_file(source, 7, 0, digest, 1 << 20))->diagnostic,
            "expected artifact exceeds configured bound");
  fs::create_symlink(source, dir / "link.bin");
  EXPECT_EQ(host_failure(uh::verify_file(dir / "link.bin", 7, bytes.size(), digest, 1 << 20))->diagnostic,
            "reparse points are not allowed in update paths");
}

TEST(HostStorage, ErrorsShowOnlyTheirReasonAndIdsHaveTheirForm) {
  const auto e = uh::host_error(Reason::StorageUnavailable, "read journal: /secret/path");
  // The message names only the reason. The diagnostic, which may hold a path, stays out of the
  // debug text and the report too.
  EXPECT_EQ(e.message(), "operation failed: storage_unavailable");
  const auto* host = uh::find_host_error(e);
  EXPECT_EQ(uh::debug_text(*host), "UpdateHostError { reason: StorageUnavailable, diagnostic: [REDACTED] }");
  EXPECT_EQ(e.report().find("/secret"), std::string::npos);

  const auto release = release_of("1.0.0", 1, "bytes");
  const std::string id = uh::transaction_id(release);
  EXPECT_EQ(id, "app-1-" + release.artifact_sha256.to_hex().substr(0, 16));
  // "app-1-" is 6 characters and the digest prefix 16, which makes 22.
  EXPECT_EQ(id.size(), 22u);
  // 64 bytes give 128 digits. The last byte, 0x0f, shows that a leading zero digit is kept.
  std::array<std::uint8_t, 64> sig{};
  sig[0] = 0xab;
  sig[63] = 0x0f;
  EXPECT_EQ(uh::encode_hex(sig), "ab" + std::string(124, '0') + "0f");

  using namespace std::chrono;
  // This is 2000.999999 ms, and the fraction is dropped. One nanosecond before the epoch is
  // refused, although cutting it to whole milliseconds would give zero.
  EXPECT_EQ(uh::unix_time_ms_of(seconds(2) + nanoseconds(999'999)).value(), 2000u);
  EXPECT_EQ(host_failure(uh::unix_time_ms_of(-nanoseconds(1)))->diagnostic, "system time precedes the Unix epoch");
}

}  // namespace
}  // namespace parlino::updates
