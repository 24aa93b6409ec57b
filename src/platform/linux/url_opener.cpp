/*
 * Finds the desktop's default application for a URL's scheme and starts it with that URL. open()
 * launches on the caller's thread, while open_and_wait() uses a thread of its own and gives up
 * waiting after kLaunchWait. Such threads are kept in launches_ under mutex_ until they are
 * joined.
 */
#include "platform/linux/url_opener.h"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/linux/glib_handles.h"

namespace parlino::platform::linux_desktop {
namespace {

constexpr std::string_view kNotUrl = "the text to open is not an absolute URL";
constexpr std::string_view kNoHandler = "no application opens {} links";
constexpr std::string_view kNotLaunched = "{} could not be started: {}";
constexpr std::string_view kNullDevice = "the null device could not be opened";
constexpr std::string_view kLaunchSlow = "the application for the link did not start within {} seconds";

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using AppInfoPtr = std::unique_ptr<GAppInfo, ObjectUnref>;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Launches the default handler of the scheme of `url`; with `quiet`, its standard streams are the
// null device, else ours. Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the handler through an
// intermediate child, so it is never a child of ours.
Result<void> launch(const std::string& url, bool quiet) {
  std::unique_ptr<char, decltype(&g_free)> scheme(g_uri_parse_scheme(url.c_str()), g_free);
  // The C functions stop at a NUL, so a URL with one inside would open as a shorter address than
  // the caller passed.
  if (!scheme || url.find('\0') != std::string::npos) return fail(kNotUrl);
  AppInfoPtr app(g_app_info_get_default_for_uri_scheme(scheme.get()));
  if (!app) return fail(fmt::format(kNoHandler, scheme.get()));

  Fd null_device;
  if (quiet) {
    null_device.fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_device.fd < 0) return fail(kNullDevice);
  }
  // A one-node list on the stack is enough, as it is used only during the launch call below.
  GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
  GError* raw = nullptr;
  gboolean launched;
  if (G_IS_DESKTOP_APP_INFO(app.get())) {
    // The three descriptors become the handler's standard streams; -1, when `quiet` is false, lets
    // it inherit ours.
    launched = g_desktop_app_info_launch_uris_as_manager_with_fds(
        G_DESKTOP_APP_INFO(app.get()), &uris, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
        null_device.fd, null_device.fd, null_device.fd, &raw);
  } else {
    launched = g_app_info_launch_uris(app.get(), &uris, nullptr, &raw);
  }
  ErrorPtr error(raw);
  if (!launched)
    return fail(fmt::format(kNotLaunched, g_app_info_get_name(app.get()), error ? error->message : "unknown error"));
  return {};
}

}  // namespace

Result<void> GioUrlOpener::open(std::string_view url) { return launch(std::string(url), false); }

GioUrlOpener::~GioUrlOpener() {
  for (auto& l : launches_) l.thread.join();
}

Result<void> GioUrlOpener::open_and_wait(std::string_view url) {
  // The URL is copied because the thread may still run after the caller's view has ended.
  std::packaged_task<Result<void>()> task([url = std::string(url)] { return launch(url, true); });
  std::shared_future<Result<void>> outcome = task.get_future().share();
  {
    std::lock_guard lock(mutex_);
    // Joins launches that have finished. The zero wait only asks for the state, so a slow launch
    // does not hold the lock.
    std::erase_if(launches_, [](Launch& l) {
      if (l.outcome.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
      l.thread.join();
      return true;
    });
    launches_.push_back({std::thread(std::move(task)), outcome});
  }
  // Waits without the lock, so that other calls can start their launches meanwhile.
  if (outcome.wait_for(kLaunchWait) != std::future_status::ready)
    return fail(fmt::format(kLaunchSlow, kLaunchWait.count()));
  return outcome.get();
}

}  // namespace parlino::platform::linux_desktop
