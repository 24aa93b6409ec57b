#include "context/foreground.h"

namespace parlino::context {

std::atomic<std::uint64_t> FOREGROUND{0};
std::atomic<std::uint64_t> FOCUSED{0};

}  // namespace parlino::context
