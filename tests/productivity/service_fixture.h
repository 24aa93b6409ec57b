// The writing-toolkit service against the development service's toolkit on a loopback server: a
// signed-in session on the simulated secret store, a headless shell that records the events, the
// history store in a private data root, and a real-time runtime (an HTTP request in flight holds
// paused time, so the time limits are shortened instead).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/commands/productivity_commands.h"
#include "auth/auth_manager.h"
#include "auth/session_manager.h"
#include "core/runtime.h"
#include "core/time.h"
#include "devserver/toolkit_service.h"
#include "platform/sim/secret_store.h"
#include "productivity/cache.h"
#include "productivity/queue.h"
#include "productivity_service/service.h"
#include "shell/headless/headless_shell.h"
#include "support/http_server.h"
#include "toolkit_fixture.h"

namespace parlino::productivity::test {

using namespace std::chrono_literals;

inline const std::string kServerAccount = "account-1";

class ToolkitServiceTest : public ToolkitStoreTest {
 protected:
  explicit ToolkitServiceTest(productivity_service::ServiceLimits limits = fast_limits()) {
    runtime = std::make_unique<rt::Runtime>(rt::Options{.worker_threads = 2});
    current = std::make_unique<rt::CurrentRuntime>(*runtime);
    server.set_handler([this](const parlino::test::RecordedRequest& r) { return answer(r); });
    shell::ShellConfig config;
    for (std::string_view label : {"main", "voice-bar"}) {
      shell::WindowOptions w;
      w.label = std::string(label);
      w.url = "/index.html";
      config.windows.push_back(w);
    }
    auto dispatcher = std::make_shared<shell::Dispatcher>([](shell::Job) {});
    app::register_productivity_commands(*dispatcher);
    shell::Handlers handlers;
    handlers.invoke = [dispatcher](shell::Invocation& inv) { return dispatcher->dispatch(inv); };
    headless = std::make_unique<shell::HeadlessShell>(std::move(config), std::move(handlers));
    EXPECT_TRUE(headless->start());
    auth::SessionOptions options;
    options.store = secrets;
    session.emplace(auth::SessionManager::create_with_service("parlino.auth", std::move(options)));
    auto created = session->connect(server.base_url());
    EXPECT_TRUE(created) << created.error().report();
    manager = *created;
    service =
        std::make_shared<productivity_service::ProductivityService>(headless->app(), store, *session, manager, limits);
    headless->app().manage(service);
  }

