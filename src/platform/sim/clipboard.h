// A simulated clipboard: items of typed representations, a change count, an external writer that
// tests run between any two calls, and switches for every refusal and allocation failure.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clipboard.h"

namespace parlino::platform::sim {

class SimClipboard final : public Clipboard {
 public:
  Result<std::unique_ptr<Pasteboard>> open() override;
  std::unique_ptr<SecondarySelection> keep_secondary() override { return nullptr; }

  // ---- what tests drive ----
  // Another application writes: the items replace the content and the count moves.
  void write_external(std::vector<ClipboardItem> items);
  std::vector<ClipboardItem> items();
  std::int64_t count();
  // Runs before every access call with the call's name ("change_count", "item_count", "item_types",
  // "data", "clear", "prepare", "write"); it may call write_external.
  void set_between(std::function<void(std::string_view call)> hook);

  struct Faults {
    std::optional<std::string> open{};   // the error of open()
    std::optional<std::string> prepare{};  // the error of prepare()
    bool negative_count = false;         // change counts read as -1
    bool refuse_clear = false;           // clear() answers -1
    bool refuse_write = false;           // write() answers false
    bool types_without_items = false;    // types are listed while no item is
    bool unreadable_item = false;        // item_types() answers none
  };
  void set_faults(Faults faults);
  // Number of successful writes (ours and external).
  std::size_t writes();

 private:
  class Access;
  std::recursive_mutex m_;
  std::vector<ClipboardItem> items_;
  std::int64_t count_ = 1;
  std::size_t writes_ = 0;
  Faults faults_;
  std::function<void(std::string_view)> between_;
};

}  // namespace parlino::platform::sim
