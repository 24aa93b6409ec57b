// The asset scheme's handler: the application's pages from the asset table (decoded off the main
// thread and kept for the next request) and the binary answers waiting for a page's fetch.
#pragma once

#include <webkit2/webkit2.h>

namespace parlino::shell::gtk {

// WebKit's handler of a request of the asset scheme; `shell` is the GtkShell::State.
void serve_asset(WebKitURISchemeRequest* request, gpointer shell);

}  // namespace parlino::shell::gtk
