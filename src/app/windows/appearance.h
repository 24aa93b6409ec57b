// The appearance preference applied to the windows: native theme, the colour behind each web
// view, and the theme record the pages style themselves with.
#pragma once

#include <chrono>
#include <string_view>

#include <nlohmann/json.hpp>

#include "locale/message.h"
#include "shell/shell.h"

namespace parlino::app {

struct DesktopState;

inline constexpr std::string_view kThemeChangedEvent = "parlino:theme-changed";
inline constexpr shell::Rgba kDarkBackground{20, 20, 20, 255};
inline constexpr shell::Rgba kLightBackground{243, 243, 243, 255};
inline constexpr shell::Rgba kTransparentBackground{0, 0, 0, 0};
// How long a theme query from another thread waits for the main thread's answer.
inline constexpr std::chrono::seconds kThemeQueryBound{2};

// Sets every window's native theme and background; returns whether the resolved theme is dark.
bool apply_appearance(const shell::App& app, const nlohmann::json& settings);
// "light" and "dark" as such; anything else asks the main window (light without one).
bool resolved_theme(const shell::App& app, std::string_view appearance);
void update_window_backdrops(const shell::App& app, bool dark);
nlohmann::json theme_payload(const nlohmann::json& settings, bool dark);

// The `ui_theme_state` command: the theme record of the stored settings; applies nothing.
std::expected<nlohmann::json, locale::UiError> ui_theme_state(const shell::App& app, const DesktopState& state);

}  // namespace parlino::app
