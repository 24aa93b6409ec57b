/*
 * Builds the key events of a paste or undo shortcut for a target window and reports whether a
 * modifier is held. create looks at the window's class over a lazily opened connection, then
 * resolves the keys through the keyboard platform and returns a sequence that posts through that
 * platform, not through this connection. The mutex guards the connection alone.
 */
#include "platform/linux/x11_key_poster.h"

#include <array>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xutil.h>

#include "core/text.h"
#include "platform/hotkey.h"
#include "platform/keyboard_tap.h"
#include "platform/linux/x11_connection.h"

namespace parlino::platform::linux_desktop {
namespace {

// Compared as whole names, so variants such as gnome-terminal and gnome-terminal-server need an
// entry each.
constexpr std::array<std::string_view, 24> kTerminals = {
    "gnome-terminal-server", "gnome-terminal", "konsole", "xfce4-terminal", "kitty", "alacritty", "tilix", "xterm",
    "uxterm", "urxvt", "rxvt", "terminator", "terminology", "mate-terminal", "lxterminal", "qterminal", "sakura",
    "guake", "yakuake", "wezterm", "wezterm-gui", "foot", "st-256color", "kgx"};

// Goes from key name to physical code to X key code; empty when the name does not parse or the
// keyboard has no such key.
std::optional<std::uint32_t> key_of(std::string_view name) {
  auto key = platform::hotkey::parse_key(name);
  if (!key) return std::nullopt;
  return keyboard_platform()->key_code(key->physical_code());
}

class X11Sequence final : public KeySequence {
 public:
  explicit X11Sequence(std::vector<std::pair<std::uint32_t, bool>> events) : events_(std::move(events)) {}
  void post() override {
    auto platform = keyboard_platform();
    // The exchange empties the list first, so a second post sends nothing.
    for (auto [key, down] : std::exchange(events_, {})) platform->post_marked(key, down);
  }

 private:
  std::vector<std::pair<std::uint32_t, bool>> events_;
};

}  // namespace

bool is_terminal_class(std::string_view name) {
  for (auto t : kTerminals)
    if (text::equals_ignoring_ascii_case(name, t)) return true;
  return false;
}

X11KeyPoster::~X11KeyPoster() {
  if (d_) x11::close_connection(d_);
}

// Call with m_ held. The open is tried once; null means it failed or the connection was lost
// since.
Display* X11KeyPoster::display_locked() {
  if (!d_ && !tried_) {
    tried_ = true;
    d_ = x11::open_connection();
  }
  if (d_ && x11::connection_lost(d_)) return nullptr;
  return d_;
}

bool X11KeyPoster::modifier_is_down() {
  std::lock_guard lock(m_);
  auto* d = display_locked();
  if (!d) return false;
  // Caps Lock has its own bit, left out here so that a lock left on does not count as a held
  // modifier.
  constexpr unsigned kMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask | Mod5Mask;
  XkbStateRec state{};
  if (XkbGetState(d, XkbUseCoreKbd, &state) == Success && (state.mods & kMask) != 0) return true;
  char keys[32] = {};
  XQueryKeymap(d, keys);
  XModifierKeymap* map = XGetModifierMapping(d);
  if (!map) return false;
  bool down = false;
  for (int mod : {ShiftMapIndex, ControlMapIndex, Mod1MapIndex, Mod4MapIndex, Mod5MapIndex})
    for (int i = 0; i < map->max_keypermod && !down; ++i) {
      // The map is one row of max_keypermod key codes per modifier: with 4 per row, Control (index
      // 2) has entries 8 to 11. Unused entries are 0.
      KeyCode kc = map->modifiermap[mod * map->max_keypermod + i];
      // The key map holds one bit per key code: code 50 is bit 2 of byte 6.
      if (kc != 0 && (keys[kc / 8] & (1 << (kc % 8)))) down = true;
    }
  XFreeModifiermap(map);
  return down;
}

// Climbs from the window towards the root, at most 16 levels. The first window that has a class
// decides, even when it is no terminal; window 0 gives false.
bool X11KeyPoster::terminal_window(Display* d, unsigned long window) {
  for (int depth = 0; window != 0 && depth < 16; ++depth) {
    XClassHint hint{};
    if (XGetClassHint(d, window, &hint)) {
      bool terminal = (hint.res_name && is_terminal_class(hint.res_name)) ||
                      (hint.res_class && is_terminal_class(hint.res_class));
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      return terminal;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, window, &root, &parent, &children, &count)) return false;
    if (children) XFree(children);
    if (parent == root) return false;
    window = parent;
  }
  return false;
}

std::unique_ptr<KeySequence> X11KeyPoster::create(SyntheticShortcut shortcut, std::uint64_t window_number) {
  bool terminal = false;
  {
    std::lock_guard lock(m_);
    auto* d = display_locked();
    if (!d) return nullptr;
    terminal = terminal_window(d, window_number);
    // The target may have closed meanwhile; its errors are collected and dropped here, so they do
    // not show up in a later take_error.
    XSync(d, False);
    (void)x11::take_error(d);
  }
  if (terminal && shortcut == SyntheticShortcut::Undo) return nullptr;
  auto control = key_of("ControlLeft");
  auto key = key_of(shortcut == SyntheticShortcut::Paste ? "KeyV" : "KeyZ");
  if (!control || !key) return nullptr;
  // Keys are released in reverse order of their press. In a terminal, paste becomes Control, Shift
  // and V down, then V, Shift and Control up. All keys are resolved before a sequence is returned,
  // so a missing one never leaves a partial shortcut.
  std::vector<std::pair<std::uint32_t, bool>> events{{*control, true}};
  std::optional<std::uint32_t> shift;
  if (terminal) {
    shift = key_of("ShiftLeft");
    if (!shift) return nullptr;
    events.emplace_back(*shift, true);
  }
  events.emplace_back(*key, true);
  events.emplace_back(*key, false);
  if (shift) events.emplace_back(*shift, false);
  events.emplace_back(*control, false);
  return std::make_unique<X11Sequence>(std::move(events));
}

}  // namespace parlino::platform::linux_desktop
