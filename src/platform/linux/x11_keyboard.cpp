#include "platform/linux/x11_keyboard.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <gio/gio.h>

#include "platform/hotkey.h"
#include "platform/linux/glib_loop.h"
#include "platform/linux/x11_connection.h"

namespace parlino::platform::linux_desktop {
namespace {

using Clock = std::chrono::steady_clock;

// XKB key names of the keys the program knows, by canonical key name.
struct NamePair {
  const char* xkb;
  std::string_view name;
};
constexpr NamePair kNames[] = {
    {"TLDE", "Backquote"}, {"AE01", "Digit1"}, {"AE02", "Digit2"}, {"AE03", "Digit3"}, {"AE04", "Digit4"},
    {"AE05", "Digit5"}, {"AE06", "Digit6"}, {"AE07", "Digit7"}, {"AE08", "Digit8"}, {"AE09", "Digit9"},
    {"AE10", "Digit0"}, {"AE11", "Minus"}, {"AE12", "Equal"}, {"BKSP", "Backspace"}, {"TAB", "Tab"},
    {"AD01", "KeyQ"}, {"AD02", "KeyW"}, {"AD03", "KeyE"}, {"AD04", "KeyR"}, {"AD05", "KeyT"}, {"AD06", "KeyY"},
    {"AD07", "KeyU"}, {"AD08", "KeyI"}, {"AD09", "KeyO"}, {"AD10", "KeyP"}, {"AD11", "BracketLeft"},
    {"AD12", "BracketRight"}, {"BKSL", "Backslash"}, {"CAPS", "CapsLock"}, {"AC01", "KeyA"}, {"AC02", "KeyS"},
    {"AC03", "KeyD"}, {"AC04", "KeyF"}, {"AC05", "KeyG"}, {"AC06", "KeyH"}, {"AC07", "KeyJ"}, {"AC08", "KeyK"},
    {"AC09", "KeyL"}, {"AC10", "Semicolon"}, {"AC11", "Quote"}, {"RTRN", "Enter"}, {"LFSH", "ShiftLeft"},
    {"LSGT", "IntlBackslash"}, {"AB01", "KeyZ"}, {"AB02", "KeyX"}, {"AB03", "KeyC"}, {"AB04", "KeyV"},
    {"AB05", "KeyB"}, {"AB06", "KeyN"}, {"AB07", "KeyM"}, {"AB08", "Comma"}, {"AB09", "Period"}, {"AB10", "Slash"},
    {"RTSH", "ShiftRight"}, {"LCTL", "ControlLeft"}, {"LALT", "AltLeft"}, {"SPCE", "Space"}, {"RALT", "AltRight"},
    {"RCTL", "ControlRight"}, {"LWIN", "MetaLeft"}, {"RWIN", "MetaRight"}, {"MENU", "ContextMenu"},
    {"ESC", "Escape"}, {"FK01", "F1"}, {"FK02", "F2"}, {"FK03", "F3"}, {"FK04", "F4"}, {"FK05", "F5"},
    {"FK06", "F6"}, {"FK07", "F7"}, {"FK08", "F8"}, {"FK09", "F9"}, {"FK10", "F10"}, {"FK11", "F11"},
    {"FK12", "F12"}, {"FK13", "F13"}, {"FK14", "F14"}, {"FK15", "F15"}, {"FK16", "F16"}, {"FK17", "F17"},
    {"FK18", "F18"}, {"FK19", "F19"}, {"FK20", "F20"}, {"FK21", "F21"}, {"FK22", "F22"}, {"FK23", "F23"},
    {"FK24", "F24"}, {"PRSC", "PrintScreen"}, {"SCLK", "ScrollLock"}, {"PAUS", "Pause"}, {"INS", "Insert"},
    {"HOME", "Home"}, {"PGUP", "PageUp"}, {"DELE", "Delete"}, {"END", "End"}, {"PGDN", "PageDown"},
    {"UP", "ArrowUp"}, {"LEFT", "ArrowLeft"}, {"DOWN", "ArrowDown"}, {"RGHT", "ArrowRight"}, {"NMLK", "NumLock"},
    {"KPDV", "NumpadDivide"}, {"KPMU", "NumpadMultiply"}, {"KPSU", "NumpadSubtract"}, {"KP7", "Numpad7"},
    {"KP8", "Numpad8"}, {"KP9", "Numpad9"}, {"KPAD", "NumpadAdd"}, {"KP4", "Numpad4"}, {"KP5", "Numpad5"},
    {"KP6", "Numpad6"}, {"KP1", "Numpad1"}, {"KP2", "Numpad2"}, {"KP3", "Numpad3"}, {"KPEN", "NumpadEnter"},
    {"KP0", "Numpad0"}, {"KPDL", "NumpadDecimal"}, {"KPEQ", "NumpadEqual"}, {"MUTE", "AudioVolumeMute"},
    {"VOL-", "AudioVolumeDown"}, {"VOL+", "AudioVolumeUp"}, {"I172", "MediaPlayPause"}, {"I171", "MediaTrackNext"},
    {"I173", "MediaTrackPrevious"},
};

bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return type && std::string_view(type) == "wayland" && wayland && *wayland;
}

thread_local std::vector<std::pair<std::uint32_t, bool>>* t_deferred_posts = nullptr;

}  // namespace

