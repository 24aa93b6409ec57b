// A corrected dictation through the application on the simulated platform: the pasted text is
// corrected in the field while the application watches it, the correction reaches the development
// service's dictionary, and the learned term's notice is queued, shown and undone from its window.
#include <filesystem>
#include <mutex>

#include "dictionary_notice/press.h"
#include "dictionary_notice/service.h"
#include "e2e/sim_app.h"

namespace parlino::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kSaid = "I met Jon yesterday";
constexpr std::u16string_view kCorrected = u"I met John yesterday";

class LearningTest : public SimAppTest {
 protected:
  LearningTest() : SimAppTest({std::string(kSaid)}) {
    env.set("PARLINO_CONFIG", (fs::path(PARLINO_TEST_SOURCE_DIR) / "config" / "development.toml").string());
  }

  // The user's correction, typed `after` of the field's clock once the field first holds the pasted
  // text. The field's clock moves only with the application's own waits, so the watch's minute
  // passes in milliseconds and the correction lands at the same point of it every run.
  void correct_after(std::chrono::milliseconds after) {
    target.ax->on_read([this, after](platform::sim::NodeId node, std::string_view) {
      if (node != target.field) return;
      std::lock_guard lock(script_mutex_);
      if (corrected_ || target.field_utf8() != kSaid) return;
      const auto now = target.ax->now();
      if (!pasted_seen_) pasted_seen_ = now;
      if (now - *pasted_seen_ < after) return;
      corrected_ = true;
      target.edit(std::u16string(kCorrected), 9, 0);
    });
  }

  std::optional<json> last_event(std::string_view name) const {
    const auto events = events_named(name);
    if (events.empty()) return std::nullopt;
    return events.back().payload;
  }

 private:
  std::mutex script_mutex_;
  std::optional<std::chrono::steady_clock::time_point> pasted_seen_;
  bool corrected_ = false;
};

TEST_F(LearningTest, ACorrectedDictationIsLearnedAnnouncedAndUndoneFromTheNotice) {
  parlino::log::Capture log("info");
  correct_after(3s);
  sign_in();
  launch();
  tap();
  speak(tone(1.0));
  tap(400ms);
  const auto row = finished_row();
  ASSERT_TRUE(row) << "no finished dictation";
  EXPECT_EQ(row->clean_text, kSaid);

  // Left alone after the correction, the watch ends by its idle time-out and the learning request
  // carries the correction against the pasted text.
  ASSERT_TRUE(eventually([&] { return service.requests_to("/v1/dictionary/learning") == 1; }))
      << "no learning request; watch: " << log.with_message("dictionary learning skipped").size() << " skipped";
  const auto body = json::parse(service.bodies_to("/v1/dictionary/learning")[0]);
  EXPECT_EQ(body["event_id"], "dictation:" + row->session_id);
  EXPECT_EQ(body["schema_version"], 2);
  EXPECT_EQ(body["inserted_text"], kSaid);
  EXPECT_EQ(body["changes"], json::parse(R"([{"after":"h","before":"","end":8,"start":8}])"));
  EXPECT_EQ(body["trigger_type"], "idle_timeout");
  EXPECT_EQ(body["app_name"], "editor");

  // The service made the word an active, auto-learned term.
  json learned;
  ASSERT_TRUE(eventually([&] {
    const auto zones = json::parse(service.dictionary_answer("GET", "/v1/dictionary/zones").body);
    for (const auto& entry : zones["zones"]["hot"]["entries"])
      if (entry["term"] == "John") learned = entry;
    return learned.is_object();
  }));
  EXPECT_EQ(learned["activation_kind"], "auto_learned");
  EXPECT_EQ(learned["source"], "auto");

  // The notice opens its window; once the page is ready the timer shows the term.
  ASSERT_TRUE(pumping_until([&] { return app().window(dictionary_notice::kNoticeWindow).has_value(); }))
      << "the notice window was never requested";
  ASSERT_TRUE(invoke("dictionary_notice_ready", json::object(), std::string(dictionary_notice::kNoticeWindow)).ok);
  ASSERT_TRUE(pumping_until([&] { return last_event(dictionary_notice::kNoticeEvent).has_value(); }))
      << "the notice was never shown; capsule slot: voice bar " << quick_dock::capsule_slot::slot().voice_bar
      << ", rewrite " << quick_dock::capsule_slot::slot().rewrite << ", voice "
      << quick_dock::capsule_slot::slot().voice_in_progress;
  const json notice = *last_event(dictionary_notice::kNoticeEvent);
  ASSERT_EQ(notice["entries"].size(), 1u) << notice.dump();
  const json& entry = notice["entries"][0];
  EXPECT_EQ(entry["term"], "John");
  EXPECT_EQ(entry["id"], learned["id"]);

  // The page's Undo, sent from the notice window, moves the term to the deleted ones.
  const json undo{{"id", entry["id"]},
                  {"noticeId", notice["noticeId"]},
                  {"expectedVersion", entry["activation_version"]},
                  {"creationOperationId", entry["creation_operation_id"]},
                  {"activationId", entry["activation_id"]},
                  {"activationVersion", entry["activation_version"]},
                  {"accountRevision", notice["accountRevision"]}};
  const auto undone = invoke("dictionary_undo", undo, std::string(dictionary_notice::kNoticeWindow));
  ASSERT_TRUE(undone.ok) << undone.value.dump();
  EXPECT_EQ(service.dictionary_answer("GET", "/v1/dictionary/" + entry["id"].get<std::string>()).status, 404);
  const auto zones = json::parse(service.dictionary_answer("GET", "/v1/dictionary/zones").body);
  ASSERT_EQ(zones["negative"]["entries"].size(), 1u) << zones.dump();
  EXPECT_EQ(zones["negative"]["entries"][0]["term"], "John");
  EXPECT_EQ(zones["negative"]["entries"][0]["reason"], "undo");
}

}  // namespace
}  // namespace parlino::e2e
