// The desktop shell: windows with web views serving the compiled pages, page-to-native command
// invocation, native-to-page events, the main-thread job queue and the run loop. Two backends
// implement it: gtk (GTK 3 + WebKitGTK) and headless (no display; see headless/headless_shell.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "shell/window.h"

namespace parlino::assets {
struct AssetTable;
}

namespace parlino::shell {

inline constexpr std::string_view kTarget = "parlino_client::shell";

enum class RunEvent { Ready, Reopen, Exit, Resumed };

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// The answer of a termination handler: terminate now, cancel, or decide later through
// App::reply_termination.
enum class TerminationReply { Now, Cancel, Later };
// What asked to terminate: SIGTERM or SIGINT, or App::request_termination.
enum class TerminationCause { Signal, Request };
using TerminationHandler = std::function<TerminationReply(TerminationCause)>;

// The process-wide termination handler that every backend asks on a termination request. Any
// thread; replaces the handler held before; none: later requests terminate at once. The shell
// clears it when its event loop exits.
void set_application_termination_handler(std::shared_ptr<const TerminationHandler> handler);
// Calls the stored handler outside the slot's lock; Now without one.
TerminationReply application_termination_reply(TerminationCause cause);

// Managed state: one shared object per type, registered once and looked up by type.
class StateRegistry {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  void clear();

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// What a backend implements for the application as a whole.
class AppBackend {
 public:
  virtual ~AppBackend() = default;
  virtual bool is_main_thread() const = 0;
  // Runs the job on the main thread: at once when called there, else queued. False when the
  // event loop no longer accepts jobs; the job is then dropped on the calling thread.
  virtual bool post(Job job) = 0;
  virtual std::optional<Window> window(std::string_view label) const = 0;
  virtual std::vector<Window> windows() const = 0;
  virtual Result<Window> create_window(WindowOptions options) = 0;  // main thread
  // Any thread. No target: every window; a target: only the window of that label.
  virtual Result<void> emit(std::string_view event, const Json& payload, std::optional<std::string> target) = 0;
  virtual void exit(int code) = 0;                    // ends the event loop
  virtual void reply_termination(bool terminate) = 0; // answers a termination decided later
  // Queues a termination request (cause Request) on the event loop; false when it no longer
  // accepts jobs.
  virtual bool request_termination() { return false; }
  // Any thread: whether the event loop is waiting for events now, so that a job posted would run
  // at once. False when the backend cannot tell.
  virtual bool waiting_for_events() const { return false; }
  // The screen, in physical pixels: every monitor, the primary one, the one holding a point, and
  // the mouse pointer's position.
  virtual Result<std::vector<Monitor>> monitors() const { return fail("this shell has no screen"); }
  virtual Result<std::optional<Monitor>> primary_monitor() const { return fail("this shell has no screen"); }
  virtual Result<std::optional<Monitor>> monitor_from_point(Position) const { return fail("this shell has no screen"); }
  virtual Result<Position> cursor_position() const { return fail("this shell has no screen"); }

  StateRegistry& states() { return states_; }
  // Native listeners of application-wide events; they receive the payload as JSON text.
  using EventListener = std::function<void(std::string_view payload)>;
  void listen(std::string_view event, EventListener listener);
  void notify_listeners(std::string_view event, const Json& payload);  // on the calling thread
  // Drops the listeners and the managed state, which may hold the application handle; the
  // backend calls it when its shell goes.
  void release_application_state();

 private:
  StateRegistry states_;
  std::mutex listener_mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<EventListener>>> listeners_;
};

// The application handle. Copies refer to the same application.
class App {
 public:
  explicit App(std::shared_ptr<AppBackend> backend) : backend_(std::move(backend)) {}

  bool is_main_thread() const { return backend_->is_main_thread(); }
  bool post(Job job) const { return backend_->post(std::move(job)); }
  bool waiting_for_events() const { return backend_->waiting_for_events(); }
  std::optional<Window> window(std::string_view label) const { return backend_->window(label); }
  std::vector<Window> windows() const { return backend_->windows(); }
  [[nodiscard]] Result<Window> create_window(WindowOptions options) const {
    return backend_->create_window(std::move(options));
  }
  // To every page, and to the native listeners of the event on the calling thread.
  [[nodiscard]] Result<void> emit(std::string_view event, const Json& payload) const {
    backend_->notify_listeners(event, payload);
    return backend_->emit(event, payload, std::nullopt);
  }
  // Listens for the whole run to the events that `emit` sends to every page.
  void listen(std::string_view event, AppBackend::EventListener listener) const {
    backend_->listen(event, std::move(listener));
  }
  [[nodiscard]] Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload) const {
    return backend_->emit(event, payload, std::string(label));
  }
  [[nodiscard]] Result<std::vector<Monitor>> monitors() const { return backend_->monitors(); }
  [[nodiscard]] Result<std::optional<Monitor>> primary_monitor() const { return backend_->primary_monitor(); }
  [[nodiscard]] Result<std::optional<Monitor>> monitor_from_point(Position p) const {
    return backend_->monitor_from_point(p);
  }
  [[nodiscard]] Result<Position> cursor_position() const { return backend_->cursor_position(); }
  void exit(int code) const { backend_->exit(code); }
  void reply_termination(bool terminate) const { backend_->reply_termination(terminate); }
  // Asks the termination handler from the event loop, never on the calling stack.
  bool request_termination() const { return backend_->request_termination(); }

  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return backend_->states().manage(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return backend_->states().get<T>();
  }

