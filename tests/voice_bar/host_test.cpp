/*
 * Checks how the voice bar's host window is sized and placed and which layout reports are taken.
 * The first three tests call the geometry functions and the layout reader directly, with plain
 * values. The last two go through the fixture's bar: showing a frame places the window on a
 * monitor, and a layout sent with voice_bar_layout then resizes it, provided it carries the
 * current generation.
 */
#include "voice_bar/bar_fixture.h"
#include "voice_bar/host_geometry.h"

namespace parlino::voice_bar::test {
namespace {

VoiceBarFrame frame_with_layout(double width, double height) {
  VoiceBarFrame frame;
  frame.mode = "error";
  frame.layout = VoiceBarLayout{0, "error", std::nullopt, width, height, {}, false};
  return frame;
}

TEST(HostGeometryTest, TheHostSizeFollowsTheLayoutWithinItsBounds) {
  struct Case {
    double width, height;
    host::SizeF wanted;
  };
  // A size inside the bounds passes through; 50x20 is raised to the minimum 116x34 and 480x600 is
  // cut to the maximum 460x218.
  for (auto c : {Case{300, 150, {300, 150}}, Case{50, 20, {116, 34}}, Case{480, 600, {460, 218}}})
    EXPECT_EQ(host::wanted_size(frame_with_layout(c.width, c.height)), c.wanted) << c.width << "x" << c.height;
  // Without a layout the host takes its maximum size.
  EXPECT_EQ(host::wanted_size(VoiceBarFrame{}), (host::SizeF{460, 218}));
  // At scale 1 the viewport is 16 narrower and 3 shorter than the window.
  EXPECT_EQ(host::viewport({0, 0, 400, 200}, 1), (host::SizeF{384, 197}));
}

TEST(HostGeometryTest, TheHostSitsThreePointsAboveTheWorkAreaCentred) {
  // The host size is in points and the result in pixels: at scale 2 the host is 232x68, so x =
  // (2880 - 232) / 2 = 1324 and y = 50 + 1700 - 68 - 6 = 1676.
  EXPECT_EQ(host::position({0, 50, 2880, 1700}, 2, {116, 34}), std::pair(1324, 1676));
  EXPECT_EQ(host::position({0, 0, 1920, 1080}, 1, {460, 218}), std::pair(730, 859));
  // A host wider than the work area keeps to its left edge.
  EXPECT_EQ(host::position({100, 0, 300, 200}, 1, {460, 218}), std::pair(100, 0));
}

TEST(HostGeometryTest, InvalidLayoutsAreRefused) {
  const Json base{{"generation", 1}, {"mode", "error"}, {"session_id", nullptr}, {"width", 300},
                  {"height", 150},   {"interactive_bounds", Json::array({Json{{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}})}};
  // The base must be readable, or the refusals below would say nothing about the one key each of
  // them replaces.
  ASSERT_TRUE(read_layout(base));
  auto with = [&](std::string key, Json value) {
    auto j = base;
    j[key] = std::move(value);
    return j;
  };
  Json seventeen = Json::array();
  for (int i = 0; i < 17; ++i) seventeen.push_back(Json::array({0, 0, 1, 1}));
  // The last case is measured against the layout itself: its bounds are 301.5 wide in a layout 300
  // wide.
  const Json refused[] = {
      with("width", 0),
      with("width", 481),
      with("height", 601),
      with("interactive_bounds", seventeen),
      with("interactive_bounds", Json::array({Json::array({-1, 0, 1, 1})})),
      with("interactive_bounds", Json::array({Json::array({0, 0, 301.5, 1})})),
  };
  for (const auto& j : refused) {
    auto read = read_layout(j);
    ASSERT_FALSE(read) << j.dump();
    EXPECT_EQ(read.error().message(), kInvalidLayout) << j.dump();
  }
  EXPECT_FALSE(read_layout(with("width", "wide")));
  // The array form of both records.
  auto array = read_layout(Json::array({1, "error", nullptr, 300, 150, Json::array({Json::array({1, 2, 3, 4})}), true}));
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->pointer_captured);
  EXPECT_EQ(array->interactive_bounds.front(), (VoiceBarBounds{1, 2, 3, 4}));
}

TEST_F(BarTest, TheHostIsPlacedOnTheMonitorUnderThePointerAtItsScale) {
  headless->set_monitors({shell::Monitor{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1},
                          shell::Monitor{{1920, 0, 2880, 1800}, {1920, 50, 2880, 1700}, 2}},
                         0);
  // This point lies on the second monitor, whose x runs from 1920 to 4800; at its scale of 2 the
  // 460x218 host becomes 920x436 pixels.
  headless->set_cursor({2500, 900});
  bar->show_copied();
  // The window took the monitor's scale on its move; the next frame sizes it in its pixels.
  ASSERT_TRUE(bar->bridge()->sync_webview());
  auto window = *app().window(kWindowLabel);
  EXPECT_EQ(window.outer_position().value(), (shell::Position{1920 + (2880 - 920) / 2, 50 + 1700 - 436 - 6}));
  EXPECT_EQ(window.inner_size().value(), (shell::Size{920, 436}));
  EXPECT_EQ(window.scale_factor().value(), 2);
}

TEST_F(BarTest, LayoutReportsAreCheckedAndStaleOnesIgnored) {
  bar->show_copied();
  const auto g = generation();
  const Json layout{{"generation", g},   {"mode", "copied"},
                    {"session_id", nullptr}, {"width", 300},
                    {"height", 150},     {"interactive_bounds", Json::array()}};
  EXPECT_TRUE(invoke("voice_bar_layout", {{"layout", layout}}).ok);
  EXPECT_TRUE(with_state([](WindowState& s) { return s.layout.has_value(); }));
  EXPECT_EQ(app().window(kWindowLabel)->inner_size().value(), (shell::Size{300, 150}));
  // A report for another generation succeeds as a call but leaves the stored layout at width 300.
  auto stale = layout;
  stale["generation"] = g + 5;
  stale["width"] = 200;
  EXPECT_TRUE(invoke("voice_bar_layout", {{"layout", stale}}).ok);
  EXPECT_EQ(with_state([](WindowState& s) { return s.layout->width; }), 300);
  auto bad = layout;
  bad["width"] = 0;
  EXPECT_FALSE(invoke("voice_bar_layout", {{"layout", bad}}).ok);
  EXPECT_FALSE(invoke("voice_bar_layout", {{"layout", layout}}, "main").ok);
}

}  // namespace
}  // namespace parlino::voice_bar::test
