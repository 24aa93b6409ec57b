// Page downloads of the GTK shell: a blob a page saves goes to a hidden part file in the user's
// download folder and is placed there under the page's name once it has finished.
#pragma once

#include <webkit2/webkit2.h>

namespace parlino::shell::gtk {

// Follows every download of the context's pages.
void handle_page_downloads(WebKitWebContext* context);

}  // namespace parlino::shell::gtk
