#include "platform/desktop_settings.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ranges>
#include <string>

extern char** environ;

namespace parlino::platform {
namespace {

bool names_desktop(std::string_view desktops, std::string_view name) {
  for (auto part : std::views::split(desktops, ':'))
    if (std::string_view(part.begin(), part.end()) == name) return true;
  return false;
}

std::optional<std::string> on_search_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  for (auto part : std::views::split(std::string_view(path), ':')) {
    const std::string dir(part.begin(), part.end());
    if (dir.empty()) continue;
    const std::string candidate = (std::filesystem::path(dir) / program).string();
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProcessCommand> DesktopSettings::pane_command(std::string_view permission, std::string_view desktops) {
  const bool accessibility = permission == "accessibility" || permission == "event_posting";
  const bool microphone = permission == "microphone";
  if (!accessibility && !microphone) return std::nullopt;
  if (names_desktop(desktops, "GNOME"))
    return ProcessCommand{"gnome-control-center", {accessibility ? "universal-access" : "sound"}, {}};
  if (names_desktop(desktops, "KDE"))
    return ProcessCommand{"systemsettings", {accessibility ? "kcm_access" : "kcm_pulseaudio"}, {}};
  if (names_desktop(desktops, "XFCE")) {
    if (accessibility) return ProcessCommand{"xfce4-accessibility-settings", {}, {}};
    return ProcessCommand{"pavucontrol", {"--tab=4"}, {}};
  }
  return std::nullopt;
}

Result<void> DesktopSettings::open(std::string_view permission) {
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  auto command = pane_command(permission, desktops ? desktops : "");
  if (!command) return fail("this desktop has no settings pane for the permission");
  auto program = on_search_path(command->program);
  if (!program) return fail("the settings program " + command->program + " is not installed");
  command->program = *program;
  for (char** e = environ; e && *e; ++e) command->environment.emplace_back(*e);
  return process_launcher()->spawn_detached(*command);
}

}  // namespace parlino::platform
