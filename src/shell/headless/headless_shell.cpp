/*
 * Plays a windowing system in memory: a window is a record that calls change, and monitors,
 * cursor, emitted events and scripted failures are plain fields of one State behind a mutex. Jobs
 * wait in a queue until pump() drains it on the calling thread; a queued job, an answer, an
 * emitted event or an exit notifies the condition variable that pump_until, run and
 * wait_for_events sleep on. Window events pass through State::window_event to the handler, with no
 * lock held, since handlers call back in. start() creates the configured windows, runs setup and
 * announces Ready; run() starts, pumps until an exit code is set and no job is left, then
 * announces Exit.
 */
#include "shell/headless/headless_shell.h"
#include "shell/job_queue.h"

#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "shell/asset_protocol.h"

namespace parlino::shell {
namespace {
}

class HeadlessWindow;

// Held by shared_ptr: App handles, answer sinks and queued termination jobs keep it alive, also
// past the shell's destructor. Windows point back to it weakly.
struct HeadlessShell::State : AppBackend, std::enable_shared_from_this<HeadlessShell::State> {
  ShellConfig config;
  Handlers handlers;
  // The thread that constructs the shell counts as the main one; create_window refuses any other.
  std::thread::id main_thread = std::this_thread::get_id();

  // Lock order: this mutex first, then a window's own mutex_, as HeadlessShell::record does. Code
  // that holds a window's mutex_ must not take this one.
  mutable std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  // A test or the loop waiting on `wake` sees a queued job: the wake-up takes the lock.
  JobQueue jobs{[this] {
    // Without the lock, a job queued between a waiter's check of has_jobs() and its sleep would
    // notify nobody, and the waiter would sleep on.
    std::lock_guard lock(mutex);
    wake.notify_all();
  }};
  // Empty while nothing has asked to exit; the first code given stays.
  std::optional<int> exit_code;
  bool termination_pending = false;
  std::vector<EmittedEvent> events;
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_by_label;
  // Atomic because answers_given() reads it without the lock; it is raised under the lock, so that
  // waiters on `wake` don't miss the change.
  std::atomic<std::size_t> answers{0};
  // Atomic because HeadlessWindow::theme reads it while holding the window's mutex_, where taking
  // `mutex` would reverse the lock order.
  std::atomic<Theme> system_theme{Theme::Light};
  std::vector<Monitor> screen{Monitor{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1}};  // guarded by `mutex`
  // An index into `screen`, which may be empty or past the end; primary_locked turns both into no
  // monitor.
  std::optional<std::size_t> primary = 0;
  Position cursor{960, 540};
  // Bare call names, matched without the window's label: "inner_size" fails that call on every
  // window.
  std::vector<std::string> failing;
  std::vector<std::string> calls;

  // Records a call; its scripted failure, if any.
  Result<void> note(std::string_view who, std::string_view call) {
    std::lock_guard lock(mutex);
    // Recorded before the failure is looked up, so a call scripted to fail is listed too.
    // inner_size on a window labelled main adds "main:inner_size".
    calls.push_back(fmt::format("{}:{}", who, call));
    if (std::ranges::find(failing, call) != failing.end()) return fail(fmt::format("scripted failure of {}", call));
    return {};
  }
  // The _locked methods expect the caller to hold `mutex`; taking it here again would lock it
  // twice on one thread.
  std::optional<Monitor> primary_locked() const {
    if (primary && *primary < screen.size()) return screen[*primary];
    return std::nullopt;
  }
  std::optional<Monitor> at_locked(Position p) const {
    // The right and bottom edges are outside: on a 1920 wide monitor at x 0, x 1919 is in and 1920
    // belongs to a neighbour starting there. Where monitors overlap, the first in the list wins.
    for (const auto& m : screen)
      if (p.x >= m.frame.x && p.x < m.frame.x + m.frame.width && p.y >= m.frame.y && p.y < m.frame.y + m.frame.height)
        return m;
    return std::nullopt;
  }

