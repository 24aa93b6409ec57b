// Shortcut diagnostics: fixed-size records queued without waiting (capacity 128) and written as
// structured log events by the "parlino-shortcut-diagnostics" thread; records that do not fit
// are counted and reported before the next one that does.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "core/uuid.h"
#include "keyboard/events.h"

namespace parlino::keyboard {

struct InputDiagnostic {
  bool injected = false, extended = false, repeat = false, capture = false, enabled = false, webview = false;
  std::uint32_t vk = 0, scan = 0;
  Uuid event_id;
  std::string_view role, source, action, phase, reason;
};
struct LifecycleDiagnostic {
  std::string_view phase, outcome, reason;
  std::uint64_t hook_generation = 0, elapsed_ms = 0, hook_callbacks = 0, last_callback_age_ms = 0;
  std::optional<std::int32_t> os_error;
};
struct SettingsDiagnostic {
  bool capture = false, enabled = false;
  std::uint64_t voice = 0, assistant = 0, translation = 0;
  std::string_view phase;
};
using ShortcutDiagnostic = std::variant<InputDiagnostic, LifecycleDiagnostic, SettingsDiagnostic>;

inline constexpr std::size_t kDiagnosticCapacity = 128;

// Creates the queue and its worker once (SHORTCUT_DIAGNOSTICS); later calls do nothing.
void start_shortcut_diagnostics();
// Writes what is queued, then ends and joins the worker (the application's exit); later records
// are counted as dropped.
void stop_shortcut_diagnostics();
void queue_shortcut_diagnostic(const ShortcutDiagnostic& record);
// A settings record with the current bindings, capture flag and switch.
void queue_settings_diagnostic(std::string_view phase);
// The lifecycle record of a cleared internal mask state.
void queue_mask_cleared_diagnostic();
// An input record; nothing when `role` is absent.
void log_input(const ShortcutInput& input, std::optional<std::string_view> role, std::string_view phase,
               std::string_view reason);
// "voice", "translation", "assistant" or none.
std::optional<std::string_view> diagnostic_role(std::uint32_t code);

// DIAGNOSTIC_EVENT_SEED and the event id of an instant.
Uuid diagnostic_event_id(Instant at);
// DIAGNOSTIC_CONTEXT: rebinds when the account or revision differs.
void set_diagnostic_account(std::optional<std::string_view> account, std::uint64_t revision);
// The context id text; empty when the context is being written.
std::string diagnostic_context_text();
// Creates the seed and the context (the engine's start forces them).
void init_diagnostic_context();

// Test hook: holds the worker before its next record until released.
void pause_diagnostic_worker(bool paused);

}  // namespace parlino::keyboard
