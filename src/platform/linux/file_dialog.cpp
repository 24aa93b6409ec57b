#include "platform/linux/file_dialog.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <fmt/format.h>

namespace parlino::platform::linux_desktop {
namespace {

// Ties the dialog to the parent once it has a window of its own.
void set_parent(GtkWidget* dialog, std::uint64_t parent_id) {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gtk_widget_get_display(dialog);
  if (parent_id == 0 || !GDK_IS_X11_DISPLAY(display)) return;
  gtk_widget_realize(dialog);
  GdkWindow* parent = gdk_x11_window_foreign_new_for_display(display, static_cast<Window>(parent_id));
  if (!parent) return;
  gdk_window_set_transient_for(gtk_widget_get_window(dialog), parent);
  g_object_unref(parent);
#else
  (void)dialog;
  (void)parent_id;
#endif
}

}  // namespace

Result<std::optional<std::string>> GtkFileDialog::run(const FileDialogRequest& request) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("could not start the native file dialog");
  const bool save = request.default_name.has_value();
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      request.title.c_str(), nullptr, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
      GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  if (!dialog) return fail("could not start the native file dialog");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (save) {
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, request.default_name->c_str());
  }
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, request.filter_name.c_str());
  for (const auto& extension : request.extensions) {
    // Both letter cases of every letter: "*.[cC][sS][vV]".
    std::string pattern = "*.";
    for (char c : extension) {
      if (g_ascii_isalpha(c))
        pattern += fmt::format("[{}{}]", g_ascii_tolower(c), g_ascii_toupper(c));
      else
        pattern.push_back(c);
    }
    gtk_file_filter_add_pattern(filter, pattern.c_str());
  }
  gtk_file_chooser_add_filter(chooser, filter);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  set_parent(dialog, request.parent_id);

  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  Result<std::optional<std::string>> answer = std::optional<std::string>();
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* file = gtk_file_chooser_get_filename(chooser);
    if (file) {
      answer = std::optional<std::string>(file);
      g_free(file);
    } else {
      answer = fail("native file chooser did not return a file path");
    }
  } else if (response != GTK_RESPONSE_CANCEL && response != GTK_RESPONSE_DELETE_EVENT) {
    answer = fail("native file chooser failed to display or was aborted");
  }
  gtk_widget_destroy(dialog);
  return answer;
}

}  // namespace parlino::platform::linux_desktop
