/*
 * Keeps one process-wide set of entries behind a mutex; installing replaces the whole set, so
 * changing one entry means copying, editing and reinstalling.
 */
#include "app/neighbours.h"

#include <mutex>

namespace parlino::app {
namespace {

std::mutex& mutex() {
  static std::mutex m;
  return m;
}
Neighbours& installed() {
  static Neighbours n;
  return n;
}

}  // namespace

void install_neighbours(Neighbours n) {
  std::lock_guard lock(mutex());
  installed() = std::move(n);
}

Neighbours neighbours() {
  std::lock_guard lock(mutex());
  return installed();
}

}  // namespace parlino::app