struct X11Keyboard::Shared {
  std::mutex m;
  Display* query = nullptr;
  bool tried = false;
  std::array<std::optional<std::uint32_t>, 256> physical{};
  std::array<std::optional<std::uint32_t>, 512> keycode{};
  std::vector<std::uint32_t> codes;
  bool mapped = false;
  // The running tap's connection: our keys are posted on it, so that the events they cause carry
  // the serial of the posting request there.
  Display* tap = nullptr;
  int tap_wake = -1;  // the running tap's wake-up (an eventfd), -1 without one
  struct Sent {
    std::uint32_t key;
    bool down;
    unsigned long serial;
    Clock::time_point at;
  };
  std::deque<Sent> sent;
  // Keys whose press we posted and whose release we have not: the XTest device holds them down.
  std::set<std::uint32_t> posted_down;

  Display* display_locked() {
    if (!query && !tried) {
      tried = true;
      query = x11::open_connection();
    }
    if (query && x11::connection_lost(query)) return nullptr;
    return query;
  }

  void map_locked(Display* d) {
    physical = {};
    keycode = {};
    codes.clear();
    XkbDescPtr desc = XkbGetMap(d, 0, XkbUseCoreKbd);
    if (!desc) return;
    if (XkbGetNames(d, XkbKeyNamesMask, desc) == Success && desc->names && desc->names->keys) {
      for (int kc = desc->min_key_code; kc <= desc->max_key_code && kc < 256; ++kc) {
        char name[XkbKeyNameLength + 1] = {};
        std::memcpy(name, desc->names->keys[kc].name, XkbKeyNameLength);
        for (const auto& pair : kNames) {
          if (std::strcmp(pair.xkb, name) != 0) continue;
          auto key = platform::hotkey::parse_key(pair.name);
          if (!key) break;
          auto code = key->physical_code();
          if (code >= 512 || keycode[code]) break;
          physical[kc] = code;
          keycode[code] = static_cast<std::uint32_t>(kc);
          codes.push_back(static_cast<std::uint32_t>(kc));
          break;
        }
      }
    }
    XkbFreeNames(desc, XkbKeyNamesMask, True);
    XkbFreeKeyboard(desc, 0, True);
    mapped = true;
  }

  void ensure_mapped_locked() {
    if (mapped) return;
    if (auto* d = display_locked()) map_locked(d);
  }

  // Whether an XTest event of (key, direction) with `serial` on the tap's connection is one of
  // ours; consumes the match. The server makes a posted key's events while it runs the posting
  // request, and no other client's request runs inside the server grab around it, so only our
  // own post's events carry its serial. Events come in serial order: a post whose serial was
  // passed caused none (a release of a key that was not down, say) and is dropped.
  bool take_marked(std::uint32_t key, bool down, unsigned long serial) {
    std::lock_guard lock(m);
    auto now = Clock::now();
    while (!sent.empty() && (sent.front().serial < serial || now - sent.front().at > std::chrono::seconds(2)))
      sent.pop_front();
    for (auto it = sent.begin(); it != sent.end() && it->serial == serial; ++it)
      if (it->key == key && it->down == down) {
        sent.erase(it);
        return true;
      }
    return false;
  }

  bool holds_posted(std::uint32_t key) {
    std::lock_guard lock(m);
    return posted_down.contains(key);
  }

