#include "platform/linux/glib_loop.h"

#include <glib.h>
#include <pthread.h>

#include <future>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace parlino::platform::linux_desktop {
namespace {

// GLib orders a post before its run with a lock of its own (a futex) that the thread sanitizer does
// not see: the post releases the posted work and its run acquires it, as that lock does.
void hand_over(void* work) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(work);
#else
  (void)work;
#endif
}

void take_over(void* work) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(work);
#else
  (void)work;
#endif
}

gboolean run_posted(gpointer data) {
  take_over(data);
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

GlibLoopThread::GlibLoopThread(std::string name)
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  std::promise<void> running;
  auto started = running.get_future();
  thread_ = std::thread([this, name = std::move(name), &running] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    g_main_context_push_thread_default(context_);
    running.set_value();
    g_main_loop_run(loop_);
    // Work posted before the end still runs, so nobody waits for it forever.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  });
  started.wait();
}

GlibLoopThread::~GlibLoopThread() {
  post([loop = loop_] { g_main_loop_quit(loop); });
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void GlibLoopThread::post(std::function<void()> work) {
  auto* posted = new std::function<void()>(std::move(work));
  hand_over(posted);
  g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, run_posted, posted, delete_posted);
}

void GlibLoopThread::run(const std::function<void()>& work) {
  if (on_thread()) return work();
  std::promise<void> done;
  auto finished = done.get_future();
  post([&] {
    work();
    done.set_value();
  });
  finished.wait();
}

bool GlibLoopThread::dispatch_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  bool expired = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(bound.count()));
  g_source_set_callback(
      timer,
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(timer, context_);
  bool held = done();
  while (!held && !expired) {
    g_main_context_iteration(context_, TRUE);
    held = done();
  }
  g_source_destroy(timer);
  g_source_unref(timer);
  return held;
}

}  // namespace parlino::platform::linux_desktop
