#include "context/capture.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <limits>

#include <fmt/format.h>

#include "core/utf8.h"
#include "shell/main_thread.h"
#include "platform/window_server.h"

namespace parlino::context {

namespace {

// The own window that last reported a typable focus, and whether it still has it.
std::atomic<std::uint64_t> OWN_TYPABLE_HWND{0};
std::atomic<bool> OWN_TYPABLE_FOCUS{false};

constexpr std::size_t kPathLimit = 4096;
constexpr std::int64_t kMaxWindowNumber = std::numeric_limits<std::uint32_t>::max();
constexpr std::int64_t kMaxPid = std::numeric_limits<std::int32_t>::max();
// An application's focused window and element, read together.
constexpr std::string_view kFocus[] = {"AXFocusedWindow", "AXFocusedUIElement"};

std::string stem_or_path(const std::string& path) {
  auto stem = std::filesystem::path(path).stem().string();
  return stem.empty() || !utf8::is_valid(stem) ? path : stem;
}

struct ScopedWindows {
  struct Number {
    ax::Element window;
    std::int32_t pid;
    std::uint64_t number;
  };
  int depth = 0;
  std::optional<std::vector<NativeWindow>> list;
  std::vector<Number> numbers;
  std::vector<Binding> proved;
};

bool same_binding(const Binding& a, const Binding& b) {
  return a.pid == b.pid && a.window_number == b.window_number && a.process_start == b.process_start &&
         a.executable_path == b.executable_path && equal(a.window, b.window) && equal(a.focused, b.focused);
}
thread_local ScopedWindows SCOPED_WINDOWS;

Result<std::vector<NativeWindow>> read_native_windows() {
  auto entries = PARLINO_TRY(platform::window_server()->on_screen_windows());
  if (entries.size() > kMaxNativeWindows) return fail("window server list exceeds the limit");
  std::vector<NativeWindow> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    if (!e.number || *e.number < 1 || *e.number > kMaxWindowNumber) continue;
    if (!e.owner_pid || *e.owner_pid < 1 || *e.owner_pid > kMaxPid) continue;
    if (!e.layer || !e.bounds) continue;
    out.push_back(NativeWindow{*e.bounds, static_cast<std::uint64_t>(*e.number), *e.layer,
                               static_cast<std::int32_t>(*e.owner_pid), e.frame, e.active});
  }
  return out;
}

bool post_to_app(std::move_only_function<void()> job) {
  return shell::main_thread::run_with_app([job = std::move(job)](shell::App&) mutable { job(); });
}

Result<TargetContext> capture_foreign(std::int32_t pid) {
  auto q = Query::start();
  auto identity = PARLINO_TRY(process_identity(pid));
  auto app = PARLINO_TRY(q.app(pid));
  auto focus = PARLINO_TRY(q.optionals(app, kFocus));
  auto window_value = PARLINO_TRY(required(std::move(focus[0]), kFocus[0]));
  auto window = PARLINO_TRY(q.element(std::move(window_value)));
  auto focused_value = PARLINO_TRY(required(std::move(focus[1]), kFocus[1]));
  auto focused = PARLINO_TRY(q.element(std::move(focused_value)));
  for (const auto* element : {&window, &focused})
    if (PARLINO_TRY(owner_of(*element)) != pid) return fail("focused application changed");
  auto number = PARLINO_TRY(window_number(q, window, pid));
  auto search = PARLINO_TRY(find_editor(q, focused, window, pid));
  constexpr std::string_view kMoved = "focus changed while capturing the target";
  if (PARLINO_TRY(frontmost_pid()) != pid) return fail(kMoved);
  auto again = PARLINO_TRY(q.optionals(app, kFocus));
  auto window_again = PARLINO_TRY(required(std::move(again[0]), kFocus[0]));
  if (!equal(PARLINO_TRY(q.element(std::move(window_again))), window)) return fail(kMoved);
  auto focused_again = PARLINO_TRY(required(std::move(again[1]), kFocus[1]));
  if (!equal(PARLINO_TRY(q.element(std::move(focused_again))), focused)) return fail(kMoved);
  auto id = PARLINO_TRY(registry().register_binding(Binding{identity.executable_path, now(), window, focused, number,
                                                            identity.start, search.editor, pid}));
  return TargetContext{identity.executable_path,
                       search.state.secure ? "AXSecureTextField" : search.state.role,
                       number,
                       id,
                       static_cast<std::uint32_t>(pid),
                       search.state.editable && !search.state.secure,
                       platform::process_table()->script(pid),
                       platform::window_server()->window_class(number)};
}

}  // namespace

