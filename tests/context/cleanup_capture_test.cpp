#include <dirent.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "context/cleanup/capture.h"
#include "context/text.h"
#include "core/log.h"
#include "history/external.h"
#include "sim_desktop.h"

namespace parlino::context::cleanup {

void PrintTo(const CaptureStats& s, std::ostream* os) {
  *os << s.status << "/" << s.stage << "/" << s.error_code << "/" << s.input_status << " chars " << s.text_chars;
}

namespace {

using namespace std::chrono_literals;
using platform::sim::NodeId;
using platform::sim::SimAccessibility;
using test::SimDesktop;

std::atomic<std::int64_t> NOW_MS{1'000'000};
std::chrono::steady_clock::time_point test_now() {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(NOW_MS.load()));
}
std::chrono::steady_clock::time_point at(std::int64_t ms) {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
}

// Threads of this process whose name starts with the worker's name.
int worker_threads() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    n += name.starts_with("parlino-cleanup");
  }
  closedir(dir);
  return n;
}

CaptureStats row(std::string_view status, std::string_view stage = "created", std::string_view code = "none") {
  CaptureStats stats;
  stats.status = status;
  stats.stage = stage;
  stats.error_code = code;
  return stats;
}

// Waits (bounded) until the worker has finished with its request.
void wait_worker_idle() {
  for (int i = 0; i < 5000 && worker_busy(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(worker_busy());
}

class CleanupCaptureTest : public SimDesktop {
 protected:
  CleanupCaptureTest() {
    configure_cleanup_context(true);
    set_capture_clock(&test_now);
  }
  ~CleanupCaptureTest() override {
    wait_worker_idle();
    set_capture_clock(nullptr);
    configure_cleanup_context(true);
  }

  // Runs the capture on this thread for a fresh pending handle.
  CleanupContextCapture capture_here(std::int64_t started_ms) {
    auto handle = CleanupContextCapture::empty("pending", false);
    capture_portable(CaptureRequest{captured(), "rec-1", at(started_ms), handle.inner()});
    return handle;
  }
};

TEST_F(CleanupCaptureTest, ARequestIsLiveForLessThanItsBudget) {
  auto handle = CleanupContextCapture::empty("pending", false);
  CaptureRequest request{TargetContext{}, "rec", at(NOW_MS.load()), handle.inner()};
  NOW_MS += kCaptureBudget.count() - 1;
  EXPECT_TRUE(request.live());
  NOW_MS += 1;
  EXPECT_FALSE(request.live());
  request.started = test_now();
  handle.freeze();
  EXPECT_FALSE(request.live());
}

TEST_F(CleanupCaptureTest, ACaptureStoresTheFieldAroundTheCaret) {
  const auto started = NOW_MS.load();
  ax->on_read([](NodeId, std::string_view) { NOW_MS += 1; });
  auto handle = capture_here(started);
  const auto stats = handle.stats();
  EXPECT_EQ(stats.status, "partial");
  EXPECT_EQ(stats.stage, "input");
  EXPECT_EQ(stats.error_code, "none");
  EXPECT_EQ(stats.input_status, "ready");
  EXPECT_EQ(stats.nodes, 1u);
  EXPECT_EQ(stats.calls, 1u);
  EXPECT_EQ(stats.text_chars, 34u);  // "hello", " world" and the nearby label
  EXPECT_FALSE(stats.truncated);
  EXPECT_EQ(stats.elapsed_ms, static_cast<std::uint64_t>(NOW_MS.load() - started));
  const auto record = handle.freeze().value();
  EXPECT_EQ(record.input.before, (TextFragment{"hello", false, false}));
  EXPECT_EQ(record.input.selected, std::nullopt);
  EXPECT_EQ(record.input.after, (TextFragment{" world", false, false}));
  EXPECT_EQ(record.document.window_title, (TextFragment{"notes.txt", false, false}));
  ASSERT_EQ(record.nearby_text.size(), 1u);
  EXPECT_EQ(record.nearby_text[0].fragment.text, "Subject: quarterly plan");
  EXPECT_EQ(record.nearby_text[0].source, NearbyTextSource::VisibleWindow);
}

TEST_F(CleanupCaptureTest, AMetadataOnlyFieldGivesADocumentCapture) {
  focus(label);
  auto handle = capture_here(NOW_MS.load());
  const auto stats = handle.stats();
  EXPECT_EQ(stats.status, "partial");
  EXPECT_EQ(stats.stage, "document");
  EXPECT_EQ(stats.input_status, "not_editable");
  const auto record = handle.freeze().value();
  EXPECT_FALSE(record.input.before || record.input.selected || record.input.after);
  EXPECT_EQ(record.document.window_title, (TextFragment{"notes.txt", false, false}));
}

TEST_F(CleanupCaptureTest, FailedCapturesWriteTheirRow) {
  struct Case {
    std::string what;
    bool arrange_first;
    std::function<void()> arrange;
    std::string_view status, stage, code;
  };
  const Case cases[] = {
      {"window gone", false, [this] { windows->set_windows({}); }, "target_changed", "anchor",
       "native_target_changed"},
      {"secure field", true, [this] { focus(password); }, "provider_error", "input", "accessibility_unavailable"},
      {"neither selection nor caret", true, [this] { ax->unset(field, "AXSelectedTextRange"); }, "unavailable",
       "input", "caret_unavailable"},
      {"empty field", true, [this] {
         set_text(field, u" ");
         caret(field, 0);
         ax->set(window, "AXTitle", SimAccessibility::text("  "));
         ax->set(label, "AXValue", SimAccessibility::text(" "));
       }, "empty", "input", "no_context"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.arrange_first) c.arrange();
    const TargetContext target = captured();
    if (!c.arrange_first) c.arrange();
    auto handle = CleanupContextCapture::empty("pending", false);
    capture_portable(CaptureRequest{target, "rec", test_now(), handle.inner()});
    const auto stats = handle.stats();
    EXPECT_EQ(stats.status, c.status);
    EXPECT_EQ(stats.stage, c.stage);
    EXPECT_EQ(stats.error_code, c.code);
    EXPECT_EQ(handle.freeze(), std::nullopt);
    // Restore the desktop for the next case.
    windows->set_windows({platform::WindowEntry{test::kWindow, test::kPid, 0, test::kWindowRect}});
    focus(field);
    set_text(field, u"hello world");
    caret(field, 5);
    ax->set(window, "AXTitle", SimAccessibility::text("notes.txt"));
    set_text(label, u"Subject: quarterly plan");
  }
}

TEST_F(CleanupCaptureTest, FocusMovingAfterTheReadFailsTheProof) {
  const TargetContext target = captured();
  int reads = 0;
  ax->on_read([&](NodeId, std::string_view) { ++reads; });
  ASSERT_EQ(revalidate(target).verdict, TargetRevalidation::Valid);
  ASSERT_TRUE(capture_cleanup_text(target, kCaptureTextLimit, {}));
  const int read_done = std::exchange(reads, 0);
  ax->on_read([&](NodeId, std::string_view) {
    if (++reads == read_done + 1) focus(label);
  });
  auto handle = CleanupContextCapture::empty("pending", false);
  capture_portable(CaptureRequest{target, "rec", test_now(), handle.inner()});
  ax->on_read({});
  EXPECT_EQ(handle.stats(), row("target_changed", "input", "focus_changed"));
  EXPECT_EQ(handle.freeze(), std::nullopt);
}

TEST_F(CleanupCaptureTest, ACaptureThatTurnsLateStoresNothing) {
  // The liveness callback stops the read midway.
  ax->on_read([](NodeId, std::string_view) { NOW_MS += 100; });
  auto stopped = capture_here(NOW_MS.load());
  EXPECT_EQ(stopped.stats().status, "provider_error");
  EXPECT_EQ(stopped.stats().error_code, "accessibility_unavailable");

  // The budget ends during the last read of a capture, after the text was read: nothing is stored.
  ax->on_read({});
  const TargetContext target = captured();
  int reads = 0;
  ax->on_read([&](NodeId, std::string_view) { ++reads; });
  auto baseline = CleanupContextCapture::empty("pending", false);
  capture_portable(CaptureRequest{target, "rec", test_now(), baseline.inner()});
  ASSERT_EQ(baseline.stats().status, "partial");
  const int total = std::exchange(reads, 0);
  auto late = CleanupContextCapture::empty("pending", false);
  const auto started = NOW_MS.load();
  ax->on_read([&](NodeId, std::string_view) {
    if (++reads == total) NOW_MS.store(started + kCaptureBudget.count());
  });
  capture_portable(CaptureRequest{target, "rec", at(started), late.inner()});
  ax->on_read({});
  EXPECT_EQ(late.stats().status, "pending");
  EXPECT_EQ(late.freeze(), std::nullopt);
  EXPECT_EQ(late.stats().status, "not_ready");
  EXPECT_EQ(late.stats().error_code, "source_sealed");
}

TEST_F(CleanupCaptureTest, TheWorkerTakesOneCaptureAtATime) {
  const TargetContext target = captured();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  ax->on_read([&](NodeId, std::string_view) {
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
  });
  auto one = CleanupContextCapture::create(target, "rec-1");
  entered.get_future().wait();
  auto two = CleanupContextCapture::create(target, "rec-2");
  EXPECT_EQ(two.stats(), row("busy", "worker", "worker_busy"));
  release.set_value();
  wait_worker_idle();
  EXPECT_EQ(one.stats().status, "partial");
  EXPECT_TRUE(one.freeze());
  EXPECT_EQ(worker_threads(), 1);
}

TEST_F(CleanupCaptureTest, TheSwitchInvalidatesEarlierHandles) {
  const TargetContext target = captured();
  const auto epoch = cleanup_epoch();
  auto old = CleanupContextCapture::empty("pending", false);
  configure_cleanup_context(false);
  configure_cleanup_context(true);
  configure_cleanup_context(true);
  EXPECT_EQ(cleanup_epoch(), epoch + 2);
  EXPECT_EQ(worker_threads(), 1);
  old.start(target, "rec-old");
  EXPECT_EQ(old.stats(), row("invalidated", "created", "invalidated"));
  EXPECT_FALSE(old.inner()->started.load());
  EXPECT_EQ(old.freeze(), std::nullopt);
  EXPECT_EQ(old.stats().stage, "freeze");

  auto fresh = CleanupContextCapture::create(target, "rec-new");
  wait_worker_idle();
  EXPECT_EQ(fresh.stats().status, "partial");
  EXPECT_TRUE(fresh.freeze());
}

TEST_F(CleanupCaptureTest, StartRefusalsFollowTheTableOrder) {
  const TargetContext target = captured();
  struct Case {
    std::string what;
    std::function<CleanupContextCapture()> make;
    CaptureStats stats;
  };
  const Case cases[] = {
      {"disabled", [] {
         auto h = CleanupContextCapture::empty("pending", true);
         configure_cleanup_context(false);
         return h;
       }, row("disabled", "created", "disabled")},
      {"cancelled beats frozen", [] {
         auto h = CleanupContextCapture::empty("pending", false);
         h.cancel();
         return h;
       }, row("cancelled", "created", "cancelled")},
      {"frozen", [] { return CleanupContextCapture::empty("pending", true); },
       row("not_ready", "created", "source_sealed")},
  };
  for (const auto& c : cases) {
    auto handle = c.make();
    handle.start(target, "rec");
    EXPECT_EQ(handle.stats(), c.stats) << c.what;
    configure_cleanup_context(true);
  }
  // The program's own window is never read.
  TargetContext own = target;
  own.pid = static_cast<std::uint32_t>(::getpid());
  auto self = CleanupContextCapture::create(own, "rec-self");
  EXPECT_FALSE(worker_busy());
  EXPECT_EQ(self.freeze(), std::nullopt);
  EXPECT_EQ(self.stats().status, "self_window");
}

TEST_F(CleanupCaptureTest, FreezeCancelAndTheSwitchWithdrawTheContext) {
  auto handle = capture_here(NOW_MS.load());
  auto twice = CleanupContextCapture::create(captured(), "rec-2");
  twice.start(captured(), "rec-2");  // a second start posts nothing
  wait_worker_idle();
  ASSERT_TRUE(twice.freeze());
  twice.cancel();
  EXPECT_EQ(twice.frozen(), std::nullopt);
  EXPECT_EQ(twice.stats().status, "cancelled");

  ASSERT_TRUE(handle.freeze());
  EXPECT_EQ(handle.freeze(), handle.frozen());
  configure_cleanup_context(false);
  EXPECT_EQ(handle.frozen(), std::nullopt);
  EXPECT_EQ(handle.freeze(), std::nullopt);
  CaptureStats disabled = row("disabled", "freeze", "disabled");
  disabled.input_status = "ready";
  disabled.nodes = disabled.calls = 1;
  disabled.text_chars = 34;
  EXPECT_EQ(handle.stats(), disabled);
}

TEST_F(CleanupCaptureTest, SnapshotsAndTheRegistry) {
  CleanupContextV1 stored;
  stored.document.window_title = TextFragment{"notes", false, false};
  auto retry = CleanupContextCapture::from_snapshot(stored);
  EXPECT_EQ(retry.frozen(), stored);
  EXPECT_EQ(retry.stats(), row("history", "history"));
  stored.input.before = TextFragment{std::string(1501, 'b'), false, false};
  auto invalid = CleanupContextCapture::from_snapshot(stored);
  EXPECT_EQ(invalid.frozen(), std::nullopt);
  EXPECT_EQ(invalid.stats().status, "history");
  EXPECT_EQ(invalid.stats().stage, "history");

  // Installed into the history seam: deleting a recording cancels both of its retry handles.
  history::external::install_cleanup_context(configure_cleanup_context, invalidate_cleanup_context_recordings);
  retry.bind_recording("rec-9");
  retry.bind_recording("rec-9");
  invalid.bind_recording("rec-9");
  retry.bind_recording("");
  auto other = CleanupContextCapture::from_snapshot(std::nullopt);
  other.bind_recording("rec-10");
  const std::string ids[] = {"rec-9"};
  history::external::invalidate_cleanup_context_recordings(ids);
  EXPECT_EQ(retry.frozen(), std::nullopt);
  EXPECT_EQ(retry.stats().status, "cancelled");
  EXPECT_EQ(invalid.stats().status, "cancelled");
  EXPECT_EQ(other.stats().status, "history");
  // A recording whose handles are gone does nothing.
  { CleanupContextCapture::from_snapshot(std::nullopt).bind_recording("rec-11"); }
  const std::string gone[] = {"rec-11"};
  invalidate_cleanup_context_recordings(gone);
  history::external::install({});
}

TEST_F(CleanupCaptureTest, TheAttachmentDecision) {
  auto available = capture_here(NOW_MS.load());
  available.freeze();
  auto pending = CleanupContextCapture::empty("pending", false);
  auto cancelled = CleanupContextCapture::empty("pending", false);
  cancelled.cancel();
  auto failed = CleanupContextCapture::empty("pending", false);
  failed.set_failure("provider_error", "accessibility_unavailable");
  failed.freeze();
  const CleanupContextPolicy policy{1, 600};
  auto changed = [] { return Result<void>(fail("sign_in_required")); };
  struct Case {
    std::string_view purpose;
    bool cleaning;
    bool task_cancelled;
    std::function<Result<void>()> ensure;
    std::optional<CleanupContextPolicy> policy;
    const CleanupContextCapture* capture;
    std::string_view reason;
  };
  const Case cases[] = {
      {"assistant_voice", true, false, {}, policy, &available, "mode_excluded"},
      {"dictation", false, false, {}, policy, &available, "mode_excluded"},
      {"dictation", true, true, {}, policy, &available, "cancelled"},
      {"dictation", true, false, changed, policy, &available, "account_changed"},
      {"dictation", true, false, {}, CleanupContextPolicy{1, 0}, &available, "unsupported_policy"},
      {"dictation", true, false, {}, std::nullopt, &available, "unsupported_policy"},
      {"dictation", true, false, {}, policy, nullptr, "no_capture"},
      {"dictation", true, false, {}, policy, &pending, "not_frozen"},
      {"dictation", true, false, {}, policy, &cancelled, "cancelled"},
      {"dictation", true, false, {}, policy, &failed, "unavailable"},
      {"dictation", true, false, {}, policy, &available, "available"},
  };
  for (const auto& c : cases) {
    log::Capture logs("info");
    const auto out = decide_attachment({c.purpose, c.cleaning, c.task_cancelled, c.ensure, c.policy, c.capture,
                                        "task-1", "rec-1"});
    EXPECT_EQ(out.reason, c.reason);
    EXPECT_EQ(out.context.has_value(), c.reason == "available") << c.reason;
    const auto events = logs.with_message("Cleanup context attachment frozen for voice task");
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    auto field = [&](std::string_view name) { return e.field(name)->to_string(); };
    EXPECT_EQ(field("reason"), c.reason);
    EXPECT_EQ(field("outcome"), out.context ? "attached" : "omitted");
    EXPECT_EQ(field("task_id"), "task-1");
    EXPECT_EQ(field("recording_id"), "rec-1");
    EXPECT_EQ(field("stage"), "finish");
    EXPECT_EQ(field("policy_supported"), c.policy && c.policy->max_payload_bytes ? "true" : "false");
    EXPECT_EQ(field("cleanup_context_max_payload_bytes"), c.policy ? std::to_string(c.policy->max_payload_bytes) : "0");
    EXPECT_EQ(field("payload_bytes"), out.context ? std::to_string(out.context->payload_bytes()) : "0");
    // "notes.txt" (9) + "hello" + " world" (11) + the nearby text (23).
    EXPECT_EQ(field("text_chars"), out.context ? "43" : "0");
  }
}

}  // namespace
}  // namespace parlino::context::cleanup