  Result<std::vector<Monitor>> monitors() const override {
    // The interface makes these queries const, yet note() appends to `calls`, hence the cast.
    // note() releases the mutex before returning, so it can be taken again below.
    PARLINO_TRY(const_cast<State*>(this)->note("screen", "monitors"));
    std::lock_guard lock(mutex);
    return screen;
  }
  Result<std::optional<Monitor>> primary_monitor() const override {
    PARLINO_TRY(const_cast<State*>(this)->note("screen", "primary_monitor"));
    std::lock_guard lock(mutex);
    return primary_locked();
  }
  Result<std::optional<Monitor>> monitor_from_point(Position p) const override {
    PARLINO_TRY(const_cast<State*>(this)->note("screen", "monitor_from_point"));
    std::lock_guard lock(mutex);
    return at_locked(p);
  }
  Result<Position> cursor_position() const override {
    PARLINO_TRY(const_cast<State*>(this)->note("screen", "cursor_position"));
    std::lock_guard lock(mutex);
    return cursor;
  }

  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread; }
  bool post(Job job) override { return jobs.post(std::move(job), is_main_thread()); }

  std::optional<Window> window(std::string_view label) const override;
  std::vector<Window> windows() const override;
  Result<Window> create_window(WindowOptions options) override;

  Result<void> emit(std::string_view event, const Json& payload, std::optional<std::string> target) override {
    std::lock_guard lock(mutex);
    // An unknown target fails before anything is recorded, so `events` holds no event for a window
    // that was missing when it was emitted.
    if (target && !windows_by_label.contains(*target))
      return fail(fmt::format("no window labelled {} to receive {}", *target, event));
    events.push_back({std::string(event), payload, std::move(target)});
    wake.notify_all();  // a test pumping until this event arrives wakes up
    return {};
  }

  void exit(int code) override {
    std::lock_guard lock(mutex);
    if (!exit_code) exit_code = code;
    wake.notify_all();
  }

  void reply_termination(bool terminate) override {
    bool was_pending;
    {
      std::lock_guard lock(mutex);
      // Taken and cleared in one step, so a second reply finds nothing pending. The lock ends with
      // this block because exit() takes the same mutex.
      was_pending = std::exchange(termination_pending, false);
    }
    if (was_pending && terminate) exit(0);
  }

  bool request_termination() override {
    // The job holds a shared_ptr to the state, which therefore outlives the wait in the queue.
    return jobs.post([self = shared_from_this()] { self->termination_requested(TerminationCause::Request); }, false);
  }
  void termination_requested(TerminationCause cause) {
    switch (application_termination_reply(cause)) {
      case TerminationReply::Now: exit(0); break;
      case TerminationReply::Cancel: break;
      // The decision stays open until reply_termination: true then exits with 0, false drops the
      // request.
      case TerminationReply::Later: {
        std::lock_guard lock(mutex);
        termination_pending = true;
        break;
      }
    }
  }

  void window_event(const std::shared_ptr<HeadlessWindow>& w, WindowEvent& event);
  // The map's reference may be the last one, so a caller that goes on using the window must hold
  // its own.
  void remove_window(std::string_view label) {
    std::lock_guard lock(mutex);
    windows_by_label.erase(std::string(label));
  }
  void focus_window(const std::shared_ptr<HeadlessWindow>& w);
};

// Calls that go through checked() are listed in `calls` and can be scripted to fail; the others
// just require that the window was not destroyed.
class HeadlessWindow final : public WindowBackend {
 public:
  HeadlessWindow(std::weak_ptr<HeadlessShell::State> shell, WindowOptions options)
      : shell_(std::move(shell)) {
    // The URL and visibility are read before `options` is moved into the record.
    record_.url = asset_url(options.url);
    record_.visible = options.visible;
    record_.options = std::move(options);
  }

