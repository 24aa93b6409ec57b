/*
 * Keeps the registered commands in buckets by name length and runs the one an invocation names,
 * either on the calling thread or through the spawner. The helpers in detail convert JSON
 * arguments, word the error texts and turn exceptions into rejections. Nothing here locks the
 * buckets, so registration has to be finished before dispatching begins.
 */
#include "shell/dispatcher.h"

#include <cctype>

#include "core/log.h"
#include "core/runtime.h"

namespace parlino::shell {
namespace {
constexpr std::string_view kAppTarget = "parlino_client::app";
}

namespace detail {

std::expected<std::uint64_t, std::string> unsigned_integer(const Json& j, std::uint64_t max) {
  // Tested before is_number_integer, which is also true for unsigned values. A fraction such as
  // 3.0 fits neither test and is refused. With max 255, 300 is out of range.
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v > max) return std::unexpected(fmt::format("{} is out of range (at most {})", v, max));
    return v;
  }
  if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    if (v < 0) return std::unexpected(fmt::format("expected a non-negative integer, found {}", v));
    if (std::uint64_t(v) > max) return std::unexpected(fmt::format("{} is out of range (at most {})", v, max));
    return std::uint64_t(v);
  }
  return std::unexpected(fmt::format("expected a non-negative integer, found {}", j.type_name()));
}

std::expected<std::int64_t, std::string> signed_integer(const Json& j) {
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    // Checked before the cast, because a larger value would come out negative.
    if (v > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(fmt::format("{} is out of range of a signed 64-bit integer", v));
    return static_cast<std::int64_t>(v);
  }
  if (j.is_number_integer()) return j.get<std::int64_t>();
  return std::unexpected(fmt::format("expected an integer, found {}", j.type_name()));
}

bool is_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Dashes belong at the four fixed positions and hex digits of either case everywhere else. The
    // cast is needed because isxdigit is undefined for negative char values.
    if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  return true;
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command, key);
}

std::string wrong_type(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string state_not_managed(std::string_view command, std::string_view key) {
  return fmt::format("state not managed for field `{}` on command `{}`", key, command);
}

Json error_json(const CommandError& error) {
  if (const auto* text = std::get_if<std::string>(&error)) return *text;
  const auto& ui = std::get<locale::UiError>(error);
  try {
    return Json(nlohmann::json(ui));
  } catch (const std::exception&) {
    // If the conversion throws, the page still gets the error as plain text.
    return display_text(ui);
  }
}

// `e` must not be null, as rethrowing is the way to read its message. Exceptions not derived from
// std::exception are reported as "unknown exception".
void answer_exception(Responder& responder, std::string_view command, std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  log::error(kAppTarget, "command failed with an exception", {{"command", command}, {"error", what}});
  responder.reject(fmt::format("command {} failed: {}", command, what));
}

void spawn_async(rt::Task<void> task) { (void)rt::spawn(std::move(task)); }

}  // namespace detail

void Dispatcher::insert(std::string_view name, Mode mode, Runner run) {
  if (name.size() < kMinName || name.size() > kMaxName)
    fatal(fmt::format("command name {} is outside {} to {} bytes", name, kMinName, kMaxName));
  if (find(name)) fatal(fmt::format("command {} registered twice", name));
  by_length_[name.size()].push_back(Entry{std::string(name), mode, std::move(run)});
}

const Dispatcher::Entry* Dispatcher::find(std::string_view name) const {
  // The buckets end at index kMaxName, so a longer name sent by a page must be turned away before
  // indexing.
  if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
  for (const Entry& e : by_length_[name.size()])
    if (e.name == name) return &e;
  return nullptr;
}

bool Dispatcher::dispatch(Invocation& invocation) {
  const Entry* entry = find(invocation.command);
  if (!entry) return false;
  // The lambda holds a pointer into a bucket, and registering another name of that length could
  // move the entries. The dispatcher must also outlive any queued job.
  auto run = [entry](Invocation& inv) {
    try {
      entry->run(inv);
    } catch (...) {
      detail::answer_exception(inv.responder, inv.command, std::current_exception());
    }
  };
  // An async body is taken on the delivering thread and spawned from there.
  if (entry->mode != Mode::Task) {
    run(invocation);
    return true;
  }
  // The invocation moves into the job, so the caller must not use it after this returns true; the
  // answer may still be pending then.
  spawner_([run, inv = std::move(invocation)]() mutable { run(inv); });
  return true;
}

}  // namespace parlino::shell
