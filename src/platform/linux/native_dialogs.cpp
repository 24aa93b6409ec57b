#include "platform/linux/native_dialogs.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "platform/linux/gtk_parent.h"

namespace parlino::platform::linux_desktop {
namespace {

constexpr std::string_view kNoDisplay = "the desktop's display is unavailable";
constexpr std::string_view kNeedsMainThread = "native menus and dialogs require the main thread";
constexpr std::string_view kParentUnavailable = "the window is not one of the program's own";
constexpr std::string_view kParentHidden = "the window is not visible";

// One popped-up menu: the chosen index, and the nested loop that waits for the menu to close.
struct MenuRun {
  GMainLoop* loop = nullptr;
  std::optional<std::size_t> chosen;
};

struct ItemData {
  MenuRun* run;
  std::size_t index;
};

void item_activated(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  item->run->chosen = item->index;
}

// The menu deactivates before the chosen item activates: the loop ends on a later turn.
void menu_deactivated(GtkMenuShell*, gpointer data) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      g_main_loop_ref(static_cast<MenuRun*>(data)->loop), [](gpointer loop) { g_main_loop_unref(static_cast<GMainLoop*>(loop)); });
}

// The area of the window that shows the page: its child's allocation, else the whole window.
GdkRectangle content_area(GtkWindow* window) {
  GtkAllocation area{};
  if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(window)))
    gtk_widget_get_allocation(child, &area);
  else
    gtk_widget_get_allocation(GTK_WIDGET(window), &area);
  return {area.x, area.y, std::max(area.width, 1), std::max(area.height, 1)};
}

struct Pending {
  std::function<void(int)> done;
  bool answered = false;
};

}  // namespace

Result<std::optional<std::size_t>> GtkNativeDialogs::menu(std::uint64_t parent_id,
                                                          const std::vector<NativeMenuItem>& items, ContentPoint at) {
  if (!gtk_init_check(nullptr, nullptr)) return fail(kNoDisplay);
  MainContextHold hold;
  if (!hold.on_main_thread()) return fail(kNeedsMainThread);
  GtkWindow* parent = own_window(parent_id);
  if (!parent) return fail(kParentUnavailable);
  if (!window_shown(parent)) return fail(kParentHidden);

  MenuRun run;
  run.loop = g_main_loop_new(nullptr, FALSE);
  std::vector<ItemData> data(items.size());
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  for (std::size_t i = 0; i < items.size(); ++i) {
    GtkWidget* item = nullptr;
    if (items[i].separator) {
      item = gtk_separator_menu_item_new();
    } else {
      // Plain text: an underscore is shown, never a mnemonic.
      item = gtk_menu_item_new_with_label(items[i].label.c_str());
      gtk_widget_set_sensitive(item, items[i].enabled);
      data[i] = {&run, i};
      g_signal_connect(item, "activate", G_CALLBACK(item_activated), &data[i]);
    }
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(parent), nullptr);
  g_signal_connect(menu, "deactivate", G_CALLBACK(menu_deactivated), &run);

  const GdkRectangle area = content_area(parent);
  GdkRectangle point{area.x + static_cast<int>(at.x * area.width), area.y + static_cast<int>(at.y * area.height), 1, 1};
  GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(parent));
  // The menu grabs the pointer and keyboard with its trigger's device: the request came from a
  // page, not from an input event, so the seat's pointer stands in when there is no current event.
  GdkEvent* trigger = gtk_get_current_event();
  if (!trigger) {
    trigger = gdk_event_new(GDK_BUTTON_PRESS);
    trigger->button.window = GDK_WINDOW(g_object_ref(target));
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.button = GDK_BUTTON_SECONDARY;
    gdk_event_set_device(trigger, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(target))));
  }
  gtk_menu_popup_at_rect(GTK_MENU(menu), target, &point, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
  Result<std::optional<std::size_t>> answer = std::optional<std::size_t>();
  if (gtk_widget_get_visible(menu))
    g_main_loop_run(run.loop);
  else
    answer = fail("the menu could not be shown");
  if (answer) answer = run.chosen;
  g_signal_handlers_disconnect_by_data(menu, &run);
  gtk_menu_detach(GTK_MENU(menu));
  gtk_widget_destroy(menu);
  g_object_unref(menu);
  g_main_loop_unref(run.loop);
  return answer;
}

Result<void> GtkNativeDialogs::confirm(std::uint64_t parent_id, const ConfirmDialog& request,
                                       std::function<void(int)> done) {
  if (!gtk_init_check(nullptr, nullptr)) return fail(kNoDisplay);
  MainContextHold hold;
  if (!hold.on_main_thread()) return fail(kNeedsMainThread);
  GtkWindow* parent = own_window(parent_id);
  if (!parent) return fail(kParentUnavailable);
  if (!window_shown(parent)) return fail(kParentHidden);

  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, request.warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
                             GTK_BUTTONS_NONE, "%s", request.title.c_str());
  if (!request.description.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", request.description.c_str());
  GtkWidget* first = gtk_dialog_add_button(GTK_DIALOG(dialog), request.first_button.c_str(), kFirstButtonResponse);
  GtkWidget* second = gtk_dialog_add_button(GTK_DIALOG(dialog), request.second_button.c_str(), kSecondButtonResponse);
  // Labels are shown as given: no mnemonics.
  gtk_button_set_use_underline(GTK_BUTTON(first), FALSE);
  gtk_button_set_use_underline(GTK_BUTTON(second), FALSE);
  if (request.second_destructive)
    gtk_style_context_add_class(gtk_widget_get_style_context(second), "destructive-action");
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kFirstButtonResponse);
  gtk_widget_grab_default(first);
  gtk_widget_grab_focus(first);

  // Modal for its parent only: the two share a window group of their own.
  GtkWindowGroup* group = gtk_window_group_new();
  gtk_window_group_add_window(group, parent);
  gtk_window_group_add_window(group, GTK_WINDOW(dialog));
  g_object_unref(group);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);

  auto* pending = new Pending{std::move(done)};
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        if (!p->answered) {
          p->answered = true;
          p->done(response);
        }
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      pending,
      [](gpointer data, GClosure*) {
        // Destroyed without a response (its parent went): the answer is "closed otherwise".
        auto* p = static_cast<Pending*>(data);
        if (!p->answered) p->done(GTK_RESPONSE_DELETE_EVENT);
        delete p;
      },
      GConnectFlags(0));
  gtk_widget_show(dialog);
  return {};
}

Result<void> GtkNativeDialogs::alert(const std::string& title, const std::string& body) {
  if (!gtk_init_check(nullptr, nullptr)) return fail(kNoDisplay);
  MainContextHold hold;
  if (!hold.on_main_thread()) return fail(kNeedsMainThread);
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return {};
}

}  // namespace parlino::platform::linux_desktop
