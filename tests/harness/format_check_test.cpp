// The format check of the suite (scripts/check_format) on throwaway git repositories: it fails on
// unformatted lines that the commits under test change, and never on unformatted lines they leave.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace parlino::testing {
namespace {

namespace fs = std::filesystem;

// Each case builds a fresh git repository, changes it, runs the source tree's check_format script
// on the resulting checkout, and compares the exit status and the printed diff. The git helpers
// and the script share one set of environment values, so results do not hang on the machine's git
// settings. The cases differ in where the comparison starts: a base passed in the environment, one
// recorded in the repository, or neither.
const fs::path kSource = PARLINO_TEST_SOURCE_DIR;
// This is kUnformatted after formatting, and the test's search for the proposed line repeats it as
// text, so the three must change together.
constexpr const char* kFormatted = "int added(int b) { return b; }\n";
constexpr const char* kUnformatted = "int  added( int b ){return b;}\n";

// Git without the machine's or the user's configuration, committing under a fixed name.
const ProcessOptions& git_options() {
  // With the configuration files shut out, git finds no author there, so the names and addresses
  // must come from the environment for commits to work. The base has no value here; check()
  // replaces it for each run.
  static const ProcessOptions options{.environment = {{"GIT_CONFIG_NOSYSTEM", "1"},
                                                      {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                                      {"GIT_AUTHOR_NAME", "Test"},
                                                      {"GIT_AUTHOR_EMAIL", "test@example.invalid"},
                                                      {"GIT_COMMITTER_NAME", "Test"},
                                                      {"GIT_COMMITTER_EMAIL", "test@example.invalid"},
                                                      {"PARLINO_FORMAT_BASE", std::nullopt}},
                                      .timeout_seconds = 60};
  return options;
}

// The two inserted arguments move the subcommand to args[2], which the failure message prints. A
// failed ASSERT leaves only this helper, and the calling case carries on.
void git(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", repo.string()});
  static const std::string program = find_program("git").value_or("/usr/bin/git");
  const auto run = run_process(program, args, git_options());
  ASSERT_EQ(run.exit_status, 0) << "git " << args[2] << ": " << run.standard_error;
}

// ASSERT needs a function returning void, so this variant uses EXPECT and returns the output even
// after a failure. The text keeps git's trailing newline.
std::string git_output(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", repo.string()});
  static const std::string program = find_program("git").value_or("/usr/bin/git");
  const auto run = run_process(program, args, git_options());
  EXPECT_EQ(run.exit_status, 0) << "git " << args[2] << ": " << run.standard_error;
  return run.standard_output;
}

void append(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::app) << text; }

// Appending leaves the earlier lines of the file as they were, so only the new text counts as
// changed. The commit also takes in whatever was staged before the call.
void commit(const fs::path& repo, const std::string& file, const std::string& text) {
  append(repo / file, text);
  git(repo, {"add", file});
  git(repo, {"commit", "-q", "-m", "change " + file});
}

// A repository with the project's style whose main branch holds a line that is not formatted.
struct Repository {
  // Must stay ahead of path, whose initialiser uses it: members are initialised in the order of
  // their declaration.
  parlino::test::TempDir dir;
  fs::path path = dir / "repo";

