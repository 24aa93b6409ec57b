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
// Snake-case name of an errno value's kind, one of a fixed set of 21 ("not_found", "storage_full",
// "read_only_filesystem" ...; "invalid_data", "write_zero" and "unexpected_eof" name failures that
// carry no errno value), else "other".
std::string_view io_error_kind(int os_error);

// The error for an errno value: the IoError under `context`.
inline Error io_error(int os_error, std::string_view context) { return Error(IoError{os_error}).context(context); }

}  // namespace parlino
