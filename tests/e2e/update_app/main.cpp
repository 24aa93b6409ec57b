// The application built for the update tests: the program's own entry, with the update settings
// (host, pinned key, CA file) of the test's update host from PARLINO_TEST_UPDATE_HOST,
// PARLINO_TEST_UPDATE_PUBLIC_KEY and PARLINO_TEST_UPDATE_CA, which the swap hands on to the
// release it starts. One program serves every release of a test: each runs as its release-info names.
#include <cstdlib>
#include <string>

#include "app/entry.h"
#include "updates/build_settings.h"

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  parlino::updates::replace_build_settings({variable("PARLINO_TEST_UPDATE_HOST"),
                                            variable("PARLINO_TEST_UPDATE_PUBLIC_KEY"),
                                            variable("PARLINO_TEST_UPDATE_CA")});
  return parlino::app::entry::run_process(argc, argv);
}
