// A GTK 3 program whose windows the target-capture tests read over AT-SPI: a first window with a
// label, an entry ("hello world", caret after "hello") and a password entry; a second window with
// an entry. It prints "ready <pid> <first XID> <second XID>" once both are shown and the window
// manager has made the first the active one (so it has placed both: a window it is still moving
// does not match its accessible geometry), then obeys
// lines on standard input: "front 1", "front 2", "focus password", "close 1", "move X Y" (the first
// window), "quit"; each is answered "ok".
// "clear" empties the first window's entry, "set TEXT" replaces its text, "caret N" puts its caret
// after N characters and "select A B" selects its characters A to B; "await text [N]" is answered by "text " and that entry's
// text on a line of its own, then "ok", once the entry holds N characters (1 without N; at once when
// it already does).
// With "--text-view" the first window's entry is an empty multi-line text view (an editor document);
// with "--button" the first window also has a push button, focused by "focus button".
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

GtkWidget* g_windows[2];
GtkWidget* g_entries[2];
GtkWidget* g_password;
GtkWidget* g_button;
bool g_awaiting_text;
long g_awaited_length = 1;

// Answers a pending "await text" once the first entry holds the awaited number of characters.
void answer_await(GtkEditable*, gpointer) {
  const char* text = gtk_entry_get_text(GTK_ENTRY(g_entries[0]));
  if (!g_awaiting_text || g_utf8_strlen(text, -1) < g_awaited_length) return;
  g_awaiting_text = false;
  std::printf("text %s\nok\n", text);
  std::fflush(stdout);
}

bool has_flag(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], flag) == 0) return true;
  return false;
}

void front(int i) {
  if (!g_windows[i]) return;
  gtk_window_present_with_time(GTK_WINDOW(g_windows[i]), GDK_CURRENT_TIME);
  gdk_window_focus(gtk_widget_get_window(g_windows[i]), GDK_CURRENT_TIME);
  gtk_widget_grab_focus(g_entries[i]);
  if (i == 0 && GTK_IS_ENTRY(g_entries[0])) gtk_editable_set_position(GTK_EDITABLE(g_entries[0]), 5);
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL || !line) {
    gtk_main_quit();
    return FALSE;
  }
  if (std::strncmp(line, "front ", 6) == 0) front(line[6] == '2' ? 1 : 0);
  if (std::strncmp(line, "focus password", 14) == 0) gtk_widget_grab_focus(g_password);
  if (std::strncmp(line, "focus button", 12) == 0 && g_button) gtk_widget_grab_focus(g_button);
  if (int x = 0, y = 0; std::sscanf(line, "move %d %d", &x, &y) == 2 && g_windows[0])
    gtk_window_move(GTK_WINDOW(g_windows[0]), x, y);
  if (std::strncmp(line, "close 1", 7) == 0 && g_windows[0]) {
    gtk_widget_destroy(g_windows[0]);
    g_windows[0] = nullptr;
  }
  if (std::strncmp(line, "clear", 5) == 0 && GTK_IS_ENTRY(g_entries[0])) {
    // Key events the server sent before this line (the repeats of a key just released) are taken
    // in first, so that none lands after the clear.
    gdk_display_sync(gdk_display_get_default());
    while (gtk_events_pending()) gtk_main_iteration();
    gtk_entry_set_text(GTK_ENTRY(g_entries[0]), "");
  }
  if (std::strncmp(line, "set ", 4) == 0 && GTK_IS_ENTRY(g_entries[0])) {
    g_strchomp(line + 4);
    gtk_entry_set_text(GTK_ENTRY(g_entries[0]), line + 4);
  }
  if (int n = 0; std::sscanf(line, "caret %d", &n) == 1 && GTK_IS_ENTRY(g_entries[0]))
    gtk_editable_set_position(GTK_EDITABLE(g_entries[0]), n);
  if (int a = 0, b = 0; std::sscanf(line, "select %d %d", &a, &b) == 2 && GTK_IS_ENTRY(g_entries[0]))
    gtk_editable_select_region(GTK_EDITABLE(g_entries[0]), a, b);
  const bool await = std::strncmp(line, "await text", 10) == 0 && GTK_IS_ENTRY(g_entries[0]);
  long length = 1;
  if (await) std::sscanf(line + 10, "%ld", &length);
  bool quit = std::strncmp(line, "quit", 4) == 0;
  g_free(line);
  if (await) {
    g_awaiting_text = true;
    g_awaited_length = length;
    answer_await(nullptr, nullptr);
    return TRUE;
  }
  gdk_display_sync(gdk_display_get_default());
  std::printf("ok\n");
  std::fflush(stdout);
  if (quit) gtk_main_quit();
  return !quit;
}

GtkWidget* window(const char* title, int x, GtkWidget* content) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), title);
  gtk_window_set_default_size(GTK_WINDOW(w), 400, 200);
  gtk_window_move(GTK_WINDOW(w), x, 20);
  gtk_container_add(GTK_CONTAINER(w), content);
  gtk_widget_show_all(w);
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g_object_set(gtk_settings_get_default(), "gtk-entry-select-on-focus", FALSE, nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new("Subject: quarterly plan"), FALSE, FALSE, 0);
  if (has_flag(argc, argv, "--text-view")) {
    g_entries[0] = gtk_text_view_new();
    gtk_widget_set_size_request(g_entries[0], 380, 100);
  } else {
    g_entries[0] = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(g_entries[0]), "hello world");
    g_signal_connect(g_entries[0], "changed", G_CALLBACK(answer_await), nullptr);
  }
  gtk_box_pack_start(GTK_BOX(box), g_entries[0], FALSE, FALSE, 0);
  g_password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(g_password), FALSE);
  gtk_entry_set_text(GTK_ENTRY(g_password), "secret");
  gtk_box_pack_start(GTK_BOX(box), g_password, FALSE, FALSE, 0);
  if (has_flag(argc, argv, "--button")) {
    g_button = gtk_button_new_with_label("Send");
    gtk_box_pack_start(GTK_BOX(box), g_button, FALSE, FALSE, 0);
  }
  g_windows[0] = window("Target editor", 20, box);

  g_entries[1] = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(g_entries[1]), "second");
  g_windows[1] = window("Second window", 500, g_entries[1]);

  if (argc > 1 && std::strcmp(argv[1], "--text-length") == 0 && argc > 2) {
    GString* text = g_string_new(nullptr);
    for (int i = 0, n = std::atoi(argv[2]); i < n; ++i) g_string_append_c(text, char('a' + i % 26));
    gtk_entry_set_max_length(GTK_ENTRY(g_entries[0]), 0);
    gtk_entry_set_text(GTK_ENTRY(g_entries[0]), text->str);
    g_string_free(text, TRUE);
  }

  while (gtk_events_pending()) gtk_main_iteration();
  front(0);
  gdk_display_sync(gdk_display_get_default());
  // Each iteration waits for the next event; the window manager's focus is the one awaited.
  while (!gtk_window_is_active(GTK_WINDOW(g_windows[0]))) gtk_main_iteration();
  while (gtk_events_pending()) gtk_main_iteration();
  std::printf("ready %d %lu %lu\n", int(getpid()), gdk_x11_window_get_xid(gtk_widget_get_window(g_windows[0])),
              gdk_x11_window_get_xid(gtk_widget_get_window(g_windows[1])));
  std::fflush(stdout);

  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP), on_input, nullptr);
  gtk_main();
  return 0;
}
