// Shared helpers of the fuzz targets: an invariant that does not hold ends the run with a report.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define PARLINO_FUZZ_CHECK(condition)                                                          \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      std::fprintf(stderr, "invariant failed at %s:%d: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)

namespace parlino::fuzz {

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace parlino::fuzz
