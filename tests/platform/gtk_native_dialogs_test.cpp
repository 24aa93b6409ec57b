// GTK menus and message dialogs under the suite's private Xvfb, answered with keys typed through
// XTest: the menu answers the chosen item's index and skips what cannot be chosen, the
// confirmation is modal for its parent only with the first button as the default and a
// destructive second button, and the start-up alert returns once dismissed.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/linux/native_dialogs.h"
#include "support/gtk_display.h"

namespace parlino::platform::linux_desktop {
namespace {

// Presses keys on the display from a second X connection.
class DialogKeys {
 public:
  // XOpenDisplay returns null when it cannot connect, and press uses the connection unchecked, so
  // ready() has to be true before the first press.
  explicit DialogKeys(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~DialogKeys() {
    if (d_) XCloseDisplay(d_);
  }
  bool ready() const { return d_ != nullptr; }
  // Sends a full press and release, with no modifiers, so a symbol that needs Shift would arrive
  // as its key's unshifted one. XSync waits until the server has processed both events, so they
  // are already on their way to the focused window when this returns.
  void press(KeySym sym) {
    const KeyCode code = XKeysymToKeycode(d_, sym);
    XTestFakeKeyEvent(d_, code, True, CurrentTime);
    XTestFakeKeyEvent(d_, code, False, CurrentTime);
    XSync(d_, False);
  }

 private:
  Display* d_;
};

// A shown top-level of this process that `match` accepts, if any.
GtkWidget* shown_toplevel(const std::function<bool(GtkWidget*)>& match) {
  // The caller frees the list but not the widgets in it, so the result is a borrowed pointer. When
  // several windows match, the last one in the list wins.
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    // `match` comes last, so it sees only windows that are really on screen. Viewable is stricter
    // than mapped: the server refuses the focus to a window that is not viewable.
    if (gtk_widget_get_mapped(w) && gtk_widget_get_window(w) && gdk_window_is_viewable(gtk_widget_get_window(w)) && match(w))
      found = w;
  }
  g_list_free(all);
  return found;
}

// Setting the focus can fail with an X error if the window goes away or is not viewable, and GDK
// ends the program on an untrapped error. The XSync makes such an error arrive while the trap is
// still in place. The request goes out on GTK's own connection, not the one that types.
void give_focus(GtkWidget* widget) {
  GdkWindow* shown = gtk_widget_get_window(widget);
  GdkDisplay* display = gdk_window_get_display(shown);
  gdk_x11_display_error_trap_push(display);
  XSetInputFocus(gdk_x11_display_get_xdisplay(display), gdk_x11_window_get_xid(shown), RevertToParent, CurrentTime);
  XSync(gdk_x11_display_get_xdisplay(display), False);
  gdk_x11_display_error_trap_pop_ignored(display);
}

// Polls from the GTK loop until `match` finds a shown window, then types `keys` (after focusing it
// when asked); gives up after 10 s. Removed when the guard goes.
class Answerer {
 public:
  // The timer keeps a pointer to this object, so it must stay where it was built. It ticks only
  // while the GTK loop runs, so create it before a call that blocks in that loop, such as menu or
  // alert.
  Answerer(DialogKeys& keys, std::function<bool(GtkWidget*)> match, std::vector<KeySym> typed, bool focus)
      : keys_(keys), match_(std::move(match)), typed_(std::move(typed)), focus_(focus) {
    source_ = g_timeout_add(20, &Answerer::tick, this);
  }
  ~Answerer() {
    // Zero means tick has already ended the timer; removing an id that no longer exists would make
    // GLib log a critical message.
    if (source_) g_source_remove(source_);
  }
  bool answered() const { return answered_; }

