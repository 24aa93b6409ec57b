// The accessibility tree of other applications: elements, their attributes and parameterised
// attributes, with the status codes of the accessibility API. Backends: sim/ (a scripted element
// world) and linux/ (AT-SPI on the accessibility bus).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace parlino::platform::ax {

// Status codes of every call.
inline constexpr int kSuccess = 0;
inline constexpr int kFailure = -25200;
inline constexpr int kIllegalArgument = -25201;
inline constexpr int kInvalidElement = -25202;
inline constexpr int kCannotComplete = -25204;
inline constexpr int kAttributeUnsupported = -25205;
inline constexpr int kApiDisabled = -25211;
inline constexpr int kNoValue = -25212;

// An element handle: each handle a backend gives out is released when its last copy goes.
class ElementHandle {
 public:
  virtual ~ElementHandle() = default;
};
using Element = std::shared_ptr<const ElementHandle>;

// How a backend counts text offsets and lengths.
enum class TextUnit : std::uint8_t { Utf16, CodePoint };

struct Point {
  double x = 0, y = 0;
};
struct Size {
  double width = 0, height = 0;
};
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};
struct Range {
  std::int64_t location = 0, length = 0;
};
// Text in the backend's unit: UTF-16 units (which may hold unpaired surrogates) or UTF-8.
struct Text {
  std::variant<std::u16string, std::string> units;
};
struct Url {
  std::optional<std::string> text;  // absent: the address has no text form
};
struct Value;
using Array = std::vector<Value>;

struct Value {
  std::variant<std::monostate, Element, Text, std::int64_t, double, bool, Point, Size, Range, Rect, Url, Array> v;
};

class Accessibility {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~Accessibility() = default;

  // Whether this process may read other applications (the bus answers).
  virtual bool trusted() = 0;
  virtual TextUnit text_unit() const = 0;

  // The application element of a process; kIllegalArgument when there is none.
  virtual int application(std::int32_t pid, Element& out) = 0;
  virtual int set_messaging_timeout(const Element& element, double seconds) = 0;
  virtual int copy_attribute(const Element& element, std::string_view name, Value& out) = 0;
  // Several attributes of one element: a code and a value for each name, in order, as if each were
  // read by `copy_attribute` in turn. A backend may read them together.
  virtual void copy_attributes(const Element& element, std::span<const std::string_view> names, std::span<int> codes,
                               std::span<Value> out);
  // The text of `range` (as "AXStringForRange" answers it, its code returned) and several attributes
  // of the same element (as `copy_attributes` answers them). A backend may read them together.
  virtual int copy_range_with(const Element& element, Range range, Value& text, std::span<const std::string_view> names,
                              std::span<int> codes, std::span<Value> out);
  // `count` values of an array attribute from `start`.
  virtual int copy_attribute_values(const Element& element, std::string_view name, std::int64_t start,
                                    std::int64_t count, Value& out) = 0;
  virtual int copy_parameterized(const Element& element, std::string_view name, const Value& parameter,
                                 Value& out) = 0;
  virtual int is_settable(const Element& element, std::string_view name, bool& out) = 0;
  virtual int owner_pid(const Element& element, std::int32_t& out) = 0;
  virtual bool equal(const Element& a, const Element& b) = 0;
  // The outermost `ReadPlan` scope `serial` of the calling thread has ended.
  virtual void end_read_plan(std::uint64_t serial) { (void)serial; }

  // The monotonic clock every deadline of the readers is measured on.
  virtual Instant now() { return std::chrono::steady_clock::now(); }
  virtual void sleep_for(std::chrono::nanoseconds d);
};

// The deadline of the calling thread's current query: a backend bounds each call by it.
void set_call_deadline(Accessibility::Instant deadline);
Accessibility::Instant call_deadline();

// The reads of one proof, by the proof's name (a literal), while the calling thread holds the scope
// (an inner scope belongs to the outermost one). Within the scope a backend may ask the application
// each distinct read once and give the same answer when the proof reads it again, and may send, with
// the scope's first read, the reads that the last scope of the same name made, all together. Each
// new scope reads afresh.
class ReadPlan {
 public:
  explicit ReadPlan(std::string_view name);
  ~ReadPlan();
  ReadPlan(const ReadPlan&) = delete;
  ReadPlan& operator=(const ReadPlan&) = delete;
};
struct PlanScope {
  std::string_view name;
  std::uint64_t serial = 0;  // a new number for each outermost scope
};
// The calling thread's outermost plan scope, if it holds one.
std::optional<PlanScope> read_plan();

// The installed backend: AT-SPI unless another one was installed.
std::shared_ptr<Accessibility> accessibility();
void install_accessibility(std::shared_ptr<Accessibility> backend);

}  // namespace parlino::platform::ax
