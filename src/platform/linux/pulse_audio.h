// The PulseAudio backends of the audio facilities: input devices are the sources that are not
// sink monitors (name = description, identifier = source name, default = the server's default
// source); the output is the default sink (id = index + 1, identity = sink name). Each backend keeps
// one connection on one threaded main loop; the server is the one libpulse finds (PULSE_SERVER).
#pragma once

#include <memory>

#include "platform/audio.h"
#include "platform/audio_output.h"

namespace parlino::platform::pulse {

std::shared_ptr<audio::AudioHost> make_audio_host();
std::shared_ptr<audio::OutputMute> make_output_mute();
// Playback on the default sink: identity = sink name, name = description, configuration = its
// sample spec (float32le and s16le are ours).
std::shared_ptr<audio::OutputHost> make_output_host();
// Linux has no microphone authorisation: always authorised, a request completes at once.
std::shared_ptr<audio::MicrophoneAuthorizer> make_microphone_authorizer();

}  // namespace parlino::platform::pulse
