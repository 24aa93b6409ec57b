// The command dispatcher: the shell's single invoke handler. A command is registered with its
// name (8 to 40 bytes), its mode (inline on the delivering thread, a job handed to the spawner, or
// a coroutine body run as a task of the runtime) and its ordered arguments; each invocation of a
// registered name is answered exactly once, with the body's result as JSON (raw bytes for a `Bytes`
// result) or with an error value.
//
//   dispatcher.add("set_main_decorations", Mode::Inline,
//                  [](Window, bool) -> CommandResult<void> { return {}; },
//                  calling_window(), arg<bool>("decorated"));
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/task.h"
#include "locale/message.h"
#include "shell/shell.h"

namespace parlino::shell {

// A command's error: a UiError (sent as its JSON object) or plain text (sent as a JSON string).
using CommandError = std::variant<locale::UiError, std::string>;
template <class T>
using CommandResult = std::expected<T, CommandError>;

// Async: the body returns rt::Task<CommandResult<T>> and runs as a task of the runtime, never on
// a blocking thread; a task that shutdown drops answers with an error.
enum class Mode { Inline, Task, Async };

// A string holding a UUID in its standard textual form.
struct UuidText {
  std::string text;
};

// Argument descriptors, taken in the order declared.
struct CallingWindowArg {};
struct AppHandleArg {};
template <class T>
struct StateArg {
  std::string_view key;
};
template <class T>
struct JsonArg {
  std::string_view key;
};
template <class T>
struct OptionalArg {
  std::string_view key;
};

inline CallingWindowArg calling_window() { return {}; }
inline AppHandleArg app_handle() { return {}; }
template <class T>
StateArg<T> state(std::string_view key) { return {key}; }
template <class T>
JsonArg<T> arg(std::string_view key) { return {key}; }
template <class T>
OptionalArg<T> optional(std::string_view key) { return {key}; }

// Hands a job to the asynchronous runtime; a job that is dropped unrun still answers its invocation.
using TaskSpawner = std::function<void(Job)>;

namespace detail {

using Reason = std::expected<void, std::string>;

template <class T>
std::expected<T, std::string> convert(const Json& j);

std::expected<std::uint64_t, std::string> unsigned_integer(const Json& j, std::uint64_t max);
std::expected<std::int64_t, std::string> signed_integer(const Json& j);
bool is_uuid(std::string_view text);

template <class T>
std::expected<T, std::string> convert(const Json& j) {
  if constexpr (std::is_same_v<T, Json>) {
    return j;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return std::unexpected(fmt::format("expected a string, found {}", j.type_name()));
    return j.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return std::unexpected(fmt::format("expected a boolean, found {}", j.type_name()));
    return j.get<bool>();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return signed_integer(j);
  } else if constexpr (std::is_unsigned_v<T> && std::is_integral_v<T>) {
    auto v = unsigned_integer(j, std::numeric_limits<T>::max());
    if (!v) return std::unexpected(v.error());
    return static_cast<T>(*v);
  } else if constexpr (std::is_same_v<T, double>) {
    if (!j.is_number()) return std::unexpected(fmt::format("expected a number, found {}", j.type_name()));
    return j.get<double>();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!j.is_array()) return std::unexpected(fmt::format("expected an array of strings, found {}", j.type_name()));
    std::vector<std::string> out;
    for (const auto& item : j) {
      if (!item.is_string()) return std::unexpected(fmt::format("expected an array of strings, found {} in it", item.type_name()));
      out.push_back(item.get<std::string>());
    }
    return out;
  } else if constexpr (std::is_same_v<T, UuidText>) {
    if (!j.is_string() || !is_uuid(j.get_ref<const std::string&>())) return std::unexpected(std::string("expected a UUID string"));
    return UuidText{j.get<std::string>()};
  } else {
    // A record with its own from_json.
    try {
      return j.get<T>();
    } catch (const Json::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }
}

template <class D>
struct Taken;
template <>
struct Taken<CallingWindowArg> {
  using type = Window;
};
template <>
struct Taken<AppHandleArg> {
  using type = App;
};
template <class T>
struct Taken<StateArg<T>> {
  using type = std::shared_ptr<T>;
};
template <class T>
struct Taken<JsonArg<T>> {
  using type = T;
};
template <class T>
struct Taken<OptionalArg<T>> {
  using type = std::optional<T>;
};

std::string missing_key(std::string_view command, std::string_view key);
std::string wrong_type(std::string_view command, std::string_view key, std::string_view reason);
std::string state_not_managed(std::string_view command, std::string_view key);

inline std::expected<Window, std::string> take(const CallingWindowArg&, const Invocation& inv) { return inv.window; }
inline std::expected<App, std::string> take(const AppHandleArg&, const Invocation& inv) { return inv.app; }
template <class T>
std::expected<std::shared_ptr<T>, std::string> take(const StateArg<T>& d, const Invocation& inv) {
  if (auto s = inv.app.state<T>()) return s;
  return std::unexpected(state_not_managed(inv.command, d.key));
}
template <class T>
std::expected<T, std::string> take(const JsonArg<T>& d, const Invocation& inv) {
  auto it = inv.args.is_object() ? inv.args.find(d.key) : inv.args.end();
  if (it == inv.args.end()) return std::unexpected(missing_key(inv.command, d.key));
  if (it->is_null() && !std::is_same_v<T, Json>) return std::unexpected(wrong_type(inv.command, d.key, "expected a value, found null"));
  auto v = convert<T>(*it);
  if (!v) return std::unexpected(wrong_type(inv.command, d.key, v.error()));
  return v;
}
template <class T>
std::expected<std::optional<T>, std::string> take(const OptionalArg<T>& d, const Invocation& inv) {
  auto it = inv.args.is_object() ? inv.args.find(d.key) : inv.args.end();
  if (it == inv.args.end() || it->is_null()) return std::optional<T>();
  auto v = convert<T>(*it);
  if (!v) return std::unexpected(wrong_type(inv.command, d.key, v.error()));
  return std::optional<T>(std::move(*v));
}

// Takes the arguments in order; the first that fails ends the taking with its error text.
template <class... D>
std::expected<std::tuple<typename Taken<D>::type...>, std::string> take_all(const Invocation& inv, const std::tuple<D...>& descriptors) {
  std::tuple<std::optional<typename Taken<D>::type>...> slots;
  std::string error;
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((ok && (ok = [&] {
        auto v = take(std::get<I>(descriptors), inv);
        if (!v) {
          error = std::move(v.error());
          return false;
        }
        std::get<I>(slots).emplace(std::move(*v));
        return true;
      }())),
     ...);
  }(std::index_sequence_for<D...>{});
  if (!ok) return std::unexpected(std::move(error));
  return std::apply([](auto&... s) { return std::tuple<typename Taken<D>::type...>(std::move(*s)...); }, slots);
}

Json error_json(const CommandError& error);
void answer_exception(Responder& responder, std::string_view command, std::exception_ptr e);

template <class R>
struct AsyncBody : std::false_type {};
template <class T>
struct AsyncBody<rt::Task<CommandResult<T>>> : std::true_type {};

// Spawns `task` on the current runtime, detached.
void spawn_async(rt::Task<void> task);

// A body's result as JSON: through its own conversion, or through that of a record that writes
// itself as a plain (sorted) nlohmann::json.
template <class T>
Json answer_json(T&& value) {
  if constexpr (std::is_constructible_v<Json, T>)
    return Json(std::forward<T>(value));
  else
    return Json(nlohmann::json(std::forward<T>(value)));
}

template <class T>
void answer(Responder& responder, CommandResult<T> result) {
  if (!result) return responder.reject(error_json(result.error()));
  if constexpr (std::is_void_v<T>)
    responder.resolve(nullptr);
  else if constexpr (std::is_same_v<T, Bytes>)
    responder.resolve_bytes(std::move(*result));
  else
    responder.resolve(answer_json(std::move(*result)));
}

}  // namespace detail

