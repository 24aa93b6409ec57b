// The durability interface over the history store. The voice task rows of the account statistics
// go to `neighbours`, or to the two given calls (the statistics service's, which sits above the store).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "history/durability.h"
#include "history/store.h"

namespace parlino::history {

using RegisterVoiceTask = std::function<Result<void>(const std::string& task_id)>;
using SetVoiceDuration = std::function<Result<void>(const std::string& task_id, std::uint64_t milliseconds)>;

std::shared_ptr<RecordingDurability> store_durability(HistoryStore store,
                                                      std::shared_ptr<RecordingDurability> neighbours);
std::shared_ptr<RecordingDurability> store_durability(HistoryStore store, RegisterVoiceTask register_task,
                                                      SetVoiceDuration set_duration);

}  // namespace parlino::history
