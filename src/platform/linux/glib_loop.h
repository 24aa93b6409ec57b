// A named thread running a GLib main context of its own. D-Bus objects registered from inside
// `run` are served on it, whatever loop the rest of the program runs.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace parlino::platform::linux_desktop {

class GlibLoopThread {
 public:
  explicit GlibLoopThread(std::string name);
  ~GlibLoopThread();  // quits the loop and joins the thread
  GlibLoopThread(const GlibLoopThread&) = delete;
  GlibLoopThread& operator=(const GlibLoopThread&) = delete;

  // Runs `work` on the thread with its context as the thread default and waits for it; at once
  // when called on the thread itself.
  void run(const std::function<void()>& work);
  // Queues `work` on the thread without waiting.
  void post(std::function<void()> work);
  // Dispatches events until `done` holds or `bound` has passed; says whether `done` held. Only on
  // the thread.
  bool dispatch_until(const std::function<bool()>& done, std::chrono::milliseconds bound);
  bool on_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace parlino::platform::linux_desktop
