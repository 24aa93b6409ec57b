/*
 * Routes log events to filtered subscribers and at most one diagnostic layer, all kept in one
 * process-wide registry. emit collects the interested receivers under the registry's shared lock,
 * releases it, and only then builds the event and calls them, so a receiver may itself log or
 * subscribe. Ending a Subscription removes its entry first and then waits for a call still
 * running. The stderr printer and Capture are ordinary subscribers on top of this.
 */
#include "core/log.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <date/date.h>
#include <fmt/format.h>

namespace parlino::log {
namespace {

// A subscriber with its calls in flight: a subscription's end waits for the call running on
// another thread, and no call starts after it.
struct Callback {
  explicit Callback(Subscriber f) : fn(std::move(f)) {}
  // The lock is held for the whole call, so a subscriber never runs on two threads at once and
  // end() waits for it. An emit that picked this callback before its removal may still arrive
  // after end(); `live` then drops the event.
  void operator()(const Event& e) {
    std::lock_guard lock(m);
    if (live) fn(e);
  }
  void end() {
    std::lock_guard lock(m);
    live = false;
  }
  std::recursive_mutex m;  // a subscriber may log, or end its subscription, while it runs
  bool live = true;
  Subscriber fn;
};

struct Registered {
  std::uint64_t id;
  Filter filter;
  // Shared with the receivers an emit has collected, so the callback outlives its removal from the
  // registry.
  std::shared_ptr<Callback> callback;
};

struct Registry {
  std::shared_mutex mutex;
  std::vector<Registered> subscribers;
  // Starts at 1, since id 0 marks a Subscription that owns nothing.
  std::uint64_t next_id = 1;
  std::shared_ptr<const DiagnosticLayer> diagnostic;  // set once, never removed
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives static destructors of other modules
  return *r;
}

// Ignores case in `s` only, so the names compared with it must be lower case.
std::optional<Level> parse_level(std::string_view s) {
  auto eq = [&](std::string_view name) {
    if (s.size() != name.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(s[i])) != name[i]) return false;
    return true;
  };
  if (eq("trace")) return Level::Trace;
  if (eq("debug")) return Level::Debug;
  if (eq("info")) return Level::Info;
  if (eq("warn")) return Level::Warn;
  if (eq("error")) return Level::Error;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Matches whole path segments: `net` covers `net` and `net::http` but not `network`.
bool target_matches(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "?";
}

std::string FieldValue::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
          return v;
        else
          return fmt::format("{}", v);
      },
      v_);
}

// Without a field list the answer is yes, because `enabled` asks before the fields are known.
bool Metadata::may_declare(std::string_view name) const {
  if (!fields) return true;
  for (const auto& f : *fields)
    if (f.name == name) return true;
  return false;
}

// The first of several equal names wins; the pointer lasts only as long as the event's fields stay
// unchanged.
const FieldValue* Event::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

// `info,net=debug,db=off,ui` gives a default of Info, `net` at Debug, `db` with no level and `ui`
// at Trace. Empty parts are skipped, while `=debug` or `net=loud` makes the whole spec fail. An
// empty spec gives a filter without directives, which enables nothing.
std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter filter;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    auto part = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (part.empty()) continue;
    Directive d;
    auto eq = part.find('=');
    std::string_view level_text = part;
    if (eq != std::string_view::npos) {
      d.target = std::string(trim(part.substr(0, eq)));
      level_text = trim(part.substr(eq + 1));
      if (d.target.empty()) return std::nullopt;
    }
    if (auto level = parse_level(level_text)) {
      d.level = level;
    } else if (level_text == "off" || level_text == "OFF") {
      d.level = std::nullopt;
    } else if (eq == std::string_view::npos) {
      // A bare target enables everything under it.
      d.target = std::string(level_text);
      d.level = Level::Trace;
    } else {
      return std::nullopt;
    }
    filter.directives_.push_back(std::move(d));
  }
  return filter;
}

Filter Filter::off() {
  Filter f;
  f.directives_.push_back({"", std::nullopt});
  return f;
}

// The longest matching target decides, whatever its level, and the later of two equal ones. With
// `info,net=warn,net::http=debug`, a Debug event from `net::http` passes, but an Info event from
// `net::dns` falls under `net` and is refused.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!d.target.empty() && !target_matches(d.target, target)) continue;
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  if (!best) return false;  // no default directive: nothing outside the named targets
  return best->level && level >= *best->level;
}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    // Takes over the old subscription and ends it at the closing brace, once the new id is in
    // place.
    Subscription dropped(std::move(*this));
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Subscription::~Subscription() {
  if (id_ == 0) return;
  auto& r = registry();
  std::shared_ptr<Callback> ended;
  {
    std::unique_lock lock(r.mutex);
    for (const auto& s : r.subscribers)
      if (s.id == id_) ended = s.callback;
    // Once erased, the entry cannot be picked by a new emit; `ended` keeps the callback alive for
    // the step below.
    std::erase_if(r.subscribers, [&](const Registered& s) { return s.id == id_; });
  }
  // Runs after the registry lock is released: end() may wait for a running subscriber, and that
  // subscriber may need the registry to log, which would deadlock.
  if (ended) ended->end();
}

