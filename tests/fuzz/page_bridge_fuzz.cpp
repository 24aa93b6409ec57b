// The page bridge: a page's invocation message read as the desktop bridge reads it, then the
// command's arguments taken by the dispatcher's readers, one command per kind of argument the
// application's commands take. Every invocation is answered exactly once; a body runs only with
// values of its declared types.
#include <string>

#include "core/uuid.h"
#include "fuzz_support.h"
#include "shell/dispatcher.h"

using namespace parlino;
using namespace parlino::shell;

namespace {

// Turns an input into one invocation, sends it through a dispatcher shared by all inputs, and
// counts the answers. The command table is built on first use and kept for the life of the
// process. Its job runner calls a job at once on the calling thread, so an answer given by a job
// is counted before the final check.
Dispatcher& dispatcher() {
  static Dispatcher* d = [] {
    auto* d = new Dispatcher([](Job job) { job(); });
    d->add("fuzz_flags", Mode::Inline, [](bool) { return CommandResult<void>(); }, arg<bool>("decorated"));
    d->add("fuzz_texts", Mode::Task, [](std::string, std::vector<std::string>) { return CommandResult<void>(); },
           arg<std::string>("section"), arg<std::vector<std::string>>("languages"));
    // The two numbers come back as a JSON array, so limit 5 and offset 10 answer [5,10].
    d->add("fuzz_pages", Mode::Inline,
           [](std::uint32_t limit, std::uint32_t offset) { return CommandResult<Json>(Json{limit, offset}); },
           arg<std::uint32_t>("limit"), arg<std::uint32_t>("offset"));
    d->add("fuzz_numbers", Mode::Inline,
           [](std::uint64_t, std::int64_t, double) { return CommandResult<void>(); },
           arg<std::uint64_t>("expectedRevision"), arg<std::int64_t>("delta"), arg<double>("volume"));
    d->add("fuzz_payload", Mode::Inline, [](Json payload) { return CommandResult<Json>(std::move(payload)); },
           arg<Json>("payload"));
    d->add("fuzz_identifier", Mode::Inline,
           [](UuidText id) -> CommandResult<void> {
             // Checked inside the body, because it holds only for text the argument reader has let
             // through.
             PARLINO_FUZZ_CHECK(Uuid::parse(id.text).has_value());
             return {};
           },
           arg<UuidText>("taskId"));
    d->add("fuzz_optionals", Mode::Inline,
           [](std::optional<bool>, std::optional<std::uint64_t>, std::optional<std::string>) {
             return CommandResult<void>();
           },
           optional<bool>("claim"), optional<std::uint64_t>("consume"), optional<std::string>("language"));
    return d;
  }();
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const Json parsed = Json::parse(fuzz::as_text(data, size), nullptr, false);
  // Text that is not JSON parses to a discarded value, which is no object. The key must be known
  // to exist before the const lookup, which has no defined result for a missing one.
  if (!parsed.is_object() || !parsed.contains("command") || !parsed["command"].is_string()) return 0;
  int answers = 0;
  Responder responder(parsed["command"].get<std::string>(), [&](bool, AnswerValue) { ++answers; });
  // Absent arguments become an empty object, but present ones pass unchanged even if they are an
  // array or a number.
  Invocation invocation{parsed["command"].get<std::string>(), parsed.contains("args") ? parsed["args"] : Json::object(),
                        Window(nullptr), App(nullptr), std::move(responder)};
  // A false return leaves the answer to the caller; had dispatch answered as well, the count would
  // be 2.
  if (!dispatcher().dispatch(invocation)) {
    invocation.responder.reject(command_not_found(invocation.command));
  }
  PARLINO_FUZZ_CHECK(answers == 1);
  return 0;
}
