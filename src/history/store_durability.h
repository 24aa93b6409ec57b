// The durability interface over the history store. The voice task rows of the account statistics
// go to `neighbours`, or to the statistics store for the given session.
#pragma once

#include <memory>

#include "auth/session_manager.h"
#include "history/durability.h"
#include "history/store.h"

namespace parlino::history {

std::shared_ptr<RecordingDurability> store_durability(HistoryStore store,
                                                      std::shared_ptr<RecordingDurability> neighbours);
std::shared_ptr<RecordingDurability> store_durability(HistoryStore store, auth::SessionManager session);

}  // namespace parlino::history
