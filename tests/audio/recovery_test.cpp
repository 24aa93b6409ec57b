#include "audio/recovery.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include "core/log.h"
#include "support/temp_dir.h"

namespace parlino::audio::recovery {
namespace {

using namespace std::chrono_literals;

// Records the writes and syncs; a write can be held until released so the test controls when the
// writer has caught up.
struct RecordingIo : SpoolIo {
  long write(int fd, const void* data, std::size_t size) override {
    {
      std::lock_guard lock(mutex);
      writes.push_back(size / 2);
      ops.push_back('w');
    }
    return SpoolIo::write(fd, data, size);
  }
  int sync(int fd) override {
    {
      std::lock_guard lock(mutex);
      ops.push_back('s');
    }
    return SpoolIo::sync(fd);
  }
  std::mutex mutex;
  std::vector<std::size_t> writes;
  std::string ops;
};

struct Done {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool active_in_callback = true;
  void wait() {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return done; }));
  }
};

class RecoveryTest : public ::testing::Test {
 protected:
  RecoveryTest() {
    path = dir.path() / ".capture-0d4f1d8e-8b6b-4c43-9f53-7b7c31f3e3a1.pcm";
    std::ofstream(path).close();
    auto [tx, rx] = rt::channel<AudioEvent>();
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }

  Result<CaptureRecovery> start(std::shared_ptr<SpoolIo> io = nullptr, std::filesystem::path at = {}) {
    if (at.empty()) at = path;
    return CaptureRecovery::start(
        at, "rec-1", pcm, *sender, storage_failed,
        [this, at] {
          std::lock_guard lock(done.mutex);
          done.active_in_callback = is_active(at);
          done.done = true;
          done.cv.notify_all();
        },
        std::move(io));
  }

  void append(std::size_t n, std::int16_t first) {
    std::lock_guard lock(pcm->mutex);
    for (std::size_t i = 0; i < n; ++i) pcm->data->push_back(static_cast<std::int16_t>(first + i));
  }

  std::vector<std::int16_t> file_samples() {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
      out.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
    return out;
  }

  parlino::test::TempDir dir;
  std::filesystem::path path;
  std::shared_ptr<SharedPcm> pcm = std::make_shared<SharedPcm>();
  std::shared_ptr<std::atomic<bool>> storage_failed = std::make_shared<std::atomic<bool>>(false);
  std::optional<EventSender> sender;
  std::optional<EventReceiver> receiver;
  Done done;
};

TEST_F(RecoveryTest, DrainWritesChunksOfSixteenHundredThenOneSync) {
  append(4000, -2000);  // written before the writer starts: the file still begins at sample 0
  auto io = std::make_shared<RecordingIo>();
  {
    auto writer = start(io);
    ASSERT_TRUE(writer);
    EXPECT_TRUE(is_active(path));
  }  // the stop request returns at once; the writer drains on its own
  done.wait();
  EXPECT_FALSE(done.active_in_callback);
  EXPECT_FALSE(is_active(path));
  EXPECT_FALSE(storage_failed->load());
  // Whether the first pass ran before the stop or not, the chunks are 1,600, 1,600, 800 and the
  // only sync follows the last write.
  std::vector<std::size_t> nonempty;
  for (auto w : io->writes)
    if (w) nonempty.push_back(w);
  EXPECT_EQ(nonempty, (std::vector<std::size_t>{1600, 1600, 800}));
  EXPECT_EQ(io->ops.back(), 's');
  EXPECT_EQ(std::count(io->ops.begin(), io->ops.end(), 's'), 1);
  auto samples = file_samples();
  ASSERT_EQ(samples.size(), 4000u);
  for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], static_cast<std::int16_t>(-2000 + i));
}

// The exit drains and joins a writer whose owner still holds it: its samples are in the file and
// its completion has run when join_writers() returns.
TEST_F(RecoveryTest, TheExitDrainsAndJoinsAWriterStillHeld) {
  append(2000, 7);
  auto writer = start();
  ASSERT_TRUE(writer);
  join_writers();
  EXPECT_TRUE(done.done);
  EXPECT_EQ(file_samples().size(), 2000u);
  EXPECT_FALSE(is_active(path));
}

TEST_F(RecoveryTest, EmptySessionLeavesAnEmptyFile) {
  log::Capture logs;
  { auto writer = start(); }
  done.wait();
  EXPECT_TRUE(file_samples().empty());
  auto stopped = logs.with_message("local capture writer stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].field("written_samples")->to_string(), "0");
  EXPECT_EQ(stopped[0].field("outcome")->to_string(), "completed");
}

TEST_F(RecoveryTest, MissingFileIsRefusedAndNothingRegistered) {
  std::filesystem::remove(path);
  log::Capture logs;
  auto writer = start();
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().message(), "cannot open local capture recovery file");
  EXPECT_FALSE(is_active(path));
  auto warned = logs.with_message("local capture storage failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("stage")->to_string(), "capture_open");
  EXPECT_EQ(warned[0].field("io_error_kind")->to_string(), "not_found");
  EXPECT_FALSE(std::filesystem::exists(path));  // never created
}

TEST_F(RecoveryTest, WriteFailureIsReportedOnce) {
  append(100, 1);
  log::Capture logs;
  { auto writer = start(nullptr, "/dev/full"); }
  done.wait();
  EXPECT_TRUE(storage_failed->load());
  std::vector<std::string> codes;
  while (auto e = receiver->try_recv())
    if (auto* f = std::get_if<StorageFailed>(&*e)) codes.push_back(f->code);
  EXPECT_EQ(codes, std::vector<std::string>{"audio_save_failed"});
  auto warned = logs.with_message("local capture storage failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("stage")->to_string(), "capture_write");
  EXPECT_EQ(warned[0].field("io_error_kind")->to_string(), "storage_full");
  EXPECT_EQ(logs.with_message("local capture writer stopped")[0].field("outcome")->to_string(), "failed");
}

TEST_F(RecoveryTest, SamplesCapturedWhileWritingReachTheFile) {
  auto writer = start();
  ASSERT_TRUE(writer);
  std::optional<CaptureRecovery> handle(std::move(*writer));
  append(1000, 0);
  {
    // A copy-on-write replacement keeps every earlier sample.
    std::lock_guard lock(pcm->mutex);
    pcm->data = std::make_shared<Samples>(*pcm->data);
  }
  append(2500, 1000);
  handle.reset();
  done.wait();
  auto samples = file_samples();
  ASSERT_EQ(samples.size(), 3500u);
  for (std::size_t i = 0; i < 3500; ++i) ASSERT_EQ(samples[i], static_cast<std::int16_t>(i));
}

}  // namespace
}  // namespace parlino::audio::recovery
