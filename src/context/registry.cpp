#include "context/registry.h"

#include "context/foreground.h"

namespace parlino::context {
namespace {

constexpr std::uint64_t kForeignBit = std::uint64_t{1} << 63;

bool same_element(const ax::Element& a, const ax::Element& b) {
  if (!a || !b) return !a && !b;
  return equal(a, b);
}

// Wakes the focus monitor when it goes, after the registry's lock: a use changed what `recent` answers.
struct MonitorNotice {
  bool due = false;
  ~MonitorNotice() {
    if (due) wake_focus_monitor();
  }
};

// Whether `recent` already answers `id` (binding `b`) for its window and process.
bool named_recent(const std::unordered_map<std::uint64_t, Binding>& bindings, std::uint64_t id, const Binding& b,
                  Instant at) {
  if (at - b.last_used >= kRecentUse) return false;
  for (const auto& [other, o] : bindings)
    if (other != id && o.window_number == b.window_number && o.pid == b.pid && o.last_used >= b.last_used &&
        at - o.last_used < kRecentUse)
      return false;
  return true;
}

}  // namespace

Registry& registry() {
  static Registry* r = new Registry;  // lives until the process ends; readers on any thread use it
  return *r;
}

Result<std::uint64_t> Registry::register_binding(Binding binding) {
  auto at = now();
  MonitorNotice notice;
  std::lock_guard lock(m_);
  std::erase_if(bindings_, [&](const auto& entry) { return at - entry.second.last_used >= kBindingLifetime; });
  for (auto& [id, existing] : bindings_) {
    if (existing.window_number == binding.window_number && existing.pid == binding.pid &&
        existing.process_start == binding.process_start && same_element(existing.window, binding.window) &&
        same_element(existing.focused, binding.focused) && same_element(existing.editor, binding.editor)) {
      notice.due = !named_recent(bindings_, id, existing, at);
      existing.last_used = at;
      return id;
    }
  }
  if (bindings_.size() >= kMaxBindings) {
    auto oldest = bindings_.begin();
    for (auto it = bindings_.begin(); it != bindings_.end(); ++it)
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    bindings_.erase(oldest);
  }
  if (counter_ == UINT64_MAX || counter_ + 1 >= kForeignBit) return fail("accessibility identity space exhausted");
  std::uint64_t id = ++counter_ | kForeignBit;
  binding.last_used = at;
  bindings_.insert_or_assign(id, std::move(binding));
  notice.due = true;
  return id;
}

Result<Binding> Registry::bound(const TargetContext& target) {
  auto at = now();
  MonitorNotice notice;
  std::lock_guard lock(m_);
  auto it = bindings_.find(target.binding_id);
  if (it == bindings_.end() || at - it->second.last_used >= kBindingLifetime) return fail(kIdentityExpired);
  auto& b = it->second;
  if (b.window_number != target.window_number || b.pid != static_cast<std::int64_t>(target.pid) ||
      b.executable_path != target.executable_path)
    return fail("target does not match the retained accessibility identity");
  notice.due = !named_recent(bindings_, it->first, b, at);
  b.last_used = at;
  return b;
}

std::optional<std::uint64_t> Registry::recent(std::uint64_t window_number, std::int32_t pid) {
  auto at = now();
  std::lock_guard lock(m_);
  std::optional<std::uint64_t> best;
  Instant latest{};
  for (const auto& [id, b] : bindings_) {
    if (b.window_number != window_number || b.pid != pid || at - b.last_used >= kRecentUse) continue;
    if (!best || b.last_used > latest) {
      best = id;
      latest = b.last_used;
    }
  }
  return best;
}

std::size_t Registry::size() {
  std::lock_guard lock(m_);
  return bindings_.size();
}

}  // namespace parlino::context
