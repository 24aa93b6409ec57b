/*
 * Carries a quit through a gate guarded by one mutex: requested, saving, saved, approving, and
 * back to idle on a cancellation. The shell's handler opens the gate and sends the id to the
 * controller, which comes back through prepare_shutdown, then complete_after_controller or
 * cancel_shutdown. Page acknowledgements arrive as commands, change the gate and wake the waiting
 * handshake. The mutex is released before every suspension, so each later step checks the id again
 * before it acts. Both replies to a deferred request are given on the main thread from the event
 * loop.
 */
#include "app/quit_coordination.h"

#include <limits>
#include <mutex>
#include <set>
#include <vector>

#include "app/termination_protocol.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/wake_signal.h"

namespace parlino::app::quit_coordination {
namespace {

namespace tp = termination_protocol;
using shell::Json;

constexpr std::string_view kLog = "parlino_client::app::macos_termination";
constexpr std::string_view kLockUnavailable = "termination save lock unavailable";
constexpr std::string_view kNoRunLoop = "macOS main run loop is unavailable";

struct Shared {
  std::mutex mutex;  // guards the members below
  tp::QuitGate gate;
  // Starts at 0, so the first request gets id 1.
  std::uint64_t last_id = 0;
  // The request started by a signal: it goes on whatever the pages answer.
  std::optional<std::uint64_t> signalled;
  // Woken on every counted acknowledgement and cancellation; a stored wake-up only re-checks.
  rt::WakeSignal changed;
};

// The managed state: registered once by install.
struct Termination {
  std::shared_ptr<Shared> shared;
};

void log_quit(log::Level level, std::string_view message, std::string_view stage, std::vector<log::Field> fields = {}) {
  fields.insert(fields.begin(), {{"operation", "macos_quit"}, {"quit_stage", stage}});
  log::emit(level, kLog, std::string(message), std::move(fields));
}

// The id travels as decimal text because a JavaScript number cannot hold every 64-bit integer
// exactly; acknowledge parses the same form back.
Json quit_request(std::uint64_t id) { return Json{{"requestId", std::to_string(id)}}; }

Result<std::shared_ptr<Shared>> shared_of(const shell::App& app) {
  auto termination = app.state<Termination>();
  if (!termination) return fail(kUnavailable);
  return termination->shared;
}

// Opens the gate for a new quit and defers the answer. While a quit is in progress, another
// request joins it: no new id is made and nothing more is sent to the controller.
shell::TerminationReply on_termination_request(const std::shared_ptr<Shared>& shared,
                                               const rt::Sender<tray::TrayAction>& sender,
                                               shell::TerminationCause cause) {
  const bool signal = cause == shell::TerminationCause::Signal;
  std::uint64_t id;
  {
    std::lock_guard lock(shared->mutex);
    if (!shared->gate.idle()) {
      // A signal that arrives during an ordinary quit upgrades that quit, so prepare_shutdown will
      // let it go on even when a page fails to save.
      if (signal) shared->signalled = shared->gate.id();
      return shell::TerminationReply::Later;
    }
    // After the largest 64-bit value the count restarts at 1, skipping 0.
    id = shared->last_id == std::numeric_limits<std::uint64_t>::max() ? 1 : shared->last_id + 1;
    shared->last_id = id;
    // The gate is set before the send below, since the controller may start the handshake for this
    // id as soon as the message arrives.
    shared->gate.set(tp::Requested{id});
    shared->signalled = signal ? std::optional(id) : std::nullopt;
  }
  log_quit(log::Level::Info, "macOS termination requested", "native_request",
           {{"quit_request_id", id}, {"outcome", "scheduled"}});
  // With the controller's channel closed nobody would answer a deferred request, so the gate is
  // cancelled and the shell is answered directly: Now for a signal, Cancel otherwise.
  if (sender.send(tray::action::Quit{std::to_string(id)})) return shell::TerminationReply::Later;
  {
    std::lock_guard lock(shared->mutex);
    (void)shared->gate.cancel(id);
  }
  return signal ? shell::TerminationReply::Now : shell::TerminationReply::Cancel;
}

// Failed covers both a page that reported a failed save and a request that is no longer in the
// saving state.
enum class WaitEnd { Done, Failed, TimedOut };

// After the pages were asked: waits for every acknowledgement until the deadline.
rt::Task<Result<WaitEnd>> await_acknowledgements(std::shared_ptr<Shared> shared, std::uint64_t id, rt::Clock::time_point deadline) {
  for (;;) {
    {
      // The lock lives only in this block, so it is not held across the wait below, when
      // acknowledgements need it.
      std::lock_guard lock(shared->mutex);
      auto* saving = shared->gate.saving(id);
      // A cancellation has taken the gate out of saving for this id, so there is nothing left to
      // wait for.
      if (!saving) co_return WaitEnd::Failed;
      if (saving->failed) {
        log_quit(log::Level::Warn, "macOS quit cancelled after a renderer save failure", "prepare_failed",
                 {{"quit_request_id", id}, {"outcome", "write_failed"}});
        co_return WaitEnd::Failed;
      }
      if (saving->waiting.empty()) co_return WaitEnd::Done;
    }
    const auto now = rt::Clock::now();
    // The deadline is a fixed point in time, so wake-ups do not extend it: an acknowledgement
    // after 2 of the 5 seconds leaves 3 for the others.
    if (now >= deadline) co_return WaitEnd::TimedOut;
    auto woken = co_await rt::timeout(deadline - now, shared->changed.wait());
    if (!woken) {
      if (woken.error().find<rt::Elapsed>()) co_return WaitEnd::TimedOut;
      co_return fail(std::move(woken.error()));
    }
  }
}

// The handshake's outcome before the signal rule applies.
rt::Task<Result<bool>> save_handshake(shell::App app, std::shared_ptr<Shared> shared, std::uint64_t id) {
  // A window whose listening state is unknown counts as listening, so it is asked to save rather
  // than skipped.
  std::vector<std::string> participants;
  // A page that does not listen for the request (not loaded yet, or without a quit guard) has
  // nothing to save and could never answer.
  for (const auto& window : app.windows())
    if (is_participant(window.label()) && window.page_listens(kPrepareQuitEvent).value_or(true))
      participants.push_back(window.label());
  {
    std::lock_guard lock(shared->mutex);
    // The gate must know the participants before the first event goes out; an acknowledgement that
    // came earlier would find no saving entry and would not be counted.
    if (!shared->gate.begin_save(id, participants)) co_return false;
  }
  const Json payload = quit_request(id);
  log_quit(log::Level::Info, "macOS renderer save handshake started", "prepare",
           {{"quit_request_id", id}, {"quit_participants", participants.size()}});
  for (const auto& label : participants) {
    log_quit(log::Level::Info, "macOS renderer save requested", "prepare_window", {{"quit_request_id", id}, {"quit_window", label}});
    if (auto emitted = app.emit_to(label, kPrepareQuitEvent, payload); !emitted) co_return fail(std::move(emitted.error()));
  }
  // One limit covers all pages together and starts once the last of them has been asked.
  const auto waited = co_await await_acknowledgements(shared, id, rt::Clock::now() + kSaveLimit);
  if (!waited) co_return fail(kCouldNotSave);
  if (*waited == WaitEnd::TimedOut) {
    // Names each window that has not answered; the lookup is repeated because the request may have
    // been cancelled since the wait ended.
    std::lock_guard lock(shared->mutex);
    if (auto* saving = shared->gate.saving(id))
      for (const auto& label : saving->waiting)
        log_quit(log::Level::Warn, "macOS renderer save acknowledgment timed out", "prepare_timeout",
                 {{"quit_request_id", id}, {"quit_window", label}, {"outcome", "timeout"}});
    co_return fail(kStillSaving);
  }
  if (*waited == WaitEnd::Failed) co_return fail(kCouldNotSave);
  {
    // The lock was released after the wait reported Done, so the state is checked again: a
    // cancellation in between must not be overwritten by Saved.
    std::lock_guard lock(shared->mutex);
    auto* saving = shared->gate.saving(id);
    if (!saving || saving->failed || !saving->waiting.empty()) co_return fail(kSuperseded);
    shared->gate.set(tp::Saved{id});
  }
  log_quit(log::Level::Info, "macOS renderer saves completed", "prepared", {{"quit_request_id", id}});
  co_return true;
}

// Adapts the controller's text ids to the numeric functions of this namespace; text that does not
// parse is refused before the gate is touched.
class ControllerPort final : public tray::Termination {
 public:
  explicit ControllerPort(shell::App app) : app_(std::move(app)) {}
  Result<void> request_quit() override { return quit_coordination::request_quit(app_); }
  rt::Task<Result<bool>> prepare_shutdown(std::string request_id) override {
    auto id = parse_request_id(request_id);
    if (!id) co_return fail(kInvalidRequest);
    co_return co_await quit_coordination::prepare_shutdown(app_, *id);
  }
  Result<void> cancel_shutdown(const std::string& request_id) override {
    auto id = parse_request_id(request_id);
    if (!id) return fail(kInvalidRequest);
    return quit_coordination::cancel_shutdown(app_, *id);
  }

