// The structured log facade: events with a level, a target, a message and named typed fields,
// delivered to subscribers. Every module logs through here.
//
//   log::info(kTarget, "voice HTTP request started", {{"operation", op}, {"timeout_ms", 15000}});
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace parlino::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);  // "TRACE" ... "ERROR"

class FieldValue {
 public:
  using Variant = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

  template <class T>
    requires std::same_as<std::remove_cvref_t<T>, bool>
  FieldValue(T v) : v_(static_cast<bool>(v)) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FieldValue(T v) : v_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FieldValue(T v) : v_(static_cast<std::uint64_t>(v)) {}
  template <std::floating_point T>
  FieldValue(T v) : v_(static_cast<double>(v)) {}
  template <class T>
    requires std::convertible_to<const T&, std::string_view>
  FieldValue(const T& v) : v_(std::string(std::string_view(v))) {}

  const Variant& value() const noexcept { return v_; }
  std::string to_string() const;  // display form, strings unquoted

 private:
  Variant v_;
};

struct Field {
  std::string name;
  FieldValue value;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::source_location location{};  // where the event was emitted

  const FieldValue* field(std::string_view name) const;
};

// What a filter may look at before an event is built: its level, its target and the names of the
// fields it declares. `fields` is none when asked only whether a level and target can be wanted.
struct Metadata {
  Level level;
  std::string_view target;
  std::optional<std::span<const Field>> fields;

  // Whether the event declares a field of that name; true while the fields are not known.
  bool may_declare(std::string_view name) const;
};

// Filter of `target=level` directives separated by commas; a directive without a target sets the
// default. The longest matching target wins; "off" passes nothing. Targets match on "::"
// boundaries ("parlino_client::auth" covers "parlino_client::auth::refresh").
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view spec);  // none when any directive is invalid
  static Filter off();
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;          // empty: default
    std::optional<Level> level;  // none: off
  };
  std::vector<Directive> directives_;
};

using Subscriber = std::function<void(const Event&)>;

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::uint64_t id) : id_(id) {}
  Subscription(Subscription&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  Subscription& operator=(Subscription&& o) noexcept;
  ~Subscription();  // unsubscribes

 private:
  std::uint64_t id_ = 0;
};

// Adds a subscriber that sees the events its filter lets through. Callbacks may run on any thread.
[[nodiscard]] Subscription subscribe(Filter filter, Subscriber subscriber);
// Keeps a subscriber for the life of the process.
void subscribe_forever(Filter filter, Subscriber subscriber);

// The one diagnostic layer of the process: it sees every event its own filter admits, whatever the
// other subscribers' filters say (no level ceiling). The filter decides from metadata only.
struct DiagnosticLayer {
  std::function<bool(const Metadata&)> enabled;
  Subscriber on_event;
};
// Installs the layer for the life of the process; the reason as the error when one is installed.
[[nodiscard]] std::optional<std::string> install_diagnostic_layer(DiagnosticLayer layer);

// Whether any subscriber (or the diagnostic layer, for some declared fields) wants the level and target.
bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string message, std::initializer_list<Field> fields,
          std::source_location location = std::source_location::current());
void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields,
          std::source_location location = std::source_location::current());

inline void trace(std::string_view t, std::string m, std::initializer_list<Field> f = {},
                  std::source_location l = std::source_location::current()) {
  emit(Level::Trace, t, std::move(m), f, l);
}
inline void debug(std::string_view t, std::string m, std::initializer_list<Field> f = {},
                  std::source_location l = std::source_location::current()) {
  emit(Level::Debug, t, std::move(m), f, l);
}
inline void info(std::string_view t, std::string m, std::initializer_list<Field> f = {},
                 std::source_location l = std::source_location::current()) {
  emit(Level::Info, t, std::move(m), f, l);
}
inline void warn(std::string_view t, std::string m, std::initializer_list<Field> f = {},
                 std::source_location l = std::source_location::current()) {
  emit(Level::Warn, t, std::move(m), f, l);
}
inline void error(std::string_view t, std::string m, std::initializer_list<Field> f = {},
                  std::source_location l = std::source_location::current()) {
  emit(Level::Error, t, std::move(m), f, l);
}

// Writes events to standard error, filtered by PARLINO_DIAGNOSTICS_FILTER: `unset_filter` when it
// is unset, "info" when it is empty or does not parse.
void install_stderr_subscriber(std::string_view unset_filter = "warn");

// Test helper: collects the events it sees.
class Capture {
 public:
  explicit Capture(std::string_view filter = "trace");
  std::vector<Event> events() const;
  std::vector<Event> with_message(std::string_view message) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Subscription subscription_;
};

}  // namespace parlino::log