  const std::string& label() const override { return record_.options.label; }
  std::string url() const override {
    std::lock_guard lock(mutex_);
    return record_.url;
  }
  Result<void> show() override { return set([](auto& r) { r.visible = true; }); }
  Result<void> hide() override { return set([](auto& r) { r.visible = false; }); }
  Result<void> minimize() override { return set([](auto& r) { r.minimized = true; }); }
  Result<void> unminimize() override { return set([](auto& r) { r.minimized = false; }); }
  Result<void> toggle_maximize() override { return set([](auto& r) { r.maximized = !r.maximized; }); }
  Result<bool> is_maximized() const override {
    PARLINO_TRY(live());
    std::lock_guard lock(mutex_);
    return record_.maximized;
  }
  // Nothing moves; the record counts the drags started.
  Result<void> start_dragging() override { return set([](auto& r) { ++r.drags; }); }
  Result<void> set_position(Position p) override {
    // Takes logical units and stores physical pixels, by the scale of the monitor the window is on
    // now, not the one it moves to. At scale 1.5, (100, 51) is stored as (150, 76), the fraction
    // cut. Read before set(), because monitor_now() locks the window's mutex_, which set() holds
    // while its function runs.
    const double scale = monitor_now().value_or(Monitor{}).scale;
    return set([&](auto& r) { r.position = Position{int(p.x * scale), int(p.y * scale)}; });
  }
  Result<std::optional<Rect>> monitor_work_area(MonitorChoice which) const override {
    PARLINO_TRY(live());
    auto s = shell_.lock();
    if (!s) return std::optional<Rect>();
    std::lock_guard lock(s->mutex);
    // A pointer outside every monitor gives no area, while a missing primary falls back to the
    // first monitor on the next line.
    auto m = which == MonitorChoice::UnderPointer ? s->at_locked(s->cursor) : s->primary_locked();
    if (!m && which == MonitorChoice::Primary && !s->screen.empty()) m = s->screen.front();
    if (!m) return std::optional<Rect>();
    // Physical to logical: a 2560x1440 work area at scale 2 is returned as 1280x720.
    const auto& a = m->work_area;
    return std::optional<Rect>(Rect{int(a.x / m->scale), int(a.y / m->scale), int(a.width / m->scale),
                                    int(a.height / m->scale)});
  }
  Result<double> scale_factor() const override {
    PARLINO_TRY(checked("scale_factor"));
    return monitor_now().value_or(Monitor{}).scale;
  }
  // Windows have no frame here, so the inner and outer positions are the same, as are the sizes. A
  // window that was never placed reports a default Position.
  Result<Position> inner_position() const override {
    PARLINO_TRY(checked("inner_position"));
    return record().position.value_or(Position{});
  }
  Result<Position> outer_position() const override {
    PARLINO_TRY(checked("outer_position"));
    return record().position.value_or(Position{});
  }
  Result<Size> inner_size() const override {
    PARLINO_TRY(checked("inner_size"));
    return size_now();
  }
  Result<Size> outer_size() const override {
    PARLINO_TRY(checked("outer_size"));
    return size_now();
  }
  Result<std::optional<Monitor>> current_monitor() const override {
    PARLINO_TRY(checked("current_monitor"));
    return monitor_now();
  }
  Result<void> set_inner_size(Size size) override {
    PARLINO_TRY(checked("set_inner_size"));
    return set([&](auto& r) { r.inner_size = size; });
  }
  // Stores physical pixels as given, where set_position scales first.
  Result<void> set_outer_position(Position p) override {
    PARLINO_TRY(checked("set_outer_position"));
    return set([&](auto& r) { r.position = p; });
  }
  Result<bool> is_minimized() const override {
    PARLINO_TRY(checked("is_minimized"));
    return record().minimized;
  }
  Result<void> set_focusable(bool focusable) override {
    PARLINO_TRY(checked("set_focusable"));
    return set([&](auto& r) { r.options.focusable = focusable; });
  }
  Result<void> set_always_on_top(bool on_top) override {
    PARLINO_TRY(checked("set_always_on_top"));
    return set([&](auto& r) { r.options.always_on_top = on_top; });
  }
  Result<void> set_ignore_cursor_events(bool ignore) override {
    PARLINO_TRY(checked("set_ignore_cursor_events"));
    return set([&](auto& r) { r.ignores_cursor = ignore; });
  }
  // Shows the window and counts the raise; `focused` stays as it was and no focus event is sent.
  Result<void> raise_without_focus() override {
    PARLINO_TRY(checked("raise_without_focus"));
    return set([](auto& r) {
      r.visible = true;
      ++r.raises;
    });
  }
  Result<void> watch_screen_presses(bool on) override {
    PARLINO_TRY(checked("watch_screen_presses"));
    return set([&](auto& r) { r.watches_screen_presses = on; });
  }
  Result<void> set_overlay_hints() override {
    PARLINO_TRY(checked("set_overlay_hints"));
    // Overlay hints imply always-on-top, so both fields are set.
    return set([](auto& r) { r.overlay = r.options.always_on_top = true; });
  }
  Result<void> focus() override {
    PARLINO_TRY(live());
    if (!record_.options.focusable) return {};  // such a window never takes the focus
    if (auto s = shell_.lock()) s->focus_window(self());
    return {};
  }
  // Asks rather than destroys: State::window_event destroys the window unless the handler prevents
  // the close. The result is success in both cases.
  Result<void> close() override {
    PARLINO_TRY(live());
    WindowEvent e(WindowEvent::Kind::CloseRequested);
    if (auto s = shell_.lock()) s->window_event(self(), e);
    return {};
  }
  Result<void> destroy() override {
    PARLINO_TRY(live());
    // Set before the Destroyed event goes out, so a handler that calls destroy() again gets an
    // error instead of a second event. The window also leaves the map first, so the handler no
    // longer finds it by label.
    destroyed_ = true;
    auto s = shell_.lock();
    if (!s) return {};
    s->remove_window(label());
    WindowEvent e(WindowEvent::Kind::Destroyed);
    s->window_event(self(), e);
    return {};
  }
  Result<void> set_title(std::string_view title) override {
    return set([&](auto& r) { r.options.title = std::string(title); });
  }
  Result<bool> is_visible() const override {
    PARLINO_TRY(live());
    return record_.visible;
  }
  Result<bool> is_focused() const override {
    PARLINO_TRY(live());
    return record_.focused;
  }
  Result<std::uint64_t> native_id() const override {
    PARLINO_TRY(live());
    return native_id_;
  }
  Result<Theme> theme() const override {
    PARLINO_TRY(live());
    std::lock_guard lock(mutex_);
    // The window's own theme wins over the system's; with neither a theme nor a shell left, the
    // answer is Light.
    if (record_.theme) return *record_.theme;
    auto s = shell_.lock();
    return s ? s->system_theme.load() : Theme::Light;
  }
  Result<void> set_theme(std::optional<Theme> theme) override {
    return set([&](auto& r) { r.theme = theme; });
  }
  Result<void> set_background_color(Rgba color) override {
    return set([&](auto& r) { r.background = color; });
  }
  Result<void> navigate(std::string_view url) override {
    PARLINO_TRY(live());
    // A refused URL leaves the record untouched. An allowed one replaces the recorded URL, without
    // the page_load calls that creation makes.
    if (!navigation_allowed(url)) return fail(fmt::format("navigation of window {} to {} refused", label(), url));
    return set([&](auto& r) { r.url = std::string(url); });
  }
  // The script is dropped; the call succeeds as long as the window was not destroyed.
  Result<void> eval(std::string) override { return live(); }
  bool queue_on_main(Job job) override {
    auto s = shell_.lock();
    return s && s->post(std::move(job));
  }

