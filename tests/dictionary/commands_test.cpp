// The dictionary's page commands through the dispatcher of a headless shell: argument errors,
// the windows that may run entry actions, `dictionary-updated` and the notice reset.
#include <gtest/gtest.h>

#include <future>

#include "app/commands/commands.h"
#include "app/commands/dictionary_commands.h"
#include "dictionary_fixture.h"
#include "shell/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "support/transforms_fakes.h"

namespace parlino::dictionary::test {
namespace {

using parlino::test::RecordedRequest;
using parlino::test::Reply;

// Sends page commands through a headless shell with three windows to a dispatcher that holds the
// dictionary commands. The commands find a copy of the fixture's client in the app's managed state
// and talk to the scripted server. invoke() pumps the shell until the answer is there, and
// updates() then collects the announcements from the recorded events. The notice runtime is
// created but not managed at first, so a test can check the behaviour without one and must add it
// where a command needs it.
class CommandsTest : public DictionaryTest {
 protected:
  CommandsTest() {
    shell::ShellConfig config;
    for (std::string label : {"main", "dictionary-notice", "settings"}) {
      shell::WindowOptions w;
      w.label = label;
      w.url = "/index.html";
      config.windows.push_back(w);
    }
    dispatcher = std::make_shared<shell::Dispatcher>(app::spawn_command_task);
    app::register_dictionary_commands(*dispatcher);
    shell::Handlers handlers;
    // The handler keeps its own reference to the dispatcher, so it stays valid for as long as the
    // shell holds the handler.
    handlers.invoke = [d = dispatcher](shell::Invocation& inv) { return d->dispatch(inv); };
    headless = std::make_unique<shell::HeadlessShell>(std::move(config), std::move(handlers));
    auto started = headless->start();
    EXPECT_TRUE(started) << started.error().report();
    shared = std::make_shared<DictionaryClient>(*client);
    (void)headless->app().manage(shared);
    // The id "u1" from /v1/me is what the announcements and the preference keys carry. A test that
    // calls serve() again replaces this whole route and has to answer /v1/me itself where it
    // matters.
    serve([](const RecordedRequest& r) {
      if (r.target == "/v1/me") return Reply::json(200, R"({"id":"u1"})");
      if (r.target == "/v1/dictionary/settings/current" && r.method == "GET")
        return Reply::json(200, R"({"cloud_learning_enabled":true,"generation":2})");
      return Reply::json(200, R"({"id":"e1","term":"Kyoto","version":8})");
    });
  }

