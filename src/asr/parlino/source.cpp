/*
 * Appends captured chunks whole or not at all; one that ends exactly at kSourceBound still fits.
 */
#include "asr/parlino/source.h"

namespace parlino::asr::parlino {

bool Source::append(std::span<const std::int16_t> chunk) {
  if (samples.size() + chunk.size() > kSourceBound) {
    failure = failure::VoiceFailure::ServiceError;
    return false;
  }
  samples.insert(samples.end(), chunk.begin(), chunk.end());
  return true;
}

}  // namespace parlino::asr::parlino
