#include "keyboard/diagnostics.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include "core/log.h"
#include "core/named_thread.h"
#include "development_log/log.h"
#include "keyboard/capture.h"
#include "keyboard/internal/flags.h"
#include "keyboard/rw_lock.h"
#include "keyboard/state.h"

namespace parlino::keyboard {
namespace {

struct Envelope {
  ShortcutDiagnostic record;
  std::uint64_t hook_generation = 0;
  bool context_available = false;
  Uuid context_id;
};

struct Queue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Envelope> items;
  bool worker_alive = true;
  bool paused = false;
  bool stopping = false;
  std::thread worker;
};

struct DiagnosticContext {
  std::optional<std::string> account;
  std::uint64_t revision = UINT64_MAX;
  Uuid context_id = Uuid::new_v4();
};

std::atomic<Queue*> g_queue{nullptr};
std::atomic<std::uint64_t> DROPPED_DIAGNOSTICS{0};

RwCell<DiagnosticContext>& context_cell() {
  static RwCell<DiagnosticContext> cell;
  return cell;
}
const Uuid& event_seed() {
  static const Uuid seed = Uuid::new_v4();
  return seed;
}

std::string text_or_empty(const Envelope& e) { return e.context_available ? e.context_id.to_string() : std::string(); }

void write(const Envelope& e) {
  auto context = text_or_empty(e);
  if (auto* in = std::get_if<InputDiagnostic>(&e.record)) {
    log::info(kTarget, "configured shortcut input checkpoint",
              {{"operation", "keyboard_input"}, {"keyboard_context_id", context},
               {"keyboard_context_available", e.context_available}, {"keyboard_event_id", in->event_id.to_string()},
               {"hook_generation", e.hook_generation}, {"keyboard_role", in->role}, {"keyboard_source", in->source},
               {"keyboard_action", in->action}, {"keyboard_phase", in->phase}, {"keyboard_reason", in->reason},
               {"keyboard_vk", in->vk}, {"keyboard_scan", in->scan}, {"keyboard_injected", in->injected},
               {"keyboard_extended", in->extended}, {"keyboard_repeat", in->repeat}, {"keyboard_capture", in->capture},
               {"keyboard_enabled", in->enabled}, {"keyboard_webview", in->webview}});
  } else if (auto* lc = std::get_if<LifecycleDiagnostic>(&e.record)) {
    log::info(kTarget, "global shortcut listener lifecycle",
              {{"operation", "keyboard_hook"}, {"keyboard_context_id", context},
               {"keyboard_context_available", e.context_available}, {"keyboard_phase", lc->phase},
               {"keyboard_reason", lc->reason}, {"outcome", lc->outcome}, {"hook_generation", lc->hook_generation},
               {"hook_callbacks", lc->hook_callbacks}, {"last_callback_age_ms", lc->last_callback_age_ms},
               {"elapsed_ms", lc->elapsed_ms}, {"os_error_code", static_cast<std::int64_t>(lc->os_error.value_or(0))},
               {"os_error_available", lc->os_error.has_value()}});
  } else {
    const auto& st = std::get<SettingsDiagnostic>(e.record);
    log::info(kTarget, "shortcut settings checkpoint",
              {{"operation", "keyboard_settings"}, {"keyboard_context_id", context},
               {"keyboard_context_available", e.context_available}, {"keyboard_phase", st.phase},
               {"voice_bindings", st.voice}, {"assistant_bindings", st.assistant},
               {"translation_bindings", st.translation}, {"keyboard_capture", st.capture},
               {"keyboard_enabled", st.enabled}, {"hook_generation", e.hook_generation}});
  }
}

void diagnostic_worker(Queue& q) {
  for (;;) {
    Envelope e;
    {
      std::unique_lock lock(q.m);
      q.cv.wait(lock, [&] { return (!q.paused && !q.items.empty()) || q.stopping; });
      // Stopping, it writes what is queued first (unless paused) and then ends.
      if (q.stopping && (q.paused || q.items.empty())) return;
      e = std::move(q.items.front());
      q.items.pop_front();
    }
    if (auto dropped = DROPPED_DIAGNOSTICS.exchange(0); dropped != 0)
      log::warn(kTarget, "shortcut diagnostic events omitted",
                {{"operation", "keyboard_hook"}, {"keyboard_phase", "diagnostic_worker"},
                 {"keyboard_reason", "diagnostic_overflow"}, {"keyboard_dropped", dropped},
                 {"keyboard_context_id", text_or_empty(e)}});
    write(e);
  }
}

}  // namespace

void init_diagnostic_context() {
  (void)event_seed();
  (void)context_cell();
}

void start_shortcut_diagnostics() {
  if (g_queue.load(std::memory_order_acquire)) return;
  static std::once_flag once;
  std::call_once(once, [] {
    auto* q = new Queue();
    try {
      q->worker = rt::spawn_named_thread("parlino-shortcut-diagnostics", [q] { diagnostic_worker(*q); });
    } catch (const std::system_error& e) {
      q->worker_alive = false;
      log::warn(kTarget, "shortcut diagnostics worker unavailable",
                {{"operation", "keyboard_hook"}, {"keyboard_phase", "diagnostic_worker"},
                 {"keyboard_reason", "diagnostic_worker_start"}, {"outcome", "failed"},
                 {"keyboard_context_id", diagnostic_context_text()}, {"os_error_code", e.code().value()},
                 {"os_error_available", true}});
    }
    g_queue.store(q, std::memory_order_release);
  });
}

