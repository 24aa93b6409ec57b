// The capsule's cancel of a finishing dictation: set on the thread that receives the page's
// "cancel-voice-finish:" action, before the controller hears of it, and read by the paste's
// dispatch guard with atomic loads only. It keeps the task id it was set for, so a click for one
// finish attempt never counts for a later attempt of the same recording.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "core/uuid.h"

namespace parlino::voice_bar {

class VoiceFinishCancel {
 public:
  // Marks the cancel of `task_id`; an id that is not a UUID names no finish and is ignored.
  void set(std::string_view task_id);
  // Forgets the cancel (a new recording is shown).
  void clear();
  // Whether the cancel was set for this task; atomic loads only, retried while a write is under way.
  bool is_set_for(const Uuid& task_id) const;

 private:
  void store(bool set, std::uint64_t high, std::uint64_t low);

  std::mutex write_;  // writers only
  std::atomic<std::uint64_t> version_{0};  // odd while a write is under way
  std::atomic<bool> set_{false};
  std::atomic<std::uint64_t> high_{0};
  std::atomic<std::uint64_t> low_{0};
};

}  // namespace parlino::voice_bar
