// The X11 keyboard backend under a private Xvfb: keys typed through XTest into a focused test
// window, and the keyboard probe of the executable.
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "keyboard/key_names.h"
#include "keyboard/probe.h"
#include "locale/locale.h"
#include "keyboard_fixture.h"
#include "platform/linux/x11_keyboard.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/thread_wakeups.h"
#include "support/x11_client.h"
#include "support/xvfb.h"

// Last: Xlib's macros (None, Bool, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace parlino::test {
namespace {

using namespace keyboard;

// A focused window of another client that records the keys it receives.
class TestWindow {
 public:
  explicit TestWindow(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(d_, window_, KeyPressMask | KeyReleaseMask | FocusChangeMask);
    XMapWindow(d_, window_);
    XSync(d_, False);
    XSetInputFocus(d_, window_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  ~TestWindow() { XCloseDisplay(d_); }

  void type(unsigned keycode, bool down) { type_all({{keycode, down}}); }
  void type_all(std::initializer_list<std::pair<unsigned, bool>> keys) {
    for (auto [keycode, down] : keys) XTestFakeKeyEvent(d_, keycode, down ? True : False, CurrentTime);
    XSync(d_, False);
  }
  // Whether a focus event of `type` (FocusIn, FocusOut) and `mode` (NotifyGrab, ...) arrives within 5 s.
  bool focus_event(int type, int mode) {
    for (int i = 0; i < 500; ++i) {
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == type && ev.xfocus.mode == mode) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The keys received until `last` (keycode, down) arrives or 5 s pass.
  std::vector<std::pair<unsigned, bool>> received_until(std::pair<unsigned, bool> last) {
    std::vector<std::pair<unsigned, bool>> keys;
    for (int i = 0; i < 500; ++i) {
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == KeyPress || ev.type == KeyRelease) {
          keys.emplace_back(ev.xkey.keycode, ev.type == KeyPress);
          if (keys.back() == last) return keys;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return keys;
  }

 private:
  Display* d_;
  Window window_;
};

class X11KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    xvfb_ = Xvfb::start(why);
    if (!xvfb_) GTEST_SKIP() << "Xvfb is not available: " << why;
    display_.set("DISPLAY", xvfb_->display());
    (void)sim_foreground();  // the focus monitor samples the simulated foreground in this binary
    reset_keyboard_state();
    x11_ = std::make_shared<platform::linux_desktop::X11Keyboard>();
    platform::install_keyboard_platform(x11_);
    use_keyboard_platform(x11_);
  }
  void TearDown() override {
    engine_.reset();
    if (xvfb_) reset_keyboard_state();
  }

  unsigned keycode(std::uint32_t physical) { return *x11_->key_code(physical); }

  std::unique_ptr<Xvfb> xvfb_;
  ScopedEnv display_;
  std::shared_ptr<platform::linux_desktop::X11Keyboard> x11_;
  std::unique_ptr<KeyboardEngine> engine_;
};

TEST_F(X11KeyboardTest, KeyNamesGiveThePhysicalCodes) {
  ASSERT_TRUE(x11_->key_code(165));
  EXPECT_EQ(x11_->physical_code(keycode(165)), 165u);
  EXPECT_EQ(x11_->physical_code(keycode(65)), 65u);
  EXPECT_EQ(x11_->physical_code(keycode(32)), 32u);
}

TEST_F(X11KeyboardTest, TheVoiceKeyIsSwallowedAndOtherKeysArrive) {
  TestWindow target(xvfb_->display());
  auto started = KeyboardEngine::start();
  ASSERT_TRUE(started);
  engine_ = std::move(*started);
  ASSERT_TRUE(KeyboardEngine::global_status().first) << KeyboardEngine::global_status().second.value_or("");
  std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the grabs of the first slice

  const unsigned alt = keycode(165), a = keycode(65);
  target.type(alt, true);
  target.type(alt, false);
  target.type(a, true);
  target.type(a, false);
  EXPECT_EQ(target.received_until({a, false}), (std::vector<std::pair<unsigned, bool>>{{a, true}, {a, false}}));
  bool pressed = false;
  while (auto e = engine_->events().try_recv())
    if (auto* p = std::get_if<Pressed>(&*e)) pressed = p->kind == ShortcutKind::Voice;
  EXPECT_TRUE(pressed);

  // A chord with the voice key, typed faster than the tap answers its grab (one batch of requests, so
  // the server queues the keys behind the frozen grab), arrives as Option, then A.
  target.type_all({{alt, true}, {a, true}, {a, false}, {alt, false}});
  auto chord = target.received_until({alt, false});
  EXPECT_EQ(chord, (std::vector<std::pair<unsigned, bool>>{{alt, true}, {a, true}, {a, false}, {alt, false}}));
}

// Keys typed on a keyboard while the voice key is held there: the voice key is announced again
// before the chord key, both reach the window in order with their releases, and the voice key's
// next tap is the shortcut again (none of the keys posted again is taken for the keyboard's own).
TEST_F(X11KeyboardTest, KeysTypedOnAKeyboardWhileTheVoiceKeyIsHeldReachTheWindowInOrder) {
  TestWindow target(xvfb_->display());
  if (!keyboard_device_keys(xvfb_->display(), {})) GTEST_SKIP() << "the X server has no keyboard besides XTest";
  auto keyboard = [&](const std::vector<std::pair<unsigned, bool>>& keys) {
    ASSERT_TRUE(keyboard_device_keys(xvfb_->display(), keys)) << "the X server has no keyboard besides XTest";
  };
  auto started = KeyboardEngine::start();
  ASSERT_TRUE(started);
  engine_ = std::move(*started);
  const unsigned alt = keycode(165), a = keycode(65);
  using Keys = std::vector<std::pair<unsigned, bool>>;
  // The tap grabs a keyboard's keys before the master's: once a tap through XTest stays hidden
  // from the window, the keyboard's grab is in place too.
  bool grabbed = false;
  for (int i = 0; i < 50 && !grabbed; ++i) {
    target.type_all({{alt, true}, {alt, false}, {a, true}, {a, false}});
    grabbed = target.received_until({a, false}) == Keys{{a, true}, {a, false}};
  }
  ASSERT_TRUE(grabbed) << "the voice key was never grabbed";
  const Keys chord{{alt, true}, {a, true}, {a, false}, {alt, false}};

  // Typed faster than the tap answers, then one key at a time as a person types; then again, which
  // fails when a posted press or release was left unbalanced.
  keyboard({{alt, true}, {a, true}, {a, false}, {alt, false}});
  EXPECT_EQ(target.received_until({alt, false}), chord);
  for (int round = 0; round < 2; ++round) {
    keyboard({{alt, true}});
    keyboard({{a, true}});
    EXPECT_EQ(target.received_until({a, true}), (Keys{{alt, true}, {a, true}})) << "round " << round;
    keyboard({{a, false}});
    EXPECT_EQ(target.received_until({a, false}), (Keys{{a, false}})) << "round " << round;
    keyboard({{alt, false}});
    EXPECT_EQ(target.received_until({alt, false}), (Keys{{alt, false}})) << "round " << round;
  }
  while (engine_->events().try_recv()) {
  }

  // A tap of the voice key 0.4 s later is the shortcut, and the window never sees it.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  keyboard({{alt, true}, {alt, false}});
  keyboard({{a, true}, {a, false}});
  EXPECT_EQ(target.received_until({a, false}), (Keys{{a, true}, {a, false}}));
  bool pressed = false, released = false;
  EXPECT_TRUE(eventually([&] {
    while (auto e = engine_->events().try_recv()) {
      if (auto* p = std::get_if<Pressed>(&*e)) pressed = pressed || p->kind == ShortcutKind::Voice;
      if (auto* r = std::get_if<Released>(&*e)) released = released || (r->kind == ShortcutKind::Voice && !r->synthetic);
    }
    return pressed && released;
  })) << "pressed " << pressed << " released " << released;
}

// While a shortcut is recorded the tap grabs the whole keyboard: a key typed on the keyboard reaches
// the recording and not the window; once the recording ends, keys reach the window again.
TEST_F(X11KeyboardTest, WhileAShortcutIsRecordedTheKeyboardsKeysReachTheRecording) {
  constexpr std::uint64_t kWindow = 4343;
  TestWindow target(xvfb_->display());
  if (!keyboard_device_keys(xvfb_->display(), {})) GTEST_SKIP() << "the X server has no keyboard besides XTest";
  auto started = KeyboardEngine::start();  // with the focus monitor
  ASSERT_TRUE(started);
  engine_ = std::move(*started);
  sim_foreground()->set_active_window(kWindow);
  ASSERT_TRUE(eventually([] { return context::foreground_window() == kWindow; }));
  while (capture_feed().try_recv()) {
  }
  const auto f13 = key_of_code_text("F13");
  ASSERT_TRUE(f13);
  const unsigned key = keycode(f13->physical_code()), a = keycode(65);

  ASSERT_TRUE(set_capture_mode_for(true, 11, kWindow));
  ASSERT_TRUE(target.focus_event(FocusOut, NotifyGrab)) << "the keyboard was never grabbed";
  ASSERT_TRUE(keyboard_device_keys(xvfb_->display(), {{key, true}, {key, false}}));
  std::optional<nlohmann::ordered_json> recorded;
  EXPECT_TRUE(eventually([&] {
    while (auto e = capture_feed().try_recv())
      if (auto j = capture_event_json(*e); j["phase"] == "idle" && !j["candidate"].empty()) recorded = j;
    return recorded.has_value();
  })) << "no recorded key was reported";
  if (recorded) {
    EXPECT_EQ((*recorded)["candidate"], nlohmann::ordered_json::array({"F13"})) << recorded->dump();
  }

  ASSERT_TRUE(set_capture_mode_for(false, 11, kWindow));
  ASSERT_TRUE(target.focus_event(FocusIn, NotifyUngrab)) << "the keyboard's grab never ended";
  ASSERT_TRUE(keyboard_device_keys(xvfb_->display(), {{a, true}, {a, false}}));
  EXPECT_EQ(target.received_until({a, false}), (std::vector<std::pair<unsigned, bool>>{{a, true}, {a, false}}));
  sim_foreground()->set_active_window(0);
}

// While no key is held the tap's thread sleeps instead of waking for slices; the engine's stop
// still ends it at once.
// An XTest client posting the right Alt key with its modifier's first key around it (Left Alt
// pressed, Right Alt pressed, Left Alt released, Right Alt released: xdotool's key Alt_R) presses
// the voice shortcut, as the keyboard's Right Alt alone does.
TEST_F(X11KeyboardTest, RightAltPostedThroughXTestWithLeftAltBeforeItIsTheVoiceShortcut) {
  TestWindow target(xvfb_->display());
  auto started = KeyboardEngine::start();
  ASSERT_TRUE(started);
  engine_ = std::move(*started);
  ASSERT_TRUE(KeyboardEngine::global_status().first) << KeyboardEngine::global_status().second.value_or("");
  std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the grabs of the first slice

  const unsigned right = keycode(165), left = keycode(164), a = keycode(65);
  target.type(left, true);
  target.type(right, true);
  target.type(left, false);
  target.type(right, false);
  target.type(a, true);
  target.type(a, false);
  (void)target.received_until({a, false});
  bool pressed = false, released = false;
  ASSERT_TRUE(eventually([&] {
    while (auto e = engine_->events().try_recv()) {
      if (auto* p = std::get_if<Pressed>(&*e)) pressed = pressed || p->kind == ShortcutKind::Voice;
      if (std::holds_alternative<Released>(*e)) released = true;
    }
    return pressed && released;
  })) << "pressed " << pressed << ", released " << released;
}

// The right Alt key is named by the layout: "Alt Gr" where it is AltGr (German), "Right Alt"
// elsewhere; the names are the interface language's.
TEST_F(X11KeyboardTest, TheRightAltKeysNameFollowsTheLayout) {
  const auto setxkbmap = testing::find_program("setxkbmap");
  if (!setxkbmap) GTEST_SKIP() << "setxkbmap is not installed";
  const auto layout = [&](const char* name) {
    testing::ProcessOptions options;
    options.timeout_seconds = 30;
    return testing::run_process(*setxkbmap, {"-display", xvfb_->display(), name}, options).exit_status == 0;
  };
  (void)locale::initialize(*locale::UiLanguagePreference::parse("en-US"));
  EXPECT_FALSE(right_alt_is_alt_gr());
  EXPECT_EQ(shortcut_display("AltRight+Space").value_or(""), "Right Alt + Space");
  EXPECT_EQ(shortcut_display("MetaLeft+ControlRight+KeyK").value_or(""), "Left Super + Right Ctrl + K");
  ASSERT_TRUE(layout("de"));
  EXPECT_TRUE(right_alt_is_alt_gr());
  EXPECT_EQ(shortcut_display("AltRight").value_or(""), "Alt Gr");
  EXPECT_EQ(shortcut_display("AltLeft+F5").value_or(""), "Left Alt + F5");
  (void)locale::initialize(*locale::UiLanguagePreference::parse("de-DE"));
  EXPECT_EQ(shortcut_display("AltRight+Space").value_or(""), "Alt Gr + Leertaste");
  ASSERT_TRUE(layout("us"));
  EXPECT_EQ(shortcut_display("AltRight+Space").value_or(""), "Alt rechts + Leertaste");
  (void)locale::initialize(locale::UiLanguagePreference::system());
}

TEST_F(X11KeyboardTest, TheIdleTapSleepsAndAStopEndsIt) {
  auto started = KeyboardEngine::start();
  ASSERT_TRUE(started);
  engine_ = std::move(*started);
  ASSERT_TRUE(KeyboardEngine::global_status().first) << KeyboardEngine::global_status().second.value_or("");
  constexpr std::string_view kTapThread = "parlino-native-keyboard";
  ASSERT_TRUE(eventually([&] { return thread_wakeups(kTapThread).has_value(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the grabs of the start
  const auto before = thread_wakeups(kTapThread);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto after = thread_wakeups(kTapThread);
  ASSERT_TRUE(before && after);
  EXPECT_LE(*after - *before, 3u) << "the idle tap woke " << *after - *before << " times in a second";

  auto stopping = std::async(std::launch::async, [this] { engine_.reset(); });
  EXPECT_EQ(stopping.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the stop ends the sleeping tap";
}

TEST_F(X11KeyboardTest, TheProbePassesWithADisplayAndFailsWithoutOne) {
  testing::ProcessOptions options;
  auto config = (std::filesystem::path(PARLINO_TEST_SOURCE_DIR) / "tests" / "keyboard" / "probe_config.toml").string();
  auto data = std::filesystem::path(::testing::TempDir()) / ("parlino-probe-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data);
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);
  options.environment = {{"PARLINO_CONFIG", config},
                         {"PARLINO_TEST_DATA_ROOT", data.string()},
                         {"HOME", (data / "home").string()},
                         {"XDG_CONFIG_HOME", (data / "config-home").string()},
                         {"PARLINO_DIAGNOSTICS_FILTER", std::nullopt},  // a probe shows its result unasked
                         {"DISPLAY", xvfb_->display()}};
  auto passed = testing::run_process(testing::parlino_executable(), {"--probe-keyboard"}, options);
  EXPECT_EQ(passed.exit_status, 0) << passed.standard_error;
  EXPECT_NE(passed.standard_error.find("global voice shortcut backend install/uninstall probe passed"),
            std::string::npos)
      << passed.standard_error;
  options.environment["DISPLAY"] = std::nullopt;
  auto failed = testing::run_process(testing::parlino_executable(), {"--probe-keyboard"}, options);
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_NE(failed.standard_error.find(std::string(kProbeFailedPrefix) +
                                       std::string(platform::linux_desktop::kNoDisplay)),
            std::string::npos)
      << failed.standard_error;
}

}  // namespace
}  // namespace parlino::test
