// A debug check that an object's methods run on the one sequence that owns it: the strand of the
// task it was bound to (`co_await rt::current_sequence()`), whichever worker thread runs it.
//
//   rt::SequenceChecker sequence_;                   // unbound: every caller passes
//   sequence_.bind(co_await rt::current_sequence()); // where the owning task starts
//   PARLINO_DCHECK_SEQUENCE(sequence_);              // in each mutator; fatal elsewhere (debug builds)
#pragma once

#include <functional>
#include <optional>
#include <source_location>

#include "core/task.h"

namespace parlino::rt {

// Where code runs: a task's strand, or a thread when the caller is no task of the runtime.
class Sequence {
 public:
  // True when the calling code runs on this sequence.
  bool is_current() const { return is_current_(); }

 private:
  friend Task<Sequence> current_sequence();
  explicit Sequence(std::function<bool()> is_current) : is_current_(std::move(is_current)) {}
  std::function<bool()> is_current_;
};

// The sequence of the calling task.
Task<Sequence> current_sequence();

class SequenceChecker {
 public:
  void bind(Sequence sequence) { bound_ = std::move(sequence); }
  void detach() { bound_.reset(); }
  const std::optional<Sequence>& bound() const { return bound_; }
  // True while unbound or when the caller runs on the bound sequence.
  bool called_on_valid_sequence() const { return !bound_ || bound_->is_current(); }
  // fatal() unless called_on_valid_sequence().
  void check(std::source_location where = std::source_location::current()) const;

 private:
  std::optional<Sequence> bound_;
};

}  // namespace parlino::rt

#ifndef NDEBUG
#define PARLINO_DCHECK_SEQUENCE(checker) (checker).check()
#else
#define PARLINO_DCHECK_SEQUENCE(checker) ((void)0)
#endif