std::string TargetContext::app_name() const { return stem_or_path(executable_path); }

std::string identity_token(const TargetContext& target) {
  return fmt::format("macos-ax:{}:{}:{}", target.pid, target.window_number, target.binding_id);
}

Result<ProcessIdentity> process_identity(std::int64_t pid) {
  auto table = platform::process_table();
  if (pid < 1 || pid > kMaxPid) return fail("failed to identify target process lifetime");
  auto record = table->record(static_cast<std::int32_t>(pid));
  if (!record) return fail("failed to identify target process lifetime");
  if (record->pid != pid) return fail("target process changed");
  auto path = table->executable(static_cast<std::int32_t>(pid));
  if (!path || path->empty()) return fail("failed to identify target executable");
  if (auto nul = path->find('\0'); nul != std::string::npos) path->resize(nul);
  if (path->size() > kPathLimit) path->resize(kPathLimit);
  if (!utf8::is_valid(*path))
    return fail(Error("invalid utf-8 sequence").context("target executable path is not UTF-8"));
  return ProcessIdentity{std::move(*path), {record->start_seconds, record->start_microseconds}};
}

Result<std::int32_t> frontmost_pid() {
  auto pid = PARLINO_TRY(platform::window_server()->frontmost_pid());
  if (pid == 0) return fail("there is no foreground macOS application");
  if (pid < 1 || pid > kMaxPid) return fail("foreground application has no process identity");
  return static_cast<std::int32_t>(pid);
}

Result<std::vector<NativeWindow>> native_windows() {
  auto& scoped = SCOPED_WINDOWS;
  if (scoped.depth > 0 && scoped.list) return *scoped.list;
  auto list = PARLINO_TRY(read_native_windows());
  if (scoped.depth > 0) scoped.list = list;
  return list;
}

WindowScope::WindowScope() { ++SCOPED_WINDOWS.depth; }

WindowScope::~WindowScope() {
  if (--SCOPED_WINDOWS.depth > 0) return;
  SCOPED_WINDOWS.list.reset();
  SCOPED_WINDOWS.numbers.clear();
  SCOPED_WINDOWS.proved.clear();
}

bool binding_proved_in_scope(const Binding& binding) {
  const auto& scoped = SCOPED_WINDOWS;
  return scoped.depth > 0 &&
         std::any_of(scoped.proved.begin(), scoped.proved.end(), [&](const Binding& b) { return same_binding(b, binding); });
}

void note_binding_proved(const Binding& binding) {
  if (SCOPED_WINDOWS.depth > 0) SCOPED_WINDOWS.proved.push_back(binding);
}

namespace {

Result<std::uint64_t> find_window_number(const Query& q, const ax::Element& window, std::int32_t pid) {
  auto rect = PARLINO_TRY(ax_geometry(q, window));
  auto windows = PARLINO_TRY(native_windows());
  // A toolkit may report a window's extents with the frame a window manager put around it.
  std::vector<const NativeWindow*> candidates;
  for (const auto& w : windows)
    if (w.owner_pid == pid && (same_geometry(w.bounds, rect) || (w.frame && same_geometry(*w.frame, rect))))
      candidates.push_back(&w);
  if (candidates.size() > 1)
    std::erase_if(candidates, [](const NativeWindow* w) { return !w->active; });
  if (candidates.size() != 1) return fail("cannot uniquely associate the focused AX window with a native window");
  return candidates.front()->number;
}

}  // namespace

Result<std::uint64_t> window_number(const Query& q, const ax::Element& window, std::int32_t pid) {
  auto& scoped = SCOPED_WINDOWS;
  if (scoped.depth > 0)
    for (const auto& known : scoped.numbers)
      if (known.pid == pid && equal(known.window, window)) return known.number;
  auto number = PARLINO_TRY(find_window_number(q, window, pid));
  if (scoped.depth > 0) scoped.numbers.push_back({window, pid, number});
  return number;
}

