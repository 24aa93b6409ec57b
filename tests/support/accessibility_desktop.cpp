/*
 * Builds a private X desktop out of child processes, then reads and drives the programs on it
 * through AT-SPI calls over D-Bus. The launcher is started after the display and the session bus
 * because it gets both addresses in its environment, as the window manager and the GTK program do
 * later. The element methods open their own connection to the accessibility bus, walk the tree of
 * one process id breadth first, and try again every 100 ms until their bound passes. The GTK
 * program is steered apart from that bus, by text lines over two pipes.
 */
#include "support/accessibility_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "support/process.h"
#include "support/x11_client.h"

namespace parlino::test {
namespace {

constexpr const char* kLauncher = "/usr/libexec/at-spi-bus-launcher";
// The limit for one wait, not for the whole desktop: the launcher, the window manager, the
// compositor and the compositor's end each get their own ten seconds.
constexpr auto kDesktopStartBound = std::chrono::seconds(10);
// A lower nice value means a higher priority, and going below the current one takes a privilege,
// so start() treats a refusal as normal.
constexpr int kDesktopNice = -10;

// fork + exec with extra environment; the child's stdin and stdout on pipes when asked.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::string>>& env, int* to_child, int* from_child) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of programs spawned later. The copies that dup2
  // makes at 0 and 1 do not carry the flag, so the child keeps just those two across its exec.
  if (to_child && pipe2(in, O_CLOEXEC) != 0) return -1;
  if (from_child && pipe2(out, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (to_child) dup2(in[0], 0);
    if (from_child) dup2(out[1], 1);
    // Runs in the child, so the parent's environment stays as it is; a variable that was inherited
    // is overwritten.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached when execv fails. _exit skips the exit handlers and buffered output copied from the
    // parent. The parent still holds a valid pid, so it learns of the failure later, from a
    // service that never shows up or a pipe that ends.
    _exit(127);
  }
  if (to_child) {
    close(in[0]);
    *to_child = in[1];
  }
  // The parent has to drop its copy of the write end: while it is open, a read on the other end
  // would not see end of file after the child has died.
  if (from_child) {
    close(out[1]);
    *from_child = out[0];
  }
  return pid;
}

// Ends a child and reaps it: SIGTERM, up to 200 looks 10 ms apart (about two seconds), then
// SIGKILL and a blocking wait. The pid is set to 0 at the end, so a second call, as from the
// destructor after stop_compositor, does nothing.
void stop(pid_t& pid) {
  // Covers both "not started" (0) and a failed fork (-1). Passed on to kill, these would signal
  // the own process group or every process within reach.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Once the loop has reaped the child this returns -1, not 0, so no SIGKILL goes to a pid that
  // the system may have given away again.
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  pid = 0;
}

// The accessibility bus address that the launcher published on the session bus, once it has.
std::string accessibility_address(const std::string& session) {
  // Each attempt opens and releases its own connection; an empty result means "not yet" to the
  // polling caller.
  GDBusConnection* bus = connect_to_bus(session);
  if (!bus) return {};
  std::string address;
  // Without auto-start the call fails while nobody owns the name, rather than having the bus bring
  // up a launcher other than the one spawned here.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000,
                                                nullptr, nullptr);
  if (reply) {
    const char* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    // The text points into the reply, so it is copied before the reply is released.
    address = text;
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return address;
}


// An element on the accessibility bus: (bus name, object path).
struct Accessible {
  std::string bus, path;
};

// Gives a reply that the caller must unref, or null for a failure of whatever kind, a reply of the
// wrong type included. Floating `args` are consumed. An element can vanish during a walk, so the
// callers treat null as an ordinary answer.
GVariant* call(GDBusConnection* bus, const Accessible& a, const char* iface, const char* method, GVariant* args,
               const GVariantType* reply_type) {
  return g_dbus_connection_call_sync(bus, a.bus.c_str(), a.path.c_str(), iface, method, args, reply_type,
                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
}

// An embedding socket (the web view's) lists no children but names its plug by index.
std::vector<Accessible> children_of(GDBusConnection* bus, const Accessible& a) {
  std::vector<Accessible> out;
  const char* name = nullptr;
  const char* path = nullptr;
  if (GVariant* reply = call(bus, a, "org.a11y.atspi.Accessible", "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"))) {
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(so))", &iter);
    while (g_variant_iter_next(iter, "(&s&o)", &name, &path)) out.push_back({name, path});
    g_variant_iter_free(iter);
    g_variant_unref(reply);
  }
  // The lookup by index costs one call per child, so it runs only when GetChildren failed or
  // listed nothing.
  if (!out.empty()) return out;
  GVariant* count = call(bus, a, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.a11y.atspi.Accessible", "ChildCount"), G_VARIANT_TYPE("(v)"));
  if (!count) return out;
  GVariant* value = nullptr;
  g_variant_get(count, "(v)", &value);
  // The property arrives boxed in a variant whose type the reply signature does not check, so it
  // is tested before it is read; another type counts as no children.
  const gint32 n = g_variant_is_of_type(value, G_VARIANT_TYPE_INT32) ? g_variant_get_int32(value) : 0;
  g_variant_unref(value);
  g_variant_unref(count);
  // At most 64 children are asked for by index, whatever count the element claims. One that does
  // not answer is skipped, so the result can be shorter than the count.
  for (gint32 i = 0; i < n && i < 64; ++i) {
    GVariant* child = call(bus, a, "org.a11y.atspi.Accessible", "GetChildAtIndex", g_variant_new("(i)", i),
                           G_VARIANT_TYPE("((so))"));
    if (!child) continue;
    // The outer parentheses are the reply's tuple, the inner ones the (bus name, path) pair. A
    // child may carry another bus name than its parent, which is how the walk crosses into the web
    // process.
    g_variant_get(child, "((&s&o))", &name, &path);
    out.push_back({name, path});
    g_variant_unref(child);
  }
  return out;
}

// Empty both for an element without a name and for one that does not answer, so a search for an
// empty name matches either.
std::string name_of(GDBusConnection* bus, const Accessible& a) {
  GVariant* reply = call(bus, a, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), G_VARIANT_TYPE("(v)"));
  if (!reply) return {};
  std::string out;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

// AT-SPI's state numbers of an element that can be pressed now: enabled, and laid out on screen.
constexpr std::uint32_t kStateChecked = 4, kStateEnabled = 8, kStateShowing = 25, kStateVisible = 30;

// Whether the element is enabled and on screen, and names an action.
// The element's state set, none when it does not answer.
std::optional<std::vector<guint32>> states_of(GDBusConnection* bus, const Accessible& a) {
  // The set comes as 32-bit words, lowest states first; has_state picks the bit out.
  GVariant* reply = call(bus, a, "org.a11y.atspi.Accessible", "GetState", nullptr, G_VARIANT_TYPE("(au)"));
  if (!reply) return std::nullopt;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(au)", &iter);
  std::vector<guint32> words;
  for (guint32 word = 0; g_variant_iter_next(iter, "u", &word);) words.push_back(word);
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return words;
}
bool has_state(const std::vector<guint32>& words, std::uint32_t state) {
  // State 25 is bit 25 of word 0, and state 40 would be bit 8 of word 1. A state beyond the words
  // received counts as not set, and the size test must come first to keep the index in range.
  return state / 32 < words.size() && (words[state / 32] >> (state % 32)) & 1;
}

bool pressable(GDBusConnection* bus, const Accessible& a) {
  // The states come first because one reply settles three conditions; the action count costs a
  // second call and is asked only of elements that pass.
  const auto states = states_of(bus, a);
  if (!states || !has_state(*states, kStateEnabled) || !has_state(*states, kStateShowing) ||
      !has_state(*states, kStateVisible))
    return false;
  GVariant* count = call(bus, a, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.a11y.atspi.Action", "NActions"), G_VARIANT_TYPE("(v)"));
  if (!count) return false;
  GVariant* value = nullptr;
  g_variant_get(count, "(v)", &value);
  const gint32 n = g_variant_is_of_type(value, G_VARIANT_TYPE_INT32) ? g_variant_get_int32(value) : 0;
  g_variant_unref(value);
  g_variant_unref(count);
  return n > 0;
}

std::uint32_t role_of(GDBusConnection* bus, const Accessible& a) {
  GVariant* reply = call(bus, a, "org.a11y.atspi.Accessible", "GetRole", nullptr, G_VARIANT_TYPE("(u)"));
  // 0 on no answer, which equals none of the role constants in the header.
  if (!reply) return 0;
  guint32 role = 0;
  g_variant_get(reply, "(u)", &role);
  g_variant_unref(reply);
  return role;
}

// The bus daemon answers this, not the program, so it works even while the program is busy. None
// when the name has already left the bus.
std::optional<pid_t> pid_of(GDBusConnection* bus, const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// The first element under the roots of `pid` with the role and name, breadth first; web content
// lives in the web process, whose tree the view embeds. `seen` is set when one has them.
std::optional<Accessible> find_element(GDBusConnection* bus, pid_t pid, std::uint32_t role, std::string_view name,
                                       bool& seen, bool with_action = true) {
  std::vector<Accessible> queue;
  // The registry's root has the running applications as its children. Only those whose connection
  // belongs to `pid` seed the queue; an application without a known pid gives an empty optional,
  // which compares unequal.
  for (auto& app : children_of(bus, {"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"}))
    if (pid_of(bus, app.bus) == pid) queue.push_back(app);
  // Visited elements stay in the queue and the index moves on, which gives the breadth-first
  // order. The cap ends the walk of a tree that is huge or leads back into itself.
  for (std::size_t i = 0; i < queue.size() && i < 20000; ++i) {
    // A copy, since the push_back below can reallocate the queue and would leave a reference
    // dangling.
    const Accessible a = queue[i];
    // The name is compared first, so the role costs a further call only for elements whose name
    // fits.
    if (name_of(bus, a) == name && role_of(bus, a) == role) {
      seen = true;
      // A match that cannot be pressed does not end the search: its children and later elements
      // with the same role and name still get their turn. With `with_action` false the first match
      // is taken as it is.
      if (!with_action || pressable(bus, a)) return a;
    }
    for (auto& child : children_of(bus, a)) queue.push_back(std::move(child));
  }
  return std::nullopt;
}

// The whole text of an element with a text interface; empty for any other.
std::string text_of(GDBusConnection* bus, const Accessible& a) {
  // From offset 0 to -1, which stands for the end of the text.
  GVariant* reply = call(bus, a, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1), G_VARIANT_TYPE("(s)"));
  if (!reply) return {};
  const char* text = nullptr;
  g_variant_get(reply, "(&s)", &text);
  std::string out = text ? text : "";
  g_variant_unref(reply);
  return out;
}

// The text of the first element under the roots of `pid` whose text holds `needle`, breadth first.
std::optional<std::string> find_text(GDBusConnection* bus, pid_t pid, std::string_view needle) {
  std::vector<Accessible> queue;
  for (auto& app : children_of(bus, {"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"}))
    if (pid_of(bus, app.bus) == pid) queue.push_back(app);
  for (std::size_t i = 0; i < queue.size() && i < 20000; ++i) {
    const Accessible a = queue[i];
    // An element without a text interface yields an empty string, which holds no needle but an
    // empty one; an empty needle therefore returns the first element's text, whatever it is.
    if (std::string text = text_of(bus, a); text.find(needle) != std::string::npos) return text;
    for (auto& child : children_of(bus, a)) queue.push_back(std::move(child));
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<AccessibilityDesktop> AccessibilityDesktop::start(std::string& why_not) {
  if (!std::filesystem::exists(kLauncher)) {
    why_not = "at-spi2-core is not installed (no at-spi-bus-launcher)";
    return nullptr;
  }
  // From here on an early return destroys the object, which stops what has been started so far and
  // puts the priority back.
  std::unique_ptr<AccessibilityDesktop> d(new AccessibilityDesktop());
  // -1 is a valid nice value as well as getpriority's error result, so errno has to be cleared
  // before and checked after.
  errno = 0;
  const int nice_value = getpriority(PRIO_PROCESS, 0);
  // Done before any server starts, since children inherit the value. From 0 it goes to -10; a
  // thread already at -15 is left alone. The old value is kept only if the change took effect, so
  // the destructor restores nothing it did not change.
  if (errno == 0 && nice_value > kDesktopNice && setpriority(PRIO_PROCESS, 0, kDesktopNice) == 0)
    d->lowered_from_ = nice_value;
  d->xvfb_ = Xvfb::start(why_not);
  if (!d->xvfb_) return nullptr;
  d->bus_ = PrivateBus::start(why_not);
  if (!d->bus_) return nullptr;
  d->runtime_ = std::make_unique<TempDir>();
  d->launcher_ = spawn(kLauncher, {"--launch-immediately"},
                       {{"DISPLAY", d->display()},
                        {"DBUS_SESSION_BUS_ADDRESS", d->session_bus()},
                        {"XDG_RUNTIME_DIR", d->runtime_dir()}},
                       nullptr, nullptr);
  auto until = std::chrono::steady_clock::now() + kDesktopStartBound;
  // The launcher's start says nothing about its readiness, so the address itself is polled for. A
  // launcher that failed to start ends here too, with the bound.
  while (std::chrono::steady_clock::now() < until) {
    d->accessibility_bus_ = accessibility_address(d->session_bus());
    if (!d->accessibility_bus_.empty()) return d;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  why_not = "at-spi-bus-launcher did not publish an accessibility bus";
  return nullptr;
}

bool AccessibilityDesktop::start_window_manager(std::string& why_not, std::string_view program) {
  const std::string name(program);
  auto found = testing::find_program(name);
  if (!found) {
    why_not = name + " is not installed";
    return false;
  }
  // fluxbox without its toolbar and slit, which would take part of the screen.
  const std::vector<std::string> args =
      name == "fluxbox" ? std::vector<std::string>{"-no-toolbar", "-no-slit"} : std::vector<std::string>{"--sm-disable"};
  // HOME points at the temporary directory, so the manager looks there for its settings and not in
  // the user's own. The pid is kept even if the wait below fails, so the destructor still stops
  // the process.
  window_manager_ = spawn(*found, args,
                          {{"DISPLAY", display()},
                           {"DBUS_SESSION_BUS_ADDRESS", session_bus()},
                           {"XDG_RUNTIME_DIR", runtime_dir()},
                           {"HOME", runtime_dir()}},
                          nullptr, nullptr);
  auto until = std::chrono::steady_clock::now() + kDesktopStartBound;
  while (std::chrono::steady_clock::now() < until) {
    // Readiness is read from the display, not from the child, which may run for a while before it
    // takes over the windows.
    if (window_manager_running(display())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  why_not = name + " did not come up";
  return false;
}

bool AccessibilityDesktop::start_compositor(std::string& why_not) {
  auto picom = testing::find_program("picom");
  if (!picom) {
    why_not = "picom is not installed";
    return false;
  }
  compositor_ = spawn(*picom, {"--backend", "xrender", "--config", "/dev/null"}, {{"DISPLAY", display()}}, nullptr,
                      nullptr);
  auto until = std::chrono::steady_clock::now() + kDesktopStartBound;
  while (std::chrono::steady_clock::now() < until) {
    if (compositor_running(display())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  why_not = "picom did not come up";
  return false;
}

bool AccessibilityDesktop::stop_compositor() {
  stop(compositor_);
  auto until = std::chrono::steady_clock::now() + kDesktopStartBound;
  // The process is already reaped at this point, but the X server may take a moment to notice that
  // its client has gone, so the display is asked until it agrees.
  while (compositor_running(display())) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The clients are stopped here in the body, while the display and the bus are still up; those are
// members and go after it, in reverse order of declaration: directory, bus, then Xvfb.
AccessibilityDesktop::~AccessibilityDesktop() {
  stop(compositor_);
  stop(window_manager_);
  stop(launcher_);
  // On Linux this acts on the calling thread, so the desktop should be destroyed by the thread
  // that started it. Raising the nice value again needs no privilege.
  if (lowered_from_) (void)setpriority(PRIO_PROCESS, 0, *lowered_from_);
}

std::unique_ptr<GtkTarget> GtkTarget::start(const AccessibilityDesktop& desktop, std::vector<std::string> args,
                                            std::string& why_not, const std::string& program) {
  std::unique_ptr<GtkTarget> t(new GtkTarget());
  t->pid_ = spawn(program.empty() ? executable() : program, args,
                  {{"DISPLAY", desktop.display()},
                   {"DBUS_SESSION_BUS_ADDRESS", desktop.session_bus()},
                   {"XDG_RUNTIME_DIR", desktop.runtime_dir()},
                   {"GTK_THEME", "Adwaita"}},
                  &t->to_, &t->from_);
  // The program reports itself with one line, such as "ready 4211 200 300": its pid and two window
  // numbers. The pid must parse but is not kept; pid_ stays the one from spawn.
  std::istringstream ready(t->read_line());
  std::string word;
  long pid = 0;
  if (!(ready >> word >> pid >> t->first_ >> t->second_) || word != "ready") {
    why_not = "the GTK test program did not start";
    return nullptr;
  }
  return t;
}

std::string GtkTarget::executable() { return PARLINO_TEST_BINARY_DIR "/tests/parlino-gtk-target"; }

// Returns the line without its newline. At the bound or at end of file it returns what has arrived
// so far, possibly nothing, so callers must check the content rather than rely on a whole line.
std::string GtkTarget::read_line(std::chrono::milliseconds bound) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{from_, POLLIN, 0};
    // Waits in slices of 100 ms so that the bound is checked regularly; a timeout and an
    // interrupted poll both just go round again.
    if (poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    // One byte at a time, so nothing past the newline is taken out of the pipe: the next call
    // finds the following line there, and no buffer has to be carried over.
    if (read(from_, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

bool AccessibilityDesktop::press(pid_t pid, std::uint32_t role, std::string_view name,
                                 std::chrono::milliseconds bound, std::string& why_not) const {
  GDBusConnection* bus = connect_to_bus(accessibility_bus_);
  if (!bus) {
    why_not = "the accessibility bus does not answer";
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + bound;
  // Kept across the tries, so the reason can tell an element that was there but not ready from one
  // that never appeared.
  bool seen = false;
  std::optional<bool> pressed;  // once the action is done or failed, or the bound has passed
  while (!pressed) {
    if (auto found = find_element(bus, pid, role, name, seen)) {
      // A page may replace the element between its finding and its action: the action of an
      // element that has gone is refused or fails with an unknown object, method or interface, is
      // not done, and the next one is looked for. The action is answered once it is done, which a
      // loaded machine can delay past D-Bus's usual bound.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      GError* error = nullptr;
      // The call may wait for the time left, but at least two seconds: with 7000 ms left it gets
      // 7000, with 300 ms left it gets 2000. press can therefore outlast `bound`.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, found->bus.c_str(), found->path.c_str(), "org.a11y.atspi.Action", "DoAction", g_variant_new("(i)", 0),
          G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(std::max<std::int64_t>(left.count(), 2000)),
          nullptr, &error);
      if (reply) {
        gboolean done = FALSE;
        g_variant_get(reply, "(b)", &done);
        g_variant_unref(reply);
        if (done) pressed = true;
        else why_not = "the element refused its action";
      } else {
        // Only these three errors lead to another try. After others, such as a timeout, the action
        // may have happened all the same, and a second try could press twice.
        const bool gone = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE);
        why_not = std::string("the element's action failed: ") + (error ? error->message : "no answer");
        if (!gone) pressed = false;
      }
      g_clear_error(&error);
    } else {
      why_not = seen ? "the element of role " + std::to_string(role) + " named \"" + std::string(name) +
                           "\" is not enabled and showing with an action"
                     : "no element of role " + std::to_string(role) + " named \"" + std::string(name) +
                           "\" in the program's accessible tree";
    }
    if (pressed) break;
    // The bound is checked after a try, so at least one is made even when `bound` is zero.
    if (std::chrono::steady_clock::now() >= until) pressed = false;
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  g_object_unref(bus);
  return *pressed;
}

bool AccessibilityDesktop::set_value(pid_t pid, std::uint32_t role, std::string_view name, double value,
                                     std::chrono::milliseconds bound, std::string& why_not) const {
  GDBusConnection* bus = connect_to_bus(accessibility_bus_);
  if (!bus) {
    why_not = "the accessibility bus does not answer";
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + bound;
  bool seen = false;
  bool set = false;
  while (!set && std::chrono::steady_clock::now() < until) {
    // Neither the states nor an action are asked for: a slider is moved through its value and need
    // not name an action.
    if (auto found = find_element(bus, pid, role, name, seen, false)) {
      GError* error = nullptr;
      // The property wants its double boxed in a variant, hence "v". An answer without an error
      // counts as success; the value is not read back. Every failure is tried again, unlike in
      // press, since setting the same value twice does no more than setting it once.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, found->bus.c_str(), found->path.c_str(), "org.freedesktop.DBus.Properties", "Set",
          g_variant_new("(ssv)", "org.a11y.atspi.Value", "CurrentValue", g_variant_new_double(value)), nullptr,
          G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
      if (reply) {
        g_variant_unref(reply);
        set = true;
      } else {
        why_not = std::string("the element's value could not be set: ") + (error ? error->message : "no answer");
      }
      g_clear_error(&error);
    } else {
      why_not = "no element of role " + std::to_string(role) + " named \"" + std::string(name) + "\"";
    }
    if (!set) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  g_object_unref(bus);
  return set;
}

bool AccessibilityDesktop::holds(pid_t pid, std::uint32_t role, std::string_view name, std::chrono::milliseconds bound,
                                 std::string& why_not, std::optional<bool> checked) const {
  GDBusConnection* bus = connect_to_bus(accessibility_bus_);
  if (!bus) {
    why_not = "the accessibility bus does not answer";
    return false;
  }
  // One look at the tree. Only the first element with the role and name has its checked state
  // compared; a later one of the same name is not considered.
  const auto matches = [&] {
    bool seen = false;
    const auto found = find_element(bus, pid, role, name, seen, false);
    if (!found || !checked) return found.has_value();
    const auto states = states_of(bus, *found);
    // An element that went away before it gave its states matches neither true nor false, so
    // asking for "not checked" still needs a real answer.
    return states && has_state(*states, kStateChecked) == *checked;
  };
  const auto until = std::chrono::steady_clock::now() + bound;
  bool found = false;
  // The look comes before the clock, so a zero bound still gives one full look.
  while (!(found = matches()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!found)
    why_not = "no element of role " + std::to_string(role) + " named \"" + std::string(name) + "\"" +
              (checked ? (*checked ? " that is checked" : " that is not checked") : "");
  g_object_unref(bus);
  return found;
}

std::optional<std::string> AccessibilityDesktop::read_text(pid_t pid, std::string_view needle,
                                                           std::chrono::milliseconds bound, std::string& why_not) const {
  GDBusConnection* bus = connect_to_bus(accessibility_bus_);
  if (!bus) {
    why_not = "the accessibility bus does not answer";
    return std::nullopt;
  }
  const auto until = std::chrono::steady_clock::now() + bound;
  std::optional<std::string> found;
  // Each round walks the tree afresh, since the elements of the last round may have been replaced
  // meanwhile.
  while (!(found = find_text(bus, pid, needle)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!found) why_not = "no text holding \"" + std::string(needle) + "\" in the program's accessible tree";
  g_object_unref(bus);
  return found;
}

bool GtkTarget::command(const std::string& line) {
  auto text = line + "\n";
  if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
  // The next line is taken as this command's answer, so commands go one at a time. Anything but an
  // exact "ok", an empty line from a timeout included, counts as failure.
  return read_line() == "ok";
}

std::optional<std::string> GtkTarget::await_entry_text(std::chrono::milliseconds bound, std::size_t length) {
  // For a length of 3 this sends "await text 3"; the program answers in two lines, such as "text
  // abc" and then "ok".
  const std::string await = "await text " + std::to_string(length) + "\n";
  if (write(to_, await.data(), await.size()) != static_cast<ssize_t>(await.size())) return std::nullopt;
  auto line = read_line(bound);
  // `bound` covers the first line, and the closing "ok" has the default bound. It must be read
  // here, or the next command would take it for its own answer.
  if (!line.starts_with("text ") || read_line() != "ok") return std::nullopt;
  // Drops the five characters of "text ", which leaves an empty string if nothing follows them.
  return line.substr(5);
}

// Asks the program to quit and waits for its answer before the pipes close, so it can leave by
// itself; stop then reaps it, or forces it out if it lingers.
GtkTarget::~GtkTarget() {
  (void)command("quit");
  close(to_);
  close(from_);
  stop(pid_);
}

}  // namespace parlino::test
