// Spoken questions through the application on the simulated platform against the development
// service on loopback: the assistant shortcut, the microphone, the speech session and the streamed
// answer, shown in the answer card and saved, or pasted into the focused editor.
#include <algorithm>
#include <filesystem>

#include "assistant/assistant.h"

#include "e2e/sim_app.h"

namespace parlino::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::sim::mac::kRightOption;
using platform::sim::mac::kSpace;

class AssistantShortcutTest : public SimAppTest {
 protected:
  explicit AssistantShortcutTest(std::vector<std::string> questions = {"what is the weather today",
                                                                       "insert a friendly greeting"})
      : SimAppTest(std::move(questions)) {
    env.set("PARLINO_CONFIG", (fs::path(PARLINO_TEST_SOURCE_DIR) / "config" / "development.toml").string());
  }

  // The assistant shortcut (right Option, then Space within the press), pressed or released now,
  // plus `ahead` on the keyboard's clock.
  void chord(bool down, std::chrono::milliseconds ahead = 0ms) {
    keys->advance(std::chrono::steady_clock::now() + ahead - keys->now());
    for (auto key : down ? std::array{kRightOption, kSpace} : std::array{kSpace, kRightOption})
      ASSERT_TRUE(keys->key(key, down)) << "no keyboard tap runs";
    keys->drain();
  }

  // A question asked hands-free: the shortcut tapped, spoken, tapped again to stop.
  void ask() {
    chord(true);
    chord(false);
    speak_pumping(tone(1.2));
    chord(true, 400ms);
    chord(false, 400ms);
  }

  // The warnings and errors logged so far, for failure messages.
  std::string logged_problems() const {
    std::string out;
    for (const auto& e : log.events()) {
      std::string line = e.target + ": " + e.message;
      for (const auto& f : e.fields) line += " " + f.name + "=" + f.value.to_string();
      if (e.level < parlino::log::Level::Warn && line.find("assistant") == std::string::npos) continue;
      out += line + "\n";
    }
    return out;
  }

  std::vector<json> saved_answers() { return store->recent_assistant_qa(account_identity(), 50).value(); }
  parlino::log::Capture log{"info"};
  bool card_visible() {
    auto card = headless->record(assistant::kCardLabel);
    return card && card->visible;
  }
};

TEST_F(AssistantShortcutTest, AReplyIsShownInTheCardAndSavedAndAnInsertIsPastedOnce) {
  sign_in();
  launch();

  ask();
  std::vector<json> saved;
  ASSERT_TRUE(pumping_until([&] { return (saved = saved_answers()).size() == 1; })) << "no saved answer";
  EXPECT_EQ(saved[0]["question"], "what is the weather today");
  EXPECT_EQ(saved[0]["answer"], "You asked: what is the weather today");
  EXPECT_EQ(saved[0]["status"], "completed");
  ASSERT_TRUE(pumping_until([&] { return card_visible(); })) << "the answer card was not shown";
  const auto state = app().state<assistant::Assistant>()->snapshot().value();
  EXPECT_EQ(state["status"], "done") << state.dump() << "\n" << logged_problems();
  EXPECT_EQ(state["delivery"], "reply");
  EXPECT_EQ(state["answer"], "You asked: what is the weather today");
  EXPECT_EQ(state["sources"].size(), 2u);
  EXPECT_EQ(target.pastes.load(), 0) << "a reply is never pasted";
  ASSERT_TRUE(pumping_until([&] { return !events_named(assistant::kRecordedEvent).empty(); }));

  // The card is closed as the page asks; the next question's answer goes into the editor.
  ASSERT_TRUE(invoke("answer_card_close", json::object()).ok);
  ASSERT_TRUE(pumping_until([&] { return !card_visible(); }));
  ask();
  ASSERT_TRUE(pumping_until([&] { return target.pastes.load() == 1; })) << "the insert answer was not pasted";
  EXPECT_EQ(target.field_utf8(), "You asked: insert a friendly greeting");
  ASSERT_TRUE(pumping_until([&] { return saved_answers().size() == 2; }));
  // Both answers may carry the same second; the insert's is among them.
  const auto both = saved_answers();
  EXPECT_TRUE(std::any_of(both.begin(), both.end(), [](const json& a) { return a["question"] == "insert a friendly greeting"; }));
  EXPECT_FALSE(card_visible()) << "an inserted answer needs no card";
  // Nothing is pasted a second time while the application goes on.
  EXPECT_TRUE(pumping_until([&] { return events_named(assistant::kRecordedEvent).size() == 2; }));
  EXPECT_EQ(target.pastes.load(), 1);
  const auto bodies = service.bodies_to("/v1/assistant/respond");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find(R"("content":"insert a friendly greeting")"), std::string::npos) << bodies[1];
}

// Questions that each reply in the card: none leaves a recording that the next start restores.
class RepeatedQuestionsTest : public AssistantShortcutTest {
 protected:
  RepeatedQuestionsTest() : AssistantShortcutTest({"what is the weather today"}) {}
};

TEST_F(RepeatedQuestionsTest, TenQuestionsLeaveNothingThatTheNextStartRestores) {
  sign_in();
  launch();
  for (std::size_t asked = 1; asked <= 10; ++asked) {
    SCOPED_TRACE(asked);
    ask();
    ASSERT_TRUE(pumping_until([&] { return events_named(assistant::kRecordedEvent).size() == asked; }))
        << logged_problems();
  }
  const auto spools = [&] {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(store->recordings_dir()))
      if (entry.path().filename().string().starts_with(".capture-")) out.push_back(entry.path().filename().string());
    return out;
  };
  EXPECT_TRUE(pumping_until([&] { return spools().empty(); })) << fmt::format("{}", fmt::join(spools(), ", "));
  // What the next start does first: it restores the account's interrupted recordings.
  const auto restored = store->recover_interrupted(account_identity());
  ASSERT_TRUE(restored) << restored.error().report();
  EXPECT_EQ(*restored, 0u);
  EXPECT_TRUE(history().empty()) << history().size() << " entries";
}

}  // namespace
}  // namespace parlino::e2e