  // Deep links: URLs of the application's schemes opened while it runs go to the native listeners
  // of "deep-link://new-url" with the JSON array of the URLs. Never to the pages: a URL may carry a
  // sign-in code.
  void open_urls(const std::vector<std::string>& urls) const { backend_->notify_listeners(kDeepLinkEvent, Json(urls)); }

 private:
  std::shared_ptr<AppBackend> backend_;
};

// Raw bytes of a binary answer: the page receives them as an ArrayBuffer, never as JSON.
using Bytes = std::vector<std::uint8_t>;
// What an invocation is answered with: JSON, or (only on success) raw bytes.
using AnswerValue = std::variant<Json, Bytes>;

// Answers one page invocation exactly once. A responder dropped unanswered answers an error, so
// no invocation is ever left without an answer.
class Responder {
 public:
  using Sink = std::move_only_function<void(bool ok, AnswerValue value)>;
  Responder(std::string command, Sink sink) : command_(std::move(command)), sink_(std::move(sink)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) = delete;
  ~Responder();

  void resolve(Json value) { answer(true, std::move(value)); }
  void resolve_bytes(Bytes bytes) { answer(true, std::move(bytes)); }
  void reject(Json error) { answer(false, std::move(error)); }
  bool answered() const { return !sink_; }

 private:
  void answer(bool ok, AnswerValue value);
  std::string command_;
  Sink sink_;
};

struct Invocation {
  std::string command;
  Json args;  // a JSON object of camelCase keys
  Window window;
  App app;
  Responder responder;
};

// What the built-in application commands report.
struct AppInfo {
  std::string name;
  std::string version;
};

// Page-load, window-event and run-event callbacks run on the main thread.
struct Handlers {
  AppInfo app_info;
  // The single handler of page invocations. It returns false, leaving the invocation untouched,
  // when it does not know the command; the shell then answers its not-found error. When it
  // returns true it has taken over the responder.
  std::function<bool(Invocation&)> invoke;
  // Runs once on the main thread when the loop is ready, before the Ready run event. A failure
  // ends the process with a message.
  std::function<Result<void>(App&)> setup;
  std::function<void(Window&, PageLoadPhase)> page_load;
  std::function<void(App&, Window&, WindowEvent&)> window_event;
  // Plugin hooks first, then the application's callback.
  std::vector<std::function<void(App&, RunEvent)>> run_event;
  // A key pressed with Control held in a window, as "Control+<key name>" ("Control+q"): true when
  // handled, and the page then does not see the key.
  std::function<bool(App&, Window&, std::string_view chord)> shortcut;
};

struct ShellConfig {
  std::vector<WindowOptions> windows;  // created when the shell is built
  const assets::AssetTable* assets = nullptr;
  std::string content_security_policy;  // the shell adds the page's script hashes to script-src
  // Asked for their script whenever a web view is created; it runs in every page of that view
  // before the page's own scripts.
  std::vector<std::function<std::string()>> init_scripts;
  // The icon of every window: 32 × 32 RGBA pixels, row by row; empty: the system's default.
  std::span<const std::uint8_t> window_icon;
  // Where the web views keep their website data (local storage shared by all windows); none:
  // the web engine's default place.
  std::optional<std::filesystem::path> website_data_dir;
};

class Shell {
 public:
  virtual ~Shell() = default;
  virtual App app() = 0;
  // Runs set-up and the event loop on the calling thread until exit; returns the exit code, or
  // the error of a start that failed (a failed set-up under kSetupFailed).
  [[nodiscard]] virtual Result<int> run() = 0;
};

// The context over the error of a failed set-up callback.
inline constexpr std::string_view kSetupFailed = "application set-up failed";

// The shell's not-found answer for an unknown command.
std::string command_not_found(std::string_view command);

}  // namespace parlino::shell

namespace parlino::shell {

// The common path of a page invocation in every backend: refuses pages of another origin,
// then hands the invocation to the handler, answering not-found when it declines.
void deliver_invocation(const Handlers& handlers, Invocation invocation, std::string_view page_url);

}  // namespace parlino::shell
