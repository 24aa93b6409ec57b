// The rewrite-processing capsule as the transforms service drives it. The voice bar registers its
// bridge as managed state of the shell; without it nothing is shown.
#pragma once

#include <cstdint>

namespace parlino::transforms {

class RewriteCapsulePort {
 public:
  virtual ~RewriteCapsulePort() = default;
  // Switches the capsule to rewrite processing for the session when its state allows; whether it did.
  virtual bool show_rewrite_processing(std::uint64_t session_id) = 0;
  // Hides a rewrite-processing capsule (with `only_this_session`: only the one of `session_id`).
  virtual void end_rewrite_processing(bool only_this_session, std::uint64_t session_id) = 0;
};

}  // namespace parlino::transforms
