/*
 * Offers X11 selections to other programs and reads theirs, so that a test can play both sides of
 * a copy and paste. Two connections keep the roles apart: a background thread answers requests and
 * gathers key events on one, while the caller's thread reads on the other, so a client can even
 * read a selection it owns itself. The maps of owned data and running transfers, the key list and
 * the serving connection are shared between threads under one mutex. Data too large for one
 * property goes in pieces by the INCR protocol, in both directions.
 */
#include "support/x11_selection_client.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace parlino::test {
namespace {

using Clock = std::chrono::steady_clock;
// The limit itself still goes out whole: 262144 bytes fit one property write, 262145 start an INCR
// transfer.
constexpr std::size_t kIncrAbove = 256 * 1024;
// A transfer of 300000 bytes takes three full pieces and then an empty one, which marks the end.
constexpr std::size_t kChunk = 100 * 1000;

struct Outgoing {
  Atom type;
  std::string data;
  std::size_t offset = 0;
};

}  // namespace

struct SelectionClient::State {
  // The serving connection, used by the thread only (and under `m` by owners).
  Display* serve = nullptr;
  Window owner = 0;
  // The reading connection, used by the caller's thread.
  Display* reader = nullptr;
  Window reader_window = 0;
  Window keys_window = 0;
  std::mutex m;
  // By selection, the targets in the order they were offered; an entry goes when another client
  // takes the selection.
  std::map<Atom, std::vector<std::pair<Atom, std::string>>> owned;
  // Keyed by the requestor's window and property. Each entry holds its own copy of the bytes, so a
  // transfer runs on after the selection is lost or replaced.
  std::map<std::pair<Window, Atom>, Outgoing> transfers;
  std::vector<std::pair<unsigned, bool>> keys;
  std::atomic<bool> stop{false};
  std::thread thread;

  Atom atom(Display* d, const std::string& name) { return XInternAtom(d, name.c_str(), False); }

  // Runs on the thread with `m` held. The data or the INCR marker is written before the notify
  // event is sent, because the requestor reads the property as soon as it is notified.
  void serve_request(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    // None tells the requestor it was refused; it stays so for a selection not owned or a target
    // not offered.
    reply.property = None;
    // Older requestors may name no property; the convention is then to use the target atom as the
    // property.
    Atom property = req.property ? req.property : req.target;
    auto it = owned.find(req.selection);
    if (it != owned.end()) {
      if (req.target == atom(serve, "TARGETS")) {
        std::vector<Atom> atoms{atom(serve, "TARGETS")};
        for (auto& [a, _] : it->second) atoms.push_back(a);
        // Xlib takes format 32 data as an array of long, which Atom matches in size, even where
        // long has 64 bits.
        XChangeProperty(serve, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(atoms.data()), int(atoms.size()));
        reply.property = property;
      } else {
        for (auto& [a, data] : it->second) {
          if (a != req.target) continue;
          if (data.size() > kIncrAbove) {
            // Must come before the marker is written: the requestor's deletion of the marker is
            // the signal for the first piece, and it would go unseen without this mask.
            XSelectInput(serve, req.requestor, PropertyChangeMask);
            long size = long(data.size());
            transfers[{req.requestor, property}] = Outgoing{a, data, 0};
            XChangeProperty(serve, req.requestor, property, atom(serve, "INCR"), 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&size), 1);
          } else {
            XChangeProperty(serve, req.requestor, property, a, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
          }
          reply.property = property;
          break;
        }
      }
    }
    XSendEvent(serve, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(serve);
  }

  // Drains the queued events under the lock, then waits without it, so that the caller's methods
  // get their turn on the connection.
  void loop() {
    while (!stop) {
      {
        std::lock_guard lock(m);
        while (XPending(serve) > 0) {
          XEvent ev;
          XNextEvent(serve, &ev);
          if (ev.type == SelectionRequest) serve_request(ev.xselectionrequest);
          if (ev.type == SelectionClear) owned.erase(ev.xselectionclear.selection);
          if (ev.type == KeyPress || ev.type == KeyRelease) keys.emplace_back(ev.xkey.keycode, ev.type == KeyPress);
          // A deleted property means the requestor has taken the last piece and wants the next.
          if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
            auto t = transfers.find({ev.xproperty.window, ev.xproperty.atom});
            if (t == transfers.end()) continue;
            auto n = std::min(kChunk, t->second.data.size() - t->second.offset);
            XChangeProperty(serve, ev.xproperty.window, ev.xproperty.atom, t->second.type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(t->second.data.data() + t->second.offset), int(n));
            t->second.offset += n;
            // The empty piece has just been written, so the requestor knows the data is complete
            // and the entry can go.
            if (n == 0) transfers.erase(t);
            XFlush(serve);
          }
        }
      }
      // The timeout matters beyond noticing `stop`: an XSync in another method can move events
      // into Xlib's queue, where the socket no longer shows them.
      pollfd pfd{ConnectionNumber(serve), POLLIN, 0};
      poll(&pfd, 1, 20);
    }
  }

