// The learned-term notice's window: built hidden on demand (transparent, on top, never focused),
// placed over the capsule, shown as a passive overlay and hidden again as the notice's effects
// say; and the set-up step that registers the notice runtime with it.
#pragma once

#include "core/error.h"
#include "dictionary_notice/service.h"
#include "shell/shell.h"

namespace parlino::app {

inline constexpr double kNoticeWidth = 280;
inline constexpr double kNoticeCreateHeight = 340;
inline constexpr std::string_view kNoticeWindowFailed = "failed to create dictionary notification window";

// Registers the notice runtime (once) and starts its timer.
Result<void> create_dictionary_notice(const shell::App& app);
// The window side the notice runtime drives: these functions, and the capsule slot's flags as
// the user being busy.
dictionary_notice::NoticeWindowPort dictionary_notice_port(const shell::App& app);
// Main thread. Builds the hidden window unless it exists.
[[nodiscard]] Result<void> ensure_dictionary_notice_window(const shell::App& app);
// Builds the window on the blocking pool unless it exists or is being built.
void spawn_ensure_dictionary_notice_window(const shell::App& app);
// Main thread. Places the window over the capsule at its current height; no screen: left alone.
[[nodiscard]] Result<void> position_dictionary_notice(const shell::App& app, shell::Window& window);
// Main thread. Suspend, Reset, Resume and Show as window operations and page events.
void render_dictionary_notice_effect(const shell::App& app, const dictionary_notice::NoticeEffect& effect);

}  // namespace parlino::app
