// Owning handles for the GLib values the Linux backends receive.
#pragma once

#include <glib.h>

#include <memory>

namespace parlino::platform::linux_desktop {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

}  // namespace parlino::platform::linux_desktop
