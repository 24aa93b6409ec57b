/*
 * Checks how release-info text becomes a RunningRelease, and when a program's path makes that text
 * count instead of the build's own release. Parsing is tested on plain strings; release_of is then
 * tested on small file trees in a temporary directory, with build_release as the expected
 * fallback.
 */
#include "core/running_release.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace parlino {
namespace {

namespace fs = std::filesystem;

TEST(RunningRelease, ReleaseInfoNamesTheAppAVersionAndASequence) {
  // A nullopt release means the whole text is refused, with no partly filled result.
  struct Case {
    std::string text;
    std::optional<RunningRelease> release;
  };
  const std::string id = "identifier=com.parlino.desktop\n";
  // The accepted rows show that key order is free and the last line needs no newline.
  // 18446744073709551615 is the largest 64-bit value; the last row is one more and must be
  // refused, not wrap to 0.
  const Case cases[] = {
      {id + "version=1.2.3-beta_4+x\nrelease_sequence=2100000552\n", RunningRelease{"1.2.3-beta_4+x", 2100000552}},
      {"version=2.0.0\n" + id + "release_sequence=18446744073709551615", RunningRelease{"2.0.0", 18446744073709551615u}},
      {"version=2.0.0\nrelease_sequence=2100000552\n", std::nullopt},                       // not the app's
      {"identifier=com.example.other\nversion=2.0.0\nrelease_sequence=5\n", std::nullopt},  // another app's
      {id + "release_sequence=2100000552\n", std::nullopt},                                 // no version
      {id + "version=\nrelease_sequence=2100000552\n", std::nullopt},
      {id + "version=2.0 0\nrelease_sequence=2100000552\n", std::nullopt},
      {id + "version=" + std::string(97, '1') + "\nrelease_sequence=2100000552\n", std::nullopt},
      {id + "version=2.0.0\n", std::nullopt},  // no sequence
      {id + "version=2.0.0\nrelease_sequence=0\n", std::nullopt},
      {id + "version=2.0.0\nrelease_sequence=-1\n", std::nullopt},
      {id + "version=2.0.0\nrelease_sequence=12x\n", std::nullopt},
      {id + "version=2.0.0\nrelease_sequence=18446744073709551616\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_release_info(c.text), c.release) << c.text;
}

TEST(RunningRelease, AProgramInAnInstalledReleaseRunsAsItsReleaseInfoNames) {
  test::TempDir dir;
  const auto write = [](const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  };
  const std::string info = "identifier=com.parlino.desktop\nversion=7.1.0\nrelease_sequence=2100000700\n";
  write(dir / "opt" / "parlino" / "release-info", info);
  // No program file is created here, only the release-info beside it, so the answer comes from the
  // path.
  EXPECT_EQ(release_of(dir / "opt" / "parlino" / "parlino"), (RunningRelease{"7.1.0", 2100000700}));
  // Anywhere else, or with a release-info that is not the app's, the build's own.
  write(dir / "build" / "release-info", info);
  // The text is the valid one used above, so only the directory can cause the fallback.
  EXPECT_EQ(release_of(dir / "build" / "parlino"), build_release());
  write(dir / "other" / "parlino" / "release-info", "version=7.1.0\nrelease_sequence=2100000700\n");
  EXPECT_EQ(release_of(dir / "other" / "parlino" / "parlino"), build_release());
  EXPECT_EQ(release_of(dir / "none" / "parlino" / "parlino"), build_release());
  // The tests run from the build tree: the build's release, as the build settings give it.
  EXPECT_EQ(running_release(), build_release());
  // These literals must change together with the build's version and sequence.
  EXPECT_EQ(build_release(), (RunningRelease{"0.1.20", 2100000551}));
}

}  // namespace
}  // namespace parlino
