// A diagnostic log in a temporary folder with a scriptable writer file seam (stalls, errno
// failures), a settable wall clock and process probe, and readers for what the folder holds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "development_log/state.h"
#include "support/temp_dir.h"

namespace parlino::development_log::test {

namespace fs = std::filesystem;

// Real files, with writes that can be held back or made to fail for one segment kind.
class ScriptedFiles final : public FileSystem {
 public:
  explicit ScriptedFiles() : real_(real_file_system()) {}

  Result<std::unique_ptr<SegmentFile>> create_new(const fs::path& path) override {
    if (int e = failure_for(path.filename().string()); e != 0) return fail(io_error(e, "scripted create failure"));
    auto file = real_->create_new(path);
    if (!file) return file;
    return std::unique_ptr<SegmentFile>(new File(std::move(*file), path.filename().string(), *this));
  }

  // Later writes and syncs of files whose name starts with `prefix` fail with `error` (0: none).
  void fail_with(int error, std::string prefix = "") {
    std::lock_guard lock(mutex_);
    error_ = error;
    prefix_ = std::move(prefix);
  }
  // A disk with room for `bytes` more bytes, written as a full disk takes them (a short write, then
  // ENOSPC); none: room again.
  void room_for(std::optional<std::size_t> bytes) {
    std::lock_guard lock(mutex_);
    room_ = bytes;
  }
  // Later writes and syncs wait until `release`; `stalled` tells when one is waiting.
  void stall() {
    std::lock_guard lock(mutex_);
    stalled_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      stalled_ = false;
    }
    changed_.notify_all();
  }
  // The syncs so far of files whose name starts with `prefix`.
  std::size_t syncs(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [name, count] : syncs_)
      if (name.starts_with(prefix)) n += count;
    return n;
  }
  bool wait_until_blocked(std::chrono::seconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return blocked_ > 0; });
  }

 private:
  class File final : public SegmentFile {
   public:
    File(std::unique_ptr<SegmentFile> inner, std::string name, ScriptedFiles& owner)
        : inner_(std::move(inner)), name_(std::move(name)), owner_(owner) {}
    Result<std::size_t> write(std::string_view bytes) override {
      if (int e = owner_.gate(name_); e != 0) return fail(io_error(e, "scripted write failure"));
      const std::size_t allowed = owner_.take_room(bytes.size());
      if (allowed == 0) return fail(io_error(ENOSPC, "scripted full disk"));
      return inner_->write(bytes.substr(0, allowed));
    }
    Result<void> sync() override {
      if (int e = owner_.gate(name_); e != 0) return fail(io_error(e, "scripted sync failure"));
      owner_.count_sync(name_);
      return inner_->sync();
    }
    Result<void> truncate(std::uint64_t size) override { return inner_->truncate(size); }

   private:
    std::unique_ptr<SegmentFile> inner_;
    std::string name_;
    ScriptedFiles& owner_;
  };

  void count_sync(const std::string& name) {
    std::lock_guard lock(mutex_);
    ++syncs_[name];
  }
  std::size_t take_room(std::size_t wanted) {
    std::lock_guard lock(mutex_);
    if (!room_) return wanted;
    const std::size_t taken = std::min(wanted, *room_);
    *room_ -= taken;
    return taken;
  }
  int failure_for(const std::string& name) {
    std::lock_guard lock(mutex_);
    return error_ != 0 && name.starts_with(prefix_) ? error_ : 0;
  }
  int gate(const std::string& name) {
    std::unique_lock lock(mutex_);
    if (stalled_) {
      ++blocked_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !stalled_; });
      --blocked_;
    }
    return error_ != 0 && name.starts_with(prefix_) ? error_ : 0;
  }

  std::shared_ptr<FileSystem> real_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int error_ = 0;
  std::string prefix_;
  bool stalled_ = false;
  int blocked_ = 0;
  std::optional<std::size_t> room_;
  std::map<std::string, std::size_t> syncs_;  // by file name
};

struct Seams {
  std::shared_ptr<ScriptedFiles> files = std::make_shared<ScriptedFiles>();
  std::shared_ptr<std::atomic<SystemTime::rep>> clock =
      std::make_shared<std::atomic<SystemTime::rep>>(wall_now().time_since_epoch().count());
  std::shared_ptr<std::map<std::int32_t, int>> processes = std::make_shared<std::map<std::int32_t, int>>();

  // The checkpoint's budget is generous, so that "durable" never depends on the disk's speed; a
  // test of the budget itself sets it back.
  Environment environment(std::chrono::milliseconds reply_wait = std::chrono::seconds(10),
                          std::chrono::milliseconds checkpoint_budget = std::chrono::seconds(10)) const {
    Environment env;
    env.probe_process = [processes = processes](std::int32_t pid) {
      const auto it = processes->find(pid);
      return it == processes->end() ? ESRCH : it->second;
    };
    env.wall_clock = [clock = clock] { return SystemTime(std::chrono::milliseconds(clock->load())); };
    env.files = files;
    env.reply_wait = reply_wait;
    env.checkpoint_budget = checkpoint_budget;
    return env;
  }
  void advance(std::chrono::milliseconds by) const { clock->fetch_add(by.count()); }
};

inline config::DiagnosticsConfig test_config(config::DiagnosticsMode mode = config::DiagnosticsMode::Jsonl) {
  config::DiagnosticsConfig c;
  c.mode = mode;
  c.max_file_bytes = 1048576;
  c.backup_count = 3;
  return c;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// File names in the folder starting with `prefix`, sorted.
inline std::vector<std::string> names(const fs::path& dir, std::string_view prefix = "") {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path().filename().string());
  std::ranges::sort(out);
  return out;
}

// The raw lines of every segment of a kind, files in name order.
inline std::vector<std::string> raw_lines(const fs::path& dir, std::string_view kind) {
  std::vector<std::string> out;
  for (const auto& name : names(dir, std::string(kind) + "-")) {
    const auto text = read_file(dir / name);
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
      out.push_back(text.substr(begin, end - begin));
  }
  return out;
}

inline std::vector<nlohmann::json> records(const fs::path& dir, std::string_view kind) {
  std::vector<nlohmann::json> out;
  for (const auto& line : raw_lines(dir, kind)) out.push_back(nlohmann::json::parse(line));
  return out;
}

inline std::vector<nlohmann::json> with_kind(const std::vector<nlohmann::json>& all, std::string_view kind) {
  std::vector<nlohmann::json> out;
  for (const auto& r : all)
    if (r.value("kind", "") == kind) out.push_back(r);
  return out;
}

// A folder that a death test's child (a fresh run of the test program) shares with its parent:
// the parent's folder travels in the environment.
struct ChildFolder {
  explicit ChildFolder(const fs::path& own) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* inherited = std::getenv(kVariable);
    path = inherited ? fs::path(inherited) : own;
    ::setenv(kVariable, path.c_str(), 1);
  }
  ~ChildFolder() { ::unsetenv(kVariable); }
  ChildFolder(const ChildFolder&) = delete;
  ChildFolder& operator=(const ChildFolder&) = delete;

  static constexpr const char* kVariable = "PARLINO_DIAGNOSTIC_TEST_FOLDER";
  fs::path path;
};

// A state whose queue no writer drains: what producers queue stays there.
inline std::shared_ptr<LogState> idle_state(const fs::path& dir, const Seams& seams,
                                            config::DiagnosticsConfig config = test_config()) {
  return std::make_shared<LogState>(std::make_shared<WorkQueue>(), dir, config, dir / "run.marker", false,
                                    Uuid::new_v4(), seams.environment());
}

}  // namespace parlino::development_log::test
