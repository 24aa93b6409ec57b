// The assistant on a signed-in session whose request layer talks to a loopback stand-in of the
// account service, a history store in a private data root, and a headless shell whose main
// thread pumps on a thread of its own. Paused time, advanced automatically.
#pragma once

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "assistant/assistant.h"
#include "auth/session_fixture.h"
#include "core/log.h"
#include "history/external.h"
#include "shell/headless/headless_shell.h"
#include "support/history_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace parlino::assistant::test_support {

using namespace std::chrono_literals;
using nlohmann::json;

// The shell's main thread: creates the shell, then pumps its jobs until stopped.
class ShellThread {
 public:
  explicit ShellThread(bool with_card) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, with_card, &ready] {
      shell::ShellConfig config;
      shell::WindowOptions main;
      main.label = "main";
      main.url = "/index.html";
      config.windows.push_back(main);
      shell_ = std::make_unique<shell::HeadlessShell>(std::move(config), shell::Handlers{});
      EXPECT_TRUE(shell_->start());
      if (with_card) {
        shell::WindowOptions card;
        card.label = std::string(kCardLabel);
        card.url = "/answer-card.html";
        card.visible = false;
        EXPECT_TRUE(shell_->app().create_window(card));
      }
      ready.set_value();
      while (!stop_.load()) shell_->pump_until([this] { return stop_.load(); }, 20ms);
      shell_.reset();
    });
    started.wait();
  }
  ~ShellThread() {
    stop_ = true;
    thread_.join();
  }
  shell::App app() const { return shell_->app(); }
  shell::HeadlessShell& shell() const { return *shell_; }

 private:
  std::atomic<bool> stop_{false};
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::thread thread_;
};

class AssistantTest : public auth::test_support::SessionTest {
 protected:
  explicit AssistantTest(bool with_card = true) : shell_thread(with_card) {
    env.set("PARLINO_TEST_DATA_ROOT", root.path().string());
    history::external::install(parlino::test::fake_history_services());
    server.set_handler([this](const parlino::test::RecordedRequest& r) {
      if (r.target == "/v1/auth/refresh") return token_reply("access-2", 1h);
      std::lock_guard lock(m);
      if (r.target == kRespondPath && respond) return respond(r);
      return parlino::test::Reply::json(200, "{}");
    });
    open();
    sign_in();
    store.emplace(history::HistoryStore::open("parlino").value());
    auto created = Assistant::new_with_scope(shell_thread.app(), *store, *session);
    assistant = created.service;
    actions.emplace(std::move(created.actions));
  }
  ~AssistantTest() override {
    runtime->shutdown();
    server.set_handler([](const parlino::test::RecordedRequest&) { return parlino::test::Reply::json(200, "{}"); });
    assistant.reset();
    history::external::install({});
  }

  // A stream body of the given lines, sent whole.
  void answer_with(std::string body, parlino::test::BodyEnd end = parlino::test::BodyEnd::Chunked) {
    std::lock_guard lock(m);
    respond = [body, end](const parlino::test::RecordedRequest&) {
      auto reply = parlino::test::Reply::json(200, body);
      reply.end = end;
      return reply;
    };
  }

  // Opens a question without a selection and hands it the text; the new generation.
  std::uint64_t ask(std::string text, std::optional<std::string> selection = std::nullopt) {
    assistant::SelectionCapture capture;
    if (selection) capture = {assistant::SelectionCapture::Kind::Text, *selection};
    auto generation = assistant->open_and_begin_voice(capture, "Editor", std::nullopt, std::nullopt);
    EXPECT_TRUE(generation) << generation.error().report();
    EXPECT_TRUE(assistant->finish_voice(*generation, false, std::move(text)));
    return *generation;
  }

  json state() const { return assistant->snapshot().value(); }

  // open_saved on the blocking pool, as its command runs it.
  Result<void> open_saved(std::string id) {
    std::function<Result<void>()> job = [a = assistant, id] { return a->open_saved(id); };
    return run([](std::function<Result<void>()> work) -> rt::Task<Result<void>> {
      co_return co_await rt::spawn_blocking(std::move(work));
    }(std::move(job)));
  }

  // Polls, within a real-time bound (paused time moves on its own while the runtime idles), until the card state's status is `status`.
  bool wait_status(std::string_view status, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (state()["status"] == status && !state()["submitting"].get<bool>()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  template <class F>
  bool wait_until(F&& condition, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (condition()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  std::vector<parlino::test::RecordedRequest> requests_to(std::string_view path) const {
    std::vector<parlino::test::RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.target == path) out.push_back(r);
    return out;
  }
  std::vector<shell::EmittedEvent> events(std::string_view name) const {
    std::vector<shell::EmittedEvent> out;
    for (auto& e : shell_thread.shell().events())
      if (e.event == name) out.push_back(e);
    return out;
  }
  std::vector<json> saved() const {
    return store->recent_assistant_qa(session->statistics_cached_identity().value().identity, 50).value();
  }

  ShellThread shell_thread;
  parlino::test::TempDir root;
  parlino::test::ScopedEnv env;
  std::optional<history::HistoryStore> store;
  std::mutex m;
  std::function<parlino::test::Reply(const parlino::test::RecordedRequest&)> respond;
  std::shared_ptr<Assistant> assistant;
  std::optional<ActionReceiver> actions;
};

}  // namespace parlino::assistant::test_support
