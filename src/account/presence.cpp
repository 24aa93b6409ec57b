/*
 * Runs one coroutine that posts heartbeats and prewarm requests for the signed-in account.
 * PresenceService::send() puts a reason into the shared Reasons channel, and the Loop takes it
 * from there, next to session changes and its own heartbeat deadline. Events are handled one after
 * another, so the Loop's fields need no lock, while Reasons is locked because senders may be on
 * other threads. start() must come before send(), which otherwise returns false and queues
 * nothing. Destroying the service closes the channel, and that ends the loop.
 */
#include "account/presence.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <deque>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "net/backend_error.h"
#include "auth/session_changed.h"
#include "core/runtime.h"

namespace parlino::account::presence {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPresencePath = "/v1/presence";
constexpr std::string_view kPrewarmPath = "/v1/prewarm";
constexpr std::string_view kClient = "desktop";
constexpr auto kRequestTimeout = 5s;
constexpr auto kBeatInterval = 90s;
constexpr auto kUnreachedInterval = 15s;
constexpr auto kPrewarmDebounce = 10s;
constexpr std::size_t kReasonCapacity = 16;

}  // namespace

// A broadcast channel with one subscriber: bounded, dropping the oldest reason when full.
struct PresenceService::Reasons {
  // Guards every other field here; start() takes it as well to set `subscribed`.
  std::mutex m;
  std::deque<PresenceReason> queue;
  bool subscribed = false;
  bool closed = false;
  std::shared_ptr<rt::detail::Wakeup> waiter;

  bool send(PresenceReason reason) {
    std::shared_ptr<rt::detail::Wakeup> wake;
    {
      std::lock_guard lock(m);
      if (!subscribed || closed) return false;
      if (queue.size() == kReasonCapacity) queue.pop_front();
      queue.push_back(reason);
      // The waiter is moved out under the lock and notified after it is released, so the woken
      // receiver does not run into a mutex still held here. Moving also empties the slot, so a
      // wakeup is notified once at most.
      wake = std::move(waiter);
    }
    if (wake) wake->notify();
    return true;
  }

  void close() {
    std::shared_ptr<rt::detail::Wakeup> wake;
    {
      std::lock_guard lock(m);
      // Reasons already queued stay: recv() looks at the queue before `closed` and hands them out
      // first.
      closed = true;
      wake = std::move(waiter);
    }
    if (wake) wake->notify();
  }

  // A queued reason now, if any; none when nothing is queued.
  std::optional<PresenceReason> try_recv() {
    std::lock_guard lock(m);
    if (queue.empty()) return std::nullopt;
    auto reason = queue.front();
    queue.pop_front();
    return reason;
  }

  // The next reason; none once closed. Cancel-safe: nothing is taken by a cancelled receive.
  rt::Task<std::optional<PresenceReason>> recv() {
    for (;;) {
      auto wakeup = std::make_shared<rt::detail::Wakeup>();
      {
        std::lock_guard lock(m);
        if (!queue.empty()) {
          auto reason = queue.front();
          queue.pop_front();
          co_return reason;
        }
        if (closed) co_return std::nullopt;
        // Registered under the same lock that found the queue empty, so a send() right after the
        // unlock finds this waiter. There is one slot, hence one receiver at a time. A cancelled
        // receive leaves its wakeup behind, which the next one overwrites; a reason sent in
        // between stays queued.
        waiter = wakeup;
      }
      // A wakeup carries no reason, so the loop goes round and looks at the queue again.
      co_await rt::detail::Wakeup::wait(wakeup);
      co_await rt::detail::cancellation_point();
    }
  }
};

namespace {

enum class Event { None, Reason, Changed, Timer, Closed };

class Loop {
 public:
  Loop(std::shared_ptr<auth::AuthManager> manager, auth::SessionManager session,
       std::shared_ptr<PresenceService::Reasons> reasons)
      : manager_(std::move(manager)), session_(std::move(session)), reasons_(std::move(reasons)) {}

  rt::Task<void> run() {
    // The first heartbeat falls one full interval after the start, not at once.
    deadline_ = rt::Clock::now() + kBeatInterval;
    for (;;) {
      Event event = take_ready();
      if (event == Event::None) event = co_await wait_event();
      switch (event) {
        case Event::Reason: co_await maybe_prewarm(reason_); break;
        case Event::Changed: co_await maybe_prewarm(PresenceReason::LoginRecovery); break;
        case Event::Timer: co_await heartbeat(); break;
        case Event::None:
        case Event::Closed: co_return;
      }
    }
  }

 private:
  // One of the events that are ready now, examined in random order; None when none is.
  Event take_ready() {
    std::array<Event, 3> order{Event::Reason, Event::Changed, Event::Timer};
    // With a fixed order, a source that is always ready could keep the later ones from being
    // served. The search stops at the first hit, and what was not reached stays pending for the
    // next pass.
    std::shuffle(order.begin(), order.end(), random_);
    for (Event event : order) {
      if (event == Event::Reason) {
        if (auto reason = reasons_->try_recv()) {
          reason_ = *reason;
          return event;
        }
      } else if (event == Event::Changed) {
        if (session_.session_changed().try_take()) return event;
      } else if (rt::Clock::now() >= deadline_) {
        return event;
      }
    }
    return Event::None;
  }

