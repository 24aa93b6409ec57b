// The query layer on the simulated element world: deadlines and cancellation, bounded readers,
// rectangle predicates and the main-thread hand-off.
#include <cmath>
#include <condition_variable>
#include <deque>
#include <thread>

#include "sim_desktop.h"

namespace parlino::context::test {
namespace {

using namespace std::chrono_literals;

class QueryTest : public SimDesktop {};

KeepGoing answering(bool answer) { return std::make_shared<const std::function<bool()>>([answer] { return answer; }); }

TEST_F(QueryTest, APassedDeadlineFailsBeforeTheCancelCallback) {
  Query q(now() - 1ms, answering(false));
  auto checked = q.check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "macOS accessibility query timed out");
  EXPECT_EQ(capture_error_kind(checked.error()), "native_query_timeout_or_unavailable");
  auto cancelled = Query(now() + 1s, answering(false)).check();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context request was cancelled");
  EXPECT_EQ(capture_error_kind(cancelled.error()), "cancelled");
}

TEST_F(QueryTest, AValueReturnedAfterTheDeadlineFailsAndIsReleased) {
  ax->script(app, "AXFocusedWindow", {Answer{ax::kSuccess, SimAccessibility::ref(window), kQueryBudget + 100ms}});
  auto before = ax->live_handles();
  auto q = Query::start();
  auto app_element = q.app(kPid).value();
  auto read = q.optional(app_element, "AXFocusedWindow");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "macOS accessibility query timed out");
  app_element.reset();
  EXPECT_EQ(ax->live_handles(), before);
}

TEST_F(QueryTest, MissingAndUnsupportedAttributes) {
  auto q = Query::start();
  auto element = q.app(kPid).value();
  EXPECT_FALSE(q.optional(element, "AXNothing").value());
  ax->set_code(app, "AXEmpty", ax::kNoValue);
  EXPECT_FALSE(q.optional(element, "AXEmpty").value());
  auto required = q.attr(element, "AXNothing");
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().message(), "required accessibility attribute AXNothing is unavailable");
  struct Case {
    int code;
    std::string message;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {ax::kApiDisabled, "macOS Accessibility permission is disabled (read accessibility attribute)",
       "accessibility_denied"},
      {ax::kCannotComplete, "macOS accessibility provider timed out or is unavailable (read accessibility attribute)",
       "native_query_timeout_or_unavailable"},
      {ax::kInvalidElement, "the original accessibility object no longer exists (read accessibility attribute)",
       "unknown"},
      {-25299, "macOS accessibility error -25299 (read accessibility attribute)", "unknown"},
  };
  for (const auto& c : cases) {
    ax->set_code(app, "AXFailing", c.code);
    auto r = q.optional(element, "AXFailing");
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(capture_error_kind(r.error()), c.kind);
  }
}

