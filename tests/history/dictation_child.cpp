// The child program of the dictation crash test. It works on the history store of the test data
// root (PARLINO_TEST_DATA_ROOT). It reads commands, one a line, and runs each in a worker forked
// from itself while no thread of its own runs (a new run id, without loading the program again):
// the worker first writes "worker <pid>", and once it is gone the program writes
// "ended <exit status>" or "ended killed". Before each step a worker writes
// "step <name> <recording>" and waits for an empty line on its input (one byte, so that a killed
// worker takes all of it or nothing), so the test can kill it right there or let it go on into the
// step; what a step achieved is written as soon as it is known ("synced <recording> <samples>",
// "archived <recording>", "committed <recording>").
//
//   dictate <seed> <count>  records the script's dictations with the real capture writer and
//                           finishes each as the voice-finish worker does: protection, archive and
//                           commit (in the script's order), capture clean-up, delivery claim and
//                           annotation, release of the protection.
//   retry <seed> <index>    retries that dictation's entry as a history operation does: the row
//                           taken into "processing", the operation's work, its output saved;
//                           reports "retried <index>".
//   delete <seed> <index>   deletes that dictation's entry as the History view does; the step
//                           "remove" comes between the deletion's commit and its file removal;
//                           reports "deleted <index>".
//   recover                 the start-up recovery: the store opened, history operations left
//                           processing swept, then the set-up step "cached_account_recovery" for
//                           the account; reports "restored <count>".
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "app/account_tasks.h"
#include "audio/recovery.h"
#include "core/log.h"
#include "core/uuid.h"
#include "history/audio_archive.h"
#include "history/external.h"
#include "history/store.h"
#include "history/voice_finish.h"
#include "output_mode/output_selection.h"
#include "dictation_script.h"

