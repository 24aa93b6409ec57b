// The pre-paste receipt's expected text and its failures, and the readback's deadline.
#include <gtest/gtest.h>

#include "context/editor.h"
#include "delivery/paste.h"
#include "sim_delivery.h"

namespace parlino::delivery::test {
namespace {

TEST(ExpectedText, ReplacesTheRangeCountingCharacters) {
  struct Case {
    std::string field;
    std::size_t start, end;
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"abcdef", 3, 3, "X", "abcXdef"},
      {"abcd", 1, 3, "X", "aXd"},
      // Characters outside the Basic Multilingual Plane count once.
      {"a\U0001F600bc", 2, 2, "X", "a\U0001F600Xbc"},
      {"abc", 4, 4, "X", std::nullopt},
      {"abc", 2, 1, "X", std::nullopt},
      {std::string(9999, 'a'), 0, 0, "X", "X" + std::string(9999, 'a')},
      {std::string(10000, 'a'), 0, 0, "X", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field.substr(0, 10));
    EXPECT_EQ(expected_text(c.field, c.start, c.end, c.text), c.expected);
  }
}

class ReceiptTest : public SimDelivery {};

TEST_F(ReceiptTest, ProofFailuresCarryTheirNames) {
  struct Case {
    const char* name;
    std::u16string field;
    std::size_t at, length;
    std::string text;
    context::TextProofFailure failure;
  };
  const Case cases[] = {
      {"same text over the selection", u"hello world", 6, 5, "world", context::TextProofFailure::UnchangedDocument},
      {"beyond the proof limit", std::u16string(10000, u'a'), 0, 0, "b", context::TextProofFailure::RangeProofFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    edit(c.field, c.at, c.length);
    auto receipt = DeliveryReceipt::capture(captured(), c.text);
    ASSERT_FALSE(receipt);
    EXPECT_EQ(context::text_proof_failure(receipt.error()), c.failure);
  }
  edit(u"hello world", 5, 0);
  auto receipt = DeliveryReceipt::capture(captured(), "!");
  ASSERT_TRUE(receipt) << receipt.error().report();
  EXPECT_EQ(receipt->expected, "hello! world");
  EXPECT_TRUE(receipt->still_ready());
  edit(u"hello world", 4, 0);
  EXPECT_FALSE(receipt->still_ready());
}

TEST_F(ReceiptTest, ReadbackGivesUpAfterOneSecond) {
  auto receipt = DeliveryReceipt::capture(captured(), "!");
  ASSERT_TRUE(receipt);
  auto verify = read_back(&*receipt);
  EXPECT_EQ(verify.status, InsertVerify::Status::Absent);
  EXPECT_EQ(verify.reason, "not_found");
  EXPECT_GE(verify.elapsed_ms, 1000u);
  EXPECT_LT(verify.elapsed_ms, 1200u);
  type_in(u"!");
  verify = read_back(&*receipt);
  EXPECT_EQ(verify.status, InsertVerify::Status::Found);
  EXPECT_EQ(verify.reason, "verified");
  EXPECT_EQ(read_back(nullptr).reason, "no_pre_paste_receipt");
}

TEST_F(ReceiptTest, ReadbackTriesFailedReadsAgainWithinItsDeadline) {
  struct Case {
    int failing_reads;
    const char* reason;
  };
  // Reads fail with "cannot complete" for a while, as a busy application answers.
  for (auto c : {Case{3, "verified"}, Case{1000, "focus_changed"}}) {
    SCOPED_TRACE(c.failing_reads);
    edit(u"hello world", 5, 0);
    auto receipt = DeliveryReceipt::capture(captured(), "!");
    ASSERT_TRUE(receipt);
    type_in(u"!");
    int left = c.failing_reads;
    ax->set_code(app, "AXFocusedUIElement", platform::ax::kCannotComplete);
    ax->on_read([&, this](context::test::NodeId node, std::string_view name) {
      if (node == app && name == "AXFocusedUIElement" && --left == 0)
        ax->set(app, "AXFocusedUIElement", context::test::SimAccessibility::ref(field));
    });
    auto verify = read_back(&*receipt);
    ax->on_read({});
    ax->set(app, "AXFocusedUIElement", context::test::SimAccessibility::ref(field));
    EXPECT_EQ(verify.reason, c.reason);
    if (c.failing_reads > 100) {
      EXPECT_GE(verify.elapsed_ms, 1000u);
    }
  }
}

TEST_F(ReceiptTest, UndoPostsCommandZ) {
  using namespace platform::sim::shortcut_keys;
  ASSERT_TRUE(undo_in_target(captured()));
  auto posted = poster->posted();
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted[1], (PostedKey{kZ, true, kCommandFlag, platform::kSyntheticEventTag}));
  poster->set_create_fails(true);
  EXPECT_FALSE(undo_in_target(captured()));
  EXPECT_EQ(poster->posted().size(), 4u);
}

}  // namespace
}  // namespace parlino::delivery::test
