/*
 * Keeps the settings in one function-local object, filled from the build's macros on first use.
 */
#include "updates/build_settings.h"

#include <utility>

#ifndef PARLINO_UPDATE_HOST
#define PARLINO_UPDATE_HOST "updates.parlino.app"
#endif
#ifndef PARLINO_UPDATE_PUBLIC_KEY
#define PARLINO_UPDATE_PUBLIC_KEY ""
#endif
#ifndef PARLINO_UPDATE_CA_FILE
#define PARLINO_UPDATE_CA_FILE ""
#endif

namespace parlino::updates {

namespace {

UpdateBuildSettings& settings() {
  static UpdateBuildSettings value{PARLINO_UPDATE_HOST, PARLINO_UPDATE_PUBLIC_KEY, PARLINO_UPDATE_CA_FILE};
  return value;
}

}  // namespace

const UpdateBuildSettings& build_settings() { return settings(); }

// Overwrites the object that `build_settings` refers to, so references obtained earlier show the
// new values too.
void replace_build_settings(UpdateBuildSettings replacement) { settings() = std::move(replacement); }

}  // namespace parlino::updates