  // Ends the running tap's sleep for input, if any.
  void wake_tap() {
    std::lock_guard lock(m);
    if (tap_wake < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(tap_wake, &one, sizeof one);
  }

  void post(std::uint32_t key, bool down) {
    std::lock_guard lock(m);
    if (down) posted_down.insert(key);
    else posted_down.erase(key);
    if (tap && !x11::connection_lost(tap)) {
      XLockDisplay(tap);
      XGrabServer(tap);
      sent.push_back({key, down, NextRequest(tap), Clock::now()});
      XTestFakeKeyEvent(tap, key, down ? True : False, CurrentTime);
      XUngrabServer(tap);
      XFlush(tap);
      XUnlockDisplay(tap);
      return;
    }
    // Without a tap nobody looks for our keys.
    if (auto* d = display_locked()) {
      XTestFakeKeyEvent(d, key, down ? True : False, CurrentTime);
      XFlush(d);
    }
  }
};

namespace {

class X11Tap final : public KeyboardTap {
 public:
  X11Tap(std::shared_ptr<X11Keyboard::Shared> shared, KeyboardPlatform::Callback callback, Display* d, int xi_opcode,
         int xkb_event, int keyboard)
      : shared_(std::move(shared)), callback_(std::move(callback)), d_(d), xi_opcode_(xi_opcode),
        xkb_event_(xkb_event), keyboard_(keyboard), xtest_atom_(XInternAtom(d, "XTEST Device", False)),
        wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    read_devices();
    read_modifiers();
    std::lock_guard lock(shared_->m);
    shared_->tap = d_;
    shared_->tap_wake = wake_fd_;
    shared_->sent.clear();
  }

  ~X11Tap() override {
    {
      std::lock_guard lock(shared_->m);
      if (shared_->tap == d_) shared_->tap = nullptr;
      if (shared_->tap_wake == wake_fd_) shared_->tap_wake = -1;
      shared_->sent.clear();
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (!x11::connection_lost(d_)) {
      set_passive(std::set<std::uint32_t>{});
      if (capture_grab_) XIUngrabDevice(d_, keyboard_, CurrentTime);
      for (auto [device, key] : held_) XIUngrabDevice(d_, device, CurrentTime);
      XSync(d_, False);
      (void)x11::take_error(d_);
    }
    x11::close_connection(d_);
  }

  void run_slice(std::chrono::nanoseconds slice) override {
    auto deadline = Clock::now() + slice;
    while (!x11::connection_lost(d_)) {
      while (!x11::connection_lost(d_) && XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        handle(ev);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return;
      pollfd pfd{ConnectionNumber(d_), POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left)) == 0) return;
    }
  }
  void wait_for_input() override {
    if (x11::connection_lost(d_) || XPending(d_) > 0) return;
    pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Without a wake-up descriptor the tap cannot sleep unbounded: it returns to its slices.
    if (wake_fd_ < 0) return;
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    std::uint64_t count = 0;
    if (fds[1].revents & POLLIN) (void)!::read(wake_fd_, &count, sizeof count);
  }
  void wake() override {
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  }
  bool enable() override { return !x11::connection_lost(d_); }
  bool enabled() override { return !x11::connection_lost(d_); }
  std::optional<std::string> broken() override {
    if (x11::connection_lost(d_)) return std::string(kConnectionLost);
    if (x11::take_access_denied(d_) || grab_refused_) return std::string(kGrabTaken);
    return std::nullopt;
  }

  void set_swallowable(std::span<const std::uint32_t> key_codes, bool all_keys) override {
    if (x11::connection_lost(d_)) return;
    if (all_keys && !capture_grab_ && held_.empty()) {
      // Asynchronous: a synchronous grab freezes the keyboard at once, and only a key it would
      // deliver could bring the XIAllowEvents that thaws it.
      XIEventMask mask = event_mask();
      auto status = XIGrabDevice(d_, keyboard_, DefaultRootWindow(d_), CurrentTime, None, XIGrabModeAsync,
                                 XIGrabModeAsync, False, &mask);
      delete[] mask.mask;
      if (status == GrabSuccess) capture_grab_ = true;
      else grab_refused_ = true;
    } else if (!all_keys && capture_grab_) {
      stale_before_ = NextRequest(d_);
      XIUngrabDevice(d_, keyboard_, CurrentTime);
      capture_grab_ = false;
    }
    set_passive(std::set<std::uint32_t>(key_codes.begin(), key_codes.end()));
    XFlush(d_);
  }