class Dispatcher {
 public:
  explicit Dispatcher(TaskSpawner spawner) : spawner_(std::move(spawner)) {}

  // Registers a command; a name outside 8 to 40 bytes or registered twice is a programming error.
  template <class Body, class... D>
  void add(std::string_view name, Mode mode, Body body, D... descriptors) {
    using R = std::invoke_result_t<Body&, typename detail::Taken<D>::type...>;
    constexpr bool async = detail::AsyncBody<R>::value;
    if ((mode == Mode::Async) != async) fatal(fmt::format("command {} has a body of the wrong mode", name));
    Runner run = [body = std::move(body), descriptors = std::make_tuple(descriptors...)](Invocation& inv) {
      auto taken = detail::take_all(inv, descriptors);
      if (!taken) return inv.responder.reject(std::move(taken.error()));
      if constexpr (async) {
        detail::spawn_async(run_async(body, std::move(*taken), std::move(inv.command), std::move(inv.responder)));
      } else {
        detail::answer(inv.responder, std::apply(body, std::move(*taken)));
      }
    };
    insert(name, mode, std::move(run));
  }

  // The invoke handler: false, leaving the invocation untouched, when the name is not registered.
  bool dispatch(Invocation& invocation);
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  static constexpr std::size_t kMinName = 8;
  static constexpr std::size_t kMaxName = 40;

 private:
  template <class Body, class Args>
  static rt::Task<void> run_async(Body body, Args args, std::string command, Responder responder) {
    try {
      auto task = std::apply(body, std::move(args));
      auto result = co_await std::move(task);
      detail::answer(responder, std::move(result));
    } catch (...) {
      detail::answer_exception(responder, command, std::current_exception());
    }
  }

  using Runner = std::function<void(Invocation&)>;
  struct Entry {
    std::string name;
    Mode mode;
    Runner run;
  };
  void insert(std::string_view name, Mode mode, Runner run);
  const Entry* find(std::string_view name) const;

  std::array<std::vector<Entry>, kMaxName + 1> by_length_;
  TaskSpawner spawner_;
};

}  // namespace parlino::shell
