/*
 * Brings the capsule's window and page in line with the current frame. dispatch_frame queues a job
 * that carries just a session and a generation; on the main thread run_frame_task drops it if
 * either is outdated, then builds the frame from the capsule's state under its mutex and applies,
 * relayouts or refreshes it. Hiding takes two stages: the page gets the hidden frame at once, and
 * the window goes later, when the frame's delay ends or card_collapsed is called. Both routes end
 * in finish_hide, where the numbers in PendingHide let a newer frame cancel the hide.
 */
#include "voice_bar/web.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/runtime.h"
#include "dictionary_notice/press.h"
#include "transforms/service.h"
#include "quick_dock/capsule_slot.h"
#include "voice_bar/host_geometry.h"
#include "voice_bar/recording_sound.h"

namespace parlino::voice_bar::web {
namespace {

// One per process: the number of the last applied frame, the latest hidden frame that may still
// need its window ordered out, and the number of the last completed hide.
struct PendingHide {
  // Grows by one for every applied frame, shown or hidden, so a newer frame outdates any hide
  // still waiting.
  std::atomic<std::uint64_t> frame_sequence{0};
  std::atomic<std::uint64_t> hide_done{0};
  std::mutex mutex;
  // Stays set after its hide is done or outdated; finish_hide compares the numbers, so posting an
  // old one does nothing.
  std::optional<std::pair<std::uint64_t, VoiceBarFrame>> hide;
};
PendingHide& pending_hide() {
  static PendingHide p;
  return p;
}

// How many monitors the last frame task counted; 0 before the first.
std::atomic<std::size_t> LAST_MONITOR_COUNT{0};

// Sends the frame to the page (the capsule's mutex held); with `unchanged_too` false, a frame equal
// to the one sent last is not sent again, so a card that shows for minutes costs the page nothing.
// (A recording's frames carry the levels the page animates from: they are sent every cycle.)
Result<void> emit_frame(Capsule& c, const VoiceBarFrame& frame, bool unchanged_too = true) {
  const auto payload = to_json(frame);
  std::string text = payload.dump();
  if (!unchanged_too && c.state.emitted_frame == text) return {};
  PARLINO_TRY(c.app.emit_to(c.window.label(), kFrameEvent, shell::Json(payload)));
  // Stored only after a successful send, so the next refresh does not mistake a failed frame for
  // one the page has.
  c.state.emitted_frame = std::move(text);
  return {};
}

// A visibility that cannot be read counts as hidden, so resize_host goes on to lay the window out.
bool visible(const shell::Window& w) { return w.is_visible().value_or(false); }

// Under the pointer, else the window's, else the primary one.
std::optional<shell::Monitor> target_monitor(Capsule& c) {
  if (auto cursor = c.app.cursor_position())
    if (auto m = c.app.monitor_from_point(*cursor); m && *m) return **m;
  if (auto m = c.window.current_monitor(); m && *m) return **m;
  if (auto m = c.app.primary_monitor(); m && *m) return **m;
  return std::nullopt;
}

host::PixelRect pixels(const shell::Rect& r) { return {r.x, r.y, r.width, r.height}; }

Result<void> resize_host(Capsule& c, const VoiceBarFrame& frame) {
  // A window already on screen keeps its size and place through these modes, even if the pointer
  // moves to another monitor or a relayout is asked for.
  if (visible(c.window) && (frame.mode == "starting" || frame.mode == "recording" || frame.mode == "processing"))
    return {};
  auto wanted = host::wanted_size(frame);
  auto monitor = target_monitor(c);
  if (monitor) {
    const auto vp = host::viewport(pixels(monitor->work_area), monitor->scale);
    wanted = {std::min(wanted.width, vp.width), std::min(wanted.height, vp.height)};
    PARLINO_TRY(c.app.emit_to(c.window.label(), kViewportEvent, nlohmann::json::array({vp.width, vp.height})));
  }
  const auto inner = PARLINO_TRY(c.window.inner_size());
  const double scale = PARLINO_TRY(c.window.scale_factor());
  // The half-point tolerance absorbs pixel rounding: 101 points at scale 1.25 are 126.25 pixels,
  // set as 126, which read back as 100.8 points and cause no second resize.
  if (std::abs(inner.width / scale - wanted.width) > 0.5 || std::abs(inner.height / scale - wanted.height) > 0.5)
    PARLINO_TRY(c.window.set_inner_size(
        shell::Size{shell::round_px(wanted.width * scale), shell::round_px(wanted.height * scale)}));
  // Asked again because the resize may have changed which monitor the window counts as being on.
  // Without a monitor the new size stays and the position is left alone.
  monitor = target_monitor(c);
  if (!monitor) return {};
  const auto [x, y] = host::position(pixels(monitor->work_area), monitor->scale, wanted);
  if (PARLINO_TRY(c.window.outer_position()) != shell::Position{x, y})
    PARLINO_TRY(c.window.set_outer_position(shell::Position{x, y}));
  return {};
}

// In front of every window, on every workspace, without the focus.
Result<void> ensure_capsule_pinned(Capsule& c) {
  PARLINO_TRY(c.window.set_overlay_hints());
  return c.window.raise_without_focus();
}

// Runs on the main thread like the applying of frames, so no frame can slip in between the check
// and the hide. If hidden frame 7 is followed by frame 8, the hide for 7 returns at the first
// test; if the delay and card_collapsed both post 7, the second finds hide_done at 7 and returns.
// A failed hide is logged and not repeated, and the slot is given up all the same.
void finish_hide(const std::shared_ptr<Capsule>& c, std::uint64_t number) {
  if (pending_hide().frame_sequence.load() != number) return;
  if (pending_hide().hide_done.exchange(number) == number) return;
  if (auto hidden = c->window.hide(); !hidden)
    log::warn(kTarget, "failed to hide Voice Bar after collapse", {{"error", hidden.error().message()}});
  if (quick_dock::capsule_slot::exchange_voice_bar(false)) transforms::lift(c->app);
}

void post_finish_hide(const std::shared_ptr<Capsule>& c, std::uint64_t number) {
  (void)c->window.queue_on_main([c, number] { finish_hide(c, number); });
}

// A runtime task, so the runtime's shutdown ends a hide still waiting.
rt::Task<void> finish_hide_after(std::shared_ptr<Capsule> c, std::uint64_t number, std::chrono::milliseconds delay) {
  // The capsule is held by value, since the coroutine outlives the call that spawned it.
  if (delay.count() > 0) co_await rt::sleep(delay);
  post_finish_hide(c, number);
}

Result<void> apply_current_frame(const std::shared_ptr<Capsule>& c, const VoiceBarFrame& frame) {
  // Taken before any step that can fail, so an earlier hide is outdated even if this frame is
  // applied only in part. The first number is 1, which keeps 0 in hide_done free for no hide yet.
  const std::uint64_t number = ++pending_hide().frame_sequence;
  if (frame.mode != "hidden") {
    // The exchange answers the previous state, so the press_down calls run only when the bar takes
    // the slot, not on each further frame.
    if (!quick_dock::capsule_slot::exchange_voice_bar(true)) {
      dictionary_notice::press_down(c->app);
      transforms::press_down(c->app);
    }
    PARLINO_TRY(resize_host(*c, frame));
    PARLINO_TRY(emit_frame(*c, frame));
    PARLINO_TRY(ensure_capsule_pinned(*c));
    return {};
  }
  // A failed send returns before a hide is scheduled; run_frame_task then leaves the generation
  // unapplied, and its next run for it tries again.
  PARLINO_TRY(emit_frame(*c, frame));
  {
    auto& pending = pending_hide();
    std::lock_guard lock(pending.mutex);
    pending.hide.emplace(number, frame);
  }
  const auto delay = std::chrono::milliseconds(frame.hide_delay_ms);
  if (auto* runtime = rt::Runtime::try_current())
    (void)runtime->spawn(finish_hide_after(c, number, delay));
  else
    post_finish_hide(c, number);  // no runtime is left to wait on: the application is ending
  return {};
}

bool displays_changed_on_main(Capsule& c) {
  auto monitors = c.app.monitors();
  if (!monitors) return false;
  const auto before = LAST_MONITOR_COUNT.exchange(monitors->size());
  // Counts going 0, 2, 2, 1 answer false, false, true: the first reading has nothing to compare
  // with, and each change is reported once.
  return before != monitors->size() && before != 0;
}

// The cursor relative to the window's content, in points.
std::optional<host::PointF> cursor_in_window(Capsule& c) {
  auto primary = c.app.primary_monitor();
  if (!primary || !*primary) return std::nullopt;
  auto scale = c.window.scale_factor();
  auto cursor = c.app.cursor_position();
  auto inner = c.window.inner_position();
  if (!scale || !cursor || !inner) return std::nullopt;
  return host::cursor_to_local({double(cursor->x), double(cursor->y)}, {double(inner->x), double(inner->y)},
                               (*primary)->scale, *scale);
}

std::optional<host::SizeF> host_points(Capsule& c) {
  auto scale = c.window.scale_factor();
  auto inner = c.window.inner_size();
  if (!scale || !inner || *scale <= 0) return std::nullopt;
  return host::SizeF{inner->width / *scale, inner->height / *scale};
}

void update_cursor_passthrough(Capsule& c, const VoiceBarFrame& frame) {
  std::optional<bool> capture;
  if (frame.mode == "hidden") capture = false;
  else capture = host::captures_pointer(frame, cursor_in_window(c), host_points(c));
  // Without an answer the window keeps its present setting. A hidden frame lets clicks through at
  // once, while the window may still be up for its delay.
  if (capture) (void)c.window.set_ignore_cursor_events(!*capture);
}

void publish_native_hover(Capsule& c, const VoiceBarFrame& frame) {
  bool hovered = false;
  if (frame.mode == "error" || frame.mode == "copied" || frame.mode == "insert-failed") {
    auto shown = c.window.is_visible();
    if (!shown) return;
    if (*shown) {
      auto cursor = cursor_in_window(c);
      auto size = host_points(c);
      // An unreadable position or size publishes nothing, so the last hover state stands instead
      // of turning false.
      if (!cursor || !size) return;
      if (frame.layout && frame.layout->generation == frame.generation && frame.layout->mode == frame.mode) {
        hovered = host::layout_hit(*frame.layout, *size, *cursor);
      } else {
        // Without a layout for this very generation and mode, the capsule is taken as centred on
        // the window's bottom edge: 120 by 40 in a window of 400 by 200 points starts at x 140, y
        // 160.
        const VoiceBarBounds pill{(size->width - frame.capsule_width) / 2, size->height - frame.capsule_height,
                                  double(frame.capsule_width), double(frame.capsule_height)};
        hovered = host::point_in_bounds(pill, *cursor);
      }
    }
  }
  const auto now = c.now();
  auto& last = c.state.hover_published;
  if (last && last->generation == frame.generation && last->hovered == hovered && now - last->at < kHoverResend) return;
  const nlohmann::json payload{{"hovered", hovered}, {"generation", frame.generation}};
  // Recorded only when sent, so a failed send is tried again on the next task instead of waiting
  // for kHoverResend.
  if (c.app.emit_to(c.window.label(), kNativeHoverEvent, payload)) last = HoverPublished{frame.generation, hovered, now};
}

void run_frame_task(const std::shared_ptr<Capsule>& c, std::optional<std::string> session_id, std::uint64_t generation,
                    FrameDelivery mode) {
  std::lock_guard lock(c->mutex);
  auto& state = c->state;
  if (state.generation != generation || state.session_id != session_id) return;
  const auto frame = state.frame();
  // A generation not yet applied is applied whatever the delivery mode, which also retries one
  // whose last attempt failed.
  const bool apply = state.applied_generation != generation || mode == FrameDelivery::Apply;
  // The display check comes first so that the count is updated on every run, hidden frames
  // included. A due apply needs no relayout, as it calls resize_host itself.
  if (displays_changed_on_main(*c) && frame.mode != "hidden" &&
      (mode == FrameDelivery::Refresh || mode == FrameDelivery::Idle) && !apply)
    mode = FrameDelivery::Relayout;
  Result<void> acted;
  if (apply) {
    acted = apply_current_frame(c, frame);
    if (acted) state.applied_generation = generation;
  } else if (mode == FrameDelivery::Relayout) {
    acted = resize_host(*c, frame);
    if (acted && frame.mode != "hidden") acted = ensure_capsule_pinned(*c);
  } else if (mode == FrameDelivery::Refresh) {
    // Only recording frames are sent again unchanged. An Idle task reaches none of these branches
    // and just updates the pointer handling below.
    acted = emit_frame(*c, frame, frame.mode == "recording");
  }
  if (!acted) log::warn(kTarget, "failed to apply current Voice Bar frame", {{"error", acted.error().message()}});
  update_cursor_passthrough(*c, frame);
  publish_native_hover(*c, frame);
}

}  // namespace

// Equal numbers mean the latest applied frame was a hidden one and its hide has run; both are 0
// before the first frame.
HideProgress hide_progress() { return {pending_hide().frame_sequence.load(), pending_hide().hide_done.load()}; }

Result<void> dispatch_frame(const std::shared_ptr<Capsule>& capsule, const VoiceBarFrame& frame, FrameDelivery mode) {
  auto job = [c = capsule, session = frame.session_id, generation = frame.generation, mode]() mutable {
    run_frame_task(c, std::move(session), generation, mode);
  };
  // An error here means only that the job was not queued; failures while it runs are logged by
  // run_frame_task.
  if (!capsule->window.queue_on_main(std::move(job))) return fail(kQueueFailed);
  return {};
}

// Ends the wait early: the hide is posted without the rest of its delay, and the delay's own post
// later finds it done.
void card_collapsed(const std::shared_ptr<Capsule>& capsule) {
  std::optional<std::uint64_t> number;
  {
    auto& pending = pending_hide();
    std::lock_guard lock(pending.mutex);
    if (pending.hide) number = pending.hide->first;
  }
  if (number) post_finish_hide(capsule, *number);
}

void request_recording_capsule_feedback(keyboard::ControllerPort& keyboard, std::uint8_t decision) {
  if (decision == 0) {
    keyboard.announce_capsule();
    recording_sound::trigger(recording_sound::Cue::Start);
    return;
  }
  log::debug(kTarget, "recording cue not requested",
             {{"operation", "recording_cue"},
              {"stage", "start"},
              {"outcome", "dropped"},
              {"reason", decision == 1 ? "duplicate_capsule_request" : "no_recording_entry"}});
}

}  // namespace parlino::voice_bar::web
