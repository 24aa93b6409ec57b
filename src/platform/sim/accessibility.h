// A scripted desktop for target capture: an element world with attributes, parameterised
// attributes, settable flags, a status code and latency per answer, answers that change from one
// read to the next and counted handles; a window list; a process table; a manual clock that the
// latencies and sleeps advance.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/accessibility.h"
#include "platform/window_server.h"

namespace parlino::platform::sim {

using NodeId = std::uint32_t;

// One answer to one read: a status code, a value and the time the read takes.
struct Answer {
  int code = ax::kSuccess;
  ax::Value value;
  std::chrono::nanoseconds latency{0};
};

class SimAccessibility final : public ax::Accessibility {
 public:
  SimAccessibility();

  // A reference to a node, for use inside values given to `set`.
  static ax::Value ref(NodeId node);
  static ax::Value text(std::u16string units);
  static ax::Value text(std::string_view utf8);

  NodeId add_node(std::int32_t pid);
  void set_application(std::int32_t pid, NodeId node);
  // The same answer to every read.
  void set(NodeId node, const std::string& name, ax::Value value);
  void set_code(NodeId node, const std::string& name, int code);
  // Answers in turn; the last one repeats.
  void script(NodeId node, const std::string& name, std::vector<Answer> answers);
  // Removes the attribute or parameterised attribute.
  void unset(NodeId node, const std::string& name);
  void set_settable(NodeId node, const std::string& name, int code, bool settable);
  // A parameterised attribute answered by a function; "AXStringForRange" falls back to the node's
  // "AXValue" text.
  void set_parameterized(NodeId node, const std::string& name, std::function<Answer(const ax::Value&)> answer);
  // Every later call on the node answers kInvalidElement.
  void remove(NodeId node);
  // Fails every call on the node with `code` (0 stops it).
  void fail_node(NodeId node, int code);
  void set_trusted(bool trusted) { trusted_.store(trusted); }
  void set_text_unit(ax::TextUnit unit) { unit_ = unit; }

  // Handles given out and not yet released.
  long live_handles() const { return live_->load(); }
  // Reads made so far (every call on an element counts one).
  long calls() const { return calls_.load(); }
  void advance(std::chrono::nanoseconds d);
  // Runs before every read with the attribute name (may change the world).
  void on_read(std::function<void(NodeId, std::string_view)> hook);

  bool trusted() override { return trusted_.load(); }
  ax::TextUnit text_unit() const override { return unit_; }
  int application(std::int32_t pid, ax::Element& out) override;
  int set_messaging_timeout(const ax::Element& element, double seconds) override;
  int copy_attribute(const ax::Element& element, std::string_view name, ax::Value& out) override;
  int copy_attribute_values(const ax::Element& element, std::string_view name, std::int64_t start, std::int64_t count,
                            ax::Value& out) override;
  int copy_parameterized(const ax::Element& element, std::string_view name, const ax::Value& parameter,
                         ax::Value& out) override;
  int is_settable(const ax::Element& element, std::string_view name, bool& out) override;
  int owner_pid(const ax::Element& element, std::int32_t& out) override;
  bool equal(const ax::Element& a, const ax::Element& b) override;
  Instant now() override;
  void sleep_for(std::chrono::nanoseconds d) override;

 private:
  struct Node {
    std::int32_t pid = 0;
    bool removed = false;
    int failure = 0;
    std::map<std::string, std::vector<Answer>, std::less<>> attributes;
    std::map<std::string, std::pair<int, bool>, std::less<>> settable;
    std::map<std::string, std::function<Answer(const ax::Value&)>, std::less<>> parameterized;
  };
  // The node of a handle, or null when it is not one of ours.
  Node* node_of(const ax::Element& element, NodeId* id = nullptr);
  ax::Value hand_out(const ax::Value& stored);
  int begin_call(const ax::Element& element, Node*& node, NodeId& id, std::string_view name);
  Answer take(Node& node, std::string_view name);

  mutable std::mutex m_;
  std::map<NodeId, Node> nodes_;
  std::map<std::int32_t, NodeId> apps_;
  std::atomic<bool> trusted_{true};
  ax::TextUnit unit_ = ax::TextUnit::Utf16;
  std::shared_ptr<std::atomic<long>> live_ = std::make_shared<std::atomic<long>>(0);
  std::atomic<long> calls_{0};
  std::chrono::nanoseconds offset_{0};
  Instant origin_;
  std::function<void(NodeId, std::string_view)> hook_;
};

class SimWindowServer final : public WindowServer {
 public:
  explicit SimWindowServer(std::shared_ptr<SimAccessibility> clock) : clock_(std::move(clock)) {}

  void set_windows(std::vector<WindowEntry> windows);
  void fail_windows(std::optional<std::string> error);
  void set_frontmost(std::int64_t pid);
  void set_window_class(std::uint64_t window, WindowClass window_class);
  // The application `pid` comes to the front once the clock has advanced by `delay`.
  void front_after(std::chrono::nanoseconds delay, std::int64_t pid);
  // Called by activate; its answer is activate's.
  void on_activate(std::function<Activation(std::int32_t, std::uint64_t)> hook);
  int raises() const { return raises_.load(); }
  // How often the window list was read.
  int list_reads() const { return list_reads_.load(); }

  Result<std::vector<WindowEntry>> on_screen_windows() override;
  Result<std::int64_t> frontmost_pid() override;
  Result<Activation> activate(std::int32_t pid, std::uint64_t window) override;
  int raise(std::uint64_t window) override;
  WindowClass window_class(std::uint64_t window) override;

 private:
  std::shared_ptr<SimAccessibility> clock_;
  std::mutex m_;
  std::vector<WindowEntry> windows_;
  std::map<std::uint64_t, WindowClass> classes_;
  std::optional<std::string> failure_;
  std::int64_t frontmost_ = 0;
  std::optional<std::pair<ax::Accessibility::Instant, std::int64_t>> pending_front_;
  std::function<Activation(std::int32_t, std::uint64_t)> activate_;
  std::atomic<int> raises_{0};
  std::atomic<int> list_reads_{0};
};

class SimProcessTable final : public ProcessTable {
 public:
  SimProcessTable();
  void set(std::int32_t pid, std::string executable, std::uint64_t start_seconds, std::uint64_t start_micros = 0);
  void remove(std::int32_t pid);
  // The record answers another pid than asked (the id was reused between calls).
  void report_pid(std::int32_t pid, std::int64_t reported);
  void set_own_pid(std::int32_t pid) { own_.store(pid); }
  // The script the process `pid` (set before) runs.
  void set_script(std::int32_t pid, std::string script);

  std::optional<ProcessRecord> record(std::int32_t pid) override;
  std::optional<std::string> executable(std::int32_t pid) override;
  std::string script(std::int32_t pid) override;
  std::int32_t own_pid() override { return own_.load(); }

 private:
  struct Entry {
    ProcessRecord record;
    std::string executable;
    std::string script;
  };
  std::mutex m_;
  std::map<std::int32_t, Entry> entries_;
  std::atomic<std::int32_t> own_{0};
};

}  // namespace parlino::platform::sim