 private:
  static gboolean tick(gpointer data) {
    auto* self = static_cast<Answerer*>(data);
    GtkWidget* shown = shown_toplevel(self->match_);
    if (shown && !self->answered_) {
      if (self->focus_) give_focus(shown);
      for (KeySym k : self->typed_) self->keys_.press(k);
      self->answered_ = true;
    }
    // 500 polls at 20 ms make the 10 s limit. The keys are typed at most once, because answering
    // also ends the timer.
    if (self->answered_ || ++self->polls_ >= 500) {
      self->source_ = 0;
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  DialogKeys& keys_;
  std::function<bool(GtkWidget*)> match_;
  std::vector<KeySym> typed_;
  bool focus_;
  guint source_ = 0;
  int polls_ = 0;
  bool answered_ = false;
};

// GTK puts a menu inside a popup window of its own, so the top-level's child is what identifies
// it. A window without a child gives null, which the type check turns into false.
bool is_menu(GtkWidget* w) { return GTK_IS_MENU(gtk_bin_get_child(GTK_BIN(w))); }
bool is_message_dialog(GtkWidget* w) { return GTK_IS_MESSAGE_DIALOG(w); }

class GtkNativeDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& display = parlino::test::gtk_test_display();
    // A skip here leaves `window` null, and TearDown still runs, hence its null check.
    if (!display.xvfb) GTEST_SKIP() << display.why_not;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    keys = std::make_unique<DialogKeys>(display.xvfb->display());
    ASSERT_TRUE(keys->ready());
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "menu parent");
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
    gtk_container_add(GTK_CONTAINER(window), gtk_label_new("page"));
    gtk_widget_show_all(window);
    // The iterations do not block, so a window that never appears ends in the failed assertion
    // below instead of a hang.
    for (int i = 0; i < 200 && !gtk_widget_get_mapped(window); ++i) gtk_main_iteration_do(FALSE);
    while (gtk_events_pending()) gtk_main_iteration();
    ASSERT_TRUE(gtk_widget_get_mapped(window));
    // The X id exists only once the widget has its GdkWindow, so it is read after the window is
    // mapped.
    parent_id = gdk_x11_window_get_xid(gtk_widget_get_window(window));
  }
  void TearDown() override {
    if (window) gtk_widget_destroy(window);
    while (gtk_events_pending()) gtk_main_iteration();
  }

  // Runs the GTK loop until `done` holds, at most 10 s.
  static bool iterate_until(const std::function<bool()>& done) {
    // Passing FALSE keeps each iteration from blocking, so the deadline is checked even when no
    // events come; the 1 ms sleep avoids a busy loop. `done` is called again after it has held, so
    // it must bear repeated calls.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < end) gtk_main_iteration_do(FALSE), g_usleep(1000);
    return done();
  }

  static std::vector<NativeMenuItem> items() {
    // Index 1 is the separator and index 2 the disabled entry, which leaves 0 and 3 to choose
    // from.
    return {{"Copy", false, true}, {"", true, true}, {"Delete", false, false}, {"Share", false, true}};
  }

