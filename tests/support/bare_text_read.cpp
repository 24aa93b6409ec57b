/*
 * Finds the focused element of one process on the accessibility bus and then asks it for its text
 * and caret offset, dropping both answers. find does the lookups once and keeps the connection,
 * bus name and path, so read costs just the two calls, which are under way together.
 */
#include "support/bare_text_read.h"

#include <gio/gio.h>

#include "support/private_bus.h"

namespace parlino::test {

std::unique_ptr<BareTextRead> BareTextRead::find(const std::string& address, pid_t pid) {
  // Owns the connection as soon as it is made, so each early return releases it through the
  // destructor.
  std::unique_ptr<BareTextRead> found(new BareTextRead);
  found->bus_ = connect_to_bus(address);
  if (!found->bus_) return nullptr;
  auto call = [&](const char* bus, const char* path, const char* iface, const char* method, GVariant* args,
                  const char* reply) {
    return g_dbus_connection_call_sync(found->bus_, bus, path, iface, method, args, G_VARIANT_TYPE(reply),
                                       G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  };
  GVariant* apps = call("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Accessible",
                        "GetChildren", nullptr, "(a(so))");
  if (!apps) return nullptr;
  GVariantIter* iter = nullptr;
  g_variant_get(apps, "(a(so))", &iter);
  const char* bus = nullptr;
  const char* path = nullptr;
  // `bus` and `path` point into `apps`, so it must outlive the loop, which still passes `bus` to
  // GetMatches.
  while (g_variant_iter_next(iter, "(&s&o)", &bus, &path)) {
    guint32 owner = 0;
    if (GVariant* id = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "GetConnectionUnixProcessID", g_variant_new("(s)", bus), "(u)")) {
      g_variant_get(id, "(u)", &owner);
      g_variant_unref(id);
    }
    // Without an answer the owner stays 0, which no real program's pid equals.
    if (static_cast<pid_t>(owner) != pid) continue;
    GVariantBuilder states;
    g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
    // States go in as 32-bit words: state 12 is bit 12 of the first, so 4096, and the second word
    // is empty.
    g_variant_builder_add(&states, "i", gint32(1) << 12);  // focused
    g_variant_builder_add(&states, "i", gint32(0));
    // Only the states narrow the search; the null builders become empty lists.
    GVariant* rule = g_variant_new("(aiia{ss}iaiiasib)", &states, 1, nullptr, 1, nullptr, 1, nullptr, 1, FALSE);
    if (GVariant* matches = call(bus, "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Collection", "GetMatches",
                                 g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, 1u, 1, TRUE), "(a(so))")) {
      GVariantIter* m = nullptr;
      g_variant_get(matches, "(a(so))", &m);
      const char* element_bus = nullptr;
      const char* element_path = nullptr;
      if (g_variant_iter_next(m, "(&s&o)", &element_bus, &element_path)) {
        found->name_ = element_bus;
        found->path_ = element_path;
      }
      g_variant_iter_free(m);
      g_variant_unref(matches);
    }
    // The first application of the process decides; without a match there the path stays empty and
    // find returns null.
    break;
  }
  g_variant_iter_free(iter);
  g_variant_unref(apps);
  if (found->path_.empty()) return nullptr;
  return found;
}

BareTextRead::~BareTextRead() {
  if (bus_) g_object_unref(bus_);
}

void BareTextRead::read() const {
  // Lives on the stack while both callbacks point at it, so read must not return before the count
  // is 0.
  struct Pending {
    int left = 2;
  } pending;
  auto done = [](GObject* source, GAsyncResult* result, gpointer data) {
    if (GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr))
      g_variant_unref(answer);
    // Counts failures and timeouts too; otherwise the loop below would wait forever.
    --static_cast<Pending*>(data)->left;
  };
  // Answers are delivered to the context that is the thread's default when a call is made, so it
  // is pushed before both calls. Being private, it runs no other sources of the program.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  g_dbus_connection_call(bus_, name_.c_str(), path_.c_str(), "org.a11y.atspi.Text", "GetText",
                         g_variant_new("(ii)", 0, -1), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
                         done, &pending);
  g_dbus_connection_call(bus_, name_.c_str(), path_.c_str(), "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.a11y.atspi.Text", "CaretOffset"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, done, &pending);
  while (pending.left > 0) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace parlino::test