  // Returns a copy, so that callers such as monitor_now can let go of mutex_ before they take the
  // State's mutex.
  HeadlessWindowRecord record() const {
    std::lock_guard lock(mutex_);
    return record_;
  }
  void set_focused(bool focused) {
    std::lock_guard lock(mutex_);
    record_.focused = focused;
  }
  bool focused() const {
    std::lock_guard lock(mutex_);
    return record_.focused;
  }
  // Set by create_window right after construction; focus, close and destroy need it to pass the
  // window on. Weak, since a strong reference would keep the window alive forever.
  std::weak_ptr<HeadlessWindow> self_ref;

 private:
  Result<void> checked(std::string_view call) const {
    // Checked first, so a call on a destroyed window fails without being recorded or using the
    // script. Once the shell is gone, nothing is recorded and the call succeeds.
    PARLINO_TRY(live());
    if (auto s = shell_.lock()) return s->note(label(), call);
    return {};
  }
  // The monitor holding the window's position, else the primary one, else the first.
  std::optional<Monitor> monitor_now() const {
    auto s = shell_.lock();
    if (!s) return std::nullopt;
    // Copied before the State's mutex is taken, so the two locks are never held together here.
    const auto at = record().position;
    std::lock_guard lock(s->mutex);
    if (at)
      if (auto m = s->at_locked(*at)) return m;
    if (auto m = s->primary_locked()) return m;
    if (!s->screen.empty()) return s->screen.front();
    return std::nullopt;
  }
  // A size given to set_inner_size is physical and returned as it is. Otherwise the size from the
  // options is logical and gets scaled: 800x600 at scale 1.5 gives 1200x900.
  Size size_now() const {
    const auto r = record();
    if (r.inner_size) return *r.inner_size;
    const double scale = monitor_now().value_or(Monitor{}).scale;
    return Size{int(r.options.size.width * scale), int(r.options.size.height * scale)};
  }
  std::shared_ptr<HeadlessWindow> self() const { return self_ref.lock(); }
  Result<void> live() const {
    if (destroyed_) return fail(fmt::format("window {} was destroyed", record_.options.label));
    return {};
  }
  template <class F>
  Result<void> set(F f) {
    PARLINO_TRY(live());
    // `f` runs under mutex_, so it may change the record but must not call record(), focused() or
    // another method that locks.
    std::lock_guard lock(mutex_);
    f(record_);
    return {};
  }

