// A test's simulated audio: a host with scripted devices and an authoriser, installed for the
// test and removed after it.
#pragma once

#include <gtest/gtest.h>

#include "audio/capture.h"
#include "audio/mute.h"
#include "platform/sim/audio.h"

namespace parlino::audio::test {

namespace sim = platform::sim;

class SimAudioTest : public ::testing::Test {
 protected:
  SimAudioTest() {
    platform::audio::install_audio_host(host);
    platform::audio::install_microphone_authorizer(authorizer);
    mute::set_enabled(false);
  }
  ~SimAudioTest() override {
    platform::audio::install_audio_host(nullptr);
    platform::audio::install_microphone_authorizer(nullptr);
    mute::set_enabled(true);
  }

  // A 48 kHz stereo float device.
  static sim::SimDeviceSpec device(std::string id, std::string name) {
    return sim::SimDeviceSpec{std::move(id), std::move(name), {2, 48000, platform::audio::SampleFormat::F32}};
  }

  std::shared_ptr<sim::SimAudioHost> host = std::make_shared<sim::SimAudioHost>();
  std::shared_ptr<sim::SimMicrophoneAuthorizer> authorizer = std::make_shared<sim::SimMicrophoneAuthorizer>();
};

// Every event queued now.
inline std::vector<AudioEvent> drain(EventReceiver& rx) {
  std::vector<AudioEvent> out;
  while (auto e = rx.try_recv()) out.push_back(std::move(*e));
  return out;
}

}  // namespace parlino::audio::test
