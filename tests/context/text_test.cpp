// Bounded text reads: limits, double reads, document context and nearby text.
#include "context/text.h"
#include "sim_desktop.h"

namespace parlino::context::test {
namespace {

using namespace std::chrono_literals;

class TextTest : public SimDesktop {
 protected:
  Result<FocusedTextSnapshot> read(std::size_t limit = kTextLimit) { return capture_text(captured(), limit); }
  // Counts the field's text reads.
  void count_text_reads() {
    ax->set_parameterized(field, "AXStringForRange", [this](const ax::Value& range) {
      ++text_reads;
      auto* r = std::get_if<ax::Range>(&range.v);
      return Answer{ax::kSuccess, SimAccessibility::text(field_text.substr(r->location, r->length)), {}};
    });
  }
  void fill(std::u16string text) {
    field_text = text;
    set_text(field, text);
    caret(field, 0);
    count_text_reads();
  }
  std::u16string field_text;
  int text_reads = 0;
};

TEST_F(TextTest, ReadsTheFieldWithItsCaret) {
  auto target = captured();
  auto handles = ax->live_handles();
  auto snapshot = capture_text(target, kTextLimit).value();
  EXPECT_EQ(ax->live_handles(), handles);
  EXPECT_EQ(snapshot.text, "hello world");
  EXPECT_EQ(snapshot.caret, 5u);
  EXPECT_EQ(snapshot.selection, (std::pair<std::size_t, std::size_t>(5, 5)));
  EXPECT_TRUE(snapshot.editable);
  EXPECT_FALSE(snapshot.sensitive);
  EXPECT_TRUE(snapshot.document.nearby.empty());
  caret(field, 11);
  EXPECT_EQ(read().value().caret, 11u);
  select(field, 12, 0);
  EXPECT_EQ(read().error().message(), "AX range splits a surrogate pair or exceeds text");
  fill(u"");
  snapshot = read().value();
  EXPECT_EQ(snapshot.text, "");
  EXPECT_EQ(snapshot.caret, 0u);
}

TEST_F(TextTest, LimitsAreCheckedBeforeTheTextIsRead) {
  for (std::size_t limit : {std::size_t(0), std::size_t(100001)})
    EXPECT_EQ(read(limit).error().message(), "invalid accessibility text limit") << limit;
  EXPECT_TRUE(read(100000));
  std::u16string emoji;
  for (int i = 0; i < 10000; ++i) emoji += u"\U0001F600";
  fill(emoji);
  EXPECT_EQ(char_count(read().value().text), 10000u);
  fill(emoji + u"\U0001F600");
  text_reads = 0;
  EXPECT_EQ(read().error().message(), "original text exceeds the observation limit");
  EXPECT_EQ(text_reads, 0);
  fill(std::u16string(15000, u'a'));
  EXPECT_EQ(read().error().message(), "text changed during bounded capture or exceeds its limit");
  EXPECT_EQ(text_reads, 1);
}

TEST_F(TextTest, AChangeBetweenTheTwoReadsIsReportedNotReturned) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
  };
  int reads = 0;
  const std::vector<Case> cases = {
      {"count", [&] { ax->script(field, "AXNumberOfCharacters", {Answer{0, ax::Value{std::int64_t(11)}, {}}, Answer{0, ax::Value{std::int64_t(12)}, {}}}); },
       "text changed during capture"},
      {"protection",
       [&] {
         ax->on_read([&](NodeId node, std::string_view name) {
           if (node == field && name == "AXNumberOfCharacters" && ++reads == 2) ax->set(field, "AXEditable", ax::Value{false});
         });
       },
       "editor protection changed during capture"},
      {"text",
       [&] {
         ax->set_parameterized(field, "AXStringForRange", [&](const ax::Value&) {
           return Answer{0, SimAccessibility::text(++reads == 1 ? u"hello world" : u"hello_world"), {}};
         });
       },
       "text or selection changed during capture"},
      {"selection",
       [&] { ax->script(field, "AXSelectedTextRange", {Answer{0, ax::Value{ax::Range{5, 0}}, {}}, Answer{0, ax::Value{ax::Range{6, 0}}, {}}}); },
       "text or selection changed during capture"},
      {"two selections",
       [&] {
         ax->set(field, "AXSelectedTextRanges",
                 ax::Value{ax::Array{ax::Value{ax::Range{0, 1}}, ax::Value{ax::Range{3, 1}}}});
       },
       "multiple selections cannot be safely observed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = captured();
    reads = 0;
    c.arrange();
    auto r = capture_text(target, kTextLimit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    ax->on_read({});
    ax->unset(field, "AXSelectedTextRanges");
    ax->unset(field, "AXStringForRange");
    ax->set(field, "AXEditable", ax::Value{true});
    set_text(field, u"hello world");
    caret(field, 5);
  }
}

TEST_F(TextTest, SensitiveFieldsAreNeverRead) {
  focus(password);
  auto target = captured();
  EXPECT_EQ(text_snapshot_for_identity(target, identity_token(target), kTextLimit).error().message(),
            "original focus has no readable editable text object");
  EXPECT_EQ(capture_text_guarded(target, kTextLimit, {}).error().message(), "sensitive text cannot be observed");
  focus(field);
  target = captured();
  ax->set(group, "AXProtectedContent", ax::Value{true});
  EXPECT_EQ(read().error().message(), "sensitive text cannot be observed");
  EXPECT_EQ(text_snapshot_for_identity(target, identity_token(target), kTextLimit).error().message(),
            "sensitive text cannot be observed");
}

TEST_F(TextTest, ContextCarriesTitlesAndNearbyTextButNeverTheField) {
  set_text(field, u"Subject: quarterly plan");  // the same text as the label: it must come from the label only
  auto snapshot = capture_text_guarded(captured(), kTextLimit, {}).value();
  EXPECT_EQ(snapshot.document.window_title, "notes.txt");
  EXPECT_EQ(snapshot.document.nearby, std::vector<std::string>{"Subject: quarterly plan"});
  ax->set(window, "AXTitle", SimAccessibility::text(std::u16string(600, u't')));
  ax->set(label, "AXHidden", ax::Value{true});
  snapshot = capture_text_guarded(captured(), kTextLimit, {}).value();
  EXPECT_EQ(snapshot.document.window_title, std::nullopt);
  EXPECT_TRUE(snapshot.document.nearby.empty());
}

TEST_F(TextTest, NearbyStopsAt32FragmentsAnd3500Characters) {
  struct Case {
    std::string name;
    std::vector<std::u16string> labels;
    std::size_t fragments;
    std::size_t chars;
  };
  std::vector<std::u16string> many;
  for (int i = 0; i < 40; ++i) many.push_back(u"line " + std::u16string(1, char16_t(u'A' + i % 26)));
  const std::vector<Case> cases = {
      {"forty short labels", many, 32, 32 * 6},
      {"one long label first", {std::u16string(4000, u'x'), u"after"}, 1, 3500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ax::Array children;
    for (const auto& text : c.labels) {
      auto node = ax->add_node(kPid);
      element(node, "AXStaticText", group, {120, 120, 200, 20});
      set_text(node, text);
      ax->set(node, "AXChildren", ax::Value{ax::Array{}});
      children.push_back(SimAccessibility::ref(node));
    }
    ax->set(group, "AXChildren", ax::Value{[&] {
              auto all = children;
              all.push_back(SimAccessibility::ref(field));
              return all;
            }()});
    auto snapshot = capture_text_guarded(captured(), kTextLimit, {}).value();
    EXPECT_EQ(snapshot.document.nearby.size(), c.fragments);
    std::size_t chars = 0;
    for (const auto& f : snapshot.document.nearby) chars += char_count(f);
    EXPECT_EQ(chars, c.chars);
  }
}

TEST_F(TextTest, AFocusWithoutEditorGivesMetadataOnly) {
  focus(label);
  auto snapshot = capture_text_guarded(captured(), kTextLimit, {}).value();
  EXPECT_FALSE(snapshot.editable);
  EXPECT_EQ(snapshot.text, "");
  EXPECT_EQ(snapshot.caret, 0u);
  EXPECT_EQ(snapshot.selection, std::nullopt);
  EXPECT_EQ(snapshot.document.window_title, "notes.txt");
}

TEST_F(TextTest, ACancelledCleanupReadMakesNoCall) {
  auto target = captured();
  auto calls = ax->calls();
  auto stop = std::make_shared<const std::function<bool()>>([] { return false; });
  auto r = capture_cleanup_text(target, kTextLimit, stop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context request was cancelled");
  EXPECT_EQ(capture_error_kind(r.error()), "cancelled");
  EXPECT_EQ(ax->calls(), calls);
}

TEST_F(TextTest, TheObserverBindsAFieldAndReadsItAgain) {
  auto target = captured();
  auto observer = FocusedTextObserver::capture(target).value();
  EXPECT_EQ(observer.identity, identity_token(target));
  set_text(field, u"hello brave world");
  auto snapshot = FocusedTextObserver::read_bound_snapshot(observer, kTextLimit).value();
  EXPECT_EQ(snapshot.text, "hello brave world");
  EXPECT_EQ(snapshot.identity, observer.identity);
  windows->set_windows({});
  auto gone = FocusedTextObserver::capture(target);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "target changed before observation");
  EXPECT_EQ(name(text_proof_failure(gone.error())), "target_window_gone");
}

}  // namespace
}  // namespace parlino::context::test
