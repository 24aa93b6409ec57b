#include "autostart/autostart.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "autostart/fallback_entry.h"
#include "core/file_io.h"
#include "core/io_error.h"
#include "core/log.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/login_fallback.h"
#include "platform/login_item.h"

namespace parlino::autostart {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLog = "parlino_client::autostart";

std::mutex& registration() {
  static std::mutex lock;
  return lock;
}

std::string system_text(int error) { return std::strerror(error); }

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

struct Fallback {
  platform::LoginFallback& fallback;
  fs::path path;
  std::string domain;
  std::string service;
};

Result<Fallback> fallback_of(platform::LoginFallback& fallback) {
  const fs::path home = PARLINO_TRY(fallback.home());
  const std::string domain = fmt::format("gui/{}", fallback.user_id());
  return Fallback{fallback, home / "Library" / "LaunchAgents" / fmt::format("{}.plist", fallback_entry::kLabel), domain,
                  fmt::format("{}/{}", domain, fallback_entry::kLabel)};
}

Result<platform::LaunchctlOutput> launchctl_output(Fallback& a, const std::vector<std::string>& args) {
  auto out = a.fallback.launchctl(args);
  if (!out) return fail(fmt::format("launchctl is unavailable: {}", out.error().message()));
  return out;
}

// A step that must succeed.
Result<void> launchctl(Fallback& a, const std::vector<std::string>& args) {
  const auto out = PARLINO_TRY(launchctl_output(a, args));
  if (out.status == 0) return {};
  std::string detail = trimmed(utf8::lossy(out.err));
  if (detail.empty()) detail = trimmed(utf8::lossy(out.out));
  if (detail.empty()) detail = "unknown launchctl error";
  return fail(fmt::format("launchctl {} failed: {}", fmt::join(args, " "), detail));
}

// The file's bytes; none when it does not exist.
Result<std::optional<std::string>> read_fallback_entry(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return std::optional<std::string>();
    return fail(ec ? ec.message() : std::string("cannot open the file"));
  }
  return std::optional<std::string>(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

// Through `<path>.tmp` beside it: a failure before the rename leaves the entry as it was.
Result<void> write_fallback_entry(const fs::path& path, std::string_view text) {
  using Step = file_io::ReplaceFailure::Step;
  auto replaced = file_io::replace_file(path, text, 0644);
  if (replaced) return {};
  const Step step = replaced.error().find<file_io::ReplaceFailure>()->step;
  const std::string reason = system_text(replaced.error().find<IoError>()->os_error);
  if (step == Step::Create || step == Step::Write) return fail(fmt::format("could not write LaunchAgent: {}", reason));
  return fail(fmt::format("could not install LaunchAgent: {}", reason));
}

Result<void> remove_fallback_entry(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(fmt::format("could not remove LaunchAgent: {}", system_text(errno)));
  return {};
}

Result<void> replace_fallback_entry(Fallback& a, std::string_view text, bool loaded) {
  auto previous = read_fallback_entry(a.path);
  if (!previous) return fail(fmt::format("could not read the previous LaunchAgent: {}", previous.error().message()));
  PARLINO_TRY(write_fallback_entry(a.path, text));
  Result<void> applied;
  if (loaded) applied = launchctl(a, {"bootout", a.service});
  if (applied) applied = launchctl(a, {"bootstrap", a.domain, a.path.string()});
  if (applied) return {};
  const std::string failure = applied.error().message();
  Result<void> restored;
  if (!*previous) {
    restored = remove_fallback_entry(a.path);
  } else {
    restored = write_fallback_entry(a.path, **previous);
    if (restored && loaded) {
      auto printed = launchctl_output(a, {"print", a.service});
      if (!printed) restored = fail(std::move(printed.error()));
      else if (printed->status != 0) restored = launchctl(a, {"bootstrap", a.domain, a.path.string()});
    }
  }
  if (!restored) return fail(fmt::format("{}; could not restore the LaunchAgent: {}", failure, restored.error().message()));
  return fail(failure);
}

Result<bool> install_fallback() {
  auto fallback = platform::login_fallback();
  if (!fallback) return fail(kLoginFallbackUnavailable);
  const fs::path executable = PARLINO_TRY(fallback->executable());
  Fallback a = PARLINO_TRY(fallback_of(*fallback));
  std::error_code ec;
  fs::create_directories(a.path.parent_path(), ec);
  if (ec) return fail(fmt::format("could not create LaunchAgents directory: {}", ec.message()));
  const std::string text = fallback_entry::fallback_entry_body(executable.string(), platform::kLoginLaunchArgument);
  const auto printed = PARLINO_TRY(launchctl_output(a, {"print", a.service}));
  const bool loaded = printed.status == 0;
  if (loaded) {
    if (auto existing = read_fallback_entry(a.path); existing && *existing && **existing == text) return true;
    if (fallback->launched_by_fallback()) {
      PARLINO_TRY(write_fallback_entry(a.path, text));
      return true;
    }
  }
  PARLINO_TRY(replace_fallback_entry(a, text, loaded));
  return true;
}

// No fallback on this desktop: nothing to remove.
Result<void> remove_fallback() {
  auto fallback = platform::login_fallback();
  if (!fallback) return {};
  Fallback a = PARLINO_TRY(fallback_of(*fallback));
  if (!fallback->launched_by_fallback()) {
    const auto printed = PARLINO_TRY(launchctl_output(a, {"print", a.service}));
    if (printed.status == 0) PARLINO_TRY(launchctl(a, {"bootout", a.service}));
  }
  return remove_fallback_entry(a.path);
}

enum class LoginStep { Enabled, NotFound };

// The login item's part of enabling; an error for approval, a refused registration or a state
// that did not apply. `registration_error` receives the text of a refused registration.
Result<LoginStep> enable_login_item(platform::LoginItem& item, std::optional<std::string>& registration_error) {
  const int before = PARLINO_TRY(item.status());
  if (before == 1) return LoginStep::Enabled;
  if (before == 2) return fail(kRequiresApproval);
  if (before == 3) return LoginStep::NotFound;
  auto registered = item.set_enabled(true);
  const int after = PARLINO_TRY(item.status());
  if (after == 3) return LoginStep::NotFound;
  if (after == 2) return fail(kRequiresApproval);
  if (!registered) {
    registration_error = registered.error().message();
    return fail(fmt::format("macOS could not enable launch at login ({})", *registration_error));
  }
  if (after == 1) return LoginStep::Enabled;
  return fail(kNotApplied);
}

Result<bool> enable() {
  auto item = platform::login_item();
  const int status = PARLINO_TRY(item->status());
  if (status == 3) {
    log::info(kLog, "SMAppService login item is NotFound (typical for ad-hoc builds); using LaunchAgent fallback");
    return install_fallback();
  }
  std::optional<std::string> registration_error;
  auto step = enable_login_item(*item, registration_error);
  if (step && *step == LoginStep::Enabled) {
    PARLINO_TRY(remove_fallback());
    return true;
  }
  if (!step && !registration_error) return std::unexpected(std::move(step.error()));
  // Without launch fallback a refused registration is the answer.
  if (!step && !platform::login_fallback()) return std::unexpected(std::move(step.error()));
  log::warn(kLog, "SMAppService launch-at-login failed; installing LaunchAgent fallback",
            {{"error", registration_error ? *registration_error : std::string("smapp_not_found")}});
  return install_fallback();
}

Result<bool> disable() {
  auto item = platform::login_item();
  const int status = PARLINO_TRY(item->status());
  Result<void> login = {};
  if (status != 0 && status != 3) {
    auto unregistered = item->set_enabled(false);
    auto after = item->status();
    if (!after) login = fail(std::move(after.error()));
    else if (*after != 0 && *after != 3)
      login = unregistered ? fail(kNotApplied)
                           : fail(fmt::format("macOS could not disable launch at login ({})", unregistered.error().message()));
  }
  auto entry = remove_fallback();
  if (!login) return std::unexpected(std::move(login.error()));
  if (!entry) return std::unexpected(std::move(entry.error()));
  return false;
}

}  // namespace

Result<bool> set_enabled(bool enabled) {
  std::lock_guard lock(registration());
  return enabled ? enable() : disable();
}

Result<LoginState> status() {
  std::lock_guard lock(registration());
  const int item = PARLINO_TRY(platform::login_item()->status());
  if (item < 0 || item > 3) return fail("macOS returned an unknown login service status");
  if (item == 1) return LoginState::Enabled;
  if (item == 2) return LoginState::RequiresApproval;
  auto fallback = platform::login_fallback();
  if (!fallback) return LoginState::Disabled;
  Fallback a = PARLINO_TRY(fallback_of(*fallback));
  std::error_code ec;
  if (!fs::exists(a.path, ec)) return LoginState::Disabled;
  const auto printed = PARLINO_TRY(launchctl_output(a, {"print", a.service}));
  return printed.status == 0 ? LoginState::Enabled : LoginState::Disabled;
}

bool autostart_default_should_retry(std::string_view error_text) {
  std::string lower(error_text);
  std::ranges::transform(lower, lower.begin(), text::ascii_lower);
  for (std::string_view final_refusal : {"task manager", "policy", "requires approval"})
    if (lower.find(final_refusal) != std::string::npos) return false;
  return lower.find("login items") == std::string::npos;
}

}  // namespace parlino::autostart
