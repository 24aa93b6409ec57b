// Selections read for replacement and their proof right before the replacement.
#include "context/selection.h"
#include "sim_desktop.h"

namespace parlino::context::test {
namespace {

using Kind = SelectionCapture::Kind;

class SelectionTest : public SimDesktop {};

TEST_F(SelectionTest, ASelectionIsProvedUntilItMoves) {
  set_text(field, u"hello hello");
  select(field, 0, 5);
  auto target = captured();
  auto selection = resolve_for_replacement(target);
  ASSERT_EQ(selection.label(), "selected:focused");
  EXPECT_EQ(selection.text, "hello");
  ASSERT_TRUE(selection.proof);
  EXPECT_EQ(*selection.proof, (SelectedTargetProof{identity_token(target), "hello", 0, 5}));
  EXPECT_TRUE(validate_selected_target_proof(target, "hello", *selection.proof));
  EXPECT_FALSE(validate_selected_target_proof(target, "hellO", *selection.proof));
  select(field, 6, 5);  // the same text elsewhere
  EXPECT_FALSE(validate_selected_target_proof(target, "hello", *selection.proof));
  select(field, 0, 5);
  set_text(field, u"jello hello");
  EXPECT_FALSE(validate_selected_target_proof(target, "hello", *selection.proof));
  set_text(field, u"hello hello");
  windows->set_windows({});
  EXPECT_FALSE(validate_selected_target_proof(target, "hello", *selection.proof));
  EXPECT_EQ(resolve_for_replacement(target).label(), "target-changed");
}

TEST_F(SelectionTest, Outcomes) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string label;
    bool proof;
  };
  const std::vector<Case> cases = {
      {"collapsed caret", [&] { caret(field, 3); }, "no-selection", false},
      {"embedded object",
       [&] {
         set_text(field, u"a\uFFFCb");
         select(field, 0, 3);
       },
       "selected:focused", false},
      {"blank", [&] { set_text(field, u"a   b"); select(field, 1, 3); }, "selected:focused", false},
      {"longer than the limit",
       [&] {
         set_text(field, std::u16string(20001, u'a'));
         select(field, 0, 20001);
       },
       "provider-failure:automation", false},
      {"snapshot fails, selected text readable",
       [&] {
         ax->set_code(field, "AXNumberOfCharacters", ax::kCannotComplete);
         select(field, 0, 5);
         ax->set(field, "AXSelectedText", SimAccessibility::text(u"hello"));
       },
       "selected:focused", false},
      {"secure field", [&] { focus(password); }, "provider-failure:automation", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto selection = resolve_for_replacement(captured());
    EXPECT_EQ(selection.label(), c.label);
    EXPECT_EQ(selection.proof.has_value(), c.proof);
    focus(field);
    set_text(field, u"hello world");
    caret(field, 5);
    ax->unset(field, "AXSelectedText");
  }
}

TEST_F(SelectionTest, ASelectionChangingBetweenItsReadsIsRefused) {
  select(field, 0, 5);
  auto target = captured();
  ax->script(field, "AXSelectedText", {Answer{0, SimAccessibility::text(u"hello"), {}}, Answer{0, SimAccessibility::text(u"world"), {}}});
  auto r = capture_selected_text(target, kSelectionLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "selection changed during capture");
  ax->set(field, "AXSelectedText", SimAccessibility::text(u"hello"));
  EXPECT_EQ(capture_selected_text(target, kSelectionLimit).value(), "hello");
}

}  // namespace
}  // namespace parlino::context::test
