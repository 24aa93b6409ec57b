// The onboarding service over a real database in a private test data root, on a headless shell
// with the windows "main" and "voice-bar", signed in to a loopback account service, with the
// keyboard routing and the assistant's calls recorded.
#pragma once

#include <memory>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/desktop_fixture.h"
#include "core/runtime.h"
#include "shell/main_thread.h"
#include "onboarding/onboarding.h"
#include "support/session_fakes.h"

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

// The controller's side of the action channel: answers the readiness question as told (or never)
// and records the other requests, "start <run>", "stop <run>", "cancel <run>".
class ControllerStandIn {
 public:
  enum class Answer { Ready, Busy, Never };
  std::atomic<Answer> answer{Answer::Ready};

  static rt::Task<void> serve(ActionReceiver actions, std::shared_ptr<ControllerStandIn> self) {
    while (auto action = co_await actions.recv()) {
      if (auto* query = std::get_if<action::IdleQuery>(&*action)) {
        self->add("ready?");
        const Answer a = self->answer.load();
        if (a == Answer::Never)
          self->keep(query->reply);
        else
          (void)query->reply->send(a == Answer::Ready);
      } else if (auto* start = std::get_if<action::StartPractice>(&*action)) {
        self->add("start " + start->target.run_id);
      } else if (auto* stop = std::get_if<action::StopPractice>(&*action)) {
        self->add("stop " + stop->run_id);
      } else if (auto* cancel = std::get_if<action::CancelPractice>(&*action)) {
        self->add("cancel " + cancel->run_id);
      }
    }
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(line));
  }
  void keep(std::shared_ptr<rt::OneshotSender<bool>> reply) {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(reply));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
  std::vector<std::shared_ptr<rt::OneshotSender<bool>>> held_;
};

class OnboardingTest : public app::test::DesktopTest {
 protected:
  void SetUp() override {
    store_signed_in_session();
    start({"main", "voice-bar"});
    shell::main_thread::register_app(app());
    register_account();
    session = *app().state<auth::SessionManager>();
    session->set_session_verified(true);
    auto created = Onboarding::create({.app = app(),
                                       .history = *store,
                                       .session = *session,
                                       .assistant = assistant,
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
  std::optional<std::string> stored_progress() {
    return setting(*store, history::guide_progress::progress_key(identity()));
  }
  void store_progress(std::string_view value) {
    exec(*store, fmt::format("INSERT INTO settings(key, value) VALUES('{}', '{}') ON CONFLICT(key) DO UPDATE SET "
                             "value = excluded.value",
                             history::guide_progress::progress_key(identity()), value));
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

  // Waits, within a bound, for something another thread does.
  static bool eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Hands the action channel to the controller stand-in.
  void serve_actions() { (void)rt::spawn(ControllerStandIn::serve(std::move(*actions), controller)); }
  // The main window shown and focused, as when the user works in it.
  void show_main() {
    ASSERT_TRUE(app().window("main")->show());
    focus("main", true);
  }

  std::optional<auth::SessionManager> session;
  std::shared_ptr<ControllerStandIn> controller = std::make_shared<ControllerStandIn>();
  RecordedKeyboard keyboard;
  std::shared_ptr<parlino::test::FakeAssistant> assistant = std::make_shared<parlino::test::FakeAssistant>();
  std::shared_ptr<Onboarding> service;
  std::optional<ActionReceiver> actions;
};

}  // namespace parlino::onboarding::test
