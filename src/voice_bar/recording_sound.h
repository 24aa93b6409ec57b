// The recording cues: a short sound when the recording capsule is first shown and when the
// recording stops. Requests only post a word; they never block and never fail.
#pragma once

#include <cstdint>

namespace parlino::voice_bar::recording_sound {

enum class Cue : std::uint8_t { Stop = 0, Start = 1 };

// Requests the cue. Without a cue player the request is dropped ("player_not_ready").
void trigger(Cue cue);

}  // namespace parlino::voice_bar::recording_sound
