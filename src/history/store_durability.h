// The durability interface over the history store. The writing-toolkit snapshot and the account
// statistics belong to modules of their own; until those run they stay with `neighbours`.
#pragma once

#include <memory>

#include "history/durability.h"
#include "history/store.h"

namespace parlino::history {

std::shared_ptr<RecordingDurability> store_durability(HistoryStore store,
                                                      std::shared_ptr<RecordingDurability> neighbours);

}  // namespace parlino::history
