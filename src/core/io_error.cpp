/*
 * Turns an errno value into a text for display and into a fixed name for its kind.
 */
#include "core/io_error.h"

#include <cerrno>

namespace parlino {

std::string display_text(const IoError& e) { return os_error_text(e.os_error); }

// Matches exact values: ENOSPC gives "storage_full", while a value without a case, 0 included,
// gives "other".
std::string_view io_error_kind(int os_error) {
  switch (os_error) {
    case ENOENT: return "not_found";
    // EPERM shares the result of EACCES, so the two cannot be told apart by kind.
    case EPERM:
    case EACCES: return "permission_denied";
    case ECONNREFUSED: return "connection_refused";
    case ECONNRESET: return "connection_reset";
    case EHOSTUNREACH: return "host_unreachable";
    case ENETUNREACH: return "network_unreachable";
    case ECONNABORTED: return "connection_aborted";
    case ENOTCONN: return "not_connected";
    case EPIPE: return "broken_pipe";
    case EEXIST: return "already_exists";
    case EAGAIN: return "would_block";
    case EROFS: return "read_only_filesystem";
    case EINVAL: return "invalid_input";
    case ETIMEDOUT: return "timed_out";
    case ENOSPC: return "storage_full";
    case EINTR: return "interrupted";
    case ENOSYS: return "unsupported";
    case ENOMEM: return "out_of_memory";
    default: return "other";
  }
}

}  // namespace parlino