  // Weak because the State's map owns the windows; a strong pointer back would keep both alive.
  std::weak_ptr<HeadlessShell::State> shell_;
  mutable std::mutex mutex_;
  HeadlessWindowRecord record_;
  bool destroyed_ = false;  // main thread only
  // Stands in for the windowing system's number: unique in the process, never 0.
  const std::uint64_t native_id_ = [] {
    static std::atomic<std::uint64_t> next{0x100000};
    // Incremented before it is returned, so the first window gets 0x100001.
    return ++next;
  }();
};

std::optional<Window> HeadlessShell::State::window(std::string_view label) const {
  std::lock_guard lock(mutex);
  auto it = windows_by_label.find(label);
  if (it == windows_by_label.end()) return std::nullopt;
  return Window(it->second);
}

std::vector<Window> HeadlessShell::State::windows() const {
  std::lock_guard lock(mutex);
  std::vector<Window> out;
  // In the order of the labels, the map's order, not that of creation.
  for (auto& [_, w] : windows_by_label) out.emplace_back(w);
  return out;
}

Result<Window> HeadlessShell::State::create_window(WindowOptions options) {
  if (!is_main_thread()) return fail("windows are created on the main thread");
  auto w = std::make_shared<HeadlessWindow>(weak_from_this(), std::move(options));
  w->self_ref = w;
  {
    std::lock_guard lock(mutex);
    // A duplicate label leaves the existing window in place and drops the new one before any
    // handler hears of it. The lock ends here because the page_load handlers below may look
    // windows up, and they find this one.
    if (!windows_by_label.emplace(w->label(), w).second)
      return fail(fmt::format("a window labelled {} already exists", w->label()));
  }
  Window handle(w);
  if (handlers.page_load) {
    // Nothing loads, so both phases are reported at once, before the caller has the handle.
    handlers.page_load(handle, PageLoadPhase::Started);
    handlers.page_load(handle, PageLoadPhase::Finished);
  }
  return handle;
}

void HeadlessShell::State::window_event(const std::shared_ptr<HeadlessWindow>& w, WindowEvent& event) {
  Window handle(w);
  App app(shared_from_this());
  if (handlers.window_event) handlers.window_event(app, handle, event);
  // Looked at after the handler ran, which is its chance to prevent the close. destroy() comes
  // back into this method with Destroyed, which doesn't match, so the nesting ends there. Its
  // result is dropped, as the handler may have destroyed the window itself.
  if (event.kind == WindowEvent::Kind::CloseRequested && !event.close_prevented()) (void)w->destroy();
}

