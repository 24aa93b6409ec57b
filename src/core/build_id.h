// The build identifier: eight hexadecimal digits of the source commit, "-" and the commit count as
// ten decimal digits.
#pragma once

#include <string_view>

namespace parlino {

std::string_view build_id();

}  // namespace parlino