  shell::Answer invoke(std::string command, shell::Json args, std::string label = "main") {
    auto answer = headless->invoke(label, std::move(command), std::move(args));
    // The command finishes while the shell is pumped, so waiting on the future without pumping
    // could block for good. A wait of zero seconds just asks whether the answer is ready.
    EXPECT_TRUE(headless->pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    return answer.get();
  }
  std::vector<shell::Json> updates() const {
    std::vector<shell::Json> out;
    for (auto& e : headless->events())
      if (e.event == "dictionary-updated") out.push_back(e.payload);
    return out;
  }

  std::shared_ptr<shell::Dispatcher> dispatcher;
  std::unique_ptr<shell::HeadlessShell> headless;
  std::shared_ptr<DictionaryClient> shared;
  std::shared_ptr<parlino::test::FakeNoticeRuntime> notices = std::make_shared<parlino::test::FakeNoticeRuntime>();
};

TEST_F(CommandsTest, ActionsRunFromMainWithoutANoticeAndFromTheNoticeWindowItsRuntimeAccepts) {
  ASSERT_TRUE(invoke("dictionary_settings", shell::Json::object()).ok);
  // The revision 12345 is not held against the command: the undo succeeds and is announced.
  auto undone = invoke("dictionary_undo", {{"id", "e1"}, {"expectedVersion", 7}, {"accountRevision", 12345}});
  ASSERT_TRUE(undone.ok) << undone.value.dump();
  EXPECT_EQ(undone.value["term"], "Kyoto");
  ASSERT_EQ(updates().size(), 1u);
  EXPECT_EQ(updates()[0], (shell::Json{{"accountId", "u1"}}));

  struct Refused {
    std::string label;
    shell::Json args;
  };
  // The main window must not name a notice, the settings window may not run entry actions, and the
  // notice window needs a runtime that can confirm its notice.
  const Refused refused[] = {
      {"main", {{"id", "e1"}, {"noticeId", "n1"}}},
      {"settings", {{"id", "e1"}}},
      {"dictionary-notice", {{"id", "e1"}, {"noticeId", "n1"}}},  // no notice runtime
  };
  // Earlier calls have already sent requests, so the refusals are measured against this count and
  // not against zero.
  const auto before = sent().size();
  for (const auto& r : refused) {
    auto answer = invoke("dictionary_reject", r.args, r.label);
    ASSERT_FALSE(answer.ok) << r.label;
    EXPECT_EQ(answer.value["id"], kActionFailedId) << r.label;
    // No service reply stands behind these refusals, so there is no status to pass on.
    EXPECT_FALSE(answer.value.contains("status"));
  }
  EXPECT_EQ(sent().size(), before);

  (void)headless->app().manage(std::shared_ptr<dictionary_notice::NoticeRuntime>(notices));
  ASSERT_TRUE(invoke("dictionary_disable", {{"id", "e1"}, {"noticeId", "n1"}}, "dictionary-notice").ok);
  // The fake now turns the notice down with this text. The page gets the general message id, not
  // the runtime's own words.
  notices->refusal = "学习提示已失效";
  auto stale = invoke("dictionary_disable", {{"id", "e1"}, {"noticeId", "n1"}}, "dictionary-notice");
  ASSERT_FALSE(stale.ok);
  EXPECT_EQ(stale.value["id"], kActionFailedId);
}

TEST_F(CommandsTest, ASuccessAfterAnAccountSwitchIsAnsweredButNotAnnounced) {
  // The switch happens while the request is being answered, between sending and receiving. The
  // fixture runs this route with its mutex held, so the route must not call serve().
  serve([this](const RecordedRequest&) {
    switch_account();
    return Reply::json(200, R"({"ok":true})");
  });
  auto answer = invoke("dictionary_restore", {{"id", "e1"}});
  ASSERT_FALSE(answer.ok) << "the request layer drops a reply after an account change";
  EXPECT_EQ(answer.value["id"], "native.auth.accountChanged");
  EXPECT_TRUE(updates().empty());
}

TEST_F(CommandsTest, ArgumentErrorsComeBeforeAnyRequest) {
  // A text where a number belongs, a negative version, no term at all and a text where a boolean
  // belongs: each fails while the arguments are read.
  for (auto [command, args] : std::vector<std::pair<std::string, shell::Json>>{
           {"dictionary_update", {{"id", "e1"}, {"term", "x"}, {"expectedVersion", "7"}}},
           {"dictionary_delete", {{"id", "e1"}, {"expectedVersion", -1}}},
           {"dictionary_create", shell::Json::object()},
           {"dictionary_set_cloud_learning", {{"enabled", "yes"}}},
       }) {
    auto answer = invoke(command, args);
    ASSERT_FALSE(answer.ok) << command;
    // Errors of the dictionary are objects with an "id"; the shell's argument errors are plain
    // strings, which tells the two apart.
    EXPECT_TRUE(answer.value.is_string()) << command << " answers the shell's argument error";
  }
  EXPECT_TRUE(sent().empty());
  auto created = invoke("dictionary_create", {{"term", "Kyoto"}, {"accountRevision", 3}});
  ASSERT_TRUE(created.ok);
  EXPECT_EQ(created.value["id"], "e1");
}

TEST_F(CommandsTest, TurningNotificationsOffResetsTheNoticeWhateverTheOutcome) {
  (void)headless->app().manage(std::shared_ptr<dictionary_notice::NoticeRuntime>(notices));
  // The account lookup has to succeed, because the preference is stored under a key that ends in
  // the account id. The other requests fail with 500.
  serve([](const RecordedRequest& r) {
    if (r.target == "/v1/me") return Reply::json(200, R"({"id":"u1"})");
    return Reply::json(500, R"({"detail":"boom"})");
  });
  auto answer = invoke("dictionary_set_notifications", {{"enabled", false}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["status"], 500);
  EXPECT_EQ(notices->resets, 1);
  // The local preference is off although the server refused the change, and the notice was reset
  // once all the same.
  EXPECT_EQ(store->raw(kPrefs, "dictionary-notifications-enabled-u1"), "0");
}

}  // namespace
}  // namespace parlino::dictionary::test