 private:
  // The keyboards attached to our master: XTest devices (whose keys may be our own posts) and the
  // others, whose keys are grabbed on the device itself.
  void read_devices() {
    xtest_.clear();
    slaves_.clear();
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(d_, XIAllDevices, &count);
    if (!info) return;
    for (int i = 0; i < count; ++i) {
      // A keyboard floats while a grab of ours on it lasts.
      const bool ours = info[i].use == XIFloatingSlave && held_.contains(info[i].deviceid);
      if (!ours && (info[i].use != XISlaveKeyboard || info[i].attachment != keyboard_)) continue;
      if (std::string_view(info[i].name).ends_with("XTEST keyboard") || xtest_device(info[i].deviceid))
        xtest_.insert(info[i].deviceid);
      else slaves_.push_back(info[i].deviceid);
    }
    XIFreeDeviceInfo(info);
  }

  bool xtest_device(int id) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    bool xtest = false;
    if (XIGetProperty(d_, id, xtest_atom_, 0, 1, False, AnyPropertyType, &type, &format, &items, &after, &data) ==
            Success &&
        data) {
      xtest = items == 1 && format == 8 && data[0] != 0;
      XFree(data);
    }
    return xtest;
  }

  bool from_xtest(int source) const { return xtest_.contains(source); }

  // The modifier bits each key code sets (the core modifier map).
  void read_modifiers() {
    modifiers_ = {};
    XModifierKeymap* map = XGetModifierMapping(d_);
    if (!map) return;
    for (int modifier = 0; modifier < 8; ++modifier)
      for (int i = 0; i < map->max_keypermod; ++i)
        if (const KeyCode code = map->modifiermap[modifier * map->max_keypermod + i])
          modifiers_[code] |= std::uint8_t(1u << modifier);
    XFreeModifiermap(map);
  }

  // A tool posting a modifier key through XTest (xdotool among them) first posts the modifier the
  // key itself sets, through the first key of the modifier map that sets it: Right Alt comes as Left
  // Alt pressed, Right Alt pressed, Left Alt released, Right Alt released. Such a twin, held by an
  // XTest device only, is reported released when the key it stands for is pressed, so that the key
  // counts alone as the keyboard's would. `e` is an unmarked XTest event.
  void release_xtest_twin(const TapEvent& e) {
    const auto key = e.key_code;
    if (e.type == TapEvent::Type::KeyUp) {
      xtest_down_.erase(key);
      return;
    }
    if (key >= modifiers_.size()) return;
    const std::uint8_t bits = modifiers_[key];
    std::vector<std::uint32_t> twins;
    for (auto held : xtest_down_)
      if (held != key && held < modifiers_.size() && (modifiers_[held] & bits) != 0) twins.push_back(held);
    xtest_down_.insert(key);
    for (auto twin : twins) {
      xtest_down_.erase(twin);
      TapEvent up;
      up.type = TapEvent::Type::KeyUp;
      up.key_code = twin;
      deliver_with_posts(up);
    }
  }

  void deliver_with_posts(TapEvent& e) {
    std::vector<std::pair<std::uint32_t, bool>> posts;
    t_deferred_posts = &posts;
    (void)deliver(e);
    t_deferred_posts = nullptr;
    for (auto& [k, d] : posts) shared_->post(k, d);
  }

  static XIEventMask event_mask() {
    XIEventMask mask;
    mask.deviceid = XIAllMasterDevices;
    mask.mask_len = XIMaskLen(XI_LASTEVENT);
    mask.mask = new unsigned char[mask.mask_len]();
    XISetMask(mask.mask, XI_KeyPress);
    XISetMask(mask.mask, XI_KeyRelease);
    return mask;
  }

