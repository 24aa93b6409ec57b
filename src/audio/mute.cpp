#include "audio/mute.h"

#include <unistd.h>

#include <atomic>

#include "core/text.h"

namespace parlino::audio::mute {
namespace {

constexpr std::string_view kInvalidArguments = "invalid audio helper arguments";
constexpr std::string_view kParentMismatch = "audio suppression helper parent identity mismatch";
constexpr std::uint64_t kMaxDelayMs = 500;

std::atomic<std::uint8_t> g_recovery_state{0};

Result<void> run_helper(const HelperArguments& args) {
  if (args.parent_pid != static_cast<std::uint32_t>(::getppid()) ||
      args.parent_pid == static_cast<std::uint32_t>(::getpid()))
    return fail(kParentMismatch);
  // Holding the output mute needs the audio output backend, which this build does not have yet.
  return fail("audio output muting is unavailable in this build");
}

}  // namespace

std::optional<Result<HelperArguments>> parse_helper_arguments(std::span<const std::string> args) {
  if (args.size() < 2 || !std::string_view(args[1]).starts_with(kHelperSwitch)) return std::nullopt;
  auto parse = [&]() -> Result<HelperArguments> {
    if (args.size() > 2) return fail(kInvalidArguments);
    std::string_view rest = std::string_view(args[1]).substr(kHelperSwitch.size());
    std::string_view parts[3];
    for (int i = 0; i < 3; ++i) {
      auto colon = rest.find(':');
      if ((i < 2) == (colon == std::string_view::npos)) return fail(kInvalidArguments);
      parts[i] = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    HelperArguments out{};
    out.parent_pid = static_cast<std::uint32_t>(PARLINO_TRY(text::parse_unsigned(parts[0], UINT32_MAX)));
    out.generation = PARLINO_TRY(text::parse_unsigned(parts[1]));
    out.delay_ms = PARLINO_TRY(text::parse_unsigned(parts[2]));
    if (out.parent_pid == 0 || out.generation == 0 || out.delay_ms > kMaxDelayMs) return fail(kInvalidArguments);
    return out;
  };
  return parse();
}

std::optional<Result<void>> run_helper_if_requested(std::span<const std::string> args) {
  auto parsed = parse_helper_arguments(args);
  if (!parsed) return std::nullopt;
  if (!*parsed) return Result<void>(std::unexpected(std::move(parsed->error())));
  return run_helper(**parsed);
}

Result<void> recover_startup() {
  g_recovery_state.store(1);
  return {};
}

std::uint8_t recovery_state() { return g_recovery_state.load(); }

}  // namespace parlino::audio::mute
