#include "dictionary_notice/press.h"

#include "dictionary/client.h"

namespace parlino::dictionary_notice {

void press_down(const shell::App& app) {
  if (auto runtime = app.state<NoticeRuntime>()) runtime->press_down();
}

void queue(const shell::App& app, std::string account_id, std::uint64_t account_revision, nlohmann::json entry) {
  if (auto runtime = app.state<NoticeRuntime>()) runtime->queue(std::move(account_id), account_revision, std::move(entry));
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

Result<std::uint64_t> action_revision(const shell::App& app, std::string_view window_label, const ActionCheck& check) {
  auto client = app.state<dictionary::DictionaryClient>();
  if (!client) return fail(kNoticeUnavailable);
  const std::uint64_t current = client->account_revision();
  if (window_label == kMainWindow) {
    if (check.notice_id) return fail(kNoticeWindowOnly);
    return current;
  }
  if (window_label != kNoticeWindow) return fail(kNoticeWindowOnly);
  auto runtime = app.state<NoticeRuntime>();
  if (!runtime) return fail(kNoticeUnavailable);
  return runtime->check_action(check, current);
}

void action_applied(const shell::App& app, std::uint64_t revision) {
  auto client = app.state<dictionary::DictionaryClient>();
  if (!client || client->account_revision() != revision) return;
  auto account = client->cached_account_id();
  (void)app.emit(kUpdatedEvent, shell::Json{{"accountId", account ? shell::Json(*account) : shell::Json(nullptr)}});
}

}  // namespace parlino::dictionary_notice