  // Waits on the reader connection for an event matching `pred`.
  template <class Pred>
  std::optional<XEvent> wait(Pred pred) {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      while (XPending(reader) > 0) {
        XEvent ev;
        XNextEvent(reader, &ev);
        // Events that don't match are dropped, so callers must wait for things in the order they
        // arrive.
        if (pred(ev)) return ev;
      }
      pollfd pfd{ConnectionNumber(reader), POLLIN, 0};
      poll(&pfd, 1, 20);
    }
    return std::nullopt;
  }

  // Reads the whole property and deletes it in the same request; in an INCR transfer that deletion
  // asks the owner for the next piece. A missing property gives an empty string, not none.
  std::optional<std::string> take_property(Atom property, Atom* type) {
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(reader, reader_window, property, 0, 0x7fffffff, True, AnyPropertyType, type, &format,
                           &count, &after, &data) != Success)
      return std::nullopt;
    // Format 32 items arrive as longs, so three atoms make 24 bytes where long has 8.
    std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    std::string bytes(reinterpret_cast<char*>(data), data ? count * unit : 0);
    if (data) XFree(data);
    return bytes;
  }
};

std::unique_ptr<SelectionClient> SelectionClient::open(const std::string& display) {
  auto client = std::unique_ptr<SelectionClient>(new SelectionClient());
  client->state_ = std::make_unique<State>();
  auto& s = *client->state_;
  s.serve = XOpenDisplay(display.c_str());
  s.reader = XOpenDisplay(display.c_str());
  // The destructor closes whichever connection did open.
  if (!s.serve || !s.reader) return nullptr;
  s.owner = XCreateSimpleWindow(s.serve, DefaultRootWindow(s.serve), 0, 0, 1, 1, 0, 0, 0);
  s.reader_window = XCreateSimpleWindow(s.reader, DefaultRootWindow(s.reader), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(s.reader, s.reader_window, PropertyChangeMask);
  XSync(s.serve, False);
  XSync(s.reader, False);
  // Started last, since the setup above uses the serving connection without the lock.
  s.thread = std::thread([&s] { s.loop(); });
  return client;
}

SelectionClient::~SelectionClient() {
  if (!state_) return;
  state_->stop = true;
  // The thread must have ended before its connection is closed.
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->serve) XCloseDisplay(state_->serve);
  if (state_->reader) XCloseDisplay(state_->reader);
}

bool SelectionClient::own(const std::string& selection, Targets targets) {
  auto& s = *state_;
  // Held until ownership is settled, so no request is answered from half-replaced data.
  std::lock_guard lock(s.m);
  Atom sel = s.atom(s.serve, selection);
  std::vector<std::pair<Atom, std::string>> served;
  for (auto& [name, bytes] : targets) served.emplace_back(s.atom(s.serve, name), std::move(bytes));
  s.owned[sel] = std::move(served);
  XSetSelectionOwner(s.serve, sel, s.owner, CurrentTime);
  XSync(s.serve, False);
  // Asks the server, as setting an owner reports no failure by itself.
  return XGetSelectionOwner(s.serve, sel) == s.owner;
}

