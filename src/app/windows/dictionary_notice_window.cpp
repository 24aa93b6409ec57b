/*
 * Creates, places and drives the dictionary notice window on behalf of NoticeService, which
 * reaches this code through a port of callbacks. A window request queues the build to the main
 * thread while a blocking job waits for its result and logs a failure. Rendering an effect hides
 * the window, or places and raises it, and sends the page the matching events. If the window does
 * not exist, the effect is dropped.
 */
#include "app/windows/dictionary_notice_window.h"

#include <future>

#include "core/log.h"
#include "core/runtime.h"
#include "dictionary_notice/service.h"
#include "locale/locale.h"
#include "quick_dock/capsule_slot.h"
#include "quick_dock/card_anchor.h"

namespace parlino::app {
namespace {

using dictionary_notice::NoticeEffect;
using dictionary_notice::NoticeService;

// How long a build queued to the main thread is awaited.
constexpr std::chrono::seconds kNoticeBuildBound{5};
constexpr std::string_view kNoticeDockLabel = "quick-dock";

shell::WindowOptions notice_window_options() {
  const std::string label(dictionary_notice::kNoticeWindow);
  return shell::overlay_window_options(label, "/dictionary-notice.html", locale::window_title(label).value_or("Parlino"),
                                       {static_cast<int>(kNoticeWidth), static_cast<int>(kNoticeCreateHeight)});
}

// Whether any display can take the card: a visible quick dock, the pointer's monitor or the primary one.
Result<bool> notice_display_known(const shell::App& app) {
  // A visible dock settles the question: if its position or size cannot be read, that error is
  // returned and the monitors are not tried.
  if (auto dock = app.window(kNoticeDockLabel)) {
    if (auto visible = dock->is_visible(); visible && *visible) {
      PARLINO_TRY(dock->inner_position());
      PARLINO_TRY(dock->inner_size());
      return true;
    }
  }
  // A failed pointer or monitor query is not an error here; it falls through to the primary
  // monitor.
  if (auto cursor = app.cursor_position())
    if (auto under = app.monitor_from_point(*cursor); under && *under) return true;
  auto primary = app.primary_monitor();
  return primary && *primary;
}

// The job is taken by value so that it lives in the coroutine's frame until it is handed to the
// pool.
rt::Task<void> wait_for_notice_build(std::move_only_function<void()> job) {
  co_await rt::spawn_blocking(std::move(job));
}

bool notice_capsule_busy() {
  const auto slot = quick_dock::capsule_slot::slot();
  return slot.voice_in_progress || slot.voice_bar || slot.rewrite;
}

}  // namespace

Result<void> ensure_dictionary_notice_window(const shell::App& app) {
  // An existing window makes this a successful no-op, so repeated calls are fine.
  if (app.window(dictionary_notice::kNoticeWindow)) return {};
  if (auto service = app.state<NoticeService>()) service->window_created();
  auto built = app.create_window(notice_window_options());
  if (!built) return std::unexpected(std::move(built.error()).context(kNoticeWindowFailed));
  (void)built->set_background_color(shell::Rgba{0, 0, 0, 0});
  return {};
}

void spawn_ensure_dictionary_notice_window(const shell::App& app) {
  auto service = app.state<NoticeService>();
  // begin_window_build comes last because it claims the build: the earlier tests can return
  // without leaving a claim that nobody ends.
  if (app.window(dictionary_notice::kNoticeWindow) || !service || !service->begin_window_build()) return;
  auto build = [app, service] {
    // Shared with the posted job, which may set its answer after the wait below has given up.
    auto answer = std::make_shared<std::promise<Result<void>>>();
    auto future = answer->get_future();
    // The flag drops on the main thread with the build, so a window that exists is never one still
    // being built; a build the main thread never ran drops it here.
    const bool posted = app.post([app, answer, service] {
      auto built = ensure_dictionary_notice_window(app);
      service->end_window_build();
      answer->set_value(std::move(built));
    });
    // This preset error is what gets logged when the post is refused or no answer comes within
    // kNoticeBuildBound.
    Result<void> built = fail("the main thread did not build the window");
    if (posted && future.wait_for(kNoticeBuildBound) == std::future_status::ready)
      built = future.get();
    else
      service->end_window_build();
    if (!built)
      log::warn(dictionary_notice::kTarget, std::string(kNoticeWindowFailed), {{"error", built.error().message()}});
  };
  // The build itself runs on the main thread; the blocking job only waits for it.
  (void)rt::spawn(wait_for_notice_build(std::move(build)));
}

Result<void> position_dictionary_notice(const shell::App& app, shell::Window& window) {
  // With no display to take the card the window stays where it is, and that is a success.
  if (!PARLINO_TRY(notice_display_known(app))) return {};
  const auto inner = PARLINO_TRY(window.inner_size());
  const double scale = PARLINO_TRY(window.scale_factor());
  // The height is divided by the scale factor to match the unscaled kNoticeWidth: an inner height
  // of 240 at scale 1.5 is passed as 160.
  PARLINO_TRY(quick_dock::card_anchor::place(app, window, kNoticeWidth, inner.height / scale));
  return {};
}

void render_dictionary_notice_effect(const shell::App& app, const NoticeEffect& effect) {
  auto window = app.window(dictionary_notice::kNoticeWindow);
  if (!window) return;
  using Kind = NoticeEffect::Kind;
  switch (effect.kind) {
    case Kind::Suspend:
    // Both hide the window and differ only in the event, which is sent before hiding.
    case Kind::Reset:
      (void)app.emit(effect.kind == Kind::Suspend ? dictionary_notice::kSuspendEvent : dictionary_notice::kResetEvent,
                     nullptr);
      (void)window->hide();
      return;
    case Kind::Resume:
    case Kind::Show:
      (void)position_dictionary_notice(app, *window);
      // If either step fails, no event is sent, so the page is not given a notice for a window
      // that was not raised.
      if (!window->set_overlay_hints() || !window->raise_without_focus()) return;
      (void)app.emit(dictionary_notice::kResumeEvent, nullptr);
      // Resume and Show share everything above; only Show also carries a payload, sent after the
      // resume event.
      if (effect.kind == Kind::Show) (void)app.emit(dictionary_notice::kNoticeEvent, effect.payload);
      return;
    default:
      return;
  }
}

// The callbacks capture their own copy of the app handle, so the port may outlive this call's
// argument.
dictionary_notice::NoticeWindowPort dictionary_notice_port(const shell::App& app) {
  return dictionary_notice::NoticeWindowPort{
      .render = [app](const NoticeEffect& effect) { render_dictionary_notice_effect(app, effect); },
      .request_window = [app] { spawn_ensure_dictionary_notice_window(app); },
      .capsule_busy = notice_capsule_busy,
  };
}

Result<void> create_dictionary_notice(const shell::App& app) {
  NoticeService::create(app, dictionary_notice_port(app));
  return {};
}

}  // namespace parlino::app