void stop_shortcut_diagnostics() {
  auto* q = g_queue.load(std::memory_order_acquire);
  if (!q) return;
  std::thread worker;
  {
    std::lock_guard lock(q->m);
    q->stopping = true;
    q->worker_alive = false;
    worker = std::move(q->worker);
  }
  q->cv.notify_all();
  if (worker.joinable()) worker.join();
}

void queue_shortcut_diagnostic(const ShortcutDiagnostic& record) {
  auto* q = g_queue.load(std::memory_order_acquire);
  if (!q) return;
  Envelope e{record, 0, false, {}};
  if (auto guard = context_cell().try_read()) {
    e.context_available = true;
    e.context_id = (*guard)->context_id;
  }
  {
    std::lock_guard lock(q->m);
    if (q->worker_alive && q->items.size() < kDiagnosticCapacity) {
      q->items.push_back(std::move(e));
      q->cv.notify_one();
      return;
    }
  }
  DROPPED_DIAGNOSTICS.fetch_add(1);
}

void pause_diagnostic_worker(bool paused) {
  auto* q = g_queue.load(std::memory_order_acquire);
  if (!q) return;
  std::lock_guard lock(q->m);
  q->paused = paused;
  q->cv.notify_one();
}

void queue_settings_diagnostic(std::string_view phase) {
  queue_shortcut_diagnostic(SettingsDiagnostic{hook_flags().capture_active.load(), hook_flags().hotkey_enabled.load(),
                                               hook_flags().voice_diagnostic_binding.load(), hook_flags().assistant_diagnostic_binding.load(),
                                               hook_flags().translation_diagnostic_binding.load(), phase});
}

void queue_mask_cleared_diagnostic() {
  queue_shortcut_diagnostic(LifecycleDiagnostic{"menu_mask", "ok", "internal_mask_state_cleared", 0, 0, 0, 0, std::nullopt});
}

std::optional<std::string_view> diagnostic_role(std::uint32_t code) {
  struct Family {
    std::uint64_t packed;
    std::string_view name;
  };
  const Family families[] = {{hook_flags().voice_diagnostic_binding.load(), "voice"},
                             {hook_flags().translation_diagnostic_binding.load(), "translation"},
                             {hook_flags().assistant_diagnostic_binding.load(), "assistant"}};
  for (const auto& f : families) {
    auto codes = unpack_binding(f.packed);
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) continue;
    bool qualifies = codes.size() == 1 || is_modifier_code(code) ||
                     (code < kKeyCount && hook_flags().binding_hold[code].load() != 0);
    for (auto other : codes)
      if (other != code && other != kMaskCode && key_is_down_code(other)) qualifies = true;
    if (qualifies) return f.name;
  }
  return std::nullopt;
}

void log_input(const ShortcutInput& input, std::optional<std::string_view> role, std::string_view phase,
               std::string_view reason) {
  if (!role) return;
  InputDiagnostic d;
  d.repeat = input.repeat;
  d.vk = input.code;
  d.action = input.down ? "down" : "up";
  d.source = input.origin.kind == Origin::Kind::WebView ? "webview" : "global";
  d.event_id = diagnostic_event_id(input.at);
  d.role = *role;
  d.phase = phase;
  d.reason = reason;
  d.capture = hook_flags().capture_active.load();
  d.enabled = hook_flags().hotkey_enabled.load();
  d.webview = hook_flags().focused_webview.load() != 0;
  queue_shortcut_diagnostic(d);
}

Uuid diagnostic_event_id(Instant at) {
  const auto& seed = event_seed().bytes();
  auto epoch = monotonic_epoch();
  std::uint64_t ns = at > epoch ? static_cast<std::uint64_t>(
                                      std::chrono::duration_cast<std::chrono::nanoseconds>(at - epoch).count())
                                : 0;
  ns &= (1ull << 62) - 1;
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 8; ++i) bytes[i] = seed[i];
  for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<std::uint8_t>(ns >> (8 * (7 - i)));
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | (seed[8] & 0xC0));
  std::string hex;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 15]);
  }
  return *Uuid::parse(hex);
}

void set_diagnostic_account(std::optional<std::string_view> account, std::uint64_t revision) {
  auto same = [&](const DiagnosticContext& c) {
    return c.revision == revision && c.account.has_value() == account.has_value() &&
           (!account || *c.account == *account);
  };
  {
    auto guard = context_cell().read();
    if (same(*guard)) return;
  }
  {
    auto guard = context_cell().write();
    if (same(*guard)) return;
    auto id = Uuid::new_v4();
    if (account) development_log::bind_keyboard_context(id.to_string(), *account);
    guard->account = account ? std::optional<std::string>(std::string(*account)) : std::nullopt;
    guard->revision = revision;
    guard->context_id = id;
  }
  queue_settings_diagnostic("context_bound");
}

std::string diagnostic_context_text() {
  auto guard = context_cell().try_read();
  return guard ? (*guard)->context_id.to_string() : std::string();
}

}  // namespace parlino::keyboard
