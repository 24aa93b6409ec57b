// Neighbours of the controller whose modules are not running: each keeps the controller idle and
// acts on nothing. The set-up hands them over until the owner's module replaces its line there.
#pragma once

#include <memory>

#include "assistant/service.h"
#include "history/durability.h"
#include "history/voice_finish_store.h"
#include "voice_bar/voice_bar.h"

namespace parlino::session {

inline constexpr std::string_view kAssistantUnavailable = "the assistant is not available";

// Keeps no spool, rows or statistics; the writing rules are the defaults.
std::shared_ptr<history::RecordingDurability> inert_durability();
// Counts no finished dictation in the account statistics.
std::shared_ptr<history::VoiceFinishStore> inert_finish_store();
// Never busy, no practice run, no follow-up; the answer card never opens (kAssistantUnavailable).
std::shared_ptr<assistant::AssistantService> inert_assistant();

}  // namespace parlino::session
