#include "app/commands/voice_bar_commands.h"

#include "app/ui_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "voice_bar/bridge.h"

namespace parlino::app {
namespace {

using shell::CommandError;
using shell::CommandResult;
using Bridge = std::shared_ptr<voice_bar::CapsuleBridge>;

constexpr std::size_t kLogDetailLimit = 400;

// The page commands answer only their own window.
std::optional<CommandError> refused(const shell::Window& caller, std::string_view label) {
  if (caller.label() == label) return std::nullopt;
  return CommandError(locale::UiError{locale::LocalizedMessage(std::string(kActionFailedId)), {}, {}, {}});
}

CommandResult<void> answer(const Result<void>& r) {
  if (!r) return std::unexpected(CommandError(ui_error_ref(r.error())));
  return {};
}

// The first `limit` characters (code points) of a UTF-8 text.
std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < limit) {
    const auto lead = static_cast<unsigned char>(text[i]);
    i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    ++count;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

}  // namespace

void register_voice_bar_commands(shell::Dispatcher& d) {
  using namespace shell;
  // A destination waits up to 30 s for the main window, so the command runs as a task.
  d.add("voice_bar_action", Mode::Task,
        [](std::string action, std::optional<std::uint64_t> notice_id, Bridge bridge) -> CommandResult<void> {
          auto queued = bridge->queue_action(action, notice_id);
          if (!queued) return std::unexpected(CommandError(ui_error_ref(queued.error())));
          if (!*queued) return {};
          return answer(rt::Runtime::current().block_on(bridge->await_card_surface(std::move(**queued))));
        },
        arg<std::string>("action"), optional<std::uint64_t>("noticeId"), state<voice_bar::CapsuleBridge>("bridge"));

  d.add("voice_bar_log", Mode::Inline,
        [](Window caller, std::string event, std::optional<std::string> detail) -> CommandResult<void> {
          if (auto no = refused(caller, voice_bar::kWindowLabel)) return std::unexpected(std::move(*no));
          if (event != "card_shown" && event != "card_suppressed" && event != "card_snapped_away") return {};
          log::info(voice_bar::kTarget, "Voice Bar page event",
                    {{"operation", "voice_bar_page"},
                     {"event", event},
                     {"detail", first_characters(detail.value_or(""), kLogDetailLimit)}});
          return {};
        },
        calling_window(), arg<std::string>("event"), optional<std::string>("detail"));

  d.add("voice_bar_ready", Mode::Inline,
        [](Window caller, Bridge bridge) -> CommandResult<void> {
          if (auto no = refused(caller, voice_bar::kWindowLabel)) return std::unexpected(std::move(*no));
          return answer(bridge->sync_webview());
        },
        calling_window(), state<voice_bar::CapsuleBridge>("bridge"));

  d.add("voice_bar_card_collapsed", Mode::Inline,
        [](Window caller, Bridge bridge) -> CommandResult<void> {
          if (auto no = refused(caller, voice_bar::kWindowLabel)) return std::unexpected(std::move(*no));
          bridge->card_collapsed();
          return {};
        },
        calling_window(), state<voice_bar::CapsuleBridge>("bridge"));

  d.add("voice_bar_surface_finished", Mode::Inline,
        [](Window caller, UuidText request_id, bool opened, Bridge bridge) -> CommandResult<void> {
          if (auto no = refused(caller, "main")) return std::unexpected(std::move(*no));
          if (auto id = Uuid::parse(request_id.text)) bridge->complete_card_surface(*id, opened);
          return {};
        },
        calling_window(), arg<UuidText>("requestId"), arg<bool>("opened"), state<voice_bar::CapsuleBridge>("bridge"));

  d.add("voice_bar_layout", Mode::Inline,
        [](Window caller, Json layout, Bridge bridge) -> CommandResult<void> {
          if (auto no = refused(caller, voice_bar::kWindowLabel)) return std::unexpected(std::move(*no));
          auto read = voice_bar::read_layout(layout);
          if (!read) return std::unexpected(CommandError(ui_error_ref(read.error())));
          return answer(bridge->update_layout(*read));
        },
        calling_window(), arg<Json>("layout"), state<voice_bar::CapsuleBridge>("bridge"));
}

}  // namespace parlino::app