 private:
  shell::App app_;
};

// Counts one page's answer. A repeated or late one erases nothing from the waiting set, so it
// changes no state and wakes nobody, yet still succeeds. One negative answer fails the whole
// request: with main and settings waiting, a false from settings ends the wait without main.
shell::CommandResult<void> acknowledge(const shell::App& app, const shell::Window& caller, const std::string& text, bool saved) {
  using shell::CommandError;
  if (!is_participant(caller.label())) return std::unexpected(CommandError(std::string(kWindowRefused)));
  const auto id = parse_request_id(text);
  if (!id) return std::unexpected(CommandError(std::string(kInvalidRequest)));
  auto shared = shared_of(app);
  if (!shared) return std::unexpected(CommandError(std::string(kUnavailable)));
  bool ready = false;
  {
    std::lock_guard lock((*shared)->mutex);
    if (auto* saving = (*shared)->gate.saving(*id); saving && saving->waiting.erase(caller.label()) == 1) {
      if (!saved) saving->failed = true;
      ready = true;
    }
  }
  // Notified after the lock is released, so the woken handshake can take it at once.
  if (ready) (*shared)->changed.notify();
  log_quit(log::Level::Info, "macOS renderer save acknowledged", "ack",
           {{"quit_request_id", *id}, {"quit_window", caller.label()}, {"saved", saved}, {"ready", ready}});
  return {};
}

}  // namespace

std::optional<std::uint64_t> parse_request_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = std::uint64_t(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit 5
    // gives exactly the 64-bit maximum and passes; a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_participant(std::string_view label) { return label == "main" || label == "settings" || label == "assistant"; }

Result<void> install(const shell::App& app, rt::Sender<tray::TrayAction> sender) {
  if (!app.is_main_thread()) return fail("macOS termination setup requires the main thread");
  auto shared = std::make_shared<Shared>();
  // Registration comes first, so a second install fails here and leaves the handler already in
  // place untouched.
  if (!app.manage(std::make_shared<Termination>(Termination{shared})))
    return fail("macOS termination coordination is already installed");
  log_quit(log::Level::Info, "macOS termination policy installed", "installed");
  shell::set_application_termination_handler(std::make_shared<const shell::TerminationHandler>(
      [shared, sender = std::move(sender)](shell::TerminationCause cause) {
        return on_termination_request(shared, sender, cause);
      }));
  return {};
}

bool is_pending(const shell::App& app) {
  auto termination = app.state<Termination>();
  if (!termination) return false;
  std::lock_guard lock(termination->shared->mutex);
  return !termination->shared->gate.idle();
}

// Leaves the gate alone; it is opened only when the shell calls the termination handler.
Result<void> request_quit(const shell::App& app) {
  PARLINO_TRY(shared_of(app));
  log_quit(log::Level::Info, "termination requested; the shell asks the handler from its event loop", "menu_request");
  if (!app.request_termination()) return fail(kNoRunLoop);
  return {};
}

rt::Task<Result<bool>> prepare_shutdown(shell::App app, std::uint64_t id) {
  auto shared = shared_of(app);
  if (!shared) co_return fail(std::move(shared.error()));
  auto outcome = co_await save_handshake(app, *shared, id);
  // Taken after the handshake, so a signal that arrived while the pages were saving is seen too.
  // The gate must still hold this id, which keeps a cancelled quit from being revived.
  std::lock_guard lock((*shared)->mutex);
  // A signal cannot be refused: the quit goes on, the pages' answers stay in the log.
  if ((*shared)->signalled == id && (*shared)->gate.id() == id && !(outcome && *outcome)) {
    (*shared)->gate.set(tp::Saved{id});
    log_quit(log::Level::Warn, "quit continues after a signal although a window did not save", "prepared",
             {{"quit_request_id", id}, {"error", outcome ? std::string("not saved") : outcome.error().message()}});
    co_return true;
  }
  co_return outcome;
}

Result<void> cancel_shutdown(const shell::App& app, std::uint64_t id) {
  auto shared = PARLINO_TRY(shared_of(app));
  log_quit(log::Level::Info, "macOS termination cancellation scheduled", "cancel_scheduled", {{"quit_request_id", id}});
  // The gate is checked when the action runs, not when it is scheduled, so a second cancellation
  // of the same id finds it idle and sends no second reply.
  return on_run_loop(app, [app, shared, id] {
           {
             std::lock_guard lock(shared->mutex);
             if (shared->gate.id() != id) return;
             shared->gate.set(tp::Idle{});
           }
           (void)app.emit(kQuitCancelledEvent, quit_request(id));
           log_quit(log::Level::Info, "macOS termination cancellation replied", "reply_no",
                    {{"quit_request_id", id}, {"outcome", "cancelled"}});
           app.reply_termination(false);
           // Wakes a handshake still waiting for pages; it finds its saving entry gone and ends
           // without using up its time limit.
           shared->changed.notify();
         })
      .context("could not dispatch cancellation of macOS termination");
}

Result<bool> complete_after_controller(const shell::App& app) {
  auto shared = PARLINO_TRY(shared_of(app));
  std::uint64_t id;
  {
    std::lock_guard lock(shared->mutex);
    auto* saved = std::get_if<tp::Saved>(&shared->gate.state());
    if (!saved) return false;
    id = saved->id;
    // Leaving Saved makes a repeated call return false instead of scheduling a second approval.
    shared->gate.set(tp::Approving{id});
  }
  PARLINO_TRY(on_run_loop(app, [app, shared, id] {
                {
                  std::lock_guard lock(shared->mutex);
                  auto* approving = std::get_if<tp::Approving>(&shared->gate.state());
                  // A cancellation that ran first has set the gate to idle, and the positive reply
                  // is then withheld.
                  if (!approving || approving->id != id) return;
                }
                log_quit(log::Level::Info, "macOS termination approved", "reply_yes",
                         {{"quit_request_id", id}, {"outcome", "completed"}});
                app.reply_termination(true);
              }).context("could not dispatch approval of macOS termination"));
  return true;
}

Result<void> on_run_loop(const shell::App& app, std::move_only_function<void()> action) {
  // The move-only action sits in a shared slot, which keeps the posted lambda copyable; the
  // exchange empties the slot, so a second call finds nothing to run.
  auto slot = std::make_shared<std::optional<std::move_only_function<void()>>>(std::move(action));
  const bool posted = app.post([app, slot] {
    auto taken = std::exchange(*slot, std::nullopt);
    if (!taken || !app.is_main_thread()) return;
    (*taken)();
  });
  // Success means only that the action was posted; its running, or being dropped, is not reported
  // to the caller.
  if (!posted) return fail(kNoRunLoop);
  return {};
}

std::shared_ptr<tray::Termination> controller_port(shell::App app) { return std::make_shared<ControllerPort>(std::move(app)); }

void register_commands(shell::Dispatcher& d) {
  using namespace shell;
  d.add("macos_quit_ack", Mode::Inline,
        [](App app, Window caller, std::string request_id, bool saved) { return acknowledge(app, caller, request_id, saved); },
        app_handle(), calling_window(), arg<std::string>("requestId"), arg<bool>("saved"));
}

}  // namespace parlino::app::quit_coordination
