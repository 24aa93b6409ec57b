// The X server queries the GTK shell's main thread needs answered, asked on a connection and a
// thread of their own: another client's server grab (XGrabServer) holds every reply up for as long
// as it lasts, so the main thread waits for an answer at most kAnswerWait and then takes the last
// one known, and waits no more while the query it gave up on is still unanswered.
//
//   auto queries = ServerQueries::start();
//   if (auto pointer = queries->pointer()) ...;
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <X11/Xlib.h>

#include "shell/window.h"

namespace parlino::shell::gtk {

class ServerQueries {
 public:
  static constexpr std::chrono::milliseconds kAnswerWait{200};

  // Opens the connection to $DISPLAY and starts the thread; null when no connection opens.
  static std::unique_ptr<ServerQueries> start();
  ~ServerQueries();
  ServerQueries(const ServerQueries&) = delete;
  ServerQueries& operator=(const ServerQueries&) = delete;

  // The pointer on the default screen's root window, in the server's pixels; none before a first
  // answer or while the pointer is on another screen.
  std::optional<Position> pointer();
  // Where the window's top-left corner lies on the root window, in the server's pixels; none
  // before a first answer.
  std::optional<Position> origin(::Window window);
  // The window with the frame a window manager drew around it, in root coordinates and the
  // server's pixels (the frame's extents the manager names, else the child of the root that holds
  // the window); none before a first answer.
  std::optional<Rect> frame(::Window window);
  // Whether the server's input focus is the window `top` or one inside it.
  bool focus_within(::Window top);
  // Whether a compositor redirects the windows of the default screen: a mapped 1x1 window of the
  // root's own visual, off the screen and of this connection, has a pixmap of its own to name
  // only when redirected. (A window's own frame cannot tell: the server redirects a window whose
  // depth differs from its parent's on its own, and a client that composites nothing may hold the
  // compositor's selection.)
  bool redirected();
  // Whether the server answered a round trip within kAnswerWait: not held by another client's grab.
  bool answering();

 private:
  using Query = std::function<void(Display*)>;
  explicit ServerQueries(Display* display);
  // Runs `query` on the thread; true when it returned within kAnswerWait. Results are kept by the
  // query itself, also when it returns late.
  bool ask(Query query);
  void loop();
  ::Window probe_window(Display* d);

  Display* display_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Query> next_;  // the query given to the thread, until it takes it
  bool running_ = false;       // the thread runs a query
  bool gave_up_ = false;       // a caller stopped waiting for the query that runs
  bool stop_ = false;
  std::uint64_t given_ = 0, finished_ = 0;  // queries given to the thread, and those it finished
  std::optional<Position> pointer_;
  std::map<::Window, bool> focus_within_;
  std::map<::Window, Position> origins_;
  std::map<::Window, Rect> frames_;
  bool redirected_ = false;
  ::Window probe_ = 0;  // the thread's
  std::thread thread_;
};

}  // namespace parlino::shell::gtk
