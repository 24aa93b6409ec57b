#include "voice_bar/recording_sound.h"

#include "core/log.h"
#include "voice_bar/capsule.h"

namespace parlino::voice_bar::recording_sound {

// The cue player is not built into this program yet, so every request meets no player.
void trigger(Cue cue) {
  log::info(kTarget, "recording cue dropped",
            {{"operation", "recording_cue"},
             {"stage", cue == Cue::Start ? "start" : "stop"},
             {"outcome", "dropped"},
             {"reason", "player_not_ready"}});
}

}  // namespace parlino::voice_bar::recording_sound
