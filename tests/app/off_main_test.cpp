#include "app/off_main.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/commands/audio_commands.h"
#include "core/log.h"
#include "platform/sim/audio.h"
#include "support/runtime_fixture.h"

namespace parlino::app {
namespace {

using namespace std::chrono_literals;

class OffMainTest : public parlino::test::RuntimeTest {};

TEST_F(OffMainTest, SlowWorkIsNotedAndFailedWorkIsAnError) {
  log::Capture logs("warn");
  auto slow = run(off_main("audio_input_devices", []() -> Result<int> {
    std::this_thread::sleep_for(600ms);
    return 7;
  }));
  ASSERT_TRUE(slow);
  EXPECT_EQ(*slow, 7);
  auto warned = logs.with_message("slow_command");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("startup_command")->to_string(), "audio_input_devices");
  EXPECT_GE(std::get<std::int64_t>(warned[0].field("elapsed_ms")->value()), 600);

  auto fast = run(off_main("audio_input_devices", []() -> Result<int> { return 1; }));
  EXPECT_TRUE(fast);
  auto crashed = run(off_main("audio_input_devices", []() -> Result<int> {
    std::this_thread::sleep_for(600ms);
    throw std::runtime_error("enumeration crashed");
  }));
  ASSERT_FALSE(crashed);
  EXPECT_NE(crashed.error().find<rt::TaskFailed>(), nullptr);
  EXPECT_EQ(logs.with_message("slow_command").size(), 1u);  // no warning for a failed task
}

TEST_F(OffMainTest, InputDeviceListForThePages) {
  auto host = std::make_shared<platform::sim::SimAudioHost>();
  host->add_device({"b", "USB Headset"});
  host->add_device({"a", "Built-in Microphone"});
  host->add_device({"c", "USB Headset"});
  platform::audio::install_audio_host(host);
  auto names = run(audio_input_devices());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (nlohmann::json{"Built-in Microphone", "USB Headset"}));
  host->fail_enumeration(true);
  auto failed = run(audio_input_devices());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.id(), "native.app.action_failed");
  platform::audio::install_audio_host(nullptr);
}

}  // namespace
}  // namespace parlino::app
