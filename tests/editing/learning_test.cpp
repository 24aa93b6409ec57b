// Scheduling post-insert learning: the runtime and gate checks, and a corrected dictation on the
// simulated desktop reaching the scripted account service, the notice runtime and the pages.
#include <gtest/gtest.h>

#include <atomic>

#include "context/sim_desktop.h"
#include "core/log.h"
#include "dictionary/dictionary_fixture.h"
#include "editing/learning.h"
#include "shell/headless/headless_shell.h"
#include "support/transforms_fakes.h"

namespace parlino::editing {
namespace {

using parlino::test::RecordedRequest;
using parlino::test::Reply;
using namespace std::chrono_literals;

// Nineteen ASCII characters with "Jon" at offsets 6 to 8; the change expected in the last test is
// counted from these positions.
constexpr std::string_view kDictatedJon = "I met Jon yesterday";

// Collects the named field from every event whose message matches exactly, in log order. An event
// without the field adds nothing, so an empty result means either that the message was never
// logged or that it carried no such field.
std::vector<std::string> learning_log_fields(const std::vector<log::Event>& events, std::string_view message,
                                      std::string_view name) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    if (event.message != message) continue;
    for (const auto& field : event.fields)
      if (field.name == name) out.push_back(field.value.to_string());
  }
  return out;
}

class ScheduleTest : public dictionary::test::DictionaryTest, public context::test::SimEditorDesktop {
 protected:
  ScheduleTest() {
    shell::ShellConfig config;
    shell::WindowOptions main;
    main.label = "main";
    main.url = "/index.html";
    config.windows.push_back(main);
    headless = std::make_unique<shell::HeadlessShell>(std::move(config), shell::Handlers{});
    auto started = headless->start();
    EXPECT_TRUE(started) << started.error().report();
    (void)headless->app().manage(std::shared_ptr<dictionary_notice::NoticeRuntime>(notices));
    // The replies are built per request, so a change to `settings` takes effect at the next fetch.
    // The id "u1" given here is the account the notice and the page event must carry later.
    serve([this](const RecordedRequest& r) {
      if (r.target == "/v1/me") return Reply::json(200, R"({"id":"u1"})");
      if (r.target == "/v1/dictionary/settings/current") return Reply::json(200, settings);
      if (r.target == "/v1/dictionary/learning") {
        learning_bodies.push_back(r.body);
        return Reply::json(200, R"({"results":[{"entry":{"id":"e9","term":"John","zoneName":"hot"},)"
                                R"("activated":true,"notify":true,"learned":true}],"learned":true})");
      }
      return Reply::json(404, "{}");
    });
  }

  void sync() {
    auto synced = run(client->sync_account_settings());
    ASSERT_TRUE(synced) << synced.error().report();
  }
  void field_text(const std::string& utf8) {
    ax->set(field, "AXValue", platform::sim::SimAccessibility::text(utf8));
    // The count and the caret are in bytes, which equal characters only for ASCII text such as the
    // sentences used here.
    ax->set(field, "AXNumberOfCharacters", platform::ax::Value{std::int64_t(utf8.size())});
    caret(field, static_cast<std::int64_t>(utf8.size()));
  }

  std::unique_ptr<shell::HeadlessShell> headless;
  std::shared_ptr<parlino::test::FakeNoticeRuntime> notices = std::make_shared<parlino::test::FakeNoticeRuntime>();
  std::string settings = R"({"cloud_learning_enabled":true,"generation":3})";
  std::vector<std::string> learning_bodies;
  // Declared last and so destroyed first, while the shell whose app it was registered with still
  // exists.
  PostInsertLearningService learning;
};

