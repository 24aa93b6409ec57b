// Neighbours of the controller that act on nothing: each keeps the controller idle, for tests whose
// subject does not reach it.
#pragma once

#include <memory>
#include <string_view>

#include "assistant/service.h"
#include "history/durability.h"
#include "history/voice_finish_store.h"
#include "voice_bar/voice_bar.h"

namespace parlino::test {

inline constexpr std::string_view kAssistantUnavailable = "the assistant is not available";

// Keeps no spool, rows or statistics; the writing rules are the defaults.
std::shared_ptr<history::RecordingDurability> inert_durability();
// Counts no finished dictation in the account statistics.
std::shared_ptr<history::VoiceFinishStore> inert_finish_store();
// Never busy, no practice run, no follow-up; the answer card never opens (kAssistantUnavailable).
std::shared_ptr<assistant::AssistantService> inert_assistant();

}  // namespace parlino::test
