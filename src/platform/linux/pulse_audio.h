// The PulseAudio backends of the audio facilities: input devices are the sources that are not
// sink monitors (name = description, identifier = source name, default = the server's default
// source); the output is the default sink (id = index + 1, identity = sink name). Each backend keeps
// one connection on one threaded main loop; the server is the one libpulse finds (PULSE_SERVER).
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>

#include "core/bound_scale.h"
#include "platform/audio.h"
#include "platform/audio_output.h"

namespace parlino::platform::pulse {

// Every call to the server has this bound of ours: 2 s, stretched by the build's factor up to 10 s,
// so that two in a row (a stalled call, then the new connection's) still end before libpulse's own
// 30 s does.
inline constexpr std::chrono::milliseconds kCallBound =
    std::min(rt::peer_bound(std::chrono::milliseconds{2000}), std::chrono::milliseconds{10000});

std::shared_ptr<audio::AudioHost> make_audio_host();
std::shared_ptr<audio::OutputMute> make_output_mute();
// Playback on the default sink: identity = sink name, name = description, configuration = its
// sample spec (float32le and s16le are ours).
std::shared_ptr<audio::OutputHost> make_output_host();
// Linux has no microphone authorisation: always authorised, a request completes at once.
std::shared_ptr<audio::MicrophoneAuthorizer> make_microphone_authorizer();

}  // namespace parlino::platform::pulse
