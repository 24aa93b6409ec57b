// The bounded accessibility conversation every native read of target capture goes through: a
// query with a deadline and an optional cancel callback, typed value readers with size limits,
// rectangle predicates, the status-code translation, failure kinds and the main-thread hand-off.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bound_scale.h"
#include "core/error.h"
#include "platform/accessibility.h"

namespace parlino::context {

namespace ax = platform::ax;
using Instant = std::chrono::steady_clock::time_point;
using KeepGoing = std::shared_ptr<const std::function<bool()>>;

inline constexpr std::chrono::milliseconds kQueryBudget = rt::peer_bound(std::chrono::milliseconds{500});
inline constexpr double kMessagingTimeout = 0.05;

inline constexpr std::string_view kQueryTimedOut = "macOS accessibility query timed out";
inline constexpr std::string_view kCancelled = "context request was cancelled";
inline constexpr std::string_view kNullObject = "macOS returned a null object";
inline constexpr std::string_view kMainThreadSilent = "macOS main thread did not answer the native window query";
// This process may not read other applications: here, the accessibility bus does not answer.
inline constexpr std::string_view kPermissionRequired = "the accessibility bus is unavailable";

// The stage of a failed capture, carried in the error chain beside its message.
enum class CaptureFailure : std::uint8_t {
  AccessibilityDenied,
  NativeQueryTimeoutOrUnavailable,
  Cancelled,
  ForegroundQueryFailed,
  OwnFocusedWindowUnavailable,
  ExternalFocusQueryFailed,
};
std::string_view name(CaptureFailure kind);
// A link of the chain that carries a kind and repeats the message it labels, so that the error's
// display text stays that message.
struct CaptureFailureLink {
  CaptureFailure kind;
  std::string text;
};
std::string display_text(const CaptureFailureLink& link);
// The error labelled with `kind` unless it already carries a kind (the innermost one wins).
Error label(Error error, CaptureFailure kind);
Error with_kind(std::string_view message, CaptureFailure kind);
std::optional<CaptureFailure> capture_failure(const Error& error);

// The wait of a main-thread hand-off ran out.
struct MainThreadWaitTimedOut {};
std::string display_text(const MainThreadWaitTimedOut&);

// The installed accessibility backend (every reader goes through it).
ax::Accessibility& backend();
Instant now();

class Query {
 public:
  // Deadline = now + budget.
  static Query start(std::chrono::nanoseconds budget = kQueryBudget, KeepGoing keep_going = {});
  Query(Instant deadline, KeepGoing keep_going) : keep_going_(std::move(keep_going)), deadline_(deadline) {}

  Instant deadline() const { return deadline_; }
  const KeepGoing& keep_going() const { return keep_going_; }

  [[nodiscard]] Result<void> check() const;
  // The object as an element with its messaging time-out set; dropped on failure.
  [[nodiscard]] Result<ax::Element> element(ax::Value object) const;
  [[nodiscard]] Result<std::optional<ax::Value>> optional(const ax::Element& element, std::string_view name) const;
  [[nodiscard]] Result<std::optional<bool>> optional_bool(const ax::Element& element, std::string_view name) const;
  [[nodiscard]] Result<ax::Value> attr(const ax::Element& element, std::string_view name) const;
  // Several attributes of one element read together (the backend may ask for them at once), each
  // answered as `optional` answers it alone.
  using Read = Result<std::optional<ax::Value>>;
  [[nodiscard]] Result<std::vector<Read>> optionals(const ax::Element& element,
                                                    std::span<const std::string_view> names) const;
  [[nodiscard]] Result<ax::Element> child(const ax::Element& element, std::string_view name) const;
  [[nodiscard]] Result<ax::Element> app(std::int64_t pid) const;

 private:
  KeepGoing keep_going_;
  Instant deadline_;
};

[[nodiscard]] Result<void> ax_ok(int code, std::string_view step);
// A value of `optionals` as `optional_bool` and `attr` read it.
[[nodiscard]] Result<std::optional<bool>> boolean(Query::Read read);
[[nodiscard]] Result<ax::Value> required(Query::Read read, std::string_view name);
// One attribute read's code and value as `Query::optional` answers it: none when the element has
// no such value.
[[nodiscard]] Query::Read answered(int code, ax::Value value);
[[nodiscard]] Result<std::int64_t> number(const ax::Value& value);
// Text of at most `limit` units of the value's own unit; refused before it is copied.
[[nodiscard]] Result<std::string> string(const ax::Value& value, std::size_t limit);
// Length of a text value in its unit.
std::size_t unit_length(const ax::Text& text);
[[nodiscard]] Result<std::optional<std::string>> metadata(const Query& q, const ax::Element& element,
                                                          std::string_view name, std::size_t limit);
[[nodiscard]] Result<ax::Rect> ax_geometry(const Query& q, const ax::Element& element);
[[nodiscard]] Result<std::optional<ax::Rect>> optional_geometry(const Query& q, const ax::Element& element);
[[nodiscard]] Result<std::int32_t> owner_of(const ax::Element& element);
bool equal(const ax::Element& a, const ax::Element& b);

bool usable(const ax::Rect& r);
bool same_geometry(const ax::Rect& a, const ax::Rect& b);
bool contains_rect(const ax::Rect& outer, const ax::Rect& inner);
std::optional<ax::Rect> intersect_rect(const ax::Rect& a, const ax::Rect& b);

// Runs `work` on the main thread: at once when called there, otherwise posted with `post` and
// awaited for at most 150 ms; after that the work is abandoned and never runs.
template <class T>
Result<T> on_main(const std::function<bool(std::move_only_function<void()>)>& post, std::function<Result<T>()> work);
bool on_main_thread();

namespace detail {
template <class T>
struct MainBox {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Result<T>> result;
  bool abandoned = false;
};
inline constexpr std::chrono::milliseconds kMainWait{150};
}  // namespace detail

template <class T>
Result<T> on_main(const std::function<bool(std::move_only_function<void()>)>& post, std::function<Result<T>()> work) {
  if (on_main_thread()) return work();
  auto box = std::make_shared<detail::MainBox<T>>();
  bool queued = post([box, work = std::move(work)]() mutable {
    {
      std::lock_guard lock(box->m);
      if (box->abandoned) return;
    }
    auto result = work();
    std::lock_guard lock(box->m);
    box->result.emplace(std::move(result));
    box->cv.notify_all();
  });
  std::unique_lock lock(box->m);
  if (queued && box->cv.wait_for(lock, detail::kMainWait, [&] { return box->result.has_value(); }))
    return std::move(*box->result);
  box->abandoned = true;
  return fail(Error(MainThreadWaitTimedOut{}).context(kMainThreadSilent));
}

}  // namespace parlino::context
