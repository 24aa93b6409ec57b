// The GTK file chooser under the suite's private Xvfb, answered with keys typed through XTest:
// a typed path and Return choose it, Escape chooses nothing, a hidden or unknown parent and a call
// from a thread other than the one running GTK fail before anything is shown.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <thread>

#include "platform/linux/file_dialog.h"
#include "support/gtk_display.h"
#include "support/temp_dir.h"

namespace parlino::platform::linux_desktop {
namespace {

// Types into whatever window holds the focus, from a second X connection.
class Keys {
 public:
  explicit Keys(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Keys() {
    if (d_) XCloseDisplay(d_);
  }
  void key(KeySym sym, bool shift = false, bool control = false) {
    const KeyCode code = XKeysymToKeycode(d_, sym);
    const KeyCode shift_code = XKeysymToKeycode(d_, XK_Shift_L);
    const KeyCode control_code = XKeysymToKeycode(d_, XK_Control_L);
    if (shift) XTestFakeKeyEvent(d_, shift_code, True, CurrentTime);
    if (control) XTestFakeKeyEvent(d_, control_code, True, CurrentTime);
    XTestFakeKeyEvent(d_, code, True, CurrentTime);
    XTestFakeKeyEvent(d_, code, False, CurrentTime);
    if (control) XTestFakeKeyEvent(d_, control_code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(d_, shift_code, False, CurrentTime);
    XSync(d_, False);
  }
  void text(std::string_view s) {
    for (char c : s) {
      const KeySym sym = static_cast<unsigned char>(c);  // Latin-1 keysyms are the character codes
      const KeyCode code = XKeysymToKeycode(d_, sym);
      key(sym, XkbKeycodeToKeysym(d_, code, 0, 0) != sym);
    }
  }
  bool ready() const { return d_ != nullptr; }


 private:
  Display* d_;
};

// A shown chooser dialog of this process, if any.
GtkWidget* open_chooser() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

class GtkFileDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& display = parlino::test::gtk_test_display();
    if (!display.xvfb) GTEST_SKIP() << display.why_not;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    keys = std::make_unique<Keys>(display.xvfb->display());
    ASSERT_TRUE(keys->ready());
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "dialog parent");
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
    gtk_widget_show_all(window);
    for (int i = 0; i < 200 && !gtk_widget_get_mapped(window); ++i) gtk_main_iteration_do(FALSE);
    while (gtk_events_pending()) gtk_main_iteration();
    ASSERT_TRUE(gtk_widget_get_mapped(window));
    parent_id = gdk_x11_window_get_xid(gtk_widget_get_window(window));
  }
  void TearDown() override {
    if (window) gtk_widget_destroy(window);
    while (gtk_events_pending()) gtk_main_iteration();
  }

  // Runs the dialog; once it is shown, focuses it and lets `answer` type.
  Result<std::optional<std::string>> run_answered(FileDialogRequest request, std::function<void(Keys&)> answer) {
    struct Pending {
      Keys* keys;
      std::function<void(Keys&)> answer;
      int polls = 0;
      bool answered = false;
      bool removed = false;
    } pending{keys.get(), std::move(answer)};
    const guint source = g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Pending*>(data);
          GtkWidget* chooser = open_chooser();
          if (!chooser) {
            p->removed = ++p->polls >= 500;  // 10 s bound
            return p->removed ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
          }
          GdkWindow* shown = gtk_widget_get_window(chooser);
          if (!p->answered && gdk_window_is_viewable(shown)) {
            // No window manager gives it the focus: the test does, on GTK's own connection.
            GdkDisplay* display = gdk_window_get_display(shown);
            gdk_x11_display_error_trap_push(display);
            XSetInputFocus(gdk_x11_display_get_xdisplay(display), gdk_x11_window_get_xid(shown), RevertToParent,
                           CurrentTime);
            XSync(gdk_x11_display_get_xdisplay(display), False);
            gdk_x11_display_error_trap_pop_ignored(display);
            p->answered = true;
            p->answer(*p->keys);
          }
          // Still open 10 s after the keys: closed, so that the test fails instead of waiting.
          if (++p->polls < 1000) return G_SOURCE_CONTINUE;
          ADD_FAILURE() << "the dialog did not close after the keys";
          gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_NONE);
          p->removed = true;
          return G_SOURCE_REMOVE;
        },
        &pending);
    request.parent_id = parent_id;
    auto chosen = shown(request);
    if (!pending.removed) g_source_remove(source);
    return chosen;
  }

  // Shows the dialog and runs the main loop until it answers; the answer comes after `show`
  // returned, from the loop, unless the dialog cannot be shown at all.
  static FileDialog::Answer shown(const FileDialogRequest& request) {
    std::optional<FileDialog::Answer> answer;
    GtkFileDialog().show(request, [&](FileDialog::Answer a) { answer = std::move(a); });
    while (!answer) gtk_main_iteration();
    return std::move(*answer);
  }

  std::unique_ptr<Keys> keys;
  GtkWidget* window = nullptr;
  std::uint64_t parent_id = 0;
  parlino::test::TempDir dir;
};

FileDialogRequest save_request() { return {"Export diagnostics", "ZIP files", "report.zip", {"zip"}, 0}; }

TEST_F(GtkFileDialogTest, ATypedPathAndReturnChooseThatPath) {
  const std::string path = (dir.path() / "typed.zip").string();
  auto chosen = run_answered(save_request(), [&](Keys& k) {
    k.key(XK_a, false, true);  // select the proposed name
    k.text(path);
    k.key(XK_Return);
  });
  ASSERT_TRUE(chosen) << chosen.error().report();
  EXPECT_EQ(*chosen, path);
}

TEST_F(GtkFileDialogTest, EscapeChoosesNothing) {
  auto chosen = run_answered(save_request(), [](Keys& k) { k.key(XK_Escape); });
  ASSERT_TRUE(chosen) << chosen.error().report();
  EXPECT_EQ(*chosen, std::nullopt);
}

TEST_F(GtkFileDialogTest, AParentThatIsHiddenUnknownOrOnAnotherThreadFailsAtOnce) {
  FileDialogRequest unknown = save_request();
  unknown.parent_id = 0x7fffff;
  auto a = shown(unknown);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "file dialog parent is unavailable");

  // The main thread holds the context, as its loop does while the program runs.
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  Result<std::optional<std::string>> off = std::optional<std::string>();
  FileDialogRequest request = save_request();
  request.parent_id = parent_id;
  std::thread([&] { GtkFileDialog().show(request, [&](FileDialog::Answer a) { off = std::move(a); }); }).join();
  g_main_context_release(g_main_context_default());
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "file dialogs require the main thread");

  gtk_widget_hide(window);
  while (gtk_events_pending()) gtk_main_iteration();
  auto hidden = shown(request);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().message(), "file dialog parent is not visible");
}

}  // namespace
}  // namespace parlino::platform::linux_desktop