  rt::Task<Event> wait_event() {
    using namespace boost::asio::experimental::awaitable_operators;
    // The first operand to finish wins and the others are cancelled; index() follows the order of
    // the operands, so reordering them means changing the checks below.
    auto woken = co_await (reasons_->recv() || session_.session_changed().notified() || rt::sleep_until(deadline_));
    if (woken.index() == 1) co_return Event::Changed;
    if (woken.index() == 2) co_return Event::Timer;
    auto reason = std::get<0>(woken);
    if (!reason) co_return Event::Closed;  // the service is gone
    reason_ = *reason;
    co_return Event::Reason;
  }

  // Whether a session is saved, as known for the account's revision: a sign-in or sign-out moves the
  // revision, so a heartbeat signed out reads the keyring at most once per revision, never per beat.
  bool signed_in() const {
    const auto saved = session_.saved_refresh_token_present();
    return saved && *saved;
  }

  rt::Task<void> heartbeat() {
    // Stays false when signed out, so no request is made and the usual 90 s delay applies.
    bool reached = false;
    rt::Clock::duration delay = kBeatInterval;
    if (signed_in()) {
      const nlohmann::json body{{"client", kClient}};
      auto answer = co_await manager_->request_stream(auth::AuthorizedCall{auth::kPost, std::string(kPresencePath), auth::json_body(body)}.within(kRequestTimeout));
      // Any status from the service counts as reached: a 500 keeps the 90 s interval, while a
      // timeout without an answer retries after 15 s.
      reached = answer || is_backend_response(answer.error());
      if (!reached) delay = kUnreachedInterval;
    }
    // An empty optional does not equal false, so the very first heartbeat is never taken for a
    // recovery.
    if (reached && last_beat_reached_ == false) co_await maybe_prewarm(PresenceReason::NetworkRecovery);
    last_beat_reached_ = reached;
    // Measured from the end of the heartbeat, including the time its requests took.
    deadline_ = rt::Clock::now() + delay;
  }

  rt::Task<void> maybe_prewarm(PresenceReason reason) {
    if (prewarm_disabled_ || !signed_in()) co_return;
    // Taken before the request, so the debounce runs from its start, and stored only on success,
    // so a failure does not hold back the next reason. After a success at 0 s, a reason at 6 s is
    // dropped and one at 10 s goes out.
    const auto now = rt::Clock::now();
    if (last_prewarm_ && now - *last_prewarm_ < kPrewarmDebounce) co_return;
    const nlohmann::json body{{"client", kClient}, {"reason", wire_name(reason)}};
    auto answer = co_await manager_->request_stream(auth::AuthorizedCall{auth::kPost, std::string(kPrewarmPath), auth::json_body(body)}.within(kRequestTimeout));
    if (answer)
      last_prewarm_ = now;
    else if (is_unsupported(answer.error()))
      prewarm_disabled_ = true;
  }

  std::shared_ptr<auth::AuthManager> manager_;
  auth::SessionManager session_;
  std::shared_ptr<PresenceService::Reasons> reasons_;
  std::minstd_rand random_{std::random_device{}()};
  PresenceReason reason_ = PresenceReason::Startup;
  rt::Clock::time_point deadline_;
  std::optional<bool> last_beat_reached_;
  std::optional<rt::Clock::time_point> last_prewarm_;
  bool prewarm_disabled_ = false;
};

rt::Task<void> run_loop(std::shared_ptr<Loop> loop) { co_await loop->run(); }

}  // namespace

std::string_view wire_name(PresenceReason reason) {
  switch (reason) {
    case PresenceReason::Startup: return "startup";
    case PresenceReason::LoginRecovery: return "login_recovery";
    case PresenceReason::SystemWake: return "system_wake";
    case PresenceReason::NetworkRecovery: return "network_recovery";
  }
  return "startup";
}

bool is_backend_response(const Error& error) { return error.find<net::BackendHttpError>() != nullptr; }

bool is_unsupported(const Error& error) {
  // Searches the whole error chain, since the backend error may be wrapped in others.
  for (const auto& link : error.links())
    if (const auto* backend = link.get<net::BackendHttpError>())
      if (backend->status == 404 || backend->status == 405 || backend->status == 501) return true;
  return false;
}

PresenceService::PresenceService(std::shared_ptr<auth::AuthManager> manager, auth::SessionManager session)
    : manager_(std::move(manager)), session_(std::move(session)), reasons_(std::make_shared<Reasons>()) {}

// The loop shares ownership of the channel, so it can still read it after the service is gone.
PresenceService::~PresenceService() { reasons_->close(); }

void PresenceService::start() {
  {
    // Test and set happen under one lock, so of two concurrent calls only one spawns a loop. The
    // flag is never cleared.
    std::lock_guard lock(reasons_->m);
    if (reasons_->subscribed) return;
    reasons_->subscribed = true;
  }
  rt::spawn(run_loop(std::make_shared<Loop>(manager_, session_, reasons_)));
}

bool PresenceService::send(PresenceReason reason) const { return reasons_->send(reason); }

}  // namespace parlino::account::presence
