#include "platform/linux/file_dialog.h"

#include <gtk/gtk.h>

#include <fmt/format.h>

#include "platform/linux/gtk_parent.h"

namespace parlino::platform::linux_desktop {
namespace {

constexpr std::string_view kNeedsMainThread = "file dialogs require the main thread";
constexpr std::string_view kParentUnavailable = "file dialog parent is unavailable";
constexpr std::string_view kParentHidden = "file dialog parent is not visible";

}  // namespace

Result<std::optional<std::string>> GtkFileDialog::run(const FileDialogRequest& request) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("could not start the native file dialog");
  MainContextHold hold;
  if (!hold.on_main_thread()) return fail(kNeedsMainThread);
  GtkWindow* parent = own_window(request.parent_id);
  if (!parent) return fail(kParentUnavailable);
  if (!window_shown(parent)) return fail(kParentHidden);

  const bool save = request.default_name.has_value();
  // The desktop portal's chooser where GTK uses one, else GTK's own dialog.
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      request.title.c_str(), parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  if (!native) return fail("could not start the native file dialog");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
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
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_set_transient_for(GTK_NATIVE_DIALOG(native), parent);

  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(native));
  Result<std::optional<std::string>> answer = std::optional<std::string>();
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* file = gtk_file_chooser_get_filename(chooser);
    if (file) {
      answer = std::optional<std::string>(file);
      g_free(file);
    } else {
      answer = fail("native file chooser did not select a local file");
    }
  } else if (response != GTK_RESPONSE_CANCEL && response != GTK_RESPONSE_DELETE_EVENT) {
    answer = fail("native file chooser failed to display or was aborted");
  }
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
  g_object_unref(native);
  return answer;
}

}  // namespace parlino::platform::linux_desktop
