// A typed I/O error link carrying the operating-system error number.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace parlino {

struct IoError {
  int os_error = 0;  // errno value
};
std::string display_text(const IoError& e);
// Snake-case name of an errno value's kind ("not_found", "connection_refused" ...), else "other".
std::string_view io_error_kind(int os_error);

// The error for an errno value: the IoError under `context`.
inline Error io_error(int os_error, std::string_view context) { return Error(IoError{os_error}).context(context); }

}  // namespace parlino
