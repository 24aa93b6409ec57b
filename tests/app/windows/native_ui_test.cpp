// Native menus and confirmations through the command table on the headless shell, over the
// simulated dialogs: the input limits, the windows allowed, the mapped point, the answers by
// button, hidden windows, and quits in progress before and while a menu is open.
#include <gtest/gtest.h>

#include <limits>

#include "app/quit_coordination.h"
#include "app/windows/native_ui.h"
#include "app/desktop_fixture.h"
#include "locale/language_fixture.h"
#include "platform/sim/native_dialogs.h"

namespace parlino::app {
namespace {

using native_ui::MenuEntry;
using shell::Json;

std::string repeated_text(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Gives distinct ids and non-blank labels, so a list of 1 to 32 entries is valid until a case
// changes it, and a refusal is due to that change alone.
std::vector<MenuEntry> numbered_entries(std::size_t n) {
  std::vector<MenuEntry> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({fmt::format("id-{}", i), fmt::format("Entry {}", i)});
  return out;
}

TEST(NativeUiLimits, TextsAndEntryLists) {
  // Each limit is inclusive: 100 characters pass and 101 fail. The text with an embedded NUL is
  // built with an explicit length of 3, since a conversion from the bare literal would stop after
  // "a".
  const std::vector<std::tuple<std::string, std::size_t, bool>> texts = {
      {"Delete", 100, true},
      {repeated_text("x", 100), 100, true},
      {repeated_text("x", 101), 100, false},
      {repeated_text("\u00e9", 100), 100, true},  // scalar values, not bytes
      {"", 100, false},
      {" \t\u00a0\u3000", 100, false},  // Unicode white space only
      {std::string("a\0b", 3), 100, false},
  };
  for (const auto& [text, max, valid] : texts) EXPECT_EQ(native_ui::valid_text(text, max), valid) << '"' << text << '"';

  // Takes the list by value, lets the case edit that copy and returns it, so each row can state
  // its one difference inline.
  auto with = [](std::vector<MenuEntry> entries, auto change) {
    change(entries);
    return entries;
  };
  // The pairs around each limit are 32 and 33 entries, 240 and 241 label characters, and 80 and 81
  // id characters. Ids must be unique among ordinary entries, but a separator may be empty or even
  // repeat "id-0".
  const std::vector<std::pair<std::vector<MenuEntry>, bool>> lists = {
      {numbered_entries(32), true},
      {numbered_entries(33), false},
      {{}, false},
      {with(numbered_entries(2), [](auto& e) { e[1].label = repeated_text("\u00e9", 240); }), true},
      {with(numbered_entries(2), [](auto& e) { e[1].label = repeated_text("l", 241); }), false},
      {with(numbered_entries(2), [](auto& e) { e[1].id = repeated_text("i", 80); }), true},
      {with(numbered_entries(2), [](auto& e) { e[1].id = repeated_text("i", 81); }), false},
      {with(numbered_entries(2), [](auto& e) { e[1].id = e[0].id; }), false},
      {with(numbered_entries(2), [](auto& e) { e[1].label = "   "; }), false},
      {with(numbered_entries(2), [](auto& e) { e[1].id = ""; }), false},
      {with(numbered_entries(3), [](auto& e) { e[1] = e[2] = MenuEntry{"", "", true}; }), true},  // separators unchecked
      {with(numbered_entries(3), [](auto& e) { e[1] = MenuEntry{"id-0", "", true}; }), true},
      {with(numbered_entries(1), [](auto& e) { e[0].enabled = false; }), true},
  };
  for (std::size_t i = 0; i < lists.size(); ++i) EXPECT_EQ(native_ui::valid_entries(lists[i].first), lists[i].second) << "list " << i;
}

class NativeUiTest : public test::DesktopTest {
 protected:
  // The simulated dialogs are installed before SetUp starts the application, and removed again in
  // the destructor so that the next suite does not find them. The dialogs member already exists
  // here, because members are initialized before the constructor body runs.
  NativeUiTest() { platform::install_native_dialogs(dialogs); }
  ~NativeUiTest() override { platform::install_native_dialogs(nullptr); }
  void SetUp() override {
    // Quit coordination is installed while the application starts, because begin_quit relies on
    // it. The receiving end is kept in actions, so the channel does not lose its receiver while a
    // test runs.
    start({"main", "settings", "voice-bar"}, [this](shell::App& app) -> Result<void> {
      auto [sender, receiver] = rt::channel<tray::TrayAction>();
      actions.emplace(std::move(receiver));
      return quit_coordination::install(app, std::move(sender));
    });
  }
  static Json entries_json(const std::vector<MenuEntry>& entries) {
    Json out = Json::array();
    for (const auto& e : entries)
      out.push_back({{"id", e.id}, {"label", e.label}, {"separator", e.separator}, {"enabled", e.enabled}});
    return out;
  }
  // The coordinates and sizes are Json, not double, so that a test can pass a null or a string
  // where a number belongs. The defaults describe a point inside the viewport: 10 of 100 across
  // and 20 of 200 down.
  static Json menu_args(Json entries, Json x = 10, Json y = 20, Json width = 100, Json height = 200) {
    return {{"entries", std::move(entries)}, {"x", x}, {"y", y}, {"viewportWidth", width}, {"viewportHeight", height}};
  }
  // Builds valid options first and then overwrites only the members named in changes, so a refused
  // case differs from an accepted one in a single member.
  static Json confirmation(bool danger, Json changes = Json::object()) {
    Json options = {{"title", "Delete entry?"}, {"description", ""}, {"confirmLabel", "Delete"},
                    {"cancelLabel", "Keep"}, {"danger", danger}};
    options.update(changes);
    return {{"options", options}};
  }
  // Starts a quit that waits for the pages.
  void begin_quit() {
    // Later means that the quit has begun but is not finished, which is the state these tests
    // need. A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(shell::application_termination_reply(shell::TerminationCause::Request), shell::TerminationReply::Later);
    ASSERT_TRUE(quit_coordination::is_pending(app()));
  }
  // Sends a confirmation and answers the dialog it opens with `response`.
  shell::Answer confirm_answered(Json args, int response) {
    // The answer is a future, because the dialog stays open until someone responds. The order
    // matters: pump until the dialog is open, respond to it, and pump again until the answer is
    // ready. Calling get earlier would block the thread that has to run the loop. EXPECT is used
    // because ASSERT cannot appear in a function that returns a value.
    auto answer = headless->invoke("main", "desktop_native_confirm", std::move(args));
    EXPECT_TRUE(headless->pump_until([&] { return dialogs->open_confirmations() == 1; }));
    EXPECT_TRUE(dialogs->respond(response));
    EXPECT_TRUE(headless->pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return answer.get();
  }

  std::shared_ptr<platform::sim::SimNativeDialogs> dialogs = std::make_shared<platform::sim::SimNativeDialogs>();
  // Optional because the receiver is created only in SetUp, after the fixture has been
  // constructed.
  std::optional<tray::ActionReceiver> actions;
};

TEST_F(NativeUiTest, TheMenuAnswersTheChosenEnabledEntry) {
  auto entries = numbered_entries(4);
  entries[1].separator = true;
  entries[2].enabled = false;
  // The choice is an index into the whole list, with separators and disabled entries counted:
  // index 3 is "id-3" although only entries 0 and 3 can be chosen. Whatever cannot be chosen
  // becomes a successful null, not an error.
  const std::vector<std::pair<Result<std::optional<std::size_t>>, Json>> cases = {
      {std::optional<std::size_t>(3), "id-3"},
      {std::optional<std::size_t>(0), "id-0"},
      {std::optional<std::size_t>(2), nullptr},  // disabled
      {std::optional<std::size_t>(1), nullptr},  // separator
      {std::optional<std::size_t>(9), nullptr},  // outside the list
      {std::optional<std::size_t>(), nullptr},   // closed without a choice
  };
  for (const auto& [choice, expected] : cases) {
    dialogs->choose(choice);
    auto answer = invoke("desktop_native_menu", menu_args(entries_json(entries)), "settings");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, expected);
  }
  // The separator and the disabled entry are passed on to the dialog in their places. Were they
  // dropped, the index that comes back would point to another entry.
  const auto shown = dialogs->menus().back();
  EXPECT_EQ(shown.parent_id, app().window("settings")->native_id().value());
  ASSERT_EQ(shown.items.size(), 4u);
  EXPECT_EQ(shown.items[0].label, "Entry 0");
  EXPECT_TRUE(shown.items[1].separator);
  EXPECT_FALSE(shown.items[2].enabled);
}

TEST_F(NativeUiTest, ThePagePointIsClampedIntoTheViewport) {
  // The point reaches the dialog as a fraction of the viewport of 100 by 200. So (50, 50) gives
  // 0.5 and 0.25, x = 250 gives 2.5 and is cut to 1.0, and y = -5 is raised to 0.0.
  const std::vector<std::tuple<Json, Json, double, double>> cases = {
      {50, 50, 0.5, 0.25}, {250, 50, 1.0, 0.25}, {50, -5, 0.5, 0.0}, {-1, 400, 0.0, 1.0}};
  for (const auto& [x, y, fx, fy] : cases) {
    ASSERT_TRUE(invoke("desktop_native_menu", menu_args(entries_json(numbered_entries(1)), x, y)).ok);
    EXPECT_DOUBLE_EQ(dialogs->menus().back().at.x, fx);
    EXPECT_DOUBLE_EQ(dialogs->menus().back().at.y, fy);
  }
}

TEST_F(NativeUiTest, RefusedMenusShowNothing) {
  const Json good = entries_json(numbered_entries(2));
  // The first row is well formed and refused only for its window. The others come from an allowed
  // window and fail on the entry list, a viewport side that is not positive, a member of the wrong
  // type, or missing members.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"voice-bar", menu_args(good)},
      {"main", menu_args(entries_json(numbered_entries(33)))},
      {"main", menu_args(Json::array())},
      {"main", menu_args(good, 10, 20, 0, 200)},
      {"main", menu_args(good, 10, 20, 100, -1)},
      {"main", menu_args(good, 10, 20, 100, "200")},
      {"main", menu_args(good, Json(), 20)},
      {"main", menu_args(Json::array({{{"label", "no id"}}}))},
      {"main", menu_args(Json::array({{{"id", "a"}, {"label", 5}}}))},
      {"main", {{"entries", good}}},
  };
  for (const auto& [label, args] : cases) {
    auto answer = invoke("desktop_native_menu", args, label);
    EXPECT_FALSE(answer.ok) << args.dump();
    EXPECT_EQ(answer.value, native_ui::kMenuNotAllowed) << args.dump();
  }
  // Infinity is a Json number only in memory: dump would print it as null, so this case stands
  // apart from the table and its messages. It must be refused, not clamped to the edge as a large
  // finite value is.
  auto infinite = invoke("desktop_native_menu", menu_args(good, std::numeric_limits<double>::infinity()));
  EXPECT_EQ(infinite.value, native_ui::kMenuNotAllowed);
  // Covers all the calls above: each refusal has to come before the dialog is asked to show
  // anything.
  EXPECT_TRUE(dialogs->menus().empty());
}

TEST_F(NativeUiTest, AMenuThatCannotBeShownIsUnavailable) {
  // A failure to show the menu is not the same as closing it without a choice: this one is an
  // error for the page, the other a successful null.
  dialogs->choose(fail("the window is not one of the program's own"));
  auto answer = invoke("desktop_native_menu", menu_args(entries_json(numbered_entries(1))));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, native_ui::kUnavailable);
}

TEST_F(NativeUiTest, AQuitTurnsMenusIntoNoChoice) {
  // The hook runs while the simulated menu is open, so the quit begins after the first check has
  // passed. Entry 0 is then chosen and would answer "id-0", so the null shows that the quit is
  // checked again after the menu closes.
  dialogs->while_menu_open([this] { begin_quit(); });
  dialogs->choose(std::optional<std::size_t>(0));
  auto during = invoke("desktop_native_menu", menu_args(entries_json(numbered_entries(1))));
  EXPECT_TRUE(during.ok);
  EXPECT_EQ(during.value, nullptr) << "a quit that started while the menu was open";

  // The quit begun by the first call is still pending, so this call meets it before any menu
  // opens. The count of 1 below is the menu from the first call.
  dialogs->while_menu_open({});
  auto before = invoke("desktop_native_menu", menu_args(entries_json(numbered_entries(1))));
  EXPECT_EQ(before.value, nullptr);
  EXPECT_EQ(dialogs->menus().size(), 1u) << "no menu is shown while a quit is in progress";
  // During a quit a confirmation is answered as declined, with success, so the page needs no error
  // path for it.
  auto confirmed = invoke("desktop_native_confirm", confirmation(false));
  EXPECT_TRUE(confirmed.ok);
  EXPECT_EQ(confirmed.value, false);
  EXPECT_TRUE(dialogs->confirmations().empty());
}

TEST_F(NativeUiTest, ConfirmationsAnswerByButtonAndPutCancelFirstForDanger) {
  struct Case {
    bool danger;
    int response;
    bool confirmed;
  };
  // The danger flag swaps the buttons, so the same response means opposite things: the first
  // button keeps the entry when danger is set and deletes it otherwise. A response that belongs to
  // neither button counts as declined.
  const std::vector<Case> cases = {
      {true, platform::kFirstButtonResponse, false}, {true, platform::kSecondButtonResponse, true},
      {false, platform::kFirstButtonResponse, true}, {false, platform::kSecondButtonResponse, false},
      {true, -4, false},                             {false, -4, false},  // Escape or the window manager
  };
  for (const auto& c : cases) {
    auto answer = confirm_answered(confirmation(c.danger), c.response);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, c.confirmed) << "danger " << c.danger << ", response " << c.response;
  }
  // The dialogs are recorded in the order of the cases, so index 0 is the first dangerous one and
  // index 2 the first plain one. Reordering the table means changing these indexes too.
  const auto shown = dialogs->confirmations();
  const auto& danger = shown[0].dialog;
  EXPECT_EQ(std::tie(danger.first_button, danger.second_button), std::tie("Keep", "Delete"));
  EXPECT_TRUE(danger.warning && danger.second_destructive);
  const auto& plain = shown[2].dialog;
  EXPECT_EQ(std::tie(plain.first_button, plain.second_button), std::tie("Delete", "Keep"));
  EXPECT_FALSE(plain.warning || plain.second_destructive);
  EXPECT_EQ(plain.title, "Delete entry?");
}

