/*
 * Checks how a download gets its name and reaches its folder. The first test feeds names straight
 * to the two naming functions. The others follow a file's path: download_part_path supplies a
 * hidden part file in the folder, the test plays the web engine by writing to it, and
 * place_download moves it to its final name or fails with an error. Each works in its own
 * temporary folder, so counting its entries shows what was left behind.
 */
#include "shell/downloads.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace parlino::shell {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

TEST(Downloads, TheSavedNameIsTheLastComponentWithoutControlsOrLeadingDots) {
  struct Case {
    std::string_view suggested, name;
  };
  // Both a path and a bare name go in. Where nothing usable remains, as with ".." or an empty
  // suggestion, the result is "download"; letters beyond ASCII pass unchanged.
  for (const auto& c : {Case{"parlino-snippets-2026-01-02.csv", "parlino-snippets-2026-01-02.csv"},
                        Case{"../../etc/passwd", "passwd"}, Case{"folder/notes.txt", "notes.txt"},
                        Case{".bashrc", "bashrc"}, Case{"..", "download"}, Case{"", "download"},
                        Case{"a\nb\x7f\tc.csv", "abc.csv"}, Case{"Liste \u00e9t\u00e9.csv", "Liste \u00e9t\u00e9.csv"}})
    EXPECT_EQ(download_file_name(c.suggested), c.name) << c.suggested;
  struct Numbered {
    std::string_view name;
    unsigned n;
    std::string_view out;
  };
  // The number goes before the last dot only, so "report.tar.gz" with 2 gives "report.tar (2).gz".
  // Zero leaves the name as it is, and a name without a dot gets the number at its end.
  for (const auto& c : {Numbered{"report.csv", 0, "report.csv"}, Numbered{"report.csv", 1, "report (1).csv"},
                        Numbered{"report.tar.gz", 2, "report.tar (2).gz"}, Numbered{"README", 3, "README (3)"}})
    EXPECT_EQ(numbered_download_name(c.name, c.n), c.out);
}

TEST(Downloads, AFinishedDownloadTakesTheFirstFreeNameAndNeverReplacesAFile) {
  parlino::test::TempDir dir;
  const fs::path folder = dir.path() / "Downloads";
  auto part = download_part_path(folder);
  ASSERT_TRUE(part) << part.error().report();
  EXPECT_TRUE(fs::is_directory(folder)) << "a missing folder is made";
  EXPECT_EQ(part->parent_path(), folder);
  EXPECT_EQ(part->filename().string().front(), '.') << "the part file is hidden";
  write_file(folder / "report.csv", "kept");
  write_file(folder / "report (1).csv", "kept too");
  write_file(*part, "a,b\r\n");
  auto saved = place_download(*part, "report.csv");
  ASSERT_TRUE(saved) << saved.error().report();
  EXPECT_EQ(*saved, folder / "report (2).csv");
  EXPECT_EQ(file_text(*saved), "a,b\r\n");
  EXPECT_EQ(file_text(folder / "report.csv"), "kept");
  EXPECT_EQ(file_text(folder / "report (1).csv"), "kept too");
  EXPECT_FALSE(fs::exists(*part)) << "the part name is gone";
  // Two kept files and the saved one; a part file left behind would make four.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3);
}

TEST(Downloads, ADownloadThatCannotBeSavedFailsAndLeavesNoPartBehind) {
  parlino::test::TempDir dir;
  auto part = download_part_path(dir.path());
  ASSERT_TRUE(part);
  // A name the file system refuses.
  write_file(*part, "x");
  // The name has 304 bytes, above the 255 that common Linux file systems allow for one component.
  auto saved = place_download(*part, std::string(300, 'n') + ".csv");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().report().find("cannot save the download"), std::string::npos) << saved.error().report();
  EXPECT_FALSE(fs::exists(*part));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // A part file the engine never wrote.
  auto missing = place_download(dir.path() / ".parlino-download-none", "a.csv");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace parlino::shell