namespace {

using namespace parlino;
namespace crash = parlino::test::crash;

void say(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(3);
}

// A line of standard input, read byte by byte so that nothing after it is taken from the next
// reader; none at the end of the input.
std::optional<std::string> read_line() {
  std::string line;
  for (char c = 0;;) {
    if (::read(STDIN_FILENO, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// Announces the step and waits until the test lets it run.
void step(std::string_view name, std::uint64_t recording) {
  say(fmt::format("step {} {}", name, recording));
  if (!read_line()) std::_Exit(3);
}

[[noreturn]] void fail(std::string_view what, const Error& error) {
  std::fputs(fmt::format("{}: {}\n", what, error.report()).c_str(), stderr);
  std::_Exit(1);
}

template <class T>
T need(Result<T> result, std::string_view what) {
  if (!result) fail(what, result.error());
  return std::move(*result);
}

void need(Result<void> result, std::string_view what) {
  if (!result) fail(what, result.error());
}

// The writer's syncs, reported with the number of samples on disk by then.
struct ReportingSpoolIo : audio::recovery::SpoolIo {
  explicit ReportingSpoolIo(std::uint64_t recording) : recording(recording) {}
  long write(int fd, const void* data, std::size_t size) override {
    const long n = SpoolIo::write(fd, data, size);
    if (n > 0) written += static_cast<std::uint64_t>(n);
    return n;
  }
  int sync(int fd) override {
    const int rc = SpoolIo::sync(fd);
    if (rc == 0) say(fmt::format("synced {} {}", recording, written / 2));
    return rc;
  }
  std::uint64_t recording;
  std::uint64_t written = 0;  // only the writer thread touches it
};

void append(audio::SharedPcm& pcm, std::span<const std::int16_t> chunk) {
  std::lock_guard lock(pcm.mutex);
  if (pcm.data.use_count() > 1) pcm.data = std::make_shared<audio::Samples>(*pcm.data);
  pcm.data->insert(pcm.data->end(), chunk.begin(), chunk.end());
}

// Capture into the spool with the real writer; returns once the writer settled its spool.
void capture(const history::HistoryStore& store, const crash::Dictation& d, std::uint64_t index,
             const std::filesystem::path& spool) {
  step("writer", index);
  auto pcm = std::make_shared<audio::SharedPcm>();
  auto [events, receiver] = rt::channel<audio::AudioEvent>();
  std::mutex mutex;
  std::condition_variable settled_cv;
  bool settled = false;
  auto writer = need(audio::recovery::CaptureRecovery::start(
                         spool, d.id, pcm, std::move(events), std::make_shared<std::atomic<bool>>(false),
                         [&] {
                           need(store.complete_capture_writer(d.id), "complete capture writer");
                           std::lock_guard lock(mutex);
                           settled = true;
                           settled_cv.notify_all();
                         },
                         std::make_shared<ReportingSpoolIo>(index)),
                     "start capture writer");
  const std::span<const std::int16_t> all(d.pcm);
  for (std::size_t c = 0; c < d.chunks; ++c) {
    step("append", index);
    const std::size_t from = all.size() * c / d.chunks, to = all.size() * (c + 1) / d.chunks;
    append(*pcm, all.subspan(from, to - from));
  }
  step("stop", index);
  { auto stopping = std::move(writer); }
  std::unique_lock lock(mutex);
  if (!settled_cv.wait_for(lock, std::chrono::seconds(30), [&] { return settled; })) {
    std::fputs("the capture writer did not stop within 30 s\n", stderr);
    std::_Exit(1);
  }
}

void dictate(const history::HistoryStore& store, std::uint64_t seed, std::uint64_t index) {
  const auto d = crash::dictation(seed, index);
  const output_mode::OutputSelection selection{
      .mode = output_mode::OutputMode::SmartCleanup, .target_language = std::nullopt, .cleanup_profile = {}};
  step("selection", index);
  need(store.save_recording_selection(d.id, crash::kAccount, selection, "voice"), "save selection");
  step("begin", index);
  const auto spool = need(store.begin_capture_recovery(d.id, crash::kAccount, crash::kTargetApp, selection),
                          "begin capture recovery");
  if (!spool) fail("begin capture recovery", Error("history keeps nothing"));
  capture(store, d, index, *spool);

  step("protect", index);
  auto guard = need(store.protect_finishing_recording(d.id), "protect");
  auto archive = [&] {
    step("archive", index);
    const auto outcome = need(store.save_finishing_voice_audio(crash::kAccount, d.id, d.pcm, crash::kTargetApp),
                              "archive");
    if (outcome == history::AudioArchiveOutcome::Saved) say(fmt::format("archived {}", index));
  };
  bool committed = false;
  auto commit = [&] {
    step("commit", index);
    const history::RetainedVoiceFinal final_result{.account = crash::kAccount, .session_id = d.id, .task_id = d.id,
                                                   .target_app = crash::kTargetApp, .raw_text = d.raw_text,
                                                   .final_text = d.final_text, .selection = selection,
                                                   .status = history::FinalStatus::Completed,
                                                   .claim_auto_delivery = true, .append_output_version = true};
    const auto outcome =
        need(store.commit_retained_voice_final_with_error(final_result, std::nullopt, [] { return true; }), "commit");
    committed = outcome.kind == history::VoiceFinalCommit::Kind::Committed;
    if (committed) say(fmt::format("committed {}", index));
  };
  if (d.commit_first) {
    commit();
    archive();
  } else {
    archive();
    commit();
  }
  if (committed) {
    step("cleanup", index);
    store.cleanup_finalized_voice_capture(d.id);
  }
  step("claim", index);
  if (need(store.voice_delivery_claim_current(crash::kAccount, d.id, d.id), "claim")) {
    step("annotate", index);
    (void)need(store.annotate_voice_delivery(crash::kAccount, d.id, d.id, "auto_insert"), "annotate");
  }
  step("release", index);
  { auto released = std::move(guard); }  // the last guard reaps on this thread
}

void retry(std::uint64_t seed, std::uint64_t index) {
  const auto d = crash::dictation(seed, index);
  const auto store = need(history::HistoryStore::open("parlino"), "open store");
  auto connection = need(store.connect(), "connect");
  auto row = need(connection.prepare("SELECT id FROM history WHERE session_id=?1"), "prepare");
  need(row.bind_all(d.id), "bind");
  if (!need(row.step(), "find the entry")) fail("retry", Error("the dictation has no entry"));
  const std::int64_t id = need(row.int64(0), "read the entry");
  const output_mode::OutputSelection selection{
      .mode = output_mode::OutputMode::SmartCleanup, .target_language = std::nullopt, .cleanup_profile = {}};
  step("retry_begin", index);
  const auto operation = need(store.begin_history_operation_snapshot(id, "clean", selection, std::nullopt, d.raw_text),
                              "begin the operation");
  step("retry_run", index);
  const std::string task = Uuid::new_v4().to_string();
  step("retry_save", index);
  need(store.complete_history_operation_with_output(id, operation, task, "smart_cleanup", std::nullopt, d.raw_text,
                                                    "retried " + d.final_text),
       "save the output");
  say(fmt::format("retried {}", index));
  step("exit", index);
}

void remove_entry(std::uint64_t seed, std::uint64_t index) {
  const auto d = crash::dictation(seed, index);
  const auto store = need(history::HistoryStore::open("parlino"), "open store");
  auto connection = need(store.connect(), "connect");
  auto row = need(connection.prepare("SELECT id FROM history WHERE session_id=?1"), "prepare");
  need(row.bind_all(d.id), "bind");
  if (!need(row.step(), "find the entry")) fail("delete", Error("the dictation has no entry"));
  const std::int64_t id = need(row.int64(0), "read the entry");
  // The deletion cancels the recording's captures after its commit, right before it removes files.
  history::external::install_cleanup_context({}, [index](std::span<const std::string>) { step("remove", index); });
  need(store.delete_entry(id), "delete the entry");
  say(fmt::format("deleted {}", index));
  step("exit", index);
}

void recover() {
  step("open", 0);
  const auto store = need(history::HistoryStore::open("parlino"), "open store");
  step("operations", 0);
  need(store.recover_history_operations(), "recover history operations");
  step("recover", 0);
  const auto restored = need(app::recover_cached_account(store, crash::kAccount), "recover");
  say(fmt::format("restored {}", restored));
  step("end", 0);
}

void run(const std::string& command) {
  unsigned long long seed = 0, count = 0;
  if (command == "recover") {
    recover();
  } else if (std::sscanf(command.c_str(), "delete %llu %llu", &seed, &count) == 2) {
    remove_entry(seed, count);
  } else if (std::sscanf(command.c_str(), "retry %llu %llu", &seed, &count) == 2) {
    retry(seed, count);
  } else if (std::sscanf(command.c_str(), "dictate %llu %llu", &seed, &count) == 2) {
    const auto store = need(history::HistoryStore::open("parlino"), "open store");
    for (std::uint64_t i = 0; i < count; ++i) dictate(store, seed, i);
    step("exit", count);
  } else {
    std::fputs(fmt::format("unknown command {:?}\n", command).c_str(), stderr);
    std::_Exit(2);
  }
}

}  // namespace

int main() {
  log::install_stderr_subscriber();
  // No thread of the program's own runs here; a worker ends with _Exit, so that no exit handler
  // of a library waits for a thread of the parent that was not forked.
  while (auto command = read_line()) {
    if (command->empty()) continue;  // a go-ahead meant for a worker killed before it read it
    const pid_t worker = ::fork();
    if (worker < 0) return 1;
    if (worker == 0) {
      say(fmt::format("worker {}", ::getpid()));
      run(*command);
      std::_Exit(0);
    }
    int status = 0;
    while (::waitpid(worker, &status, 0) < 0)
      if (errno != EINTR) return 1;
    say(WIFEXITED(status) ? fmt::format("ended {}", WEXITSTATUS(status)) : std::string("ended killed"));
  }
  return 0;
}
