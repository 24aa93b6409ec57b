// The state of the GTK shell that its windows share: the configuration, the web context, the main
// loop and its job queue, and the windows by label.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <webkit2/webkit2.h>

#include "core/uuid.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/server_queries.h"
#include "shell/job_queue.h"

namespace parlino::shell {
namespace gtk {

class GtkWindowBackend;

// Whether the main context waits in its poll for events now (any thread).
bool main_loop_waiting();

}  // namespace gtk

// Binary answers waiting for the page's fetch, by random token; each is served once. At most
// kMaxBinaryAnswers wait: a page that never fetches cannot hold more.
class BinaryAnswers {
 public:
  static constexpr std::size_t kMaxBinaryAnswers = 4;
  std::string stash(Bytes bytes) {
    std::string token = Uuid::new_v4().to_string();
    std::lock_guard lock(mutex_);
    if (waiting_.size() == kMaxBinaryAnswers) waiting_.erase(waiting_.begin());
    waiting_.emplace_back(token, std::move(bytes));
    return token;
  }
  std::optional<Bytes> take(std::string_view token) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.first == token; });
    if (it == waiting_.end()) return std::nullopt;
    Bytes out = std::move(it->second);
    waiting_.erase(it);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Bytes>> waiting_;  // oldest first
};

struct GtkShell::State : AppBackend, std::enable_shared_from_this<GtkShell::State> {
  ShellConfig config;
  BinaryAnswers binary_answers;
  // Decoded asset bodies by path, the larger ones apart (main thread): the pages of every window share
  // their modules.
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> decoded_assets;
  Handlers handlers;
  std::thread::id main_thread = std::this_thread::get_id();
  WebKitWebContext* web_context = nullptr;
  GMainLoop* loop = nullptr;
  std::vector<guint> signal_sources;
  GDBusConnection* system_bus = nullptr;
  guint sleep_subscription = 0;
  // The X queries the main thread asks with a bound; none without a connection of their own.
  std::unique_ptr<gtk::ServerQueries> server;

  JobQueue jobs{[this] { schedule_drain(); }};
  mutable std::mutex mutex;  // guards the members below
  std::optional<int> exit_code;
  bool termination_pending = false;
  std::map<std::string, std::shared_ptr<gtk::GtkWindowBackend>, std::less<>> windows_by_label;

  ~State() override;

  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread; }
  bool post(Job job) override { return jobs.post(std::move(job), is_main_thread()); }
  // Drains the job queue from the GLib main loop once it is idle.
  void schedule_drain();
  std::optional<Window> window(std::string_view label) const override;
  std::vector<Window> windows() const override;
  Result<Window> create_window(WindowOptions options) override;
  Result<void> emit(std::string_view event, const Json& payload, std::optional<std::string> target) override;
  void exit(int code) override;
  void reply_termination(bool terminate) override;
  bool waiting_for_events() const override { return gtk::main_loop_waiting(); }
  bool request_termination() override {
    return jobs.post([self = shared_from_this()] { self->termination_requested(TerminationCause::Request); }, false);
  }
  // Main thread.
  Result<std::vector<Monitor>> monitors() const override;
  Result<std::optional<Monitor>> primary_monitor() const override;
  Result<std::optional<Monitor>> monitor_from_point(Position p) const override;
  Result<Position> cursor_position() const override;

  void termination_requested(TerminationCause cause);
  void remove_window(const std::string& label);
  std::shared_ptr<gtk::GtkWindowBackend> backend(std::string_view label) const;
  // A live window's web view (the main window's when it has one), whose process a new view shares;
  // null when no window has a view yet. Main thread.
  WebKitWebView* process_view() const;
  // Gives every window whose web process ended a new view, from an idle callback. Main thread.
  void schedule_view_replacement();
  bool view_replacement_scheduled = false;
};

}  // namespace parlino::shell