  // The keys are grabbed on the master, which catches XTest keys, and on every other keyboard: a
  // grab on such a device detaches it from the master while it lasts, so a key it swallows never
  // counts as down on the master, and a press posted again in its place is not dropped as a repeat.
  // While a shortcut is recorded the master's grab takes every key, so only the master holds grabs.
  void set_passive(const std::set<std::uint32_t>& keys) {
    // The keyboards' grabs go first: a key caught by the master's grab shows all are in place.
    std::vector<int> devices;
    if (!capture_grab_) devices = slaves_;
    devices.push_back(keyboard_);
    if (keys == grabbed_ && devices == grab_devices_) return;
    XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
    for (int device : grab_devices_) {
      const bool kept = std::find(devices.begin(), devices.end(), device) != devices.end();
      for (auto key : grabbed_)
        if (!kept || !keys.contains(key))
          XIUngrabKeycode(d_, device, static_cast<int>(key), DefaultRootWindow(d_), 1, &any);
    }
    // A device that went away fails its ungrab; that is not a refused grab.
    XSync(d_, False);
    (void)x11::take_error(d_);
    for (int device : devices) {
      const bool kept = std::find(grab_devices_.begin(), grab_devices_.end(), device) != grab_devices_.end();
      for (auto key : keys)
        if (!kept || !grabbed_.contains(key)) {
          XIEventMask mask = event_mask();
          XIGrabModifiers mods{static_cast<int>(XIAnyModifier), 0};
          // A device's grab cannot replay a key to the master, so it never freezes the device: keys
          // typed before we answered would wait in a queue that no longer reaches the master.
          const int mode = device == keyboard_ ? XIGrabModeSync : XIGrabModeAsync;
          int failed = XIGrabKeycode(d_, device, static_cast<int>(key), DefaultRootWindow(d_), mode, XIGrabModeAsync,
                                     False, &mask, 1, &mods);
          delete[] mask.mask;
          if (failed > 0) grab_refused_ = true;
        }
    }
    grabbed_ = keys;
    grab_devices_ = std::move(devices);
  }

  TapVerdict deliver(TapEvent& e) {
    try {
      return callback_(e);
    } catch (...) {
      return TapVerdict::Pass;
    }
  }

  void handle(XEvent& ev) {
    if (ev.type == xkb_event_) {
      read_modifiers();
      std::lock_guard lock(shared_->m);
      if (auto* q = shared_->display_locked()) shared_->map_locked(q);
      return;
    }
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
      if (ev.xmapping.request == MappingModifier) read_modifiers();
      return;
    }
    if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_ || !XGetEventData(d_, &ev.xcookie)) return;
    const bool stale = ev.xcookie.serial < stale_before_;
    switch (ev.xcookie.evtype) {
      case XI_HierarchyChanged:
        read_devices();
        set_passive(std::set<std::uint32_t>(grabbed_));
        XFlush(d_);
        break;
      case XI_RawKeyPress:
      case XI_RawKeyRelease:
        raw(*static_cast<XIRawEvent*>(ev.xcookie.data), ev.xcookie.evtype == XI_RawKeyPress, stale);
        break;
      case XI_KeyPress:
      case XI_KeyRelease:
        grabbed(*static_cast<XIDeviceEvent*>(ev.xcookie.data), ev.xcookie.evtype == XI_KeyPress, stale);
        break;
      default: break;
    }
    XFreeEventData(d_, &ev.xcookie);
  }

  // A key seen by listening. Keys that reach us through a grab come as device events instead.
  void raw(const XIRawEvent& r, bool down, bool stale) {
    auto key = static_cast<std::uint32_t>(r.detail);
    if (stale || capture_grab_ || held_.contains(keyboard_) || held_.contains(r.sourceid) ||
        (down && grabbed_.contains(key)))
      return;
    TapEvent e;
    e.type = down ? TapEvent::Type::KeyDown : TapEvent::Type::KeyUp;
    e.key_code = key;
    e.autorepeat = (r.flags & XIKeyRepeat) != 0;
    const bool xtest = from_xtest(r.sourceid);
    e.marked = xtest && shared_->take_marked(key, down, r.serial);
    if (xtest && !e.marked && !e.autorepeat) release_xtest_twin(e);
    std::vector<std::pair<std::uint32_t, bool>> posts;
    t_deferred_posts = &posts;
    (void)deliver(e);
    t_deferred_posts = nullptr;
    // A device's key whose press we posted again is held down by the XTest device too: its release
    // there keeps that device's next press of the key from being dropped as a repeat.
    if (!down && !xtest && shared_->holds_posted(key) &&
        std::find(posts.begin(), posts.end(), std::pair{key, false}) == posts.end())
      posts.emplace_back(key, false);
    for (auto& [k, d] : posts) shared_->post(k, d);
  }

  // A key delivered to our grab: every one is answered.
  void grabbed(const XIDeviceEvent& ev, bool down, bool stale) {
    auto key = static_cast<std::uint32_t>(ev.detail);
    // A press reaching us outside an active grab activated a passive one: the device is frozen.
    const bool activation = !stale && down && !capture_grab_ && !held_.contains(ev.deviceid);
    TapEvent e;
    e.type = down ? TapEvent::Type::KeyDown : TapEvent::Type::KeyUp;
    e.key_code = key;
    e.autorepeat = (ev.flags & XIKeyRepeat) != 0;
    e.marked = from_xtest(ev.sourceid) && shared_->take_marked(key, down, ev.serial);
    if (from_xtest(ev.sourceid) && !e.marked && !e.autorepeat) release_xtest_twin(e);
    std::vector<std::pair<std::uint32_t, bool>> posts;
    t_deferred_posts = &posts;
    auto verdict = deliver(e);
    t_deferred_posts = nullptr;
    if (verdict == TapVerdict::Swallow) {
      if (!stale) XIAllowEvents(d_, ev.deviceid, XIAsyncDevice, CurrentTime);
      if (activation) {
        // The passive grab stays active until this key is released.
        held_[ev.deviceid] = key;
      } else if (auto it = held_.find(ev.deviceid); !stale && !down && it != held_.end() && it->second == key) {
        held_.erase(it);
      }
    } else if (activation && ev.deviceid == keyboard_) {
      XIAllowEvents(d_, ev.deviceid, XIReplayDevice, CurrentTime);
    } else {
      // Inside an active grab the key cannot be replayed, nor can a device's own grab replay it to
      // the master: the grab goes and the key is posted again.
      if (!stale) {
        XIAllowEvents(d_, ev.deviceid, XIAsyncDevice, CurrentTime);
        stale_before_ = NextRequest(d_);
        XIUngrabDevice(d_, ev.deviceid, CurrentTime);
        held_.erase(ev.deviceid);
        if (ev.deviceid == keyboard_) capture_grab_ = false;
      }
      posts.emplace_back(key, down);
    }
    XFlush(d_);
    for (auto& [k, d] : posts) shared_->post(k, d);
  }

  std::shared_ptr<X11Keyboard::Shared> shared_;
  KeyboardPlatform::Callback callback_;
  Display* d_;
  int xi_opcode_;
  int xkb_event_;
  int keyboard_;
  Atom xtest_atom_;
  int wake_fd_;  // an eventfd: written to end wait_for_input
  std::set<int> xtest_;
  std::vector<int> slaves_;
  std::array<std::uint8_t, 256> modifiers_{};  // by key code
  std::set<std::uint32_t> xtest_down_;         // keys an XTest device holds that another client posted
  std::set<std::uint32_t> grabbed_;
  std::vector<int> grab_devices_;
  // Passive grabs that a press activated, by device, with the key whose release ends them.
  std::map<int, std::uint32_t> held_;
  bool capture_grab_ = false;
  bool grab_refused_ = false;
  // Events of a grab we ended (their serial is below this) still wait in the queue: their keys
  // can no longer be replayed or swallowed, only posted again.
  unsigned long stale_before_ = 0;
};

}  // namespace

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindSession = "org.freedesktop.login1.Session";
constexpr guint kBusRetrySeconds = 10;

