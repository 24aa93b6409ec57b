// A stand-in clipboard manager for tests under a private Xvfb: it owns CLIPBOARD_MANAGER on a
// connection of its own and, on SAVE_TARGETS, reads the clipboard's text from its owner, keeps it
// and answers success, as a desktop's clipboard manager does. Include it last: it brings Xlib's
// macros (None, Status, ...).
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace parlino::test {

// The constructor makes its Xlib calls before the thread starts; from then until the destructor
// has joined it, the thread alone talks on the connection. While it runs, only stop_ and saved_
// pass between threads, one atomic and one under mutex_.
class ClipboardManagerStandIn {
 public:
  explicit ClipboardManagerStandIn(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d_, XInternAtom(d_, "CLIPBOARD_MANAGER", False), w_, CurrentTime);
    // Waits until the server has handled the ownership request, so a client that looks for a
    // clipboard manager right after construction finds this one.
    XSync(d_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClipboardManagerStandIn() {
    // An idle serve() sees the flag after one poll of at most 50 ms; a clipboard read under way
    // can hold the join for up to its 5 s limit.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_) XCloseDisplay(d_);
  }
  bool running() const { return d_ != nullptr; }
  std::optional<std::string> saved() const {
    std::lock_guard lock(mutex_);
    return saved_;
  }

 private:
  void serve() {
    const Atom save_targets = XInternAtom(d_, "SAVE_TARGETS", False);
    while (!stop_) {
      pollfd pfd{ConnectionNumber(d_), POLLIN, 0};
      // XPending comes first because events Xlib has already taken off the socket no longer make
      // it readable, and poll would sleep while they wait in the queue.
      if (XPending(d_) == 0 && ::poll(&pfd, 1, 50) <= 0) continue;
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type != SelectionRequest || ev.xselectionrequest.target != save_targets) continue;
      const XSelectionRequestEvent request = ev.xselectionrequest;
      const auto text = read_clipboard(request.time);
      {
        // Stored before the reply is sent, so a test that has seen the client get its answer finds
        // the text in saved(). A failed read replaces an earlier text with none.
        std::lock_guard lock(mutex_);
        saved_ = text;
      }
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = request.requestor;
      reply.xselection.selection = request.selection;
      reply.xselection.target = request.target;
      // A property of None tells the requestor that the conversion failed.
      reply.xselection.property = text ? request.property : None;
      reply.xselection.time = request.time;
      XSendEvent(d_, request.requestor, False, 0, &reply);
      XFlush(d_);
    }
  }
  // The clipboard's UTF8_STRING from its owner, within 5 s.
  std::optional<std::string> read_clipboard(Time time) {
    const Atom property = XInternAtom(d_, "PARLINO_TEST_SAVED", False);
    XConvertSelection(d_, XInternAtom(d_, "CLIPBOARD", False), XInternAtom(d_, "UTF8_STRING", False), property, w_,
                      time);
    XFlush(d_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      pollfd pfd{ConnectionNumber(d_), POLLIN, 0};
      if (XPending(d_) == 0 && ::poll(&pfd, 1, 50) <= 0) continue;
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type != SelectionNotify || ev.xselection.requestor != w_) continue;
      // None here means that the clipboard has no owner or that its owner refused UTF8_STRING.
      if (ev.xselection.property == None) return std::nullopt;
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      // The length is counted in units of 4 bytes, so 1 << 20 allows 4 MiB. True deletes the
      // property once it has been read to its end.
      if (XGetWindowProperty(d_, w_, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after,
                             &data) != Success)
        return std::nullopt;
      std::string text(reinterpret_cast<char*>(data), count);
      XFree(data);
      return text;
    }
    return std::nullopt;
  }

  Display* d_;
  ::Window w_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::optional<std::string> saved_;
  std::thread thread_;
};

}  // namespace parlino::test
