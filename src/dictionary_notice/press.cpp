#include "dictionary_notice/press.h"

namespace parlino::dictionary_notice {

void press_down(const shell::App& app) {
  if (auto runtime = app.state<NoticeRuntime>()) runtime->press_down();
}

void reset(const shell::App& app) {
  if (auto runtime = app.state<NoticeRuntime>()) runtime->reset();
  (void)app.post([app] {
    auto window = app.window(kNoticeWindow);
    if (!window) return;
    (void)app.emit_to(kNoticeWindow, kResetEvent, nullptr);
    (void)window->hide();
  });
}

}  // namespace parlino::dictionary_notice
