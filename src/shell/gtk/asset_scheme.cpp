/*
 * Answers WebKit's requests for application pages and for one-time binary answers. serve_asset
 * sorts them by path: a binary token or an already decoded body is answered at once, and other
 * assets go to a GTask whose callback, on_asset_decoded, answers later. The pool thread touches
 * the AssetDecode alone; the shell's decoded_assets is read and filled outside it, which is why it
 * needs no lock here. Each route finishes its request once, with a response or an error.
 */
#include "shell/gtk/asset_scheme.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "assets/asset_table.h"
#include "shell/asset_protocol.h"
#include "shell/gtk/shell_state.h"

namespace parlino::shell::gtk {
namespace {

constexpr std::string_view kBinaryAnswerPath = "/__binary/";

// A binary answer's bytes, once, as they are.
void serve_binary_answer(WebKitURISchemeRequest* request, GtkShell::State& shell, std::string_view token) {
  auto bytes = shell.binary_answers.take(token);
  if (!bytes) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no binary answer waits under this token");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = bytes->size();
  // The GBytes borrows this heap object's memory instead of copying it, and its free function
  // deletes the object when the last reference goes. The size was read earlier because the move
  // empties the source.
  auto* owned = new Bytes(std::move(*bytes));
  GBytes* body = g_bytes_new_with_free_func(
      owned->data(), size, [](gpointer p) { delete static_cast<Bytes*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  // The stream holds its own reference, so the body lives as long as WebKit reads from it.
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve_decoded_asset(WebKitURISchemeRequest* request, const GtkShell::State& shell, const std::string& path,
                         std::shared_ptr<const std::string> body) {
  const auto size = body->size();
  // A shared_ptr on the heap keeps the string alive for the stream, whether or not decoded_assets
  // also holds it.
  auto* owned = new std::shared_ptr<const std::string>(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      (*owned)->data(), size, [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
  g_object_unref(stream);
  const std::string type(content_type(path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Only pages carry the policy, built from the configured one and this page's hashes; an empty
  // result sends no header.
  if (path.ends_with(".html")) {
    const auto hashes = shell.config.assets->csp_hashes(path);
    const std::string policy = page_policy(shell.config.content_security_policy, hashes);
    if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve_missing_asset(WebKitURISchemeRequest* request, const char* uri) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset at %s", uri ? uri : "");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Bodies up to this size stay decoded for the next request; a larger one (a font) is decoded per request.
constexpr std::size_t kKeptAssetBytes = 512 * 1024;

// One asset decoded on GLib's thread pool for a waiting request.
struct AssetDecode {
  // Weak, so a running decode does not keep the shell alive; if the shell has gone, the request is
  // answered as missing.
  std::weak_ptr<GtkShell::State> shell;
  // A plain pointer, used on the pool thread without locking the shell: the table must stay valid
  // until fetch has returned.
  const assets::AssetTable* table;
  std::string path;
  std::optional<std::string> body;  // written by the pool thread, read after it returned
};

void on_asset_decoded(GObject*, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<WebKitURISchemeRequest*>(data);
  auto& decode = *static_cast<AssetDecode*>(g_task_get_task_data(G_TASK(result)));
  auto shell = decode.shell.lock();
  if (!shell || !decode.body) {
    serve_missing_asset(request, webkit_uri_scheme_request_get_uri(request));
  } else {
    auto body = std::make_shared<const std::string>(std::move(*decode.body));
    // Two requests for one path may both decode it before either is kept. try_emplace then leaves
    // the first body in place, and the later request serves that one, dropping its own. The limit
    // is inclusive: 524288 bytes are kept, 524289 are not.
    if (body->size() <= kKeptAssetBytes) body = shell->decoded_assets.try_emplace(decode.path, body).first->second;
    serve_decoded_asset(request, *shell, decode.path, std::move(body));
  }
  // Releases the reference serve_asset took for the wait.
  g_object_unref(request);
}

}  // namespace

// Bodies are decoded off the main thread, and kept in memory for the next request.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<GtkShell::State*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string path = asset_path(uri ? uri : "");
  // Tested before the asset table, so binary answers work without one. "/__binary/abc" passes on
  // the token "abc".
  if (path.starts_with(kBinaryAnswerPath))
    return serve_binary_answer(request, *shell, path.substr(kBinaryAnswerPath.size()));
  if (path.empty() || !shell->config.assets) return serve_missing_asset(request, uri);
  if (auto it = shell->decoded_assets.find(path); it != shell->decoded_assets.end())
    return serve_decoded_asset(request, *shell, path, it->second);
  // The request is answered after this function returns, so it needs a reference of its own until
  // the callback.
  GTask* task = g_task_new(nullptr, nullptr, on_asset_decoded, g_object_ref(request));
  g_task_set_task_data(task, new AssetDecode{shell->weak_from_this(), shell->config.assets, path, std::nullopt},
                       [](gpointer p) { delete static_cast<AssetDecode*>(p); });
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
    auto& decode = *static_cast<AssetDecode*>(data);
    decode.body = decode.table->fetch(decode.path);
    // TRUE says only that the thread is done; a failed fetch shows as an empty body, which the
    // callback checks.
    g_task_return_boolean(t, TRUE);
  });
  // The task keeps itself alive while its thread and callback are pending.
  g_object_unref(task);
}

}  // namespace parlino::shell::gtk