// logind's view of this session over `bus`; unknown values count as an active, unlocked session.
bool read_logind_session(GDBusConnection* bus) {
  auto read = [&](const char* property) -> std::optional<bool> {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kLogind, "/org/freedesktop/login1/session/auto", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kLogindSession, property), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 200, nullptr,
        nullptr);
    if (!reply) return std::nullopt;
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    std::optional<bool> value;
    if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) value = g_variant_get_boolean(inner);
    if (inner) g_variant_unref(inner);
    g_variant_unref(reply);
    return value;
  };
  return read("Active").value_or(true) && !read("LockedHint").value_or(false);
}

}  // namespace

// Follows logind's view of this session on a GLib loop of its own, so the tap, which asks while
// keys are held under synchronous grabs, only reads the last answer; a change wakes the tap. The
// session is read when the watch starts, on every change of a session's properties and whenever
// logind's name gets an owner; in between the thread sleeps. Without a system bus the session
// counts as active and the bus is looked for again every 10 s.
class X11Keyboard::SessionWatch {
 public:
  explicit SessionWatch(std::function<void()> changed) : changed_(std::move(changed)) {
    loop_.post([this] { connect(); });
  }
  ~SessionWatch() {
    loop_.run([this] { disconnect(); });
  }
  bool active() const { return active_.load(std::memory_order_acquire); }

