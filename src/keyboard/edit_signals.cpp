/*
 * Keeps two process-wide atomic counters that each signal raises by one, so a poller notices
 * activity by comparing values and consumes nothing.
 */
#include "keyboard/edit_signals.h"

#include <atomic>

namespace parlino::keyboard {

namespace {

std::atomic<std::uint64_t> enter_counter{0};
std::atomic<std::uint64_t> voice_session_counter{0};

}  // namespace

void signal_enter() { enter_counter.fetch_add(1); }
void signal_voice_session() { voice_session_counter.fetch_add(1); }
std::uint64_t enter_signal() { return enter_counter.load(); }
std::uint64_t voice_session_signal() { return voice_session_counter.load(); }

}  // namespace parlino::keyboard
