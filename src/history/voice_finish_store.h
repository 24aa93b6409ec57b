// The statistics count of a finished voice task, which a finish needs beside RecordingDurability
// and the history store. Blocks (SQLite): call it on the blocking pool. The statistics module
// implements this interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace parlino::history {

class VoiceFinishStore {
 public:
  virtual ~VoiceFinishStore() = default;
  // account_statistics: counts a registered task once, with its units.
  [[nodiscard]] virtual Result<void> complete_statistics(std::string_view kind, const std::string& task_id,
                                                         std::uint64_t units) = 0;
};

}  // namespace parlino::history
