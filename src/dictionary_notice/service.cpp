#include "dictionary_notice/service.h"

#include "dictionary/client.h"
#include "keyboard/state.h"

namespace parlino::dictionary_notice {
namespace {

using nlohmann::json;
using Kind = NoticeEffect::Kind;

// The validation runs on the runtime with the handles it needs; its outcome goes back to the main
// thread, where the registered service (if any) decides whether it still applies.
rt::Task<void> run_notice_validation(shell::App app, std::shared_ptr<dictionary::DictionaryClient> client,
                                     json payload, std::uint64_t ticket) {
  auto captured_account = client->cached_account_id();
  const std::uint64_t captured_revision = client->account_revision();
  const bool valid = co_await validate_notice_entry(client, payload, captured_account, captured_revision);
  (void)app.post([app, payload = std::move(payload), valid, ticket, captured_account, captured_revision] {
    if (auto service = app.state<NoticeService>())
      service->finish_validation(payload, valid, ticket, captured_account, captured_revision);
  });
}

}  // namespace

NoticeService::NoticeService(shell::App app, NoticeWindowPort port) : app_(std::move(app)), port_(std::move(port)) {}

void NoticeService::create(const shell::App& app, NoticeWindowPort port) {
  auto service = std::make_shared<NoticeService>(app, std::move(port));
  if (!app.manage(service)) return;
  (void)app.manage(std::shared_ptr<NoticeRuntime>(service));
  (void)rt::spawn(notice_timer(
      [app](bool recent) {
        return app.post([app, recent] {
          if (auto registered = app.state<NoticeService>()) registered->tick(recent);
        });
      },
      service->timer_gate()));
}

std::shared_ptr<dictionary::DictionaryClient> NoticeService::client() const {
  return app_.state<dictionary::DictionaryClient>();
}

void NoticeService::press_down() {
  {
    std::lock_guard lock(mutex_);
    state_.busy = true;
    if (!state_.shown) return;
    state_.shown = false;
  }
  (void)app_.post([render = port_.render] { render(NoticeEffect::only(Kind::Suspend)); });
}

void NoticeService::reset() {
  std::lock_guard lock(mutex_);
  state_.clear();
}

Result<std::uint64_t> NoticeService::check_action(const ActionCheck& check, std::uint64_t current_revision) {
  std::lock_guard lock(mutex_);
  return state_.check_action(check, current_revision);
}

void NoticeService::queue(std::string account_id, std::uint64_t account_revision, json entry) {
  auto dictionary = client();
  if (!dictionary || account_revision != dictionary->account_revision() || !dictionary->notifications_enabled())
    return;
  if (dictionary->cached_account_id() != account_id || !is_notifiable_entry(entry)) return;
  {
    std::lock_guard lock(mutex_);
    state_.enqueue(std::move(account_id), account_revision, std::move(entry));
  }
  gate_->open();
  port_.request_window();
}

void NoticeService::tick(bool input_recent) {
  auto window = app_.window(kNoticeWindow);
  auto dictionary = client();
  if (!dictionary) return;
  if (!window) {
    bool wanted;
    {
      // Under the lock, so that an entry queued meanwhile opens the gate after this closes it.
      std::lock_guard lock(mutex_);
      wanted = !state_.queue.empty() || state_.current;
      if (!wanted) gate_->active.store(false);
    }
    if (wanted) port_.request_window();
    return;
  }
  const bool busy = input_recent || port_.capsule_busy();
  const auto cached = dictionary->cached_account_id();
  const bool notifications = dictionary->notifications_enabled();
  const std::uint64_t revision = dictionary->account_revision();
  NoticeEffect effect;
  {
    std::lock_guard lock(mutex_);
    state_.busy = busy;
    const bool matches =
        notifications && cached && *cached == state_.account_id && revision == state_.account_revision;
    effect = state_.step(matches);
  }
  apply_effect(std::move(effect));
  {
    std::lock_guard lock(mutex_);
    if (!state_.idle()) return;
  }
  {
    std::lock_guard lock(mutex_);
    state_.ready = false;
  }
  if (auto still = app_.window(kNoticeWindow)) (void)still->destroy();
}

void NoticeService::apply_effect(NoticeEffect effect) {
  switch (effect.kind) {
    case Kind::Idle:
      return;
    case Kind::Validate: {
      auto dictionary = client();
      if (!dictionary) return;
      (void)rt::spawn(run_notice_validation(app_, std::move(dictionary), std::move(effect.payload), effect.ticket));
      return;
    }
    default:
      port_.render(effect);
  }
}

void NoticeService::set_ready() {
  std::lock_guard lock(mutex_);
  state_.ready = true;
}

void NoticeService::window_created() {
  std::lock_guard lock(mutex_);
  state_.ready = false;
}

Result<void> NoticeService::dismiss(std::string_view notice_id, const std::function<Result<void>()>& order_out) {
  auto dictionary = client();
  if (!dictionary) return {};
  const std::uint64_t revision = dictionary->account_revision();
  std::lock_guard lock(mutex_);
  if (!state_.dismiss(notice_id, revision)) return {};
  return order_out();
}

void NoticeService::finish_validation(const json& payload, bool valid, std::uint64_t ticket,
                                      const std::optional<std::string>& captured_account,
                                      std::uint64_t captured_revision) {
  std::optional<NoticeEffect> effect;
  {
    std::lock_guard lock(mutex_);
    if (state_.account_revision != captured_revision || captured_account != state_.account_id ||
        state_.validation_ticket != ticket)
      return;
    effect = state_.finish_validation(payload, valid, ticket);
  }
  if (effect) apply_effect(std::move(*effect));
}

NoticeState NoticeService::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

rt::Task<bool> validate_notice_entry(std::shared_ptr<dictionary::DictionaryClient> client, json payload,
                                     std::optional<std::string> captured_account, std::uint64_t captured_revision) {
  auto still_current = [&] {
    return client->notifications_enabled() && client->account_revision() == captured_revision;
  };
  if (!still_current() || !captured_account || !payload.is_object() || payload.value("accountId", json()) != *captured_account)
    co_return false;
  const auto revision = payload.contains("accountRevision") ? unsigned_integer(payload["accountRevision"]) : std::nullopt;
  if (revision != captured_revision) co_return false;
  const json* entries = payload.contains("entries") ? &payload["entries"] : nullptr;
  if (!entries || !entries->is_array() || entries->empty()) co_return false;
  const json entry = (*entries)[0];
  auto id = entry_id(entry);
  auto version = entry_version(entry);
  auto activation_version = activation_version_of(entry);
  if (!id || !version || !activation_id_of(entry) || !activation_version || activation_kind_of(entry) != kAutoLearned ||
      can_undo_of(entry) != true || *version != *activation_version)
    co_return false;
  auto answer = co_await client->get_at_revision(*id, captured_revision);
  if (!answer) co_return false;
  co_return answer_matches_notice(entry, *answer) && still_current();
}

rt::Task<void> notice_timer(std::function<bool(bool input_recent)> hand_off, std::shared_ptr<TimerGate> gate) {
  std::uint64_t seen = keyboard::manual_input_revision();
  auto last_input = rt::Clock::now() - kInputQuiet;
  for (;;) {
    if (!gate->active.load()) {
      co_await gate->wake.wait();
      continue;
    }
    co_await rt::sleep(kTickInterval);
    const auto now = rt::Clock::now();
    if (const std::uint64_t value = keyboard::manual_input_revision(); value != seen) {
      seen = value;
      last_input = now;
    }
    const bool recent = now - last_input < kInputQuiet;
    if (!hand_off(recent)) co_return;
  }
}

}  // namespace parlino::dictionary_notice