 private:
  // A connection of its own, made on this thread: its "closed" comes to this loop, and its end
  // never ends the program (the shared one's does).
  void connect() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (address)
      bus_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
    g_free(address);
    if (!bus_) {
      retry_later();
      return;
    }
    closed_ = g_signal_connect(bus_, "closed", G_CALLBACK(&SessionWatch::on_closed), this);
    // A session's PropertiesChanged carries its interface as the first argument.
    signal_ = g_dbus_connection_signal_subscribe(bus_, kLogind, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                                 nullptr, kLogindSession, G_DBUS_SIGNAL_FLAGS_NONE,
                                                 &SessionWatch::on_properties, this, nullptr);
    owner_ = g_bus_watch_name_on_connection(bus_, kLogind, G_BUS_NAME_WATCHER_FLAGS_NONE, &SessionWatch::on_owner,
                                            nullptr, this, nullptr);
    read();
  }

  void disconnect() {
    if (retry_)
      if (GSource* timer = g_main_context_find_source_by_id(g_main_context_get_thread_default(), std::exchange(retry_, 0u)))
        g_source_destroy(timer);
    if (!bus_) return;
    if (owner_) g_bus_unwatch_name(std::exchange(owner_, 0u));
    if (signal_) g_dbus_connection_signal_unsubscribe(bus_, std::exchange(signal_, 0u));
    if (closed_) g_signal_handler_disconnect(bus_, std::exchange(closed_, 0ul));
    if (!g_dbus_connection_is_closed(bus_)) (void)g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(std::exchange(bus_, nullptr));
  }

  void retry_later() {
    GSource* timer = g_timeout_source_new_seconds(kBusRetrySeconds);
    g_source_set_callback(timer, &SessionWatch::on_retry, this, nullptr);
    retry_ = g_source_attach(timer, g_main_context_get_thread_default());
    g_source_unref(timer);
  }
  void read() { store(read_logind_session(bus_)); }
  void store(bool active) {
    if (active_.exchange(active, std::memory_order_acq_rel) != active) changed_();
  }

  static gboolean on_retry(gpointer self) {
    auto* watch = static_cast<SessionWatch*>(self);
    watch->retry_ = 0;
    watch->connect();
    return G_SOURCE_REMOVE;
  }
  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer self) {
    auto* watch = static_cast<SessionWatch*>(self);
    watch->disconnect();
    watch->store(true);
    watch->retry_later();
  }
  static void on_properties(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                            gpointer self) {
    static_cast<SessionWatch*>(self)->read();
  }
  static void on_owner(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    static_cast<SessionWatch*>(self)->read();
  }

  std::function<void()> changed_;
  std::atomic<bool> active_{true};
  // On the loop's thread only:
  GDBusConnection* bus_ = nullptr;
  guint signal_ = 0, owner_ = 0, retry_ = 0;
  gulong closed_ = 0;
  GlibLoopThread loop_{"parlino-session-watch"};  // last: it ends before the members above
};

X11Keyboard::X11Keyboard() : shared_(std::make_shared<Shared>()) {}
X11Keyboard::~X11Keyboard() {
  stop_threads();
  std::lock_guard lock(shared_->m);
  if (shared_->query) x11::close_connection(shared_->query);
}

std::optional<std::string> X11Keyboard::unavailable() {
  if (wayland_session()) return std::string(kWaylandSession);
  std::lock_guard lock(shared_->m);
  if (!shared_->display_locked()) return std::string(kNoDisplay);
  return std::nullopt;
}