  Repository() {
    fs::create_directories(path);
    fs::copy_file(kSource / ".clang-format", path / ".clang-format");
    // The branch is named explicitly because git's default name depends on its configuration and
    // release.
    git(path, {"init", "-q", "-b", "main"});
    commit(path, "old.cpp", "int  untouched( int a ){return a;}\n");
  }
};

ProcessResult check(const fs::path& repo, std::optional<std::string> base = std::nullopt) {
  ProcessOptions options = git_options();
  // Set on a copy, so a base given for one case does not carry over to the next.
  options.environment["PARLINO_FORMAT_BASE"] = std::move(base);
  return run_process((kSource / "scripts/check_format").string(), {"-C", repo.string()}, options);
}

struct Case {
  std::string name;
  std::function<fs::path(Repository&)> change;  // answers the checkout to check
  std::optional<std::string> base;
  // 0 expects a pass; 1 also makes the test look for the proposed line in the output.
  int exit_status;
};

// Names the current commit in .clang-format-base, in a commit of its own.
void record_base(const fs::path& repo) {
  // The recorded commit is the parent of the one that adds the file, since a commit cannot contain
  // its own hash.
  const std::string head = git_output(repo, {"rev-parse", "HEAD"});
  commit(repo, ".clang-format-base", "# checked from here on\n" + head);
}

// A clone of the repository (origin/main its tip) after `change` committed on main.
fs::path clone_after(Repository& r, const std::function<void(const fs::path&)>& change) {
  // The change comes before the clone, so the clone starts with a clean tree and its HEAD equal to
  // origin/main.
  change(r.path);
  const fs::path clone = r.dir / "clone";
  git(r.dir.path(), {"clone", "-q", r.path.string(), clone.string()});
  return clone;
}

TEST(FormatCheckTest, ChangedLinesMustBeFormattedUntouchedOnesNeedNot) {
  const std::vector<Case> cases = {
      {"a formatted change on a branch beside an old unformatted line",
       [](Repository& r) {
         // main stays at the first commit, so the branch differs from it by the appended line
         // alone.
         git(r.path, {"switch", "-q", "-c", "work"});
         commit(r.path, "old.cpp", kFormatted);
         return r.path;
       },
       std::nullopt, 0},
      {"an unformatted change on a branch",
       [](Repository& r) {
         git(r.path, {"switch", "-q", "-c", "work"});
         commit(r.path, "old.cpp", kFormatted);
         // The formatted commit comes first, so the failure must come from the header.
         commit(r.path, "new.h", kUnformatted);
         return r.path;
       },
       std::nullopt, 1},
      {"an unformatted edit not yet committed",
       [](Repository& r) {
         git(r.path, {"switch", "-q", "-c", "work"});
         commit(r.path, "old.cpp", kFormatted);
         append(r.path / "new.cpp", kUnformatted);
         // A new file has to be staged to show up in a git diff; untracked files are left out.
         git(r.path, {"add", "new.cpp"});
         return r.path;
       },
       std::nullopt, 1},
      {"an unformatted edit in a repository of one commit",
       [](Repository& r) {
         // Still on main with a single commit, so there is no earlier commit to compare with and
         // the change exists only in the working tree.
         append(r.path / "old.cpp", kUnformatted);
         return r.path;
       },
       std::nullopt, 1},
      {"a clean clone whose last commit is unformatted",
       [](Repository& r) { return clone_after(r, [](const fs::path& p) { commit(p, "new.cpp", kUnformatted); }); },
       std::nullopt, 1},
      {"a clean clone whose last commit is formatted, an earlier one not",
       [](Repository& r) {
         // With no base given or recorded, only the last commit is expected to count, so new.cpp
         // goes unreported.
         return clone_after(r, [](const fs::path& p) {
           commit(p, "new.cpp", kUnformatted);
           commit(p, "other.cpp", kFormatted);
         });
       },
       std::nullopt, 0},
      {"the same clone checked from a base two commits back",
       [](Repository& r) {
         // The clone has three commits, so HEAD~2 is the first one and the range takes in new.cpp
         // as well as other.cpp.
         return clone_after(r, [](const fs::path& p) {
           commit(p, "new.cpp", kUnformatted);
           commit(p, "other.cpp", kFormatted);
         });
       },
       "HEAD~2", 1},
      {"a clean clone with an unformatted commit after the recorded base, its last commit formatted",
       [](Repository& r) {
         return clone_after(r, [](const fs::path& p) {
           // Recorded before new.cpp is committed, so that commit falls inside the checked range
           // although it is not the last.
           record_base(p);
           commit(p, "new.cpp", kUnformatted);
           commit(p, "other.cpp", kFormatted);
         });
       },
       std::nullopt, 1},
      {"a clean clone whose unformatted commit comes before the recorded base",
       [](Repository& r) {
         return clone_after(r, [](const fs::path& p) {
           commit(p, "new.cpp", kUnformatted);
           // Here the recorded commit is the one that added new.cpp, which leaves only other.cpp
           // to be checked after it.
           record_base(p);
           commit(p, "other.cpp", kFormatted);
         });
       },
       std::nullopt, 0},
      {"a file with an unformatted old line moved on a branch, one line of it edited",
       [](Repository& r) {
         git(r.path, {"switch", "-q", "-c", "work"});
         // git mv does not create the target folder.
         fs::create_directories(r.path / "moved");
         git(r.path, {"mv", "old.cpp", "moved/old.cpp"});
         // Puts the staged move and the added line into one commit. The old line must still count
         // as untouched, which fails if the moved file is taken for a new one.
         commit(r.path, "moved/old.cpp", kFormatted);
         return r.path;
       },
       std::nullopt, 0},
      {"an unformatted file of another language",
       [](Repository& r) {
         git(r.path, {"switch", "-q", "-c", "work"});
         commit(r.path, "notes.txt", kUnformatted);
         return r.path;
       },
       std::nullopt, 0},
      {"a repository of one commit", [](Repository& r) { return r.path; }, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new repository for each case keeps commits and branches apart; it must outlive the check,
    // since checkout lies inside its folder.
    Repository repository;
    const fs::path checkout = c.change(repository);
    const auto run = check(checkout, c.base);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.standard_output << run.standard_error;
    if (c.exit_status == 1) {
      // An exit status of 1 alone could have another cause; the added line in the diff shows that
      // the intended text was caught.
      EXPECT_NE(run.standard_output.find("+int added(int b) { return b; }"), std::string::npos);
    }
    // Searches for the old line with one space, its formatted form, so the original with two
    // spaces does not match. It applies to passing and failing cases alike.
    EXPECT_EQ(run.standard_output.find("+int untouched"), std::string::npos) << "an old line was reformatted";
  }
}

}  // namespace
}  // namespace parlino::testing