void HeadlessShell::State::focus_window(const std::shared_ptr<HeadlessWindow>& w) {
  // Focusing the focused window sends no events.
  if (w->focused()) return;
  std::vector<std::shared_ptr<HeadlessWindow>> all;
  {
    std::lock_guard lock(mutex);
    // Copied so that handlers run without the lock; the shared pointers keep a window alive even
    // when a handler removes it meanwhile.
    for (auto& [_, other] : windows_by_label) all.push_back(other);
  }
  for (auto& other : all)
    if (other != w && other->focused()) {
      // The record changes before the event, so a handler that asks sees the new state. The losing
      // window hears first, then the gaining one.
      other->set_focused(false);
      auto lost = WindowEvent::focus(false);
      window_event(other, lost);
    }
  w->set_focused(true);
  auto gained = WindowEvent::focus(true);
  window_event(w, gained);
}

HeadlessShell::HeadlessShell(ShellConfig config, Handlers handlers) : state_(std::make_shared<State>()) {
  state_->config = std::move(config);
  state_->handlers = std::move(handlers);
}

HeadlessShell::~HeadlessShell() {
  // Done here rather than left to ~State, since an App or an answer sink may hold the state longer
  // than the shell lives.
  state_->jobs.stop();
  state_->release_application_state();
}

App HeadlessShell::app() { return App(state_); }

Result<void> HeadlessShell::start() {
  // Stops at the first window that fails; those already created stay. As create_window demands the
  // main thread, start() must run on the thread that built the shell.
  for (auto& options : state_->config.windows) PARLINO_TRY(state_->create_window(options));
  App a = app();
  if (state_->handlers.setup) {
    // A failed setup ends the start, and the Ready hooks don't run.
    if (auto r = state_->handlers.setup(a); !r) return fail(std::move(r.error()).context(kSetupFailed));
  }
  run_event(RunEvent::Ready);
  return {};
}

std::size_t HeadlessShell::pump() { return state_->jobs.drain(); }

bool HeadlessShell::pump_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::size_t answers, emitted;
    {
      std::lock_guard lock(state_->mutex);
      // Both counts are taken before pumping. If they are 2 and a job raises the answers to 3
      // during pump(), the wait below sees 3 != 2 and returns at once, and done() is asked again.
      answers = state_->answers;
      emitted = state_->events.size();
    }
    pump();
    // Asked without the lock, so `done` may call events(), record() and the like.
    if (done()) return true;
    std::unique_lock lock(state_->mutex);
    if (!state_->wake.wait_until(lock, deadline, [&] {
          return state_->jobs.has_jobs() || state_->answers != answers || state_->events.size() != emitted;
        })) {
      lock.unlock();
      // At the deadline the queue is drained once more and `done` has the last word, so the call
      // can still return true.
      pump();
      return done();
    }
  }
}

Result<int> HeadlessShell::run() {
  PARLINO_TRY(start());
  for (;;) {
    pump();
    std::unique_lock lock(state_->mutex);
    state_->wake.wait(lock, [&] { return state_->jobs.has_jobs() || state_->exit_code; });
    // An exit code alone doesn't end the loop: jobs still queued are pumped first.
    if (state_->exit_code && !state_->jobs.has_jobs()) break;
  }
  set_application_termination_handler(nullptr);
  run_event(RunEvent::Exit);
  state_->jobs.stop();
  std::lock_guard lock(state_->mutex);
  // Set, because the loop ends with a code present and nothing clears it.
  return *state_->exit_code;
}

std::future<Answer> HeadlessShell::invoke(std::string_view label, std::string command, Json args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  // The count and the answer change together under the lock, so that a test pumping until the
  // answer arrives, which reads the count under it, either sees both or wakes up for both.
  auto sink = [promise, state = state_](bool ok, AnswerValue value) {
    std::lock_guard lock(state->mutex);
    ++state->answers;
    // Binary answers travel beside a null JSON value; all others are JSON with no bytes.
    if (auto* bytes = std::get_if<Bytes>(&value))
      promise->set_value(Answer{ok, nullptr, std::move(*bytes)});
    else
      promise->set_value(Answer{ok, std::move(std::get<Json>(value)), std::nullopt});
    state->wake.notify_all();
  };
  auto w = state_->window(label);
  if (!w) {
    // The future is ready at once with ok false, and the answer count is not raised.
    promise->set_value(Answer{false, fmt::format("no window labelled {}", label), std::nullopt});
    return future;
  }
  // `command` is copied because the invocation and its responder both need it. The sink holds the
  // state, so an answer given after the shell is gone still finds the mutex and the count.
  Invocation inv{command, std::move(args), *w, app(), Responder(command, std::move(sink))};
  // The window's URL at this moment, so an invocation after navigate() counts as coming from the
  // new page.
  deliver_invocation(state_->handlers, std::move(inv), w->url());
  return future;
}

