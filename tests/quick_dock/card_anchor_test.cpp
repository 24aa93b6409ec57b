// Card placement over the capsule, the quick dock's pill or the capsule's slot, on the headless shell.
#include <gtest/gtest.h>

#include "shell/headless/headless_shell.h"
#include "quick_dock/card_anchor.h"

namespace parlino::quick_dock::card_anchor {
namespace {

using shell::Monitor;
using shell::Position;
using shell::Rect;

class CardAnchorTest : public ::testing::Test {
 protected:
  CardAnchorTest() : headless(shell::ShellConfig{}, shell::Handlers{}) {
    EXPECT_TRUE(headless.start());
    // A primary monitor at scale 1 and a second one at scale 2 to its right.
    headless.set_monitors({Monitor{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0},
                           Monitor{{1920, 0, 3840, 2160}, {1920, 0, 3840, 2112}, 2.0}},
                          0);
  }
  shell::Window window(std::string label, Position at, shell::Size size, bool visible = true) {
    shell::WindowOptions o{.label = std::move(label), .url = "/index.html", .size = size, .visible = visible};
    auto w = headless.app().create_window(o);
    EXPECT_TRUE(w);
    EXPECT_TRUE(w->set_outer_position(at));
    return *w;
  }
  shell::Window card(std::string label = "answer-card") { return window(std::move(label), {0, 0}, {10, 10}); }

  shell::HeadlessShell headless;
};

TEST_F(CardAnchorTest, OverTheCapsuleOnItsMonitor) {
  // The capsule host on the second monitor: 460 x 218 logical, 920 x 436 physical.
  auto bar = window("voice-bar", {3840 - 460, 2112 - 6 - 436}, {460, 218});
  ASSERT_TRUE(bar.set_inner_size({920, 436}));
  auto c = card();
  auto origin = place(headless.app(), c, 700, 450);
  ASSERT_TRUE(origin) << origin.error().message();
  EXPECT_EQ(origin->source, "voice_capsule");
  EXPECT_EQ(headless.record("answer-card")->inner_size, (shell::Size{1400, 900}));
  EXPECT_EQ(headless.record("answer-card")->position, (Position{3840 - 700, 2112 - 6 - 900}));
  EXPECT_EQ(origin->y, 450 - 34);
  EXPECT_EQ(origin->x, (700 - 116) / 2.0);
  EXPECT_EQ(card_capsule_origin(c), origin.value());
}

TEST_F(CardAnchorTest, OnTheDockPillWhereItsWidthSays) {
  struct Case {
    int dock_width;
    double anchor_centre;  // logical, from the dock's left edge
  };
  for (auto [width, centre] : {Case{150, 75}, Case{300, 110}}) {
    auto dock = window("quick-dock", {500, 900}, {width, 70});
    auto c = card("rewrite-toast");
    auto origin = place(headless.app(), c, 280, 144);
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->source, "dock_pill");
    const int left = headless.record("rewrite-toast")->position->x;
    EXPECT_EQ(left + origin->x + 20, 500 + centre) << width;
    EXPECT_EQ(headless.record("rewrite-toast")->position->y + 144, 1040 - 7);
    EXPECT_EQ(origin->y, 144 - 6);
    ASSERT_TRUE(dock.destroy());
    ASSERT_TRUE(c.destroy());
  }
}

TEST_F(CardAnchorTest, OnTheSlotAndInsideTheWorkArea) {
  // The pointer off every monitor: the primary monitor's slot.
  headless.set_cursor({-5000, -5000});
  auto c = card("dictionary-notice");
  auto origin = place(headless.app(), c, 280, 100);
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->source, "capsule_slot");
  EXPECT_EQ(headless.record("dictionary-notice")->position, (Position{960 - 140, 1040 - 3 - 100}));

  // A card wider than the work area keeps to its left edge.
  auto wide = card("answer-card");
  origin = place(headless.app(), wide, 2500, 300);
  ASSERT_TRUE(origin);
  EXPECT_EQ(headless.record("answer-card")->position->x, 0);
  EXPECT_EQ(origin->x, 960 - 58);

  // Growing by 40 keeps the bottom edge and the centre; the anchor stays where it was on screen.
  const auto before = *card_capsule_origin(c);
  ASSERT_TRUE(resize_in_place(c, 280, 140));
  EXPECT_EQ(headless.record("dictionary-notice")->position, (Position{960 - 140, 1040 - 3 - 140}));
  EXPECT_EQ(card_capsule_origin(c)->y, before.y + 40);

  headless.set_monitors({}, std::nullopt);
  auto lost = card("other-card");
  auto failed = place(headless.app(), lost, 100, 100);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), kNoMonitor);
  EXPECT_FALSE(card_capsule_origin(lost));
}

}  // namespace
}  // namespace parlino::quick_dock::card_anchor
