// Retained identities of captured targets under binding ids, so that a TargetContext can be
// copied freely and proved again later.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "context/query.h"
#include "context/target.h"

namespace parlino::context {

struct Binding {
  std::string executable_path;
  Instant last_used;
  ax::Element window;
  ax::Element focused;
  std::uint64_t window_number = 0;
  std::pair<std::uint64_t, std::uint64_t> process_start;
  ax::Element editor;  // null when the focus has no editable element
  std::int32_t pid = 0;
};

inline constexpr std::size_t kMaxBindings = 256;
inline constexpr std::chrono::seconds kBindingLifetime{3600};
inline constexpr std::string_view kIdentityExpired = "original accessibility identity expired";

class Registry {
 public:
  [[nodiscard]] Result<std::uint64_t> register_binding(Binding binding);
  [[nodiscard]] Result<Binding> bound(const TargetContext& target);
  // The most recently used binding of the window and process, used within the last 250 ms.
  std::optional<std::uint64_t> recent(std::uint64_t window_number, std::int32_t pid);
  std::size_t size();

 private:
  std::mutex m_;
  std::unordered_map<std::uint64_t, Binding> bindings_;
  std::uint64_t counter_ = 0;
};

// The process-wide registry, made on first use.
Registry& registry();

}  // namespace parlino::context
