#include "shell/notification_plugin.h"

#include "core/log.h"
#include "platform/notifier.h"
#include "shell/dispatcher.h"

namespace parlino::shell {
namespace {

constexpr std::string_view kScript = R"js((() => {
  const bridge = window.__PARLINO__;
  if (!bridge) return;
  const granted = "granted";
  class Notification extends EventTarget {
    #title;
    #body;
    constructor(title, options) {
      if (arguments.length === 0) throw new TypeError("Notification requires a title");
      super();
      this.#title = String(title);
      this.#body = options?.body === undefined ? "" : String(options.body);
      bridge.invoke(__COMMAND__, { title: this.#title, body: this.#body }).then(
        () => this.#fire("show"),
        (error) => {
          console.error("the notification could not be shown", error);
          this.#fire("error");
        });
    }
    get title() { return this.#title; }
    get body() { return this.#body; }
    close() {}
    #fire(type) {
      const event = new Event(type);
      this.dispatchEvent(event);
      const handler = this["on" + type];
      if (typeof handler === "function") handler.call(this, event);
    }
    static get permission() { return granted; }
    static requestPermission(callback) {
      const answer = Promise.resolve(granted);
      if (typeof callback === "function") answer.then(callback);
      return answer;
    }
  }
  Object.defineProperty(window, "Notification", { value: Notification, writable: true, configurable: true });
})();)js";

}  // namespace

std::string notification_script() {
  std::string script(kScript);
  constexpr std::string_view placeholder = "__COMMAND__";
  script.replace(script.find(placeholder), placeholder.size(), Json(kNotifyCommand).dump());
  return script;
}

void register_notification_commands(Dispatcher& dispatcher) {
  // The service may take its time to answer: the call runs off the main thread.
  dispatcher.add(kNotifyCommand, Mode::Task,
                 [](std::string title, std::optional<std::string> body) -> CommandResult<void> {
                   auto shown = platform::notifier()->notify(title, body.value_or(""));
                   if (shown) return {};
                   log::warn(kTarget, "notification not shown", {{"error", shown.error().message()}});
                   return std::unexpected(CommandError(shown.error().message()));
                 },
                 arg<std::string>("title"), optional<std::string>("body"));
}

}  // namespace parlino::shell
