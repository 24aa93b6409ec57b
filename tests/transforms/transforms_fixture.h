// The transforms service on the simulated desktop of the delivery tests (an editor with a text
// field, the simulated clipboard and key poster), a headless shell with the application's
// transforms commands, a signed-in account session on the simulated secret store and paused time.
#pragma once

#include <future>

#include "app/commands/commands.h"
#include "app/commands/transforms_commands.h"
#include "auth/auth_manager.h"
#include "auth/session_binding.h"
#include "auth/session_manager.h"
#include "core/runtime.h"
#include "delivery/sim_delivery.h"
#include "platform/sim/secret_store.h"
#include "shell/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "support/transforms_fakes.h"
#include "transforms/service.h"
#include "quick_dock/capsule_slot.h"
#include "quick_dock/card_anchor.h"

namespace parlino::transforms::test {

using namespace std::chrono_literals;

// A verified session of a stored account on the simulated secret store; `account` is its request layer.
inline auth::SessionManager signed_in_session(platform::sim::SimSecretStore& secrets,
                                              std::shared_ptr<auth::AuthManager>& account) {
  auth::SessionBinding binding{.account_key = std::string(64, 'a'),
                               .device_id = "device-0001",
                               .refresh_token = "refresh-1",
                               .refresh_attempt = std::nullopt,
                               .refresh_expires_at = std::nullopt};
  secrets.put_raw("parlino.auth", auth::kSessionItem, auth::encode_session_binding(binding).value());
  auto session = auth::SessionManager::create("parlino").value();
  account = session.connect("http://127.0.0.1:9").value();
  session.set_session_verified(true);
  return session;
}

class TransformsTest : public delivery::test::SimDelivery {
 protected:
  TransformsTest() : runtime(rt::Options{.start_paused = true, .auto_advance = false}), current(runtime) {
    quick_dock::capsule_slot::restore({});
    platform::install_secret_store(secrets);

    shell::ShellConfig config;
    shell::WindowOptions main;
    main.label = "main";
    main.url = "/index.html";
    config.windows.push_back(main);
    dispatcher = std::make_shared<shell::Dispatcher>(app::spawn_command_task);
    app::register_transforms_commands(*dispatcher);
    shell::Handlers handlers;
    handlers.invoke = [d = dispatcher](shell::Invocation& inv) { return d->dispatch(inv); };
    headless = std::make_unique<shell::HeadlessShell>(std::move(config), std::move(handlers));
    auto started = headless->start();
    EXPECT_TRUE(started) << started.error().report();

    session.emplace(signed_in_session(*secrets, account));

    service = std::make_shared<TransformsService>(TransformsService::create(app(), toolkit, *session));
    (void)app().manage(service);
    (void)app().manage(std::shared_ptr<transforms::RewriteCapsulePort>(bar));
    (void)app().manage(std::shared_ptr<dictionary_notice::NoticeRuntime>(notices));
    edit(u"hello world", 6, 5);  // "world" selected
  }
  ~TransformsTest() override {
    runtime.shutdown();
    platform::install_secret_store(nullptr);
  }

  shell::App app() { return headless->app(); }
  void advance(rt::Clock::duration d) { runtime.block_on(rt::advance(d)); }

  shell::Answer invoke(std::string command, shell::Json args, std::string label = std::string(kToastLabel)) {
    auto answer = headless->invoke(label, std::move(command), std::move(args));
    EXPECT_TRUE(headless->pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    return answer.get();
  }

  // The events sent to the toast page, by name, in order.
  std::vector<std::string> toast_events() const {
    std::vector<std::string> out;
    for (auto& e : headless->events())
      if (e.target == kToastLabel) out.push_back(e.event);
    return out;
  }
  nlohmann::json last_payload() const {
    auto events = headless->events();
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->event == kToastEvent || it->event == kResumeEvent) return it->payload;
    return nullptr;
  }
  bool toast_visible() const {
    auto record = headless->record(kToastLabel);
    return record && record->visible;
  }
  std::size_t undo_keys() const {
    std::size_t n = 0;
    for (auto& key : poster->posted()) n += key.key_code == platform::sim::shortcut_keys::kZ && key.down;
    return n;
  }

  rt::Runtime runtime;
  rt::CurrentRuntime current;
  std::shared_ptr<platform::sim::SimSecretStore> secrets = std::make_shared<platform::sim::SimSecretStore>();
  std::shared_ptr<shell::Dispatcher> dispatcher;
  std::unique_ptr<shell::HeadlessShell> headless;
  std::optional<auth::SessionManager> session;
  std::shared_ptr<auth::AuthManager> account;
  std::shared_ptr<parlino::test::FakeProductivity> toolkit = std::make_shared<parlino::test::FakeProductivity>();
  std::shared_ptr<parlino::test::FakeRewriteCapsule> bar = std::make_shared<parlino::test::FakeRewriteCapsule>();
  std::shared_ptr<parlino::test::FakeNoticeRuntime> notices = std::make_shared<parlino::test::FakeNoticeRuntime>();
  std::shared_ptr<TransformsService> service;
};

}  // namespace parlino::transforms::test
