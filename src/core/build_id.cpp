/*
 * Serves the build identifier fixed at compile time.
 */
#include "core/build_id.h"

#ifndef PARLINO_BUILD_ID
#define PARLINO_BUILD_ID "00000000-0000000000"
#endif

namespace parlino {

// A string literal has static storage, so its view never dangles.
std::string_view build_id() { return PARLINO_BUILD_ID; }

}  // namespace parlino
