/*
 * Holds the process-wide backends and the per-thread state around accessibility calls. The get and
 * install functions for one backend share one lazily built holder. A ReadPlan marks a stretch of
 * reads on its thread, and the backend is told when the outermost one ends.
 */
#include <atomic>
#include <thread>

#include "platform/accessibility.h"
#include "platform/installed.h"
#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/proc_identity.h"
#include "platform/linux/x11_window_server.h"
#include "platform/window_server.h"

namespace parlino::platform {
namespace {

thread_local ax::Accessibility::Instant t_call_deadline{};
struct PlanState {
  int depth = 0;
  std::string_view name;
  std::uint64_t serial = 0;
};
thread_local PlanState t_plan;
// Atomic because plans on different threads draw from one counter; it is incremented before use,
// so the first plan gets 1.
std::atomic<std::uint64_t> g_plan_serial{0};

// Never destroyed: the focus monitor and the anchor reader are detached threads that may still
// ask for the backends while the process exits.
Installed<ax::Accessibility>& installed_accessibility() {
  static auto* backend = new Installed<ax::Accessibility>(
      []() -> std::shared_ptr<ax::Accessibility> { return std::make_shared<linux_desktop::AtspiAccessibility>(); });
  return *backend;
}
Installed<WindowServer>& installed_window_server() {
  static auto* server = new Installed<WindowServer>(
      []() -> std::shared_ptr<WindowServer> { return std::make_shared<linux_desktop::X11WindowServer>(); });
  return *server;
}
Installed<ProcessTable>& installed_process_table() {
  static auto* table = new Installed<ProcessTable>(
      []() -> std::shared_ptr<ProcessTable> { return std::make_shared<linux_desktop::ProcProcessTable>(); });
  return *table;
}

}  // namespace

namespace ax {

void Accessibility::copy_attributes(const Element& element, std::span<const std::string_view> names,
                                    std::span<int> codes, std::span<Value> out) {
  // A failing attribute does not stop the rest, as its status goes to the same index in codes.
  // Both codes and out need at least as many elements as names.
  for (std::size_t i = 0; i < names.size(); ++i) codes[i] = copy_attribute(element, names[i], out[i]);
}

int Accessibility::copy_range_with(const Element& element, Range range, Value& text,
                                   std::span<const std::string_view> names, std::span<int> codes, std::span<Value> out) {
  const int code = copy_parameterized(element, "AXStringForRange", Value{range}, text);
  // Runs even when the text read failed; the returned code speaks for the text alone.
  copy_attributes(element, names, codes, out);
  return code;
}

void Accessibility::sleep_for(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }
void set_call_deadline(Accessibility::Instant deadline) { t_call_deadline = deadline; }
Accessibility::Instant call_deadline() { return t_call_deadline; }

ReadPlan::ReadPlan(std::string_view name) {
  // A nested plan only deepens the count. With an outer plan "a" of serial 7, an inner "b" raises
  // depth from 1 to 2 and read_plan still gives "a" and 7.
  if (t_plan.depth++ > 0) return;
  // Only a view is kept, so the characters must outlive the outermost plan.
  t_plan.name = name;
  t_plan.serial = ++g_plan_serial;
}
ReadPlan::~ReadPlan() {
  if (--t_plan.depth > 0) return;
  t_plan.name = {};
  // Depth is already 0 here, so read_plan gives nothing during this call, while the serial still
  // names the plan that ended.
  accessibility()->end_read_plan(t_plan.serial);
}
std::optional<PlanScope> read_plan() {
  if (t_plan.depth == 0) return std::nullopt;
  return PlanScope{t_plan.name, t_plan.serial};
}
std::shared_ptr<Accessibility> accessibility() { return installed_accessibility().get(); }
void install_accessibility(std::shared_ptr<Accessibility> backend) { installed_accessibility().install(std::move(backend)); }

}  // namespace ax

std::shared_ptr<WindowServer> window_server() { return installed_window_server().get(); }
void install_window_server(std::shared_ptr<WindowServer> server) { installed_window_server().install(std::move(server)); }
std::shared_ptr<ProcessTable> process_table() { return installed_process_table().get(); }
void install_process_table(std::shared_ptr<ProcessTable> table) { installed_process_table().install(std::move(table)); }

}  // namespace parlino::platform