std::size_t HeadlessShell::answers_given() const { return state_->answers; }

void HeadlessShell::window_event(std::string_view label, WindowEvent event) {
  auto w = state_->window(label);
  if (!w) return;
  std::shared_ptr<HeadlessWindow> backend;
  {
    std::lock_guard lock(state_->mutex);
    backend = state_->windows_by_label.find(label)->second;
  }
  // Recorded before the handler runs, so is_focused() agrees with the event. Other windows keep
  // their focus here, unlike in State::focus_window.
  if (event.kind == WindowEvent::Kind::Focused) backend->set_focused(event.focused);
  state_->window_event(backend, event);
}

bool HeadlessShell::shortcut(std::string_view label, std::string_view chord) {
  auto w = state_->window(label);
  // False also when the window or the handler is missing; otherwise the handler decides.
  if (!w || !state_->handlers.shortcut) return false;
  App a = app();
  return state_->handlers.shortcut(a, *w, chord);
}

void HeadlessShell::run_event(RunEvent event) {
  App a = app();
  for (auto& hook : state_->handlers.run_event) hook(a, event);
}

void HeadlessShell::set_monitor(std::optional<Rect> area) {
  std::lock_guard lock(state_->mutex);
  state_->screen.clear();
  // One monitor at scale 1 whose work area is its whole frame; without an area there is no
  // monitor, and index 0 then yields no primary.
  if (area) state_->screen.push_back(Monitor{*area, *area, 1});
  state_->primary = 0;
}

void HeadlessShell::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) {
  std::lock_guard lock(state_->mutex);
  state_->screen = std::move(monitors);
  // Taken unchecked: with two monitors, a primary of 2 reads as none.
  state_->primary = primary;
}

void HeadlessShell::set_cursor(Position physical) {
  std::lock_guard lock(state_->mutex);
  state_->cursor = physical;
}

void HeadlessShell::fail_calls(std::vector<std::string> names) {
  std::lock_guard lock(state_->mutex);
  // Replaces the earlier list, so an empty one ends the scripted failures.
  state_->failing = std::move(names);
}

std::vector<std::string> HeadlessShell::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

void HeadlessShell::set_system_theme(Theme theme) {
  // Setting the theme already in force sends no events.
  if (state_->system_theme.exchange(theme) == theme) return;
  std::vector<std::shared_ptr<HeadlessWindow>> all;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [_, w] : state_->windows_by_label) all.push_back(w);
  }
  for (auto& w : all) {
    auto event = WindowEvent::theme_changed(theme);
    // Windows with a theme of their own are told as well, although their theme() doesn't change.
    state_->window_event(w, event);
  }
}

// Decides at once on the calling thread, with Signal as the cause, whereas
// State::request_termination queues a job with Request.
void HeadlessShell::request_termination() { state_->termination_requested(TerminationCause::Signal); }

std::vector<EmittedEvent> HeadlessShell::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

bool HeadlessShell::wait_for_events(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mutex);
  // Counts all events since the shell was made, as none are removed. It doesn't pump, so events
  // still missing must come from another thread.
  return state_->wake.wait_for(lock, bound, [&] { return state_->events.size() >= count; });
}

std::optional<HeadlessWindowRecord> HeadlessShell::record(std::string_view label) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->windows_by_label.find(label);
  if (it == state_->windows_by_label.end()) return std::nullopt;
  // Takes the window's mutex_ under the State's, the one order allowed. A destroyed window has
  // left the map and gives no record.
  return it->second->record();
}

std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lock(state_->mutex);
  return state_->exit_code;
}

}  // namespace parlino::shell
