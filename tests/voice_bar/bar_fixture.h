// The voice bar on the headless shell: the application's voice-bar commands, paused runtime time
// as the frame clock, frame cycles driven by the test, and a scripted keyboard release record and
// account revision.
#pragma once

#include <future>

#include <gtest/gtest.h>

#include "app/commands/commands.h"
#include "app/commands/voice_bar_commands.h"
#include "core/log.h"
#include "core/runtime.h"
#include "keyboard/controller_port.h"
#include "shell/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "voice_bar/bar.h"
#include "quick_dock/capsule_slot.h"

namespace parlino::voice_bar::test {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Builds a bar on a headless shell that is already started and gives the test both ends: bar calls
// go in, frames and window changes come back through the shell's event list and window records,
// and actions arrive at `actions`. Time moves only through advance(), so delays and timeouts can
// be tested to the millisecond.
class BarTest : public ::testing::Test {
 protected:
  BarTest() : runtime(rt::Options{.start_paused = true, .auto_advance = false}), current(runtime) {
    // The slot is kept outside the fixture, so without this reset a test could see what the one
    // before it left.
    quick_dock::capsule_slot::restore({});
    keyboard_port->forget_capsule_announcement();

    shell::ShellConfig config;
    shell::WindowOptions main;
    main.label = "main";
    main.url = "/index.html";
    config.windows.push_back(main);
    dispatcher = std::make_shared<shell::Dispatcher>(app::spawn_command_task);
    app::register_voice_bar_commands(*dispatcher);
    shell::Handlers handlers;
    handlers.invoke = [d = dispatcher](shell::Invocation& inv) { return d->dispatch(inv); };
    headless = std::make_unique<shell::HeadlessShell>(std::move(config), std::move(handlers));
    auto started = headless->start();
    EXPECT_TRUE(started) << started.error().report();

    Environment env;
    env.frame_thread = false;
    // This callback and the account one read the fixture's fields when called, so a test can
    // change `released` or `account_revision` after the bar exists. A token other than
    // `released_token` gives no release.
    env.released_press = [this](std::uint64_t token, Instant at) -> std::optional<ReleasedPress> {
      if (!released || token != released_token) return std::nullopt;
      return ReleasedPress{*released, at};
    };
    env.account_revision = [this] { return account_revision; };
    env.keyboard = keyboard_port;
    bar = CapsuleBar::create(headless->app(), env).value();
    actions.emplace(bar->take_actions().value());
  }
  ~BarTest() override {
    // The bar goes first, while the runtime still runs and the fields its callbacks read are
    // alive; those declared below `bar` would otherwise be destroyed before it.
    bar.reset();
    runtime.shutdown();
  }

  shell::App app() { return headless->app(); }
  void advance(rt::Clock::duration d) { runtime.block_on(rt::advance(d)); }
  Capsule& capsule() { return *bar->bridge()->capsule(); }
  // Runs `f` with the capsule's mutex held. The result is returned by value, so a frame taken this
  // way is a copy that later bar calls do not change.
  template <class F>
  auto with_state(F f) {
    std::lock_guard lock(capsule().mutex);
    return f(capsule().state);
  }
  std::uint64_t generation() {
    return with_state([](WindowState& s) { return s.generation; });
  }

  // The frames the page received, in order.
  std::vector<Json> frames() const {
    std::vector<Json> out;
    for (auto& e : headless->events())
      if (e.event == kFrameEvent) out.push_back(e.payload);
    return out;
  }
  std::size_t frame_count() const { return frames().size(); }
  // At least one frame must have been sent, since back() on an empty list is undefined.
  Json last_frame() const { return frames().back(); }
  bool window_visible() const { return headless->record(kWindowLabel)->visible; }

  // Pumps the shell until the answer is ready, as the test's own thread plays the main thread. The
  // label names the calling window, which lets a test try a command from the wrong one.
  shell::Answer invoke(std::string command, Json args, std::string label = std::string(kWindowLabel)) {
    auto answer = headless->invoke(label, std::move(command), std::move(args));
    EXPECT_TRUE(headless->pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    return answer.get();
  }

  // A meter whose six values all read `value` (0 to 1000).
  static std::shared_ptr<audio::AudioMeter> meter_at(float value) {
    auto m = std::make_shared<audio::AudioMeter>();
    audio::VisualLevels levels;
    levels.level = value / 1000.0f;
    levels.bands.fill(value / 1000.0f);
    m->store(levels);
    return m;
  }

  rt::Runtime runtime;
  rt::CurrentRuntime current;
  // The running engine's port, the bar's own by default, with a stop cue that counts what plays.
  std::size_t stop_cues = 0;
  std::shared_ptr<keyboard::ControllerPort> keyboard_port = keyboard::engine_port([this] { ++stop_cues; });
  std::shared_ptr<shell::Dispatcher> dispatcher;
  std::unique_ptr<shell::HeadlessShell> headless;
  std::unique_ptr<CapsuleBar> bar;
  std::optional<ActionReceiver> actions;
  std::optional<platform::hotkey::ShortcutKind> released;
  std::uint64_t released_token = 7;
  std::optional<std::uint64_t> account_revision = 2;
};

}  // namespace parlino::voice_bar::test
