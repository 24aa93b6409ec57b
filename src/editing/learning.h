// Post-insert learning as the dictation finish starts it: after a confirmed insert it watches the
// field for the user's corrections. The learning module implements this interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "context/target.h"

namespace parlino::editing {

class PostInsertLearning {
 public:
  virtual ~PostInsertLearning() = default;
  // Starts watching `target` after `inserted` (the cleaned text of the raw transcript `raw`) when
  // the learning gate allows it; `learning_value` is the account revision of the recording.
  virtual void schedule_post_insert_learning(std::string recording_id, context::TargetContext target,
                                             std::string inserted, std::string raw, std::uint64_t learning_value) = 0;
};

// Without the learning module: nothing is watched.
std::shared_ptr<PostInsertLearning> inert_learning();

}  // namespace parlino::editing