TEST_F(ScheduleTest, GatesDecideBeforeAnyTaskStarts) {
  {
    log::Capture capture("info");
    // Nothing is registered yet, so the call ends at the runtime check: a reason is logged but no
    // trace event.
    learning.schedule_post_insert_learning("d1", context::TargetContext{}, "x", "x", manager->account_revision());
    EXPECT_EQ(learning_log_fields(capture.events(), "dictionary learning skipped", "reason"),
              std::vector<std::string>{"learning_runtime_unavailable"});
    EXPECT_TRUE(learning_log_fields(capture.events(), "dictionary learning trace", "event").empty());
  }
  learning.register_learning_runtime(*client, headless->app());
  {
    // No settings synchronised yet: no account, generation 0.
    log::Capture capture("info");
    learning.schedule_post_insert_learning("d2", context::TargetContext{}, "x", "x", manager->account_revision());
    EXPECT_EQ(learning_log_fields(capture.events(), "dictionary learning trace", "event"),
              std::vector<std::string>{"learning_skipped"});
    EXPECT_EQ(learning_log_fields(capture.events(), "dictionary learning skipped", "reason"),
              std::vector<std::string>{"cached_learning_gate_off"});
  }
  // Opens the settings gate that stopped "d2", so "d3" has to be stopped by something else.
  sync();
  {
    log::Capture capture("info");
    // A revision two behind the current one is skipped too, but leaves only the trace event and no
    // reason line.
    learning.schedule_post_insert_learning("d3", context::TargetContext{}, "x", "x", manager->account_revision() - 2);
    EXPECT_EQ(learning_log_fields(capture.events(), "dictionary learning trace", "event"),
              std::vector<std::string>{"learning_skipped"});
    EXPECT_TRUE(learning_log_fields(capture.events(), "dictionary learning skipped", "reason").empty());
  }
}

TEST_F(ScheduleTest, ACorrectedDictationIsLearnedAndAnnounced) {
  sync();
  learning.register_learning_runtime(*client, headless->app());
  field_text(std::string(kDictatedJon));
  const auto target = captured();
  const auto watch_start = ax->now();
  std::atomic<bool> corrected{false};
  // The flag is exchanged last in the condition, so it flips only when the application is asked
  // for and two seconds have passed on the desktop's clock. The text is therefore swapped exactly
  // once.
  ax->on_read([&](platform::sim::NodeId, std::string_view name) {
    // Between polls only: the value is swapped when the focus proof asks for the application.
    if (name == "AXFocusedUIElement" && ax->now() - watch_start >= 2s && !corrected.exchange(true)) {
      field_text("I met John yesterday");
    }
  });
  learning.schedule_post_insert_learning("d4", target, std::string(kDictatedJon), "i met jon yesterday",
                                         manager->account_revision());
  // Waits up to 2000 × 10 ms, about 20 seconds, and ends early at the first queued notice; on a
  // timeout the assertions below fail. The pointer is a parameter because parameters are copied
  // into the coroutine's frame, whereas captures stay in the lambda object.
  run([](auto* notices) -> rt::Task<void> {
    for (int i = 0; i < 2000 && notices->queued_entries().empty(); ++i) co_await rt::sleep(10ms);
  }(notices.get()));
  // The hook refers to locals of this test, and the desktop outlives them, so it is removed before
  // they go.
  ax->on_read({});
  ASSERT_EQ(learning_bodies.size(), 1u);
  const auto body = nlohmann::json::parse(learning_bodies[0]);
  EXPECT_EQ(body["event_id"], "dictation:d4");
  EXPECT_EQ(body["app_name"], "editor");
  EXPECT_EQ(body["trigger_type"], "idle_timeout");
  // "Jon" became "John": one "h" inserted before offset 9 would follow the "n", but here it goes
  // in at 8, between "o" and "n", replacing nothing, so start equals end. The lower-case text
  // passed beside it adds no change for the "J".
  EXPECT_EQ(body["changes"], nlohmann::json::parse(R"([{"after":"h","before":"","end":8,"start":8}])"));
  const auto queued = notices->queued_entries();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["entry"]["term"], "John");
  EXPECT_EQ(queued[0]["account"], "u1");
  bool updated = false;
  // Other page events may come before or after; one with this exact name and payload is enough.
  for (const auto& e : headless->events()) updated = updated || (e.event == "dictionary-updated" && e.payload == shell::Json{{"accountId", "u1"}});
  EXPECT_TRUE(updated);
}

}  // namespace
}  // namespace parlino::editing
