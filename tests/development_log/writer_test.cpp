/*
 * Drives the diagnostic log through its public calls and judges it by the files it leaves. Most
 * tests start a real writer over a temporary folder, enqueue records, use flush_state as the
 * barrier after which the segments can be read, then parse the lines back. The queue tests take an
 * idle state instead and receive entries themselves, so no writer thread changes the counts. Seams
 * stands in for the clock, the process table and the file calls, which lets a test age a file,
 * declare a process alive or fill the disk. Normal and error records go to separate segments, and
 * many checks rest on which of the two a record reached.
 */
#include <unistd.h>

#include <cerrno>

#include "log_fixture.h"
#include "support/thread_wakeups.h"

namespace parlino::development_log::test {
namespace {

using config::DiagnosticsMode;

// The folder and the seams belong to the fixture, so they are destroyed after the locals of a test
// body, including the state that body holds.
class WriterTest : public ::testing::Test {
 protected:
  // ASSERT macros need a function returning void, so a failed start is recorded with EXPECT and
  // reported to the caller as a null pointer.
  std::shared_ptr<LogState> start_log(DiagnosticsMode mode = DiagnosticsMode::Jsonl) {
    auto state = start(test_config(mode), dir.path(), seams.environment());
    EXPECT_TRUE(state) << (state ? "" : state.error().report());
    return state ? *state : nullptr;
  }

