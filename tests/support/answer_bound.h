// The product's answer bounds as the tests check them. A normal build checks the bound as
// promised; a build whose instrumentation slows every thread down (the sanitizer presets) declares
// by how much with PARLINO_TEST_BOUND_SCALE, and the bound stretches by that factor alone.
#pragma once

#include <chrono>

#ifndef PARLINO_TEST_BOUND_SCALE
#error "PARLINO_TEST_BOUND_SCALE comes from tests/CMakeLists.txt"
#endif

namespace parlino::test {

inline constexpr int kBoundScale = PARLINO_TEST_BOUND_SCALE;
static_assert(kBoundScale >= 1, "a build never tightens the product's bounds");

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> answer_bound(std::chrono::duration<Rep, Period> promised) {
  return promised * kBoundScale;
}

}  // namespace parlino::test