bool SelectionClient::owns(const std::string& selection) {
  auto& s = *state_;
  std::lock_guard lock(s.m);
  return XGetSelectionOwner(s.serve, s.atom(s.serve, selection)) == s.owner;
}

// Converts the selection into a property of the reader window and collects it, in pieces if the
// owner answers with INCR. Each wait has its own five seconds, so a long transfer may take more in
// total.
std::optional<std::string> SelectionClient::read(const std::string& selection, const std::string& target) {
  auto& s = *state_;
  incremental_ = false;
  Atom sel = s.atom(s.reader, selection), tgt = s.atom(s.reader, target), prop = s.atom(s.reader, "TEST_READ");
  XDeleteProperty(s.reader, s.reader_window, prop);
  XConvertSelection(s.reader, sel, tgt, prop, s.reader_window, CurrentTime);
  XFlush(s.reader);
  // This wait also discards the property event of the INCR marker, written before the notify, so
  // the loop below does not take it for the first piece.
  auto notify = s.wait([&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.target == tgt; });
  if (!notify || notify->xselection.property == None) return std::nullopt;
  Atom type = None;
  auto bytes = s.take_property(prop, &type);
  if (!bytes || type != s.atom(s.reader, "INCR")) return bytes;
  incremental_ = true;
  std::string out;
  for (;;) {
    auto ev = s.wait([&](const XEvent& e) {
      return e.type == PropertyNotify && e.xproperty.atom == prop && e.xproperty.state == PropertyNewValue;
    });
    if (!ev) return std::nullopt;
    auto chunk = s.take_property(prop, &type);
    if (!chunk) return std::nullopt;
    // An empty piece ends the transfer; only then is the data whole.
    if (chunk->empty()) return out;
    out += *chunk;
  }
}

std::optional<std::vector<std::string>> SelectionClient::targets(const std::string& selection) {
  auto raw = read(selection, "TARGETS");
  if (!raw) return std::nullopt;
  auto& s = *state_;
  std::vector<std::string> names;
  for (std::size_t i = 0; i + sizeof(long) <= raw->size(); i += sizeof(long)) {
    long atom = 0;
    std::memcpy(&atom, raw->data() + i, sizeof atom);
    char* name = XGetAtomName(s.reader, Atom(atom));
    if (!name) continue;
    std::string n(name);
    XFree(name);
    // These are requests about the selection itself, not formats of its data.
    if (n != "TARGETS" && n != "TIMESTAMP" && n != "MULTIPLE" && n != "SAVE_TARGETS" && n != "DELETE")
      names.push_back(n);
  }
  return names;
}

unsigned long SelectionClient::focused_window(const std::string& wm_class) {
  auto& s = *state_;
  std::lock_guard lock(s.m);
  Window w = XCreateSimpleWindow(s.serve, DefaultRootWindow(s.serve), 10, 10, 200, 100, 0, 0, 0);
  XClassHint hint{const_cast<char*>(wm_class.c_str()), const_cast<char*>(wm_class.c_str())};
  XSetClassHint(s.serve, w, &hint);
  XSelectInput(s.serve, w, KeyPressMask | KeyReleaseMask);
  XMapRaised(s.serve, w);
  XSync(s.serve, False);
  // Focusing a window that is not viewable is a BadMatch error, so mapping gets up to 250 × 20 ms,
  // five seconds, to take effect.
  for (int i = 0; i < 250; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(s.serve, w, &attributes) && attributes.map_state == IsViewable) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  XSetInputFocus(s.serve, w, RevertToParent, CurrentTime);
  XSync(s.serve, False);
  s.keys_window = w;
  return w;
}

// Returns all keys recorded since the client opened, without clearing them: possibly more than
// `count`, or fewer once five seconds have passed. The lock is released between looks so that the
// thread can add events.
std::vector<std::pair<unsigned, bool>> SelectionClient::key_events(std::size_t count) {
  auto& s = *state_;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      std::lock_guard lock(s.m);
      if (s.keys.size() >= count || Clock::now() >= deadline) return s.keys;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace parlino::test
