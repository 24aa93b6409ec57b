#include "context/query.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "shell/main_thread.h"

namespace parlino::context {
namespace {

constexpr std::string_view kNotElement = "AX attribute is not an accessibility element";
constexpr std::string_view kNotBoolean = "AX attribute is not a boolean";
constexpr std::string_view kNotString = "AX attribute is not a string";
constexpr std::string_view kOverLimit = "AX string exceeds the read limit";
constexpr std::string_view kInvalidUtf16 = "AX text contains invalid UTF-16";
constexpr std::string_view kNotNumber = "macOS attribute is not a number";
constexpr std::string_view kInvalidNumber = "invalid macOS number";
constexpr std::string_view kInvalidUrl = "invalid AX document URL";
constexpr std::string_view kInvalidWindowGeometry = "invalid AX window geometry";
constexpr std::string_view kInvalidNearbyGeometry = "invalid nearby geometry";
constexpr std::string_view kUndecodableNearbyGeometry = "cannot decode nearby geometry";
constexpr std::string_view kUnusableNearbyGeometry = "nearby object has invalid geometry";
constexpr std::string_view kGeometry[] = {"AXPosition", "AXSize"};

Result<std::string> utf16_to_utf8(const std::u16string& units) {
  std::string out(units.size() * 3 + 1, '\0');
  std::int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &length,
              reinterpret_cast<const UChar*>(units.data()), static_cast<std::int32_t>(units.size()), &status);
  if (U_FAILURE(status)) return fail(Error(std::string(u_errorName(status))).context(kInvalidUtf16));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::size_t code_points(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

Query::Read answered(int code, ax::Value value) {
  if (code == ax::kNoValue || code == ax::kAttributeUnsupported) return std::optional<ax::Value>();
  PARLINO_TRY(ax_ok(code, "read accessibility attribute"));
  if (std::holds_alternative<std::monostate>(value.v)) return fail(kNullObject);
  return std::optional<ax::Value>(std::move(value));
}

std::string_view name(CaptureFailure kind) {
  switch (kind) {
    case CaptureFailure::AccessibilityDenied: return "accessibility_denied";
    case CaptureFailure::NativeQueryTimeoutOrUnavailable: return "native_query_timeout_or_unavailable";
    case CaptureFailure::Cancelled: return "cancelled";
    case CaptureFailure::ForegroundQueryFailed: return "foreground_query_failed";
    case CaptureFailure::OwnFocusedWindowUnavailable: return "own_focused_window_unavailable";
    case CaptureFailure::ExternalFocusQueryFailed: return "external_focus_query_failed";
  }
  return "unknown";
}

std::string display_text(const CaptureFailureLink& link) { return link.text; }

Error label(Error error, CaptureFailure kind) {
  if (error.find<CaptureFailureLink>()) return error;
  auto text = error.message();
  return std::move(error).context(CaptureFailureLink{kind, std::move(text)});
}

Error with_kind(std::string_view message, CaptureFailure kind) {
  return Error(CaptureFailureLink{kind, std::string(message)});
}

std::optional<CaptureFailure> capture_failure(const Error& error) {
  if (const auto* link = error.find<CaptureFailureLink>()) return link->kind;
  return std::nullopt;
}

std::string display_text(const MainThreadWaitTimedOut&) { return "timed out waiting on channel"; }

ax::Accessibility& backend() {
  // Held for the process: readers on other threads may still run while a test installs another.
  thread_local std::shared_ptr<ax::Accessibility> held;
  held = ax::accessibility();
  return *held;
}

Instant now() { return backend().now(); }

bool on_main_thread() { return shell::main_thread::is_main_thread(); }

Query Query::start(std::chrono::nanoseconds budget, KeepGoing keep_going) {
  return Query(now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(budget),
               std::move(keep_going));
}

Result<void> Query::check() const {
  ax::set_call_deadline(deadline_);
  if (now() >= deadline_) return fail(with_kind(kQueryTimedOut, CaptureFailure::NativeQueryTimeoutOrUnavailable));
  if (keep_going_ && *keep_going_ && !(*keep_going_)()) return fail(with_kind(kCancelled, CaptureFailure::Cancelled));
  return {};
}

Result<ax::Element> Query::element(ax::Value object) const {
  PARLINO_TRY(check());
  auto* element = std::get_if<ax::Element>(&object.v);
  if (!element || !*element) return fail(kNotElement);
  PARLINO_TRY(ax_ok(backend().set_messaging_timeout(*element, kMessagingTimeout), "set accessibility timeout"));
  return std::move(*element);
}

Result<std::optional<ax::Value>> Query::optional(const ax::Element& element, std::string_view name) const {
  PARLINO_TRY(check());
  if (!element) return fail(kNullObject);
  ax::Value value;
  int code = backend().copy_attribute(element, name, value);
  auto read = answered(code, std::move(value));
  if (!read) return read;
  PARLINO_TRY(check());
  return read;
}

Result<std::vector<Query::Read>> Query::optionals(const ax::Element& element,
                                                  std::span<const std::string_view> names) const {
  PARLINO_TRY(check());
  if (!element) return fail(kNullObject);
  std::vector<int> codes(names.size(), ax::kFailure);
  std::vector<ax::Value> values(names.size());
  backend().copy_attributes(element, names, codes, values);
  PARLINO_TRY(check());
  std::vector<Read> reads;
  reads.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) reads.push_back(answered(codes[i], std::move(values[i])));
  return reads;
}

Result<std::optional<bool>> Query::optional_bool(const ax::Element& element, std::string_view name) const {
  return boolean(optional(element, name));
}

Result<ax::Value> Query::attr(const ax::Element& element, std::string_view name) const {
  return required(optional(element, name), name);
}

Result<std::optional<bool>> boolean(Query::Read read) {
  auto value = PARLINO_TRY(std::move(read));
  if (!value) return std::optional<bool>();
  auto* b = std::get_if<bool>(&value->v);
  if (!b) return fail(kNotBoolean);
  return std::optional<bool>(*b);
}

Result<ax::Value> required(Query::Read read, std::string_view name) {
  auto value = PARLINO_TRY(std::move(read));
  if (!value) return fail(fmt::format("required accessibility attribute {} is unavailable", name));
  return std::move(*value);
}

Result<ax::Element> Query::child(const ax::Element& element, std::string_view name) const {
  auto value = PARLINO_TRY(attr(element, name));
  return this->element(std::move(value));
}

Result<ax::Element> Query::app(std::int64_t pid) const {
  if (pid < 1 || pid > INT32_MAX) return fail("invalid application process id");
  PARLINO_TRY(check());
  ax::Element out;
  int code = backend().application(static_cast<std::int32_t>(pid), out);
  if (code != ax::kSuccess || !out) return fail(kNullObject);
  return element(ax::Value{std::move(out)});
}

Result<void> ax_ok(int code, std::string_view step) {
  switch (code) {
    case ax::kSuccess: return {};
    case ax::kApiDisabled:
      return fail(with_kind(fmt::format("macOS Accessibility permission is disabled ({})", step),
                            CaptureFailure::AccessibilityDenied));
    case ax::kCannotComplete:
      return fail(with_kind(fmt::format("macOS accessibility provider timed out or is unavailable ({})", step),
                            CaptureFailure::NativeQueryTimeoutOrUnavailable));
    case ax::kInvalidElement: return fail(fmt::format("the original accessibility object no longer exists ({})", step));
    default: return fail(fmt::format("macOS accessibility error {} ({})", code, step));
  }
}

Result<std::int64_t> number(const ax::Value& value) {
  if (auto* i = std::get_if<std::int64_t>(&value.v)) return *i;
  if (auto* d = std::get_if<double>(&value.v)) {
    if (!std::isfinite(*d) || *d < -9.2233720368547758e18 || *d >= 9.2233720368547758e18) return fail(kInvalidNumber);
    return static_cast<std::int64_t>(*d);
  }
  return fail(kNotNumber);
}

std::size_t unit_length(const ax::Text& text) {
  if (auto* u = std::get_if<std::u16string>(&text.units)) return u->size();
  return code_points(std::get<std::string>(text.units));
}

Result<std::string> string(const ax::Value& value, std::size_t limit) {
  auto* text = std::get_if<ax::Text>(&value.v);
  if (!text) return fail(kNotString);
  if (unit_length(*text) > limit) return fail(kOverLimit);
  if (auto* u = std::get_if<std::u16string>(&text->units)) return utf16_to_utf8(*u);
  return std::get<std::string>(text->units);
}

Result<std::optional<std::string>> metadata(const Query& q, const ax::Element& element, std::string_view name,
                                            std::size_t limit) {
  auto value = PARLINO_TRY(q.optional(element, name));
  if (!value) return std::optional<std::string>();
  if (auto* url = std::get_if<ax::Url>(&value->v)) {
    if (!url->text) return fail(kInvalidUrl);
    value = ax::Value{ax::Text{*url->text}};
  }
  auto text = string(*value, limit);
  if (!text || text->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*text));
}

Result<ax::Rect> ax_geometry(const Query& q, const ax::Element& element) {
  auto reads = PARLINO_TRY(q.optionals(element, kGeometry));
  auto position = PARLINO_TRY(std::move(reads[0]));
  if (!position) return fail("required accessibility attribute AXPosition is unavailable");
  auto size = PARLINO_TRY(std::move(reads[1]));
  if (!size) return fail("required accessibility attribute AXSize is unavailable");
  auto* p = std::get_if<ax::Point>(&position->v);
  auto* s = std::get_if<ax::Size>(&size->v);
  if (!p || !s) return fail(kInvalidWindowGeometry);
  return ax::Rect{p->x, p->y, s->width, s->height};
}

Result<std::optional<ax::Rect>> optional_geometry(const Query& q, const ax::Element& element) {
  auto reads = PARLINO_TRY(q.optionals(element, kGeometry));
  auto position = PARLINO_TRY(std::move(reads[0]));
  if (!position) return std::optional<ax::Rect>();
  auto size = PARLINO_TRY(std::move(reads[1]));
  if (!size) return std::optional<ax::Rect>();
  auto is_geometry = [](const ax::Value& v) {
    return std::holds_alternative<ax::Point>(v.v) || std::holds_alternative<ax::Size>(v.v) ||
           std::holds_alternative<ax::Range>(v.v) || std::holds_alternative<ax::Rect>(v.v);
  };
  if (!is_geometry(*position) || !is_geometry(*size)) return fail(kInvalidNearbyGeometry);
  auto* p = std::get_if<ax::Point>(&position->v);
  auto* s = std::get_if<ax::Size>(&size->v);
  if (!p || !s) return fail(kUndecodableNearbyGeometry);
  ax::Rect r{p->x, p->y, s->width, s->height};
  if (!usable(r)) return fail(kUnusableNearbyGeometry);
  return std::optional<ax::Rect>(r);
}

Result<std::int32_t> owner_of(const ax::Element& element) {
  std::int32_t pid = 0;
  PARLINO_TRY(ax_ok(backend().owner_pid(element, pid), "identify accessibility owner"));
  if (pid < 1) return fail("accessibility object has no application owner");
  return pid;
}

bool equal(const ax::Element& a, const ax::Element& b) { return a && b && backend().equal(a, b); }

bool usable(const ax::Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height) &&
         r.width > 0 && r.height > 0 && std::isfinite(r.x + r.width) && std::isfinite(r.y + r.height);
}

bool same_geometry(const ax::Rect& a, const ax::Rect& b) {
  auto close = [](double x, double y) {
    double d = x - y;
    return std::isfinite(d) && std::fabs(d) <= 1.0;
  };
  return close(a.x, b.x) && close(a.y, b.y) && close(a.width, b.width) && close(a.height, b.height);
}

bool contains_rect(const ax::Rect& outer, const ax::Rect& inner) {
  return usable(outer) && usable(inner) && outer.x <= inner.x && outer.y <= inner.y &&
         inner.x + inner.width <= outer.x + outer.width && inner.y + inner.height <= outer.y + outer.height;
}

std::optional<ax::Rect> intersect_rect(const ax::Rect& a, const ax::Rect& b) {
  if (!usable(a) || !usable(b)) return std::nullopt;
  double x = std::max(a.x, b.x), y = std::max(a.y, b.y);
  double right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
  ax::Rect r{x, y, right - x, bottom - y};
  if (!usable(r)) return std::nullopt;
  return r;
}

}  // namespace parlino::context