Result<TargetContext> capture() {
  ax::ReadPlan plan("capture");
  auto pid = frontmost_pid();
  if (!pid) return fail(label(std::move(pid.error()), CaptureFailure::ForegroundQueryFailed));
  if (*pid == platform::process_table()->own_pid()) {
    auto number = own_focused_window();
    if (!number) return fail(label(std::move(number.error()), CaptureFailure::OwnFocusedWindowUnavailable));
    bool typable = OWN_TYPABLE_FOCUS.load() && OWN_TYPABLE_HWND.load() == *number;
    auto own = own_target_with_typable(*number, typable);
    if (!own) return fail(label(std::move(own.error()), CaptureFailure::OwnFocusedWindowUnavailable));
    return own;
  }
  PARLINO_TRY(require_trusted());
  auto target = capture_foreign(*pid);
  if (!target) return fail(label(std::move(target.error()), CaptureFailure::ExternalFocusQueryFailed));
  return target;
}

Result<void> require_trusted() {
  if (!backend().trusted()) return fail(with_kind(kPermissionRequired, CaptureFailure::AccessibilityDenied));
  return {};
}

bool ContextEngine::is_own_application(const TargetContext& target) {
  return target.pid == static_cast<std::uint32_t>(platform::process_table()->own_pid());
}

CaptureFailureFingerprint capture_failure_fingerprint() {
  CaptureFailureFingerprint f{backend().trusted(), {}};
  if (auto pid = frontmost_pid())
    if (auto identity = process_identity(*pid)) f.frontmost_app = stem_or_path(identity->executable_path);
  return f;
}

std::string capture_error_kind(const Error& error) {
  if (error.find<MainThreadWaitTimedOut>()) return "native_query_timeout_or_unavailable";
  if (auto kind = capture_failure(error)) return std::string(name(*kind));
  return "unknown";
}

Result<std::uint64_t> window_identity(const shell::Window& window) {
  auto post = [&window](std::move_only_function<void()> job) { return window.queue_on_main(std::move(job)); };
  return on_main<std::uint64_t>(post, [window]() -> Result<std::uint64_t> {
    auto id = window.native_id();
    if (!id) return fail(std::move(id.error()).context("could not obtain the native macOS window"));
    if (*id == 0) return fail("native macOS window is unavailable");
    if (*id > static_cast<std::uint64_t>(kMaxWindowNumber)) return fail("native macOS window has no server identity");
    return *id;
  });
}

Result<bool> is_window_focused(const shell::Window& window) {
  auto post = [&window](std::move_only_function<void()> job) { return window.queue_on_main(std::move(job)); };
  return on_main<bool>(post, [window]() -> Result<bool> {
    auto id = window.native_id();
    if (!id) return fail(std::move(id.error()).context("could not obtain the native macOS window"));
    if (*id == 0) return fail("native macOS window is unavailable");
    return window.is_focused();
  });
}

Result<std::uint64_t> own_focused_window() {
  return on_main<std::uint64_t>(post_to_app, []() -> Result<std::uint64_t> {
    auto app = shell::main_thread::registered_app();
    if (!app) return fail("NSApplication is unavailable");
    for (const auto& window : app->windows()) {
      auto focused = window.is_focused();
      if (!focused || !*focused) continue;
      auto id = window.native_id();
      if (!id || *id < 1 || *id > static_cast<std::uint64_t>(kMaxWindowNumber))
        return fail("focused Parlino window has no native identity");
      return *id;
    }
    return fail("Parlino has no focused native window");
  });
}

Result<TargetContext> own_target_with_typable(std::uint64_t window_number, bool typable) {
  auto own = platform::process_table()->own_pid();
  auto identity = PARLINO_TRY(process_identity(own));
  return TargetContext{identity.executable_path, typable ? "DOMTextInput" : "ParlinoWebviewWindow",
                       window_number, window_number, static_cast<std::uint32_t>(own), typable};
}

void report_own_typable_focus(const shell::Window& window, bool typable) {
  auto number = window_identity(window);
  if (!number) return;
  if (typable) {
    OWN_TYPABLE_HWND.store(*number);
    OWN_TYPABLE_FOCUS.store(true);
  } else if (OWN_TYPABLE_HWND.load() == *number) {
    OWN_TYPABLE_FOCUS.store(false);
  }
}

}  // namespace parlino::context