  parlino::test::TempDir dir;
  Seams seams;
};

// ordered_json keeps the keys as they stand in the text. The plain json type sorts them, which
// would make any check of the written order pass.
std::vector<std::string> keys_in_line_order(const std::string& line) {
  std::vector<std::string> keys;
  const auto parsed = nlohmann::ordered_json::parse(line);
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  return keys;
}

// Each mode gets a folder of its own, so the counts of one marker and one shutdown record hold for
// both. Mode Off does not silence the log: the startup record is still written, under the mode
// name "voice_metadata_only".
TEST_F(WriterTest, StartWritesTheMarkerAndTheStartupRecordAndACleanStopRemovesTheMarker) {
  for (auto mode : {DiagnosticsMode::Jsonl, DiagnosticsMode::Off}) {
    parlino::test::TempDir folder;
    auto started = start(test_config(mode), folder.path(), seams.environment());
    ASSERT_TRUE(started);
    auto& state = **started;

    const auto markers = names(folder.path(), "run-");
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(markers[0], fmt::format("run-{}-{}.marker", ::getpid(), state.run_id_text));
    const auto marker = read_file(folder.path() / markers[0]);
    // Parsing into ordered_json makes dump() give back the keys in file order, so the comparison
    // below is byte for byte.
    const auto parsed = nlohmann::ordered_json::parse(marker);
    EXPECT_EQ(keys_in_line_order(marker),
              (std::vector<std::string>{"diagnostic_process_id", "diagnostic_run_id", "started_at"}));
    EXPECT_EQ(marker, parsed.dump());  // compact, no trailing newline
    EXPECT_EQ(parsed["diagnostic_process_id"], ::getpid());
    EXPECT_TRUE(parsed["started_at"].get<std::string>().ends_with("Z"));

    // The record is handed to a writer thread, so the file may be read only after the flush has
    // been answered.
    ASSERT_TRUE(flush_state(state));
    const auto lines = raw_lines(folder.path(), "normal");
    ASSERT_FALSE(lines.empty());
    auto keys = keys_in_line_order(lines[0]);
    EXPECT_TRUE(std::ranges::is_sorted(keys)) << lines[0];
    const auto startup = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(startup["kind"], "startup");
    EXPECT_EQ(startup["app_version"], "0.1.20");
    EXPECT_EQ(startup["diagnostics_mode"], mode == DiagnosticsMode::Jsonl ? "metadata" : "voice_metadata_only");
    EXPECT_EQ(startup["event_sequence"], 1);
    EXPECT_EQ(startup["previous_exit_abnormal"], false);
    EXPECT_EQ(startup["voice_metadata_required"], true);
    EXPECT_EQ(startup["content_included"], false);
    EXPECT_EQ(startup["diagnostic_run_id"], state.run_id_text);
    EXPECT_TRUE(safe_build_id(startup["build_id"].get<std::string>()));

    // A flush leaves the marker; a clean stop removes it; a second stop changes nothing.
    EXPECT_EQ(names(folder.path(), "run-").size(), 1u);
    stop(state);
    EXPECT_TRUE(names(folder.path(), "run-").empty());
    EXPECT_EQ(with_kind(records(folder.path(), "normal"), "shutdown").size(), 1u);
    // After a stop both entry points refuse by name: enqueueing returns a reason string, while a
    // flush returns an error at once instead of waiting for a writer that has gone.
    EXPECT_EQ(state.try_enqueue({{"kind", "late"}}, false), "writer_stopped");
    EXPECT_EQ(flush_state(state).error().message(), "diagnostic writer stopped");
    stop(state);
    EXPECT_EQ(with_kind(records(folder.path(), "normal"), "shutdown").size(), 1u);
  }
}

// A marker counts against the previous run only if its process is gone. Probe results 0 and EPERM
// both mean that the process exists; with EPERM it merely belongs to somebody else.
TEST_F(WriterTest, MarkersOfEndedRunsAreStaleAndLiveOnesStay) {
  const auto live = dir.write("run-4242-" + Uuid::new_v4().to_string() + ".marker", "{}");
  const auto busy = dir.write("run-4343-" + Uuid::new_v4().to_string() + ".marker", "{}");
  (*seams.processes)[4242] = 0;
  (*seams.processes)[4343] = EPERM;
  // Names that are not markers of a run.
  for (std::string name : {"run-12.marker", "run--x.marker", "run-+-abcdefg.marker", "run-1x-abcdefg.marker",
                           "run-5-abcdefgh.mark", "run-99999999999-abcdefg.marker"})
    dir.write(name, "{}");
  auto state = start_log();
  EXPECT_FALSE(state->previous_exit_abnormal);
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(busy));
  stop(*state);
  // Two live markers and six names that do not parse make eight. This run's own marker is already
  // gone, and nothing else was touched.
  EXPECT_EQ(names(dir.path(), "run-").size(), 8u);
}

// Runs every way a marker can be stale through its own folder. The outcome must be the same each
// time: the startup record moves from the normal to the error segment and the old marker
// disappears.
TEST_F(WriterTest, AStaleMarkerPutsTheStartupRecordIntoTheErrorSegmentAndIsDeletedAfterRecovery) {
  // The number 3000000000 fits an unsigned 32-bit value but not a signed one, whose largest is
  // 2147483647, so it cannot name a process. The last name carries the pid of this very process
  // and is stale only because its run id differs.
  const std::vector<std::string> stale_names = {
      "run-0-" + Uuid::new_v4().to_string() + ".marker",           // never probed
      "run-3000000000-" + Uuid::new_v4().to_string() + ".marker",  // above the largest pid
      "run-+77-" + Uuid::new_v4().to_string() + ".marker",         // a process that is gone
      fmt::format("run-{}-{}.marker", ::getpid(), Uuid::new_v4().to_string()),  // an earlier run under this pid
  };
  for (const auto& name : stale_names) {
    parlino::test::TempDir folder;
    // One marker holds text that is not JSON and is still treated as stale, so the verdict cannot
    // depend on readable contents.
    folder.write(name, name.starts_with("run-0-") ? "not json" : "{}");
    auto started = start(test_config(), folder.path(), seams.environment());
    ASSERT_TRUE(started) << name;
    auto& state = **started;
    EXPECT_TRUE(state.previous_exit_abnormal) << name;
    // The deletion is checked only after this flush; start() alone is not expected to have removed
    // the old marker yet.
    ASSERT_TRUE(flush_state(state));
    EXPECT_FALSE(fs::exists(folder.path() / name)) << name;
    const auto errors = with_kind(records(folder.path(), "error"), "startup");
    ASSERT_EQ(errors.size(), 1u) << name;
    EXPECT_EQ(errors[0]["previous_exit_abnormal"], true);
    EXPECT_TRUE(with_kind(records(folder.path(), "normal"), "startup").empty());
    EXPECT_TRUE(status_of(&state).previous_exit_abnormal);
    stop(state);
  }
}

// The run happens in a child process that leaves through _Exit, which runs no destructors and no
// exit handlers, so nothing stops the log in an orderly way. Exit code 1 would tell a failed start
// or flush apart from the intended end.
TEST_F(WriterTest, AKilledRunLeavesItsMarker) {
  const ChildFolder folder(dir.path());
  EXPECT_EXIT(
      {
        auto state = start(test_config(), folder.path, seams.environment());
        if (!state || !flush_state(**state)) std::_Exit(1);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // EXPECT_EXIT has waited for the child, so this marker names a process that has ended.
  ASSERT_EQ(names(dir.path(), "run-").size(), 1u);
  auto state = start_log();
  EXPECT_TRUE(state->previous_exit_abnormal);
  ASSERT_TRUE(flush_state(*state));
  EXPECT_EQ(names(dir.path(), "run-").size(), 1u);  // only this run's own
  stop(*state);
}

// ---- the queue ----

TEST_F(WriterTest, ARecordOf8191BytesIsQueuedAnd8192IsOversized) {
  // No writer drains this state, so each entry stays in the queue until the test receives it.
  auto state = idle_state(dir.path(), seams);
  auto line_of = [&](std::size_t pad) { return nlohmann::json{{"kind", "pad"}, {"pad", std::string(pad, 'x')}}; };
  ASSERT_EQ(state->try_enqueue(line_of(0), false), "queued");
  const auto probe = state->queue->receive_for(std::chrono::milliseconds(0));
  ASSERT_TRUE(probe);
  // The length of a record with an empty pad. Every 'x' adds exactly one byte because it needs no
  // escaping, and the sequence numbers 1 to 3 are all one digit wide, so base + pad is the length
  // of the later records too.
  const std::size_t base = probe->line.size() - 1;  // without its line feed
  // The test took the probe off the queue itself, so it also clears what try_enqueue had charged
  // for it.
  state->queued_bytes = 0;
  state->queued_normal_bytes = 0;
  state->queued_normal_entries = 0;

  // A pad of 8191 - base gives a record of 8191 bytes, and the line feed makes the 8192 checked
  // below. One more byte of pad is refused, so the limit counts the line feed.
  EXPECT_EQ(state->try_enqueue(line_of(8191 - base), false), "queued");
  const auto kept = state->queue->receive_for(std::chrono::milliseconds(0));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->line.size(), 8192u);
  EXPECT_EQ(state->try_enqueue(line_of(8192 - base), false), "oversized");
  EXPECT_EQ(state->dropped_entries, 1u);
  EXPECT_EQ(state->oversized_entries, 1u);
  // The refused record took sequence number 3: the next one has 4.
  ASSERT_EQ(state->try_enqueue({{"kind", "next"}}, false), "queued");
  EXPECT_EQ(nlohmann::json::parse(state->queue->receive_for(std::chrono::milliseconds(0))->line)["event_sequence"], 4);
}

// The 384 normal lines and the 128 error lines add up to 512 slots. Normal lines stop at their
// share, which keeps the last 128 slots free for errors even when normal traffic is heavy.
TEST_F(WriterTest, NormalLinesHoldAtMost384SlotsAndErrorLinesFillTheQueue) {
  auto state = idle_state(dir.path(), seams);
  for (int i = 0; i < 384; ++i) ASSERT_EQ(state->try_enqueue({{"kind", "n"}}, false), "queued") << i;
  EXPECT_EQ(state->try_enqueue({{"kind", "n"}}, false), "queue_full");
  for (int i = 0; i < 128; ++i) ASSERT_EQ(state->try_enqueue({{"kind", "e"}}, true), "queued") << i;
  EXPECT_EQ(state->try_enqueue({{"kind", "e"}}, true), "queue_full");
  // One refusal of each kind so far, and both count as queue drops as well as drops.
  EXPECT_EQ(state->dropped_entries, 2u);
  EXPECT_EQ(state->queue_dropped_entries, 2u);
  EXPECT_EQ(state->queued_normal_entries, 384u);

  const std::uint64_t queued = state->queued_bytes;
  // Closing the queue makes try_enqueue fail at the send. The refused line is counted as dropped,
  // but the byte total must end where it was, or each refusal would use up room that no entry
  // occupies.
  state->queue->close();
  EXPECT_EQ(state->try_enqueue({{"kind", "e"}}, true), "writer_stopped");
  EXPECT_EQ(state->dropped_entries, 3u);
  EXPECT_EQ(state->queue_dropped_entries, 3u);
  EXPECT_EQ(state->queued_bytes, queued);
}

TEST_F(WriterTest, CheckpointRecordsGoToTheErrorSegmentWhateverTheFlag) {
  auto state = idle_state(dir.path(), seams);
  struct Case {
    nlohmann::json fields;
    bool error;
  };
  // The operation "voice_terminal" is enough by itself, whereas "recording_start" counts only
  // together with the stage "task_created"; a missing or different stage leaves the record normal.
  const std::vector<Case> cases = {
      {{{"operation", "voice_terminal"}}, true},
      {{{"operation", "recording_start"}, {"stage", "task_created"}}, true},
      {{{"operation", "recording_start"}}, false},
      {{{"operation", "recording_start"}, {"stage", "capture"}}, false},
  };
  for (const auto& c : cases) {
    // The flag passed is false each time, so an entry marked as error got that from its fields
    // alone.
    ASSERT_EQ(state->try_enqueue({{"kind", "trace"}, {"fields", c.fields}}, false), "queued");
    EXPECT_EQ(state->queue->receive_for(std::chrono::milliseconds(0))->error, c.error) << c.fields.dump();
  }
}

// A normal line alone does not wake the writer; its idle time-out takes the line up and writes it
// out within about a second, with no request.
TEST_F(WriterTest, ALoneNormalLineReachesItsFileWithoutARequest) {
  // Polls the file rather than calling flush_state, since a flush is itself a request and would
  // hide whether the idle time-out works. The first flush gets the startup record out of the way.
  auto state = *start(test_config(), dir.path(), seams.environment());
  ASSERT_TRUE(flush_state(*state));
  ASSERT_EQ(state->try_enqueue({{"kind", "lone"}}, false), "queued");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool written = false;
  while (!written && std::chrono::steady_clock::now() < deadline) {
    written = !with_kind(records(dir.path(), "normal"), "lone").empty();
    if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(written);
  // Relies on the writer giving a line's slot back before that line can be seen in the file.
  EXPECT_EQ(state->queued_normal_entries, 0u);
  stop(*state);
}

// Once its lines are written out an idle writer sleeps until the next line instead of waking each
// second.
TEST_F(WriterTest, AnIdleWriterSleepsUntilTheNextLine) {
  // Waits for the lone line to reach its file first, because the writer still has a timed wait
  // ahead of it until then.
  auto state = *start(test_config(), dir.path(), seams.environment());
  ASSERT_TRUE(flush_state(*state));
  ASSERT_EQ(state->try_enqueue({{"kind", "lone"}}, false), "queued");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (with_kind(records(dir.path(), "normal"), "lone").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(with_kind(records(dir.path(), "normal"), "lone").empty());
  constexpr std::string_view kWriter = "parlino-diagnostic-writer";
  const auto before = parlino::test::thread_wakeups(kWriter);
  // In 2.5 seconds a writer ticking once a second would wake at least twice. The limit of one
  // leaves room for a single wake-up that was still due from the last line.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const auto after = parlino::test::thread_wakeups(kWriter);
  ASSERT_TRUE(before && after);
  EXPECT_LE(*after - *before, 1u) << "the idle writer woke " << *after - *before << " times";
  // The long sleep must still end for new work, so one more line is sent and flushed.
  ASSERT_EQ(state->try_enqueue({{"kind", "next"}}, false), "queued");
  ASSERT_TRUE(flush_state(*state));
  EXPECT_EQ(with_kind(records(dir.path(), "normal"), "next").size(), 1u);
  stop(*state);
}

// An error line is synchronised without a request; error lines that arrive while the writer is
// busy are synchronised together, once, before it waits again.
TEST_F(WriterTest, ErrorLinesThatArriveTogetherAreSynchronisedOnce) {
  auto state = *start(test_config(), dir.path(), seams.environment());
  ASSERT_TRUE(flush_state(*state));
  // Waits for a number of syncs instead of flushing, because a flush would cause a sync of its
  // own. It gives up after ten seconds and returns false.
  auto synced = [&](std::size_t wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seams.files->syncs("error") < wanted && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return seams.files->syncs("error") >= wanted;
  };
  // Syncs are counted from a baseline, as starting and flushing may already have caused some.
  const auto first = seams.files->syncs("error");
  ASSERT_EQ(state->try_enqueue({{"kind", "lone"}}, true), "queued");
  ASSERT_TRUE(synced(first + 1)) << "a lone error line is synchronised";
  EXPECT_EQ(with_kind(records(dir.path(), "error"), "lone").size(), 1u);

  // The first burst line draws the writer into a file call, where it is held. Only after
  // wait_until_blocked are the other 19 lines sent, so they surely pile up in the queue.
  seams.files->stall();
  ASSERT_EQ(state->try_enqueue({{"kind", "burst"}}, true), "queued");
  ASSERT_TRUE(seams.files->wait_until_blocked());
  constexpr std::size_t kBurst = 20;
  for (std::size_t i = 1; i < kBurst; ++i) ASSERT_EQ(state->try_enqueue({{"kind", "burst"}}, true), "queued");
  // Read while the writer is held, so the count cannot move between this line and the release.
  const auto before = seams.files->syncs("error");
  seams.files->release();
  ASSERT_TRUE(synced(before + 1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (with_kind(records(dir.path(), "error"), "burst").size() < kBurst && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(with_kind(records(dir.path(), "error"), "burst").size(), kBurst);
  ASSERT_TRUE(synced(before + 1));
  // The first line of the burst was taken before the others came; the rest share one sync.
  EXPECT_LE(seams.files->syncs("error") - before, 3u);
  stop(*state);
}

// A file whose every line is synchronised is not synchronised again: a flush or a shutdown after
// its lines reached the disk waits for nothing.
TEST_F(WriterTest, AFileWithNothingNewIsNotSynchronisedAgain) {
  // Both segments get a line, then the sync counts are compared around three flushes: the second
  // adds none, and the third, after one normal line, adds one to the normal segment and none to
  // the error segment.
  auto state = *start(test_config(), dir.path(), seams.environment());
  ASSERT_EQ(state->try_enqueue({{"kind", "first"}}, false), "queued");
  ASSERT_EQ(state->try_enqueue({{"kind", "alarm"}}, true), "queued");
  ASSERT_TRUE(flush_state(*state));
  const auto normal = seams.files->syncs("normal"), error = seams.files->syncs("error");
  ASSERT_GE(normal, 1u);
  ASSERT_GE(error, 1u);
  ASSERT_TRUE(flush_state(*state));
  EXPECT_EQ(seams.files->syncs("normal"), normal);
  EXPECT_EQ(seams.files->syncs("error"), error);
  ASSERT_EQ(state->try_enqueue({{"kind", "second"}}, false), "queued");
  ASSERT_TRUE(flush_state(*state));
  EXPECT_EQ(seams.files->syncs("normal"), normal + 1);
  EXPECT_EQ(seams.files->syncs("error"), error);
  EXPECT_EQ(with_kind(records(dir.path(), "normal"), "second").size(), 1u);
  stop(*state);
}

// ---- segments ----

TEST_F(WriterTest, AFullFileRotatesToTheNextSequenceNumber) {
  // Sixty records with 200 bytes of padding each are at least 12000 bytes, more than one file of
  // 10000 can hold, so a second file must appear.
  auto config = test_config();
  config.max_file_bytes = 10000;
  auto state = *start(config, dir.path(), seams.environment());
  for (int i = 0; i < 60; ++i)
    ASSERT_EQ(state->try_enqueue({{"kind", "pad"}, {"pad", std::string(200, 'x')}}, false), "queued");
  ASSERT_TRUE(flush_state(*state));
  const auto files = names(dir.path(), "normal-");
  ASSERT_GE(files.size(), 2u);
  EXPECT_TRUE(files[0].ends_with("-00001.jsonl"));
  EXPECT_TRUE(files[1].ends_with("-00002.jsonl"));
  // The first file stays within the limit and ends in a line feed: the writer changes files before
  // the line that would not fit and does not split it.
  EXPECT_LE(fs::file_size(dir.path() / files[0]), 10000u);
  EXPECT_TRUE(read_file(dir.path() / files[0]).ends_with("\n"));
  stop(*state);
}

// Age is measured on the clock in the seams. A line at 59 minutes still goes into the first file,
// and one at exactly 60 opens the second. Rotation happens when a line is written, so time passing
// alone creates no file.
TEST_F(WriterTest, AnHourOldFileRotatesAtItsNextLine) {
  auto state = *start(test_config(), dir.path(), seams.environment());
  ASSERT_TRUE(flush_state(*state));
  seams.advance(std::chrono::minutes(59));
  ASSERT_EQ(state->try_enqueue({{"kind", "a"}}, false), "queued");
  ASSERT_TRUE(flush_state(*state));
  EXPECT_EQ(names(dir.path(), "normal-").size(), 1u);
  seams.advance(std::chrono::minutes(1));
  ASSERT_EQ(state->try_enqueue({{"kind", "b"}}, false), "queued");
  ASSERT_TRUE(flush_state(*state));
  const auto files = names(dir.path(), "normal-");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[1].ends_with("-00002.jsonl"));
  EXPECT_EQ(nlohmann::json::parse(raw_lines(dir.path(), "normal").back())["kind"], "b");
  stop(*state);
}

// Each error code gets its own folder and seams, so the failure counts and the health record
// belong to that case alone.
TEST_F(WriterTest, WriteFailuresAreCountedAndNamedInTheHealthRecord) {
  struct Case {
    int error;
    std::string_view kind;
  };
  for (const auto& c : {Case{ENOSPC, "storage_full"}, Case{EROFS, "read_only_filesystem"}, Case{EIO, "other"}}) {
    parlino::test::TempDir folder;
    Seams local;
    auto state = *start(test_config(), folder.path(), local.environment());
    ASSERT_TRUE(flush_state(*state));
    // Only names with "normal-" fail. The error segment stays writable, which is what lets the
    // health record describe the failure.
    local.files->fail_with(c.error, "normal-");
    ASSERT_EQ(state->try_enqueue({{"kind", "lost"}}, false), "queued");
    const auto flushed = flush_state(*state);
    ASSERT_FALSE(flushed);
    // The system's error number must survive in the error that flush_state returns, so that a
    // caller can classify it the same way as the health record does.
    EXPECT_EQ(io_error_kind(flushed.error().find<IoError>()->os_error), c.kind);
    const auto health = with_kind(records(folder.path(), "error"), "diagnostics_health");
    ASSERT_FALSE(health.empty());
    EXPECT_EQ(health.back()["last_io_error_kind"], c.kind);
    EXPECT_EQ(health.back()["writer_stage"], "flush");
    EXPECT_EQ(health.back()["os_error_available"], true);
    EXPECT_EQ(health.back()["os_error_code"], c.error);
    EXPECT_GE(status_of(state.get()).write_failures, 1u);
    EXPECT_GE(status_of(state.get()).flush_failures, 1u);
    // The fault is lifted before the stop, so the writer can finish its files normally.
    local.files->fail_with(0);
    stop(*state);
  }
}

TEST_F(WriterTest, AFlushRequestBehindAStalledWriterTimesOutEvenWhenTheQueueIsFull) {
  // The reply wait is cut to 300 ms so that the time-out under test comes quickly.
  auto state = *start(test_config(), dir.path(), seams.environment(std::chrono::milliseconds(300)));
  // The short reply wait may also lapse on a loaded machine before the writer's first answer.
  bool started = false;
  for (int i = 0; i < 100 && !started; ++i) started = flush_state(*state).has_value();
  ASSERT_TRUE(started);
  // An error line wakes the writer, which then hangs in a file call. From there on nothing leaves
  // the queue, so the loops below end with it truly full: normal lines take their share and error
  // lines the rest.
  seams.files->stall();
  ASSERT_EQ(state->try_enqueue({{"kind", "e"}}, true), "queued");
  ASSERT_TRUE(seams.files->wait_until_blocked());
  // Fill every slot: the flush request cannot even be sent.
  while (state->try_enqueue({{"kind", "n"}}, false) == "queued") {
  }
  while (state->try_enqueue({{"kind", "e"}}, true) == "queued") {
  }
  const auto before = std::chrono::steady_clock::now();
  const auto flushed = flush_state(*state);
  ASSERT_FALSE(flushed);
  // The caller sees the same time-out message although the request never got into the queue. The
  // five-second bound below shows that a full queue does not make the call wait without end.
  EXPECT_EQ(flushed.error().message(), "diagnostic flush timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  seams.files->release();
  // The writer catches up; then a flush is answered again.
  bool caught_up = false;
  for (int i = 0; i < 100 && !caught_up; ++i) caught_up = flush_state(*state).has_value();
  EXPECT_TRUE(caught_up);
  stop(*state);
}

// A full disk: a line that a short write cut is taken back out of the segment, so the file holds
// whole lines only, and is written whole once there is room again, before the lines that came
// meanwhile. A stop on a full disk and a start on one leave no torn line and no empty marker.
TEST_F(WriterTest, AFullDiskLeavesOnlyWholeLinesAndNoEmptyMarker) {
  // Parsing without exceptions turns a torn line into a discarded value, so it is reported with
  // its text instead of ending the test by a throw.
  const auto kinds = [](const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (const auto& line : raw_lines(folder, "normal")) {
      const auto record = nlohmann::json::parse(line, nullptr, false);
      EXPECT_TRUE(record.is_object()) << "a torn line: " << line;
      if (record.is_object()) out.push_back(record.value("kind", ""));
    }
    return out;
  };
  // With 300 bytes of padding the record cannot fit into the 100 bytes of room given below, so its
  // write is cut short.
  const nlohmann::json cut = {{"kind", "cut"}, {"padding", std::string(300, 'p')}};
  {
    auto state = start_log();
    ASSERT_TRUE(flush_state(*state));
    seams.files->room_for(100);
    ASSERT_EQ(state->try_enqueue(cut, false), "queued");
    EXPECT_FALSE(flush_state(*state));
    // The flush fails again because the cut line is still owed. The newer line has to wait behind
    // it, or the order checked at the end would be lost.
    ASSERT_EQ(state->try_enqueue({{"kind", "meanwhile"}}, false), "queued");
    EXPECT_FALSE(flush_state(*state));
    seams.files->room_for(std::nullopt);
    ASSERT_EQ(state->try_enqueue({{"kind", "after"}}, false), "queued");
    ASSERT_TRUE(flush_state(*state));
    stop(*state);
    const auto written = kinds(dir.path());
    // The last four records show that nothing was lost, doubled or reordered across the two failed
    // flushes.
    EXPECT_EQ(std::vector<std::string>(written.end() - 4, written.end()),
              (std::vector<std::string>{"cut", "meanwhile", "after", "shutdown"}));
  }
  {
    parlino::test::TempDir folder;
    auto started = start(test_config(), folder.path(), seams.environment());
    ASSERT_TRUE(started);
    ASSERT_TRUE(flush_state(**started));
    ASSERT_EQ((*started)->try_enqueue(cut, false), "queued");
    // The room shrinks after the enqueue: a lone normal line does not wake the writer, so the
    // record is still waiting when the stop has to write it.
    seams.files->room_for(100);
    stop(**started);
    seams.files->room_for(std::nullopt);
    // The shutdown record is missing as well, since the disk was still full while the writer
    // stopped.
    EXPECT_EQ(kinds(folder.path()).back(), "startup") << "the cut line is not left behind";
  }
  parlino::test::TempDir full;
  // Ten bytes are too few for the marker's JSON, so start() fails as a whole and must take its
  // partly written file away. Left behind, it would look like a run that had ended badly.
  seams.files->room_for(10);
  auto refused = start(test_config(), full.path(), seams.environment());
  seams.files->room_for(std::nullopt);
  EXPECT_FALSE(refused);
  EXPECT_TRUE(names(full.path(), "run-").empty()) << "a marker that could not be written is removed";
}

}  // namespace
}  // namespace parlino::development_log::test
