/*
 * Keeps clipboard content, a change count and scripted faults behind one mutex and serves them
 * through the Access that open() makes. Access holds a plain reference, so the clipboard must
 * outlive it. Each access call first runs the test's hook through step, then locks and answers
 * from the state it finds, so a write made by the hook is already seen by the call it precedes.
 */
#include "platform/sim/clipboard.h"

namespace parlino::platform::sim {

class SimClipboard::Access final : public Pasteboard {
 public:
  explicit Access(SimClipboard& c) : c_(c) {}

  std::int64_t change_count() override {
    step("change_count");
    std::lock_guard lock(c_.m_);
    // Only the reading is replaced; count_ itself keeps moving.
    return c_.faults_.negative_count ? -1 : c_.count_;
  }
  std::size_t item_count() override {
    step("item_count");
    std::lock_guard lock(c_.m_);
    return c_.items_.size();
  }
  bool lists_types() override {
    step("lists_types");
    std::lock_guard lock(c_.m_);
    if (c_.faults_.types_without_items) return true;
    for (const auto& item : c_.items_)
      if (!item.empty()) return true;
    return false;
  }
  std::optional<std::vector<std::optional<std::string>>> item_types(std::size_t item) override {
    step("item_types");
    std::lock_guard lock(c_.m_);
    // An index past the end answers none, while an existing item without representations answers
    // an empty list.
    if (c_.faults_.unreadable_item || item >= c_.items_.size()) return std::nullopt;
    std::vector<std::optional<std::string>> types;
    for (const auto& rep : c_.items_[item]) types.emplace_back(rep.type);
    return types;
  }
  ClipboardBytes data(std::size_t item, std::string_view type, std::size_t limit) override {
    step("data");
    std::lock_guard lock(c_.m_);
    if (item >= c_.items_.size()) return {};
    for (const auto& rep : c_.items_[item]) {
      if (rep.type != type) continue;
      // The first representation of the type decides. A size equal to the limit still passes: with
      // limit 4, size 4 is returned and size 5 is TooLarge.
      if (rep.data.size() > limit) return {ClipboardBytes::Outcome::TooLarge, {}};
      return {ClipboardBytes::Outcome::Ok, rep.data};
    }
    return {};
  }
  std::int64_t clear() override {
    step("clear");
    std::lock_guard lock(c_.m_);
    if (c_.faults_.refuse_clear) return -1;
    c_.items_.clear();
    // Clearing moves the count but not writes_: from 1, clear answers 2 and a following write
    // makes it 3.
    return ++c_.count_;
  }
  Result<void> prepare(std::span<const ClipboardItem>) override {
    step("prepare");
    std::lock_guard lock(c_.m_);
    if (c_.faults_.prepare) return fail(*c_.faults_.prepare);
    return {};
  }
  bool write(std::span<const ClipboardItem> items) override {
    step("write");
    std::lock_guard lock(c_.m_);
    // A refused write leaves content and both counters untouched.
    if (c_.faults_.refuse_write) return false;
    c_.items_.assign(items.begin(), items.end());
    ++c_.count_;
    ++c_.writes_;
    return true;
  }

 private:
  void step(std::string_view call) {
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard lock(c_.m_);
      // Running a copy outside the lock lets the hook replace itself through set_between and lets
      // other threads write meanwhile.
      hook = c_.between_;
    }
    if (hook) hook(call);
  }
  SimClipboard& c_;
};

Result<std::unique_ptr<Pasteboard>> SimClipboard::open() {
  std::lock_guard lock(m_);
  // Checked here only, so an Access opened earlier keeps working.
  if (faults_.open) return fail(*faults_.open);
  return std::unique_ptr<Pasteboard>(std::make_unique<Access>(*this));
}

void SimClipboard::write_external(std::vector<ClipboardItem> items) {
  std::lock_guard lock(m_);
  items_ = std::move(items);
  ++count_;
  ++writes_;
}

std::vector<ClipboardItem> SimClipboard::items() {
  std::lock_guard lock(m_);
  return items_;
}

std::int64_t SimClipboard::count() {
  std::lock_guard lock(m_);
  return count_;
}

void SimClipboard::set_between(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(m_);
  between_ = std::move(hook);
}

void SimClipboard::set_faults(Faults faults) {
  std::lock_guard lock(m_);
  faults_ = std::move(faults);
}

std::size_t SimClipboard::writes() {
  std::lock_guard lock(m_);
  return writes_;
}

}  // namespace parlino::platform::sim
