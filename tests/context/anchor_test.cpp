// Voice insertion anchors: the fingerprint, its refusals and the reader thread's bounds.
#include <condition_variable>
#include <thread>

#include "context/anchor.h"
#include "sim_desktop.h"

namespace parlino::context::test {
namespace {

using namespace std::chrono_literals;

class AnchorTest : public SimDesktop {};

// Wall time of a call.
template <class F>
std::chrono::milliseconds timed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST_F(AnchorTest, FingerprintsTheCaretAndTheFieldLength) {
  auto target = captured();
  auto anchor = observe_voice_insertion_anchor(target);
  ASSERT_TRUE(anchor);
  EXPECT_EQ(*anchor, (VoiceInsertionAnchor{5, 0, kWindow, kPid, target.binding_id, 11}));
  EXPECT_EQ(observe_voice_insertion_anchor(target), anchor);
  set_text(field, u"hello, world");
  caret(field, 6);
  EXPECT_NE(observe_voice_insertion_anchor(target), anchor);
  caret(field, 12);
  EXPECT_EQ(observe_voice_insertion_anchor(target)->caret, 12u);
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> refusals = {
      {"a selection", [&] { select(field, 0, 5); }},
      {"caret beyond the text", [&] { caret(field, 13); }},
      {"focus moved", [&] { focus(label); }},
      {"slow application",
       [&] { ax->script(field, "AXNumberOfCharacters", {Answer{0, ax::Value{std::int64_t(12)}, kAnchorWait + 50ms}}); }},
      {"binding expired", [&] { ax->advance(3601s); }},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto fresh = captured();
    c.arrange();
    EXPECT_EQ(observe_voice_insertion_anchor(fresh), std::nullopt);
    focus(field);
    set_text(field, u"hello, world");
    caret(field, 6);
  }
}

TEST_F(AnchorTest, OneReadRunsOneWaitsAndAThirdIsRefusedAtOnce) {
  auto target = captured();
  std::mutex m;
  std::condition_variable cv;
  bool reading = false, released = false;
  ax->on_read([&](NodeId node, std::string_view name) {
    if (node != field || name != "AXNumberOfCharacters") return;
    std::unique_lock lock(m);
    reading = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  });
  std::optional<VoiceInsertionAnchor> first;
  std::chrono::milliseconds first_wait{};
  std::thread caller([&] { first_wait = timed([&] { first = observe_voice_insertion_anchor(target); }); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return reading; });
  }
  std::optional<VoiceInsertionAnchor> second, third;
  auto second_wait = timed([&] { second = observe_voice_insertion_anchor(target); });  // stays queued
  auto third_wait = timed([&] { third = observe_voice_insertion_anchor(target); });
  caller.join();  // the first caller gives up while the read is still held
  {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
  ax->on_read({});
  EXPECT_EQ(first, std::nullopt);
  EXPECT_EQ(second, std::nullopt);
  EXPECT_EQ(third, std::nullopt);
  // The first two gave up on their own, while the read was still held, after their whole bound;
  // the third did not wait for one.
  EXPECT_GE(first_wait, kAnchorWait);
  EXPECT_GE(second_wait, kAnchorWait);
  EXPECT_LT(third_wait, second_wait);
  // The reader is free again once both queued reads are done.
  std::optional<VoiceInsertionAnchor> again;
  for (int i = 0; i < 500 && !again; ++i) {
    again = observe_voice_insertion_anchor(target);
    if (!again) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace parlino::context::test