  std::unique_ptr<DialogKeys> keys;
  GtkWidget* window = nullptr;
  std::uint64_t parent_id = 0;
  GtkNativeDialogs dialogs;
};

TEST_F(GtkNativeDialogsTest, TheMenuAnswersTheChosenItemAndSkipsWhatCannotBeChosen) {
  {
    // The first Down selects Copy at 0, the second passes over 1 and 2 to Share at 3, and Return
    // picks it. An open GTK menu grabs the keyboard, so no focus is set.
    Answerer answer(*keys, is_menu, {XK_Down, XK_Down, XK_Return}, false);
    auto chosen = dialogs.menu(parent_id, items(), {0.5, 0.5});
    ASSERT_TRUE(chosen) << chosen.error().report();
    EXPECT_EQ(*chosen, std::optional<std::size_t>(3)) << "the separator and the disabled entry are passed over";
  }
  {
    // Down highlights an item first, so this shows that Escape drops a highlighted item too.
    Answerer answer(*keys, is_menu, {XK_Down, XK_Escape}, false);
    auto chosen = dialogs.menu(parent_id, items(), {1.0, 0.0});
    ASSERT_TRUE(chosen) << chosen.error().report();
    EXPECT_EQ(*chosen, std::nullopt) << "closed without a choice";
  }
}

TEST_F(GtkNativeDialogsTest, TheConfirmationIsModalForItsParentWithTheFirstButtonAsDefault) {
  struct Case {
    KeySym key;
    int response;
  };
  // Escape makes a GtkDialog act as if its window had been closed, hence the delete-event response
  // and not that of a button.
  for (const Case& c : {Case{XK_Return, kFirstButtonResponse}, Case{XK_Escape, GTK_RESPONSE_DELETE_EVENT}}) {
    std::optional<int> response;
    int answers = 0;
    ConfirmDialog request{"Delete entry?", "It cannot be restored.", "Keep", "Delete", true, true};
    // The answer comes later through the callback, while the loop runs in iterate_until, so the
    // captured locals must outlive the dialog.
    ASSERT_TRUE(dialogs.confirm(parent_id, request, [&](int r) {
      response = r;
      ++answers;
    }));
    GtkWidget* shown = nullptr;
    ASSERT_TRUE(iterate_until([&] { return (shown = shown_toplevel(is_message_dialog)) != nullptr; }));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(shown)));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(shown)), GTK_WINDOW(window));
    // A modal window blocks only its own window group. The parent must therefore share the
    // dialog's group, and that group must not be the default one, which gtk_window_get_group
    // returns for null.
    EXPECT_EQ(gtk_window_get_group(GTK_WINDOW(shown)), gtk_window_get_group(GTK_WINDOW(window)));
    EXPECT_NE(gtk_window_get_group(GTK_WINDOW(shown)), gtk_window_get_group(nullptr)) << "not modal for the whole program";
    GtkWidget* second = gtk_dialog_get_widget_for_response(GTK_DIALOG(shown), kSecondButtonResponse);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(second)), "Delete");
    EXPECT_TRUE(gtk_style_context_has_class(gtk_widget_get_style_context(second), "destructive-action"));

    give_focus(shown);
    keys->press(c.key);
    ASSERT_TRUE(iterate_until([&] { return response.has_value(); })) << "the dialog answered";
    EXPECT_EQ(response, c.response);
    while (gtk_events_pending()) gtk_main_iteration();
    // Pending events are drained first, so that a second answer caused by closing the dialog would
    // be counted.
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(shown_toplevel(is_message_dialog), nullptr) << "closed after its answer";
  }
}

TEST_F(GtkNativeDialogsTest, HiddenOrUnknownParentsAndOtherThreadsFailBeforeAnythingIsShown) {
  auto unknown = dialogs.menu(0x7fffff, items(), {0, 0});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "the window is not one of the program's own");

  // Holding the default context makes this thread its owner during the call from the other one.
  // The join comes before the release, and also before `off` is read.
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  Result<void> off;
  std::thread([&] { off = dialogs.confirm(parent_id, {"t", "", "a", "b", false, false}, [](int) {}); }).join();
  g_main_context_release(g_main_context_default());
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "native menus and dialogs require the main thread");

  // Hiding leaves the window realized with the same X id, so this reaches the visibility error and
  // not the one for an unknown window.
  gtk_widget_hide(window);
  while (gtk_events_pending()) gtk_main_iteration();
  bool called = false;
  auto hidden = dialogs.confirm(parent_id, {"t", "", "a", "b", false, false}, [&](int) { called = true; });
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().message(), "the window is not visible");
  // A refused confirm reports through its result alone; the callback stays uncalled.
  EXPECT_FALSE(called);
  EXPECT_EQ(shown_toplevel(is_message_dialog), nullptr);
}

TEST_F(GtkNativeDialogsTest, TheStartupAlertReturnsOnceDismissed) {
  std::string title;
  Answerer answer(
      *keys,
      [&](GtkWidget* w) {
        // The type is checked before the title is stored, since the fixture's own window is shown
        // as well and would overwrite it. The title is copied here because the dialog is gone once
        // alert returns.
        if (!is_message_dialog(w)) return false;
        title = gtk_window_get_title(GTK_WINDOW(w)) ? gtk_window_get_title(GTK_WINDOW(w)) : "";
        return true;
      },
      {XK_Return}, true);
  ASSERT_TRUE(dialogs.alert("Parlino \u2014 Update required", "Install the update to continue."));
  EXPECT_TRUE(answer.answered());
  EXPECT_EQ(title, "Parlino \u2014 Update required");
  EXPECT_EQ(shown_toplevel(is_message_dialog), nullptr);
}

}  // namespace
}  // namespace parlino::platform::linux_desktop
