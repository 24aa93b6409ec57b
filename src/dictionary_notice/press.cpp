#include "dictionary_notice/press.h"

namespace parlino::dictionary_notice {

void press_down(const shell::App& app) {
  if (auto runtime = app.state<NoticeRuntime>()) runtime->press_down();
}

}  // namespace parlino::dictionary_notice