TEST_F(QueryTest, StringLimitsCountUnitsBeforeCopying) {
  struct Case {
    ax::Value value;
    std::size_t limit;
    std::optional<std::string> text;  // none: refused
  };
  std::u16string astral;
  for (int i = 0; i < 5; ++i) astral += u"\U0001F600";
  const std::vector<Case> cases = {
      {SimAccessibility::text(u"abcdefghijk"), 10, std::nullopt},
      {SimAccessibility::text(u"abcdefghij"), 10, "abcdefghij"},
      {SimAccessibility::text(astral), 10, "😀😀😀😀😀"},
      {ax::Value{ax::Text{std::string("😀😀😀😀😀😀😀😀😀😀😀")}}, 10, std::nullopt},  // code points
      {SimAccessibility::text(std::u16string(1, char16_t(0xD800))), 10, std::nullopt},
      {ax::Value{std::int64_t(3)}, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = string(c.value, c.limit);
    EXPECT_EQ(r.has_value(), c.text.has_value());
    if (r && c.text) {
      EXPECT_EQ(*r, *c.text);
    }
  }
  EXPECT_EQ(string(cases[0].value, 10).error().message(), "AX string exceeds the read limit");
  EXPECT_EQ(string(cases[4].value, 10).error().message(), "AX text contains invalid UTF-16");
}

TEST_F(QueryTest, MetadataAnswersUrlsAndDropsOverLongTitles) {
  ax->set(window, "AXDocument", ax::Value{ax::Url{"file:///tmp/notes.txt"}});
  ax->set(window, "AXLongTitle", SimAccessibility::text(std::u16string(600, u'x')));
  ax->set(window, "AXEmptyTitle", SimAccessibility::text(u""));
  auto q = Query::start();
  auto element = q.child(q.app(kPid).value(), "AXFocusedWindow").value();
  EXPECT_EQ(metadata(q, element, "AXDocument", 4096).value(), "file:///tmp/notes.txt");
  EXPECT_EQ(metadata(q, element, "AXLongTitle", 512).value(), std::nullopt);
  EXPECT_EQ(metadata(q, element, "AXEmptyTitle", 512).value(), std::nullopt);
  EXPECT_EQ(metadata(q, element, "AXTitle", 512).value(), "notes.txt");
}

TEST_F(QueryTest, RectanglePredicates) {
  const double nan = std::nan("");
  ax::Rect a{10, 10, 100, 50};
  EXPECT_TRUE(same_geometry(a, {11, 11, 101, 51}));
  EXPECT_FALSE(same_geometry(a, {11.0001, 10, 100, 50}));
  EXPECT_FALSE(same_geometry(a, {nan, 10, 100, 50}));
  EXPECT_TRUE(contains_rect(a, a));
  EXPECT_FALSE(contains_rect(a, {9, 10, 10, 10}));
  EXPECT_FALSE(intersect_rect(a, {110, 10, 20, 20}));  // shares an edge only
  auto overlap = intersect_rect(a, {50, 20, 100, 100});
  ASSERT_TRUE(overlap);
  EXPECT_EQ(overlap->x, 50);
  EXPECT_EQ(overlap->width, 60);
  EXPECT_EQ(overlap->height, 40);
  EXPECT_FALSE(usable({0, 0, 0, 10}));
  EXPECT_FALSE(usable({1e308, 0, 1e308, 10}));
}

// A main thread that takes jobs from a queue, blocked until the test lets it go.
struct BusyMain {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::move_only_function<void()>> jobs;
  bool busy = true, stop = false;
  std::thread thread{[this] {
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return stop || (!busy && !jobs.empty()); });
      if (stop && jobs.empty()) return;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }};
  bool post(std::move_only_function<void()> job) {
    std::lock_guard lock(m);
    jobs.push_back(std::move(job));
    cv.notify_all();
    return true;
  }
  void release() {
    std::lock_guard lock(m);
    busy = false;
    cv.notify_all();
  }
  ~BusyMain() {
    {
      std::lock_guard lock(m);
      stop = true;
      busy = false;
      cv.notify_all();
    }
    thread.join();
  }
};

TEST_F(QueryTest, ABusyMainThreadFailsTheCallerAndNeverRunsTheWork) {
  BusyMain main;
  std::atomic<int> ran{0};
  auto post = [&](std::move_only_function<void()> job) { return main.post(std::move(job)); };
  // From a thread other than the main one (the test's own thread may be registered as main).
  Result<int> r = fail("not run");
  std::thread([&] {
    r = on_main<int>(post, [&]() -> Result<int> {
      ++ran;
      return 1;
    });
  }).join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "macOS main thread did not answer the native window query");
  EXPECT_EQ(capture_error_kind(r.error()), "native_query_timeout_or_unavailable");
  main.release();
  std::atomic<bool> drained{false};
  main.post([&] { drained = true; });
  while (!drained) std::this_thread::yield();
  EXPECT_EQ(ran.load(), 0);
  Result<int> answered = fail("not run");
  std::thread([&] { answered = on_main<int>(post, []() -> Result<int> { return 7; }); }).join();
  EXPECT_EQ(answered.value(), 7);
}

}  // namespace
}  // namespace parlino::context::test
