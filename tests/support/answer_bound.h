// The product's answer bounds as the tests check them: stretched by the build's factor on bounds
// (core/bound_scale.h), 1 in every normal build, so a normal build checks each bound as promised.
#pragma once

#include <chrono>

#include "core/bound_scale.h"

namespace parlino::test {

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> answer_bound(std::chrono::duration<Rep, Period> promised) {
  return rt::peer_bound(promised);
}

}  // namespace parlino::test
