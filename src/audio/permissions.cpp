/*
 * Turns the system's raw microphone authorisation value into a status, gates capture on it and
 * starts the system's permission request. Each status check asks the platform authorizer anew, so
 * no answer is cached here. request_for_capture() checks, queues on a shared lock, checks again,
 * then waits for the system's callback and reads the status once more.
 * request_from_permission_page() starts the same kind of request and leaves the answer to a later
 * status().
 */
#include "audio/permissions.h"

#include <nlohmann/json.hpp>

#include "core/async_lock.h"
#include "core/channel.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "platform/audio.h"

namespace parlino::audio::permissions {

namespace pa = platform::audio;
using MA = MicrophoneAuthorization;

std::string_view json_name(MA a) {
  switch (a) {
    case MA::NotRequired: return "not_required";
    case MA::NotDetermined: return "not_determined";
    case MA::Authorized: return "authorized";
    case MA::Denied: return "denied";
    case MA::Restricted: return "restricted";
    case MA::Unavailable: return "unavailable";
  }
  return "unavailable";
}

std::string_view name(MA a) {
  switch (a) {
    case MA::NotRequired: return "NotRequired";
    case MA::NotDetermined: return "NotDetermined";
    case MA::Authorized: return "Authorized";
    case MA::Denied: return "Denied";
    case MA::Restricted: return "Restricted";
    case MA::Unavailable: return "Unavailable";
  }
  return "Unavailable";
}

void to_json(nlohmann::json& j, MA a) { j = std::string(json_name(a)); }

std::string display_text(const MicrophonePermissionError& e) {
  switch (e.status) {
    case MA::NotDetermined:
      return "microphone permission has not been requested; start a microphone test to grant access";
    case MA::Denied:
      return "microphone permission is denied; enable Parlino in System Settings > Privacy & Security > Microphone";
    case MA::Restricted: return "microphone access is restricted by the system; contact the device administrator";
    case MA::Unavailable: return "the system microphone authorization status is unavailable";
    case MA::NotRequired:
    case MA::Authorized: break;
  }
  return "microphone authorization failed";
}

// An absent value and a number outside 0 to 3 both become Unavailable, so an unknown value never
// counts as authorised.
MA from_raw(std::optional<int> raw) {
  if (!raw) return MA::Unavailable;
  switch (*raw) {
    case 0: return MA::NotDetermined;
    case 1: return MA::Restricted;
    case 2: return MA::Denied;
    case 3: return MA::Authorized;
    default: return MA::Unavailable;
  }
}

MA status() { return from_raw(pa::microphone_authorizer()->raw_status()); }

// NotDetermined is an error here too, because this check never prompts.
Result<void> require_authorized() {
  MA s = status();
  if (s != MA::Authorized) return fail(MicrophonePermissionError{s});
  return {};
}

namespace {

rt::AsyncMutex& request_lock() {
  static rt::AsyncMutex lock;
  return lock;
}

// Starts the system request; the receiver is signalled when the system answers, closed when it
// drops the request.
Result<rt::OneshotReceiver<std::monostate>> begin_request() {
  auto authorizer = pa::microphone_authorizer();
  auto usage = authorizer->usage_description();
  if (!usage || utf8::trim_whitespace(*usage).empty())
    return fail("microphone permission requires a bundled app with NSMicrophoneUsageDescription");
  if (!authorizer->media_type_available()) return fail("AVFoundation audio media type is unavailable");
  auto [tx, rx] = rt::oneshot<std::monostate>();
  struct Slot {
    std::mutex mutex;
    std::optional<rt::OneshotSender<std::monostate>> sender;
  };
  // Once this function returns, the callback holds the slot. If it is destroyed without having
  // run, the sender goes with it, and that is what closes the receiver.
  auto slot = std::make_shared<Slot>();
  slot->sender.emplace(std::move(tx));
  authorizer->request_access([slot] {
    // The first call takes the sender out under the mutex and a repeated call finds the slot
    // empty, so the answer is signalled at most once. The send happens after the mutex is
    // released.
    std::optional<rt::OneshotSender<std::monostate>> sender;
    {
      std::lock_guard lock(slot->mutex);
      if (slot->sender) {
        sender.emplace(std::move(*slot->sender));
        slot->sender.reset();
      }
    }
    if (sender) sender->send(std::monostate{});
  });
  return std::move(rx);
}

// The system's signal carries no verdict, so the outcome is read from status(). A false result is
// still a success: it means authorised without having been undetermined.
Result<bool> granted_or_error(bool prompted) {
  MA s = status();
  if (s == MA::Authorized) return prompted;
  return fail(MicrophonePermissionError{s});
}

}  // namespace

rt::Task<Result<bool>> request_for_capture() {
  if (!pa::microphone_authorizer()->media_type_available()) co_return fail(MicrophonePermissionError{MA::Unavailable});
  if (status() != MA::NotDetermined) co_return granted_or_error(false);
  auto guard = co_await request_lock().lock();
  // The previous lock holder may have got an answer while this call queued. It then returns
  // without a second prompt, and with true, since the status was undetermined on arrival.
  MA again = status();
  if (again != MA::NotDetermined) co_return granted_or_error(true);
  auto rx = PARLINO_CO_TRY(begin_request());
  // The outer result fails on the timeout; an empty inner one means that the callback went away
  // unanswered.
  auto answer = co_await rt::timeout(std::chrono::seconds(120), rx.recv());
  if (!answer)
    co_return fail(std::move(answer.error()).context("microphone permission request timed out; try again from settings"));
  if (!*answer) co_return fail("microphone permission request ended without a system response");
  co_return granted_or_error(true);
}

Result<void> request_from_permission_page() {
  // Dropping the receiver does not cancel the request. The caller learns only whether it could be
  // started.
  auto rx = PARLINO_TRY(begin_request());
  (void)rx;
  return {};
}

}  // namespace parlino::audio::permissions