Result<std::unique_ptr<KeyboardTap>> X11Keyboard::create_tap(Callback callback) {
  if (wayland_session()) return fail(kWaylandSession);
  Display* d = x11::open_connection();
  if (!d) return fail(kNoDisplay);
  auto refuse = [d](std::string_view why) {
    x11::close_connection(d);
    return fail(why);
  };
  int xi_opcode = 0, event = 0, error = 0, major = 2, minor = 2;
  if (!XQueryExtension(d, "XInputExtension", &xi_opcode, &event, &error) || XIQueryVersion(d, &major, &minor) != Success ||
      major < 2 || (major == 2 && minor < 2))
    return refuse(kNoXInput);
  int tmajor = 0, tminor = 0;
  if (!XTestQueryExtension(d, &event, &error, &tmajor, &tminor)) return refuse(kNoXTest);
  int xkb_event = 0, xkb_error = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion, xkb_opcode = 0;
  if (!XkbQueryExtension(d, &xkb_opcode, &xkb_event, &xkb_error, &xkb_major, &xkb_minor)) return refuse(kNoXkb);
  XkbSelectEvents(d, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                  XkbNewKeyboardNotifyMask | XkbMapNotifyMask);

  int keyboard = -1, count = 0;
  if (XIDeviceInfo* info = XIQueryDevice(d, XIAllMasterDevices, &count)) {
    for (int i = 0; i < count; ++i)
      if (info[i].use == XIMasterKeyboard) {
        keyboard = info[i].deviceid;
        break;
      }
    XIFreeDeviceInfo(info);
  }
  if (keyboard < 0) return refuse(kNoXInput);

  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  unsigned char hierarchy[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(hierarchy, XI_HierarchyChanged);
  XIEventMask masks[] = {{XIAllMasterDevices, sizeof(bits), bits}, {XIAllDevices, sizeof(hierarchy), hierarchy}};
  XISelectEvents(d, DefaultRootWindow(d), masks, 2);
  XSync(d, False);
  if (x11::connection_lost(d)) return fail(kConnectionLost);
  {
    std::lock_guard lock(shared_->m);
    shared_->ensure_mapped_locked();
  }
  return std::unique_ptr<KeyboardTap>(
      std::make_unique<X11Tap>(shared_, std::move(callback), d, xi_opcode, xkb_event, keyboard));
}

bool X11Keyboard::right_alt_is_alt_gr() {
  std::lock_guard lock(shared_->m);
  auto* d = shared_->display_locked();
  const auto right_alt = platform::hotkey::parse_key("AltRight");
  if (!d || !right_alt) return false;
  shared_->ensure_mapped_locked();
  const auto code = right_alt->physical_code();
  if (code >= shared_->keycode.size() || !shared_->keycode[code]) return false;
  // Read afresh: the connection keeps no map that follows a layout change.
  XkbDescPtr desc = XkbGetMap(d, XkbAllClientInfoMask, XkbUseCoreKbd);
  if (!desc) return false;
  const auto kc = static_cast<KeyCode>(*shared_->keycode[code]);
  const bool alt_gr = kc >= desc->min_key_code && kc <= desc->max_key_code && XkbKeyNumSyms(desc, kc) > 0 &&
                      XkbKeySymEntry(desc, kc, 0, 0) == XK_ISO_Level3_Shift;
  XkbFreeKeyboard(desc, 0, True);
  return alt_gr;
}

bool X11Keyboard::key_state(std::uint32_t key_code) {
  std::lock_guard lock(shared_->m);
  auto* d = shared_->display_locked();
  if (!d || key_code >= 256) return false;
  char keys[32] = {};
  XQueryKeymap(d, keys);
  return (keys[key_code / 8] & (1 << (key_code % 8))) != 0;
}

void X11Keyboard::post_marked(std::uint32_t key_code, bool down) {
  // Posted from inside a tap callback, the key waits until the tap has answered its event.
  if (t_deferred_posts) {
    t_deferred_posts->emplace_back(key_code, down);
    return;
  }
  shared_->post(key_code, down);
}

bool X11Keyboard::session_active() {
  std::lock_guard lock(session_watch_mutex_);
  if (!session_watch_ && !session_watch_stopped_) {
    try {
      session_watch_ = std::make_unique<SessionWatch>([shared = shared_] { shared->wake_tap(); });
    } catch (const std::system_error&) {
      session_watch_stopped_ = true;
    }
  }
  return session_watch_ ? session_watch_->active() : session_last_active_;
}

void X11Keyboard::stop_threads() {
  std::unique_ptr<SessionWatch> watch;
  {
    std::lock_guard lock(session_watch_mutex_);
    session_watch_stopped_ = true;
    if (session_watch_) session_last_active_ = session_watch_->active();
    watch = std::move(session_watch_);
  }
  watch.reset();
}

std::optional<std::uint32_t> X11Keyboard::physical_code(std::uint32_t key_code) {
  std::lock_guard lock(shared_->m);
  shared_->ensure_mapped_locked();
  return key_code < 256 ? shared_->physical[key_code] : std::nullopt;
}

std::optional<std::uint32_t> X11Keyboard::key_code(std::uint32_t physical_code) {
  std::lock_guard lock(shared_->m);
  shared_->ensure_mapped_locked();
  return physical_code < 512 ? shared_->keycode[physical_code] : std::nullopt;
}

std::vector<std::uint32_t> X11Keyboard::key_codes() {
  std::lock_guard lock(shared_->m);
  shared_->ensure_mapped_locked();
  return shared_->codes;
}

}  // namespace parlino::platform::linux_desktop
