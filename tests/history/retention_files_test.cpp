/*
 * Lays out a temporary folder with plain files and symlinks, hands a list of paths to
 * HistoryStore::remove_audio_files, and checks on disk what is gone and what remains. The function
 * is called without a store object, so no database is opened.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history/store.h"
#include "support/temp_dir.h"

namespace parlino::history {
namespace {

namespace fs = std::filesystem;

// Only files inside the recordings folder go, and a listed link goes without what it points to.
TEST(RecordingFiles, RemovalStaysInsideTheRecordingsFolder) {
  test::TempDir tmp;
  const fs::path recordings = tmp.path() / "recordings";
  fs::create_directories(recordings);
  const auto kept = tmp.write("recordings/kept.wav", "keep");
  const auto plain = tmp.write("recordings/plain.wav", "x");
  const auto outside = tmp.write("outside.wav", "mine");
  fs::create_symlink(kept, recordings / "link-to-kept.wav");
  fs::create_symlink(outside, recordings / "link-to-outside.wav");
  // Through this link `up/outside.wav` begins with the recordings path yet resolves to a file
  // beside that folder, so comparing path prefixes alone would accept it.
  fs::create_directory_symlink(tmp.path(), recordings / "up");

  const std::vector<std::string> listed = {
      plain.string(),
      (recordings / "link-to-kept.wav").string(),
      (recordings / "link-to-outside.wav").string(),
      (recordings / ".." / "outside.wav").string(),
      (recordings / "up" / "outside.wav").string(),
      outside.string(),
      (recordings / "missing.wav").string(),
  };
  HistoryStore::remove_audio_files(recordings, listed);

  EXPECT_FALSE(fs::exists(plain));
  // is_symlink examines the link itself. exists follows it, and would also report false for a link
  // left behind after its target was deleted.
  EXPECT_FALSE(fs::is_symlink(recordings / "link-to-kept.wav"));
  EXPECT_TRUE(fs::exists(kept));
  // This link lies in the folder but resolves outside it, so the link stays as well as its target.
  EXPECT_TRUE(fs::is_symlink(recordings / "link-to-outside.wav"));
  EXPECT_TRUE(fs::exists(outside));
}

}  // namespace
}  // namespace parlino::history