TEST_F(NativeUiTest, RefusedAndUnavailableConfirmations) {
  // A title of 401, a label of 101 or a description of 4001 characters is refused. An empty
  // description is allowed, as the default options show, but a blank title or an empty button
  // label is not. The last row leaves out members that must be present.
  const std::vector<std::pair<std::string, Json>> refused = {
      {"voice-bar", confirmation(false)},
      {"main", confirmation(false, {{"title", repeated_text("t", 401)}})},
      {"main", confirmation(false, {{"title", " "}})},
      {"main", confirmation(false, {{"cancelLabel", repeated_text("c", 101)}})},
      {"main", confirmation(false, {{"confirmLabel", ""}})},
      {"main", confirmation(false, {{"description", repeated_text("d", 4001)}})},
      {"main", {{"options", {{"title", "t"}, {"confirmLabel", "c"}}}}},
  };
  for (const auto& [label, args] : refused) {
    auto answer = invoke("desktop_native_confirm", args, label);
    EXPECT_EQ(answer.value, native_ui::kConfirmationNotAllowed) << args.dump();
  }
  EXPECT_TRUE(dialogs->confirmations().empty());

  // The description sits exactly at its limit of 4000, the counterpart of the refused 4001 above.
  auto accepted = confirm_answered(confirmation(false, {{"description", repeated_text("d", 4000)}}), 1000);
  EXPECT_EQ(accepted.value, true);

  // The request is valid and comes from an allowed window, so the refusal is due to the hidden
  // window alone, and its text is the one for unavailable, not for not allowed.
  ASSERT_TRUE(app().window("main")->hide());
  auto hidden = invoke("desktop_native_confirm", confirmation(true));
  EXPECT_FALSE(hidden.ok);
  EXPECT_EQ(hidden.value, native_ui::kUnavailable);

  ASSERT_TRUE(app().window("main")->show());
  // Invoked directly, since confirm_answered would respond to the dialog. Here the dialog must be
  // open before it is abandoned, and the request must still end with an answer instead of waiting
  // for good.
  auto dropped = headless->invoke("main", "desktop_native_confirm", confirmation(true));
  ASSERT_TRUE(headless->pump_until([&] { return dialogs->open_confirmations() == 1; }));
  EXPECT_TRUE(dialogs->abandon());
  ASSERT_TRUE(headless->pump_until([&] { return dropped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(dropped.get().value, native_ui::kUnavailable) << "a dialog gone without an answer";
}

TEST_F(NativeUiTest, TheStartupAlertNamesTheProductAndHasOneAnswer) {
  locale::fixture::use_language("en-US");  // the texts below; an earlier suite may have left another
  native_ui::show_startup_update_required("Parlino");
  EXPECT_EQ(dialogs->alerts(), (std::vector<std::pair<std::string, std::string>>{
                                   {"Parlino \u2014 Update required",
                                    "This version of Parlino can no longer be used. Install the update to continue."}}));
  // The thread is joined before the count is read, so the attempt is over by then. The one alert
  // is the one shown above from the test's own thread.
  std::thread other([] { native_ui::show_startup_update_required("Parlino"); });
  other.join();
  EXPECT_EQ(dialogs->alerts().size(), 1u) << "only the process's first thread shows it";
}

}  // namespace
}  // namespace parlino::app