  // Invokes `command` as the page of `window` would and waits for the answer.
  shell::Answer invoke(std::string_view window, std::string command, nlohmann::json args = nlohmann::json::object()) {
    auto answer = headless->invoke(window, std::move(command), std::move(args));
    if (answer.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return answer.get();
  }
  ~ToolkitServiceTest() override {
    service.reset();
    runtime->shutdown();
  }

  static productivity_service::ServiceLimits fast_limits() {
    productivity_service::ServiceLimits l;
    l.fetch = 400ms;
    l.request = 1500ms;
    l.push = 400ms;
    l.cleanup = 10s;
    return l;
  }

  template <class T>
  T run(rt::Task<T> task) {
    return runtime->block_on(std::move(task));
  }

  void sign_in(std::string account_key = std::string(64, 'a')) {
    const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    auth::TokenResponse pair{"access-1", now + 1h, "refresh-1", now + 24h * 30};
    auto installed = run(session->install_tokens(std::move(pair), "device-0001", std::move(account_key)));
    ASSERT_TRUE(installed) << installed.error().report();
  }
  std::uint64_t revision() const { return session->account_revision(); }
  std::string account() const { return session->statistics_cached_identity().value().identity; }

  // Queues an operation as productivity_apply does, without a cycle.
  void queue(const SyncRequest& request) {
    auto connection = db();
    auto queued = enqueue_operation(connection, account(), request);
    ASSERT_TRUE(queued) << queued.error().report();
  }

  // The toolkit requests in arrival order: "GET" or "POST <operation id>".
  std::vector<std::string> toolkit_requests() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (r.target == "/v1/productivity") out.push_back(r.method);
      if (r.target == "/v1/productivity/sync")
        out.push_back("POST " + nlohmann::json::parse(r.body)["operation_id"].get<std::string>());
    }
    return out;
  }
  std::vector<nlohmann::json> changes() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : headless->events())
      if (e.event == productivity_service::kChangedEvent) out.push_back(e.payload);
    return out;
  }

  // The development service's answer, with `delay` on the requests `slow` picks.
  parlino::test::Reply answer(const parlino::test::RecordedRequest& r) {
    std::unique_lock lock(m);
    arrivals.push_back(std::chrono::steady_clock::now());
    arrived.notify_all();
    if (r.method == "POST") arrived.wait_for(lock, 10s, [this] { return !posts_held; });
    auto reply = r.target == "/v1/smart-cleanup"
                     ? parlino::test::Reply::json(200, nlohmann::json{{"text", cleanup_answer}}.dump())
                     : toolkit.answer(kServerAccount, r).value_or(parlino::test::Reply::json(404, "{}"));
    if (slow && slow(r)) reply.delay_before_headers = delay;
    return reply;
  }

  // Another device took the snippet first: the push is refused with a version conflict, the
  // snapshot is fetched again (or that fetch times out) and the operation behind it waits.
  void conflict_case(bool refresh_times_out) {
    sign_in();
    ASSERT_TRUE(toolkit.push(kServerAccount, batch(90, {put_snippet(1, "sig", 0)})).has_value());
    queue(batch(1, {put_snippet(1, "mine", 0)}));
    queue(batch(2, {put_snippet(2, "other", 0)}));
    {
      std::lock_guard lock(m);
      slow = [](const parlino::test::RecordedRequest& r) { return r.method == "GET"; };
      delay = refresh_times_out ? std::chrono::milliseconds(2s) : 0ms;
    }
    auto state = run(service->sync(revision()));
    ASSERT_TRUE(state) << state.error().report();
    EXPECT_EQ(toolkit_requests(), (std::vector<std::string>{"POST " + batch(1, {}).operation_id, "GET"}));
    EXPECT_EQ((*state)["sync"]["status"], "conflict");
    EXPECT_EQ((*state)["conflicts"].size(), 1u);
    EXPECT_EQ(value("SELECT status FROM productivity_operations WHERE operation_id='" + batch(2, {}).operation_id + "'"),
              "pending");
    EXPECT_EQ(value("SELECT COUNT(*) FROM productivity_cache WHERE last_error_code IS NOT NULL"), "0");
    const auto cached = value("SELECT json_extract(snapshot_json,'$.revision') FROM productivity_cache");
    if (refresh_times_out)
      EXPECT_NE(cached, "1");
    else
      EXPECT_EQ(cached, "1");
  }

  std::unique_ptr<rt::Runtime> runtime;
  std::unique_ptr<rt::CurrentRuntime> current;
  parlino::test::HttpServer server;
  devserver::ToolkitService toolkit;
  std::shared_ptr<platform::sim::SimSecretStore> secrets = std::make_shared<platform::sim::SimSecretStore>();
  std::unique_ptr<shell::HeadlessShell> headless;
  std::optional<auth::SessionManager> session;
  std::shared_ptr<auth::AuthManager> manager;
  std::shared_ptr<productivity_service::ProductivityService> service;

  std::mutex m;
  std::function<bool(const parlino::test::RecordedRequest&)> slow;
  std::chrono::milliseconds delay{0};
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::condition_variable arrived;
  std::string cleanup_answer = "Rewritten.";
  bool posts_held = false;

  // The bodies sent to the smart-cleanup endpoint.
  std::vector<std::string> cleanup_bodies() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.target == "/v1/smart-cleanup") out.push_back(r.body);
    return out;
  }

  // Posts wait in the server until released; the server answers nothing else meanwhile.
  void hold_posts(bool hold) {
    std::lock_guard lock(m);
    posts_held = hold;
    arrived.notify_all();
  }
  // Waits until `done` holds after a request reached the handler.
  bool wait_for_arrivals(const std::function<bool()>& done) {
    std::unique_lock lock(m);
    return arrived.wait_for(lock, 10s, done);
  }
  // Waits until the handler has seen `n` requests.
  bool wait_for_arrivals(std::size_t n) {
    return wait_for_arrivals([&] { return arrivals.size() >= n; });
  }
  void delay_cleanup(std::chrono::milliseconds d) {
    std::lock_guard lock(m);
    slow = [](const parlino::test::RecordedRequest& r) { return r.target == "/v1/smart-cleanup"; };
    delay = d;
  }

};

}  // namespace parlino::productivity::test
