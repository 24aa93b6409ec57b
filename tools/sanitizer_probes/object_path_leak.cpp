// A GLib object path that our code makes, takes and never releases.
#include <glib.h>

#include <cstring>

namespace {

[[gnu::noinline]] void make_path() {
  GVariant* path = g_variant_ref_sink(g_variant_new_object_path("/org/example/Probe"));
  g_print("%s\n", g_variant_get_string(path, nullptr));
}

// Overwrites the stack below main's frame, where the dropped pointer may still lie.
[[gnu::noinline]] void clear_stack() {
  volatile char buffer[16384];
  std::memset(const_cast<char*>(buffer), 0, sizeof buffer);
}

}  // namespace

int main() {
  make_path();
  clear_stack();
  return 0;
}
