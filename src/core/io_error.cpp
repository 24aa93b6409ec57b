#include "core/io_error.h"

#include <cerrno>

namespace parlino {

std::string display_text(const IoError& e) { return os_error_text(e.os_error); }

std::string_view io_error_kind(int os_error) {
  switch (os_error) {
    case EPERM:
    case EACCES: return "permission_denied";
    case ENOENT: return "not_found";
    case EINTR: return "interrupted";
    case E2BIG: return "argument_list_too_long";
    case EAGAIN: return "would_block";
    case ENOMEM: return "out_of_memory";
    case EBUSY: return "resource_busy";
    case EEXIST: return "already_exists";
    case EXDEV: return "crosses_devices";
    case ENOTDIR: return "not_a_directory";
    case EISDIR: return "is_a_directory";
    case EINVAL: return "invalid_input";
    case ETXTBSY: return "executable_file_busy";
    case EFBIG: return "file_too_large";
    case ENOSPC: return "storage_full";
    case ESPIPE: return "not_seekable";
    case EROFS: return "read_only_filesystem";
    case EMLINK: return "too_many_links";
    case EPIPE: return "broken_pipe";
    case EDEADLK: return "deadlock";
    case ENAMETOOLONG: return "invalid_filename";
    case ENOSYS: return "unsupported";
    case ENOTEMPTY: return "directory_not_empty";
    case ELOOP: return "filesystem_loop";
    case EADDRINUSE: return "addr_in_use";
    case EADDRNOTAVAIL: return "addr_not_available";
    case ENETDOWN: return "network_down";
    case ENETUNREACH: return "network_unreachable";
    case ECONNABORTED: return "connection_aborted";
    case ECONNRESET: return "connection_reset";
    case ENOTCONN: return "not_connected";
    case ETIMEDOUT: return "timed_out";
    case ECONNREFUSED: return "connection_refused";
    case EHOSTUNREACH: return "host_unreachable";
    case ESTALE: return "stale_network_file_handle";
    case EDQUOT: return "filesystem_quota_exceeded";
    default: return "other";
  }
}

}  // namespace parlino
