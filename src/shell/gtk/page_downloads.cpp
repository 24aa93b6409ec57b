#include "shell/gtk/page_downloads.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/log.h"
#include "shell/downloads.h"
#include "shell/shell.h"

namespace parlino::shell::gtk {
namespace {

// The user's download folder, read again for every download so that a change applies at once;
// the home folder's "Downloads" when none is set.
std::filesystem::path user_download_folder() {
  g_reload_user_special_dirs_cache();
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return dir;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// What a download in progress is written to, kept on the download object.
struct PendingDownload {
  std::filesystem::path part;
  std::string suggested;
  bool failed = false;
};
constexpr const char* kPendingDownloadKey = "parlino-pending-download";

PendingDownload* pending_download(WebKitDownload* download) {
  return static_cast<PendingDownload*>(g_object_get_data(G_OBJECT(download), kPendingDownloadKey));
}

gboolean on_download_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  auto part = download_part_path(user_download_folder());
  if (!part) {
    log::warn(kTarget, "page download refused", {{"error", part.error().report()}});
    webkit_download_cancel(download);
    return TRUE;
  }
  gchar* uri = g_filename_to_uri(part->c_str(), nullptr, nullptr);
  g_object_set_data_full(G_OBJECT(download), kPendingDownloadKey,
                         new PendingDownload{*part, suggested ? suggested : "", false},
                         [](gpointer p) { delete static_cast<PendingDownload*>(p); });
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  PendingDownload* pending = pending_download(download);
  if (!pending) return;
  pending->failed = true;
  (void)::unlink(pending->part.c_str());
  log::warn(kTarget, "page download failed", {{"error", std::string(error ? error->message : "")}});
}

void on_download_finished(WebKitDownload* download, gpointer) {
  PendingDownload* pending = pending_download(download);
  if (!pending || pending->failed) return;
  auto saved = place_download(pending->part, pending->suggested);
  if (saved)
    log::info(kTarget, "page download saved", {{"file", saved->filename().string()}});
  else
    log::warn(kTarget, "page download could not be saved", {{"error", saved.error().report()}});
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

}  // namespace

void handle_page_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace parlino::shell::gtk
