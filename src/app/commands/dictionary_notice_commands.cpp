/*
 * Binds the notice page's calls to the notice service and to the window itself. Each handler first
 * compares the caller's label and turns away any other window before it touches state. Ready and
 * dismiss then go to the shared NoticeService and are refused when the app state holds none, while
 * resize works on the window alone. Failures from below leave as their message text through
 * notice_answer.
 */
#include "app/commands/dictionary_notice_commands.h"

#include <algorithm>
#include <cmath>

#include "app/windows/dictionary_notice_window.h"
#include "dictionary_notice/service.h"
#include "quick_dock/card_anchor.h"

namespace parlino::app {
namespace {

using shell::CommandError;
using shell::CommandResult;

CommandResult<void> notice_refusal(std::string_view text) { return std::unexpected(CommandError(std::string(text))); }

bool from_notice_window(const shell::Window& caller) { return caller.label() == dictionary_notice::kNoticeWindow; }

CommandResult<void> notice_answer(Result<void> done) {
  if (!done) return notice_refusal(done.error().message());
  return {};
}

}  // namespace

void register_dictionary_notice_commands(shell::Dispatcher& d) {
  using namespace shell;
  d.add("dictionary_notice_ready", Mode::Inline,
        [](App app, Window caller) -> CommandResult<void> {
          if (!from_notice_window(caller)) return notice_refusal(dictionary_notice::kNoticeWindowOnly);
          auto service = app.state<dictionary_notice::NoticeService>();
          if (!service) return notice_refusal(dictionary_notice::kNoticeUnavailable);
          service->set_ready();
          return {};
        },
        app_handle(), calling_window());

  d.add("dictionary_notice_resize", Mode::Inline,
        [](App app, Window caller, Json height) -> CommandResult<void> {
          if (!from_notice_window(caller)) return notice_refusal(dictionary_notice::kNoticeWindowOnly);
          // The finite test has to come before the clamp: comparisons with a NaN are all false, so
          // std::clamp would hand it on as the height.
          if (!height.is_number() || !std::isfinite(height.get<double>())) return notice_refusal(kNoticeHeightInvalid);
          const double h = std::clamp(height.get<double>(), kNoticeMinHeight, kNoticeMaxHeight);
          if (auto visible = caller.is_visible(); visible && *visible)
            return notice_answer(quick_dock::card_anchor::resize_in_place(caller, kNoticeWidth, h));
          // A hidden window, or one whose visibility can't be read, is sized in physical pixels
          // and then positioned. At scale 1.5 a height of 600 is clamped to 460 and becomes 690.
          auto scale = caller.scale_factor();
          if (!scale) return notice_refusal(scale.error().message());
          const int physical = static_cast<int>(std::lround(h * *scale));
          if (auto sized = caller.set_inner_size({static_cast<int>(std::lround(kNoticeWidth * *scale)), physical});
              !sized)
            return notice_refusal(sized.error().message());
          return notice_answer(position_dictionary_notice(app, caller));
        },
        app_handle(), calling_window(), arg<Json>("height"));

  d.add("dictionary_notice_dismiss", Mode::Inline,
        [](App app, Window caller, std::string notice_id) -> CommandResult<void> {
          if (!from_notice_window(caller)) return notice_refusal(dictionary_notice::kNoticeWindowOnly);
          auto service = app.state<dictionary_notice::NoticeService>();
          if (!service) return notice_refusal(dictionary_notice::kNoticeUnavailable);
          // The lambda holds the caller by reference, so it is valid only while this handler runs.
          return notice_answer(service->dismiss(notice_id, [&caller] { return caller.hide(); }));
        },
        app_handle(), calling_window(), arg<std::string>("noticeId"));
}

}  // namespace parlino::app
