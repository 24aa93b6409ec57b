// A corrected dictation's learning against the development service's dictionary, through the
// notice: the learned word is queued, validated against the service and shown with its term, and
// the Undo the page sends from the notice window moves it to the deleted terms.
#include <gtest/gtest.h>

#include <future>

#include "app/commands/commands.h"
#include "app/commands/dictionary_commands.h"
#include "app/commands/dictionary_notice_commands.h"
#include "app/windows/dictionary_notice_window.h"
#include "devserver/dictionary_service.h"
#include "dictionary/dictionary_fixture.h"
#include "dictionary/learning.h"
#include "shell/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "quick_dock/capsule_slot.h"

namespace parlino::dictionary_notice {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using parlino::test::RecordedRequest;
using parlino::test::Reply;

// Runs the command handlers, the dictionary client and the notice service together in a headless
// shell, with HTTP requests answered in process by the development service. No page runs: the test
// plays its part by invoking the page's commands under the notice window's label and reading the
// events the shell recorded. A learned entry goes from the client through queue() to the notice
// service, comes back as an event payload, and the ids in that payload feed the undo. Work in the
// shell advances only while it is pumped, and the notice service is moved on by explicit ticks.
class NoticeEndToEndTest : public dictionary::test::DictionaryTest {
 protected:
  NoticeEndToEndTest() {
    quick_dock::capsule_slot::restore({});
    shell::ShellConfig config;
    shell::WindowOptions main;
    main.label = "main";
    main.url = "/index.html";
    config.windows.push_back(main);
    dispatcher = std::make_shared<shell::Dispatcher>(app::spawn_command_task);
    app::register_dictionary_commands(*dispatcher);
    app::register_dictionary_notice_commands(*dispatcher);
    shell::Handlers handlers;
    // The handler holds its own reference to the dispatcher, so it stays valid however long the
    // shell keeps it.
    handlers.invoke = [d = dispatcher](shell::Invocation& inv) { return d->dispatch(inv); };
    headless = std::make_unique<shell::HeadlessShell>(std::move(config), std::move(handlers));
    auto started = headless->start();
    EXPECT_TRUE(started) << started.error().report();
    serve([this](const RecordedRequest& r) {
      if (r.target == "/v1/me") return Reply::json(200, R"({"id":"u1"})");
      // The test body also queries the service directly, so both sides take this lock.
      std::lock_guard lock(service_mutex);
      // The account must be the id given for /v1/me, or the client's words and the test's lookup
      // would be in different dictionaries. Requests the service does not handle become a 404.
      return service.answer(r, "u1").value_or(Reply::json(404, "{}"));
    });
    // Synced before the copy below is made and before a test reads the epoch and generation for
    // its learning context.
    EXPECT_TRUE(run(client->sync_account_settings()));
    shared = std::make_shared<dictionary::DictionaryClient>(*client);
    (void)app().manage(shared);
    // The one object is handed to the app twice below, as NoticeService and as NoticeRuntime.
    notices = std::make_shared<NoticeService>(app(), app::dictionary_notice_port(app()));
    (void)app().manage(notices);
    (void)app().manage(std::shared_ptr<NoticeRuntime>(notices));
  }
  // The shell goes first, while the service and mutex its requests may reach still exist; by
  // member order they would be destroyed before it.
  ~NoticeEndToEndTest() override { headless.reset(); }

  shell::App app() { return headless->app(); }
  shell::Answer invoke(std::string command, json args, std::string label = "dictionary-notice") {
    auto answer = headless->invoke(label, std::move(command), std::move(args));
    // The answer becomes ready through pumping, so waiting on the future alone could block for
    // good.
    EXPECT_TRUE(headless->pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    return answer.get();
  }
  // Gives the first event of that name since the shell started, not the latest.
  std::optional<json> event_payload(std::string_view name) {
    for (auto& e : headless->events())
      if (e.event == name) return e.payload;
    return std::nullopt;
  }

  std::shared_ptr<shell::Dispatcher> dispatcher;
  std::unique_ptr<shell::HeadlessShell> headless;
  std::shared_ptr<dictionary::DictionaryClient> shared;
  std::shared_ptr<NoticeService> notices;
  std::mutex service_mutex;
  devserver::DictionaryService service{std::nullopt};
};

TEST_F(NoticeEndToEndTest, ALearnedWordIsAnnouncedAndItsUndoDeletesIt) {
  const dictionary::LearningContext context{.account_id = "u1",
                                            .account_revision = shared->account_revision(),
                                            .settings_epoch = shared->settings_epoch(),
                                            .settings_generation = shared->settings_generation()};
  // An insertion: the range 8 to 8 is empty and lies between the "o" and the "n" of "Jon", so
  // adding "h" gives "John".
  edit_diff::EditObservation observation{"I met Jon yesterday", {{8, 8, "", "h"}}, "idle_timeout"};
  auto learned = run(shared->learn_from_edit("d1", context, std::move(observation), std::nullopt));
  ASSERT_TRUE(learned) << learned.error().report();
  ASSERT_EQ(learned->entries.size(), 1u);
  for (auto& entry : learned->entries)
    if (entry.notify) queue(app(), learned->account_id, learned->account_revision, entry.entry);

  // Queueing is what brings the window up, and it must exist before a command can be sent under
  // its label.
  ASSERT_TRUE(headless->pump_until([&] { return app().window(kNoticeWindow).has_value(); }));
  ASSERT_TRUE(invoke("dictionary_notice_ready", json::object()).ok);
  // The page has reported ready, so this tick can send it the queued entry.
  notices->tick(false);
  ASSERT_TRUE(headless->pump_until([&] { return event_payload(kNoticeEvent).has_value(); }));
  const json notice = *event_payload(kNoticeEvent);
  // Refers into `notice`, which is a copy of the payload and therefore outlives the later events.
  const json& entry = notice["entries"][0];
  EXPECT_EQ(entry["term"], "John");

  // What the page sends for Undo.
  json undo{{"id", entry["id"]},
            {"noticeId", notice["noticeId"]},
            {"expectedVersion", entry["activation_version"]},
            {"creationOperationId", entry["creation_operation_id"]},
            {"activationId", entry["activation_id"]},
            {"activationVersion", entry["activation_version"]},
            {"accountRevision", notice["accountRevision"]}};
  // Both expectedVersion and activationVersion carry the entry's activation_version, so the undo
  // names exactly the activation that was announced.
  auto undone = invoke("dictionary_undo", undo);
  ASSERT_TRUE(undone.ok) << undone.value;
  EXPECT_TRUE(event_payload("dictionary-updated").has_value());
  {
    std::lock_guard lock(service_mutex);
    // Asks the service itself rather than the client, so the result cannot come from anything the
    // client remembers.
    RecordedRequest get;
    get.method = "GET";
    get.target = "/v1/dictionary/" + entry["id"].get<std::string>();
    EXPECT_EQ(service.answer(get, "u1")->status, 404) << "moved to the deleted terms";
  }
  // Dismissing names the notice by its id; the window is gone only after the tick that follows.
  ASSERT_TRUE(invoke("dictionary_notice_dismiss", {{"noticeId", notice["noticeId"]}}).ok);
  notices->tick(false);
  EXPECT_FALSE(app().window(kNoticeWindow)) << "nothing left: the window goes";
}

}  // namespace
}  // namespace parlino::dictionary_notice
