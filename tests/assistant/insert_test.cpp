/*
 * Sends answers marked for insertion through the whole path, from a loopback reply to a simulated
 * editor, and checks what reaches its clipboard and field. Each test asks a question with the
 * editor as the captured target, then waits on card state, events or saved history before reading
 * the paste count, because delivery runs on other threads.
 */
#include "assistant/assistant_fixture.h"
#include "delivery/sim_delivery.h"
#include "platform/sim/keyboard.h"

namespace parlino::assistant {
namespace {

using namespace std::chrono_literals;

class InsertTest : public test_support::AssistantTest {
 protected:
  InsertTest() {
    platform::install_keyboard_platform(keyboard);
    // Position 5 with length 0 puts the caret after "hello", so the answer " new  " must lose its
    // trailing spaces but keep its leading one to give "hello new world".
    editor.edit(u"hello world", 5, 0);
  }
  ~InsertTest() override { platform::install_keyboard_platform(nullptr); }

  std::uint64_t ask_for_insert(std::string answer) {
    // The answer is spliced into the JSON unescaped, so it must not contain quotes, backslashes or
    // control characters.
    answer_with("data: {\"delta\":\"" + answer + "\",\"delivery\":\"insert\",\"done\":true}\n");
    auto generation = assistant->open_and_begin_voice({}, "Editor", editor.captured(), std::nullopt).value();
    EXPECT_TRUE(assistant->finish_voice(generation, false, std::string("insert a word")));
    return generation;
  }

  std::shared_ptr<platform::sim::SimKeyboard> keyboard = std::make_shared<platform::sim::SimKeyboard>();
  delivery::test::SimPastingEditor editor;
};

TEST_F(InsertTest, AnInsertAnswerIsPastedOnceAndTheCardStaysHidden) {
  ask_for_insert(" new  ");
  ASSERT_TRUE(wait_status("done"));
  ASSERT_TRUE(wait_until([&] { return events(kRecordedEvent).size() == 1; }));
  EXPECT_EQ(editor.field_utf8(), "hello new world");
  EXPECT_EQ(editor.pastes.load(), 1);
  EXPECT_FALSE(shell_thread.shell().record(kCardLabel)->visible);
  EXPECT_TRUE(events(kCardDeltaEvent).empty());
}

TEST_F(InsertTest, NothingIsPastedWhenANewQuestionBeginsDuringTheDelivery) {
  std::atomic<bool> interrupted{false};
  editor.clipboard->set_between([&](std::string_view call) {
    // The exchange lets only the first clipboard write open a new question; later writes pass
    // through untouched.
    if (call != "write" || interrupted.exchange(true)) return;
    (void)assistant->open_and_begin_voice({}, std::nullopt, std::nullopt, std::nullopt);
  });
  ask_for_insert("never");
  ASSERT_TRUE(wait_until([&] { return interrupted.load() && saved().size() == 1; }));
  ASSERT_TRUE(wait_until([&] { return state()["status"] == "listening"; }));
  EXPECT_EQ(editor.pastes.load(), 0);
  EXPECT_EQ(editor.field_utf8(), "hello world");
}

TEST_F(InsertTest, AStaleOperationOrAccountRevisionLeavesClipboardAndFieldAlone) {
  const auto generation = ask_for_insert(" new ");
  ASSERT_TRUE(wait_status("done"));
  ASSERT_TRUE(wait_until([&] { return events(kRecordedEvent).size() == 1; }));
  const auto operation = state()["operation_revision"].get<std::uint64_t>();
  const auto account = session->account_revision();
  std::atomic<int> touched{0};
  editor.clipboard->set_between([&](std::string_view) { ++touched; });
  // Each call spoils one revision and keeps the other arguments current, so a refusal can be
  // traced to that argument alone.
  EXPECT_FALSE(assistant->try_deliver_insert(generation, operation + 1, account));
  EXPECT_FALSE(assistant->try_deliver_insert(generation, operation, account + 2));
  EXPECT_EQ(touched.load(), 0);
  EXPECT_EQ(editor.pastes.load(), 1);
  EXPECT_EQ(editor.field_utf8(), "hello new world");
}

}  // namespace
}  // namespace parlino::assistant
