#include "platform/linux/file_dialog.h"

#include <gtk/gtk.h>

#include <string>

#include <fmt/format.h>

#include "platform/linux/gtk_parent.h"

namespace parlino::platform::linux_desktop {
namespace {

constexpr std::string_view kNeedsMainThread = "file dialogs require the main thread";
constexpr std::string_view kParentUnavailable = "file dialog parent is unavailable";
constexpr std::string_view kParentHidden = "file dialog parent is not visible";

// The open chooser and whom to answer. The chooser is let go from an idle callback after its
// answer, outside the signal emission that delivered it.
struct Pending {
  GtkFileChooserNative* native;
  FileDialog::Done done;
};

FileDialog::Answer answer_of(GtkFileChooserNative* native, gint response) {
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native));
    if (!file) return fail("native file chooser did not select a local file");
    std::string chosen(file);
    g_free(file);
    return std::optional<std::string>(std::move(chosen));
  }
  if (response == GTK_RESPONSE_CANCEL || response == GTK_RESPONSE_DELETE_EVENT) return std::optional<std::string>();
  return fail("native file chooser failed to display or was aborted");
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  g_signal_handlers_disconnect_by_data(dialog, pending);
  FileDialog::Answer answer = answer_of(pending->native, response);
  FileDialog::Done done = std::move(pending->done);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* pending = static_cast<Pending*>(data);
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(pending->native));
        g_object_unref(pending->native);
        delete pending;
        return G_SOURCE_REMOVE;
      },
      pending, nullptr);
  done(std::move(answer));
}

}  // namespace

void GtkFileDialog::show(const FileDialogRequest& request, Done done) {
  if (!gtk_init_check(nullptr, nullptr)) return done(fail("could not start the native file dialog"));
  MainContextHold hold;
  if (!hold.on_main_thread()) return done(fail(kNeedsMainThread));
  GtkWindow* parent = own_window(request.parent_id);
  if (!parent) return done(fail(kParentUnavailable));
  if (!window_shown(parent)) return done(fail(kParentHidden));

  const bool save = request.default_name.has_value();
  // The desktop portal's chooser where GTK uses one, else GTK's own dialog.
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      request.title.c_str(), parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  if (!native) return done(fail("could not start the native file dialog"));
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

  auto* pending = new Pending{native, std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace parlino::platform::linux_desktop
