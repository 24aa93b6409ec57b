// The onboarding service over a real database in a private test data root, on a headless shell
// with the windows "main" and "voice-bar", signed in to a loopback account service, with the
// keyboard routing recorded instead of reaching the keyboard engine.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/desktop_fixture.h"
#include "main_thread.h"
#include "onboarding/onboarding.h"
#include "session/inert_neighbours.h"

namespace parlino::onboarding::test {

// The keyboard engine's onboarding routing, as calls in order.
class RecordedKeyboard {
 public:
  KeyboardRouting routing() {
    return KeyboardRouting{
        .set_window =
            [this](std::optional<std::uint64_t> window, bool recording) {
              add(fmt::format("window {} {}", window ? std::to_string(*window) : "none", recording));
            },
        .set_translation_hotkey =
            [this](std::string_view text) -> Result<void> {
              add(fmt::format("translation '{}'", text));
              return {};
            },
        .dom_key = [this](std::uint64_t window, std::string_view code, bool down, bool) -> Result<bool> {
          add(fmt::format("key {} {} {}", window, code, down));
          return true;
        }};
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class OnboardingTest : public app::test::DesktopTest {
 protected:
  void SetUp() override {
    store_signed_in_session();
    start({"main", "voice-bar"});
    main_thread::register_app(app());
    register_account();
    session = *app().state<auth::SessionManager>();
    session->set_session_verified(true);
    auto created = Onboarding::create({.app = app(),
                                       .history = *store,
                                       .session = *session,
                                       .assistant = session::inert_assistant(),
                                       .keyboard = keyboard.routing()});
    service = created.service;
    actions.emplace(std::move(created.actions));
    ASSERT_TRUE(app().manage(service));
  }

  std::string identity() const { return server.base_url() + ":" + std::string(64, 'a'); }
  std::uint64_t revision() const { return session->account_revision(); }
  // An account change: the revision moves past the change bracket.
  void switch_account() {
    auto manager = app().state<auth::AuthManager>();
    manager->advance_account_revision();
    manager->advance_account_revision();
  }
  std::optional<std::string> stored_progress() { return setting(*store, progress_key(identity())); }
  void store_progress(std::string_view value) {
    exec(*store, fmt::format("INSERT INTO settings(key, value) VALUES('{}', '{}') ON CONFLICT(key) DO UPDATE SET "
                             "value = excluded.value",
                             progress_key(identity()), value));
  }

  // The main window's native number and focus, as the headless shell reports them.
  std::uint64_t main_window_number() { return app().window("main")->native_id().value(); }
  void focus(std::string_view label, bool focused) {
    headless->window_event(label, shell::WindowEvent::focus(focused));
  }

  PracticeTarget target(PracticeKind kind = PracticeKind::Dictation, PracticePhase phase = PracticePhase::Practice,
                        std::string run_id = "11111111-1111-4111-8111-111111111111") {
    PracticeTarget t;
    t.run_id = std::move(run_id);
    t.account = identity();
    t.window_label = "main";
    t.window_identity = main_window_number();
    t.account_revision = revision();
    t.phase = phase;
    t.kind = kind;
    return t;
  }
  // Installs a run as the open command does.
  PracticeTarget open_run(PracticeKind kind = PracticeKind::Dictation, PracticePhase phase = PracticePhase::Practice) {
    auto t = target(kind, phase);
    service->install_run(t, practice_document(t));
    return t;
  }
  std::vector<nlohmann::json> practice_events() {
    std::vector<nlohmann::json> out;
    for (auto& e : events_named(kPracticeEvent)) out.push_back(e.payload);
    return out;
  }

  std::optional<auth::SessionManager> session;
  RecordedKeyboard keyboard;
  std::shared_ptr<Onboarding> service;
  std::optional<ActionReceiver> actions;
};

}  // namespace parlino::onboarding::test