namespace {

// Registers the subscriber; the registry owns it until its id is removed.
std::uint64_t add_subscriber(Filter filter, Subscriber subscriber) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  auto id = r.next_id++;
  r.subscribers.push_back({id, std::move(filter), std::make_shared<Callback>(std::move(subscriber))});
  return id;
}

}  // namespace

// The caller must keep the result, as its destructor ends the subscription.
Subscription subscribe(Filter filter, Subscriber subscriber) {
  return Subscription(add_subscriber(std::move(filter), std::move(subscriber)));
}

// Drops the id, so nothing can remove this subscriber later.
void subscribe_forever(Filter filter, Subscriber subscriber) { (void)add_subscriber(std::move(filter), std::move(subscriber)); }

// Returns an error text, or nothing on success; a second layer is refused and the first stays.
std::optional<std::string> install_diagnostic_layer(DiagnosticLayer layer) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  if (r.diagnostic) return std::string("a diagnostic layer is already installed");
  r.diagnostic = std::make_shared<const DiagnosticLayer>(std::move(layer));
  return std::nullopt;
}

bool enabled(Level level, std::string_view target) {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  for (const auto& s : r.subscribers)
    if (s.filter.enabled(level, target)) return true;
  // Asks without fields, so a layer that says yes here may still refuse the event when emit passes
  // its real ones.
  return r.diagnostic && r.diagnostic->enabled(Metadata{level, target, std::nullopt});
}

namespace {

// The subscribers and the diagnostic layer that want an event with this metadata.
struct Receivers {
  std::vector<std::shared_ptr<Callback>> subscribers;
  std::shared_ptr<const DiagnosticLayer> diagnostic;
  bool empty() const { return subscribers.empty() && !diagnostic; }
};

Receivers receivers_for(const Metadata& meta) {
  Receivers out;
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  for (const auto& s : r.subscribers)
    if (s.filter.enabled(meta.level, meta.target)) out.subscribers.push_back(s.callback);
  // The layer's `enabled` runs under the registry lock, so it must not log or subscribe itself.
  if (r.diagnostic && r.diagnostic->enabled(meta)) out.diagnostic = r.diagnostic;
  return out;
}

// Subscribers run in the order they registered, then the layer. No lock guards on_event here, so
// it may run on several threads at once.
void deliver(const Receivers& receivers, const Event& event) {
  for (const auto& receiver : receivers.subscribers) (*receiver)(event);
  if (receivers.diagnostic) receivers.diagnostic->on_event(event);
}

}  // namespace

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields,
          std::source_location location) {
  // The metadata only views `fields`, so they may be moved into the event only after this call.
  const auto receivers = receivers_for(Metadata{level, target, std::span<const Field>(fields)});
  if (receivers.empty()) return;
  deliver(receivers, Event{level, std::string(target), std::move(message), std::move(fields), location});
}

void emit(Level level, std::string_view target, std::string message, std::initializer_list<Field> fields,
          std::source_location location) {
  const auto receivers = receivers_for(Metadata{level, target, std::span<const Field>(fields.begin(), fields.size())});
  if (receivers.empty()) return;
  // The fields are copied into a vector only here, so an event nobody wants costs no such copy.
  deliver(receivers, Event{level, std::string(target), std::move(message), std::vector<Field>(fields), location});
}

void install_stderr_subscriber(std::string_view unset_filter) {
  // A value that is empty or does not parse means "info".
  const char* spec = std::getenv("PARLINO_DIAGNOSTICS_FILTER");
  std::optional<Filter> filter = spec ? Filter::parse(spec) : Filter::parse(unset_filter);
  // Only a blank variable is caught by the second test: an empty `unset_filter` parses to no
  // directives and prints nothing.
  if (!filter || (spec && trim(spec).empty())) filter = Filter::parse("info");
  subscribe_forever(std::move(*filter), [](const Event& e) {
    auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    std::string line = date::format("%FT%TZ ", now);
    line += fmt::format("{:>5} {}: {}", level_name(e.level), e.target, e.message);
    for (const auto& f : e.fields) line += fmt::format(" {}={}", f.name, f.value.to_string());
    line += '\n';
    // The line is written in one call, for example ` INFO net: connected port=80` after the time.
    std::fputs(line.c_str(), stderr);
  });
}

// Owned jointly by the Capture and its subscriber, so neither can outlive the event list.
struct Capture::State {
  std::mutex mutex;
  std::vector<Event> events;
};

Capture::Capture(std::string_view filter) : state_(std::make_shared<State>()) {
  auto parsed = Filter::parse(filter);
  // A filter that does not parse captures everything instead of failing.
  subscription_ = subscribe(parsed ? std::move(*parsed) : *Filter::parse("trace"),
                            [state = state_](const Event& e) {
                              std::lock_guard lock(state->mutex);
                              state->events.push_back(e);
                            });
}

// Returns a copy, so the caller can walk it while other threads go on logging.
std::vector<Event> Capture::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::vector<Event> Capture::with_message(std::string_view message) const {
  std::vector<Event> out;
  // Moves out of the copy that events() made; the captured list stays whole.
  for (auto& e : events())
    if (e.message == message) out.push_back(std::move(e));
  return out;
}

}  // namespace parlino::log
