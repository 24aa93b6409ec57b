// A session metrics record for tests: keeps everything it is told, in memory, for the test to read.
//
//   auto record = std::make_shared<test::RecordingSessionMetrics>();
//   diagnostics::SharedSessionMetrics metrics(record);
//   ... code under test writes ...
//   EXPECT_EQ(record->counter("permit_hit"), 1u);
#pragma once

#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/session_metrics.h"

namespace parlino::test {

// Keeps milestones, counters, labels, stage durations and a report count in maps and plain fields
// behind one mutex, so that the code under test can write from its own threads while the test
// reads. Methods that touch these fields hold the lock for their whole body and call no other
// locking method, since std::mutex cannot be taken twice by one thread. Lookups hand out copies,
// or nullopt for a name not written, so a result stays valid after later writes. The session id
// alone is read without the lock.
class RecordingSessionMetrics final : public diagnostics::SessionMetrics {
 public:
  using Milestone = diagnostics::Milestone;

  void mark(Milestone milestone, rt::Clock::time_point at) override {
    std::lock_guard lock(m_);
    // The first time wins: marking the same milestone again changes nothing until its entry is
    // erased.
    marks_.try_emplace(milestone, at);
  }
  bool has_mark(Milestone milestone) const override {
    std::lock_guard lock(m_);
    return marks_.contains(milestone);
  }
  void count(std::string_view name, std::uint64_t value) override {
    std::lock_guard lock(m_);
    // Replaces the value where increment adds to it: after an increment to 7, a count of 5 leaves
    // 5.
    counters_[std::string(name)] = value;
  }
  void increment(std::string_view name, std::uint64_t amount) override {
    std::lock_guard lock(m_);
    // A name not seen before is inserted as zero, so the first increment yields the amount itself.
    auto& counter = counters_[std::string(name)];
    // Compares with the room left, because the sum itself would wrap. With the counter 2 below the
    // maximum, an amount of 2 reaches it exactly and an amount of 5 stops there as well.
    counter = amount > std::numeric_limits<std::uint64_t>::max() - counter ? std::numeric_limits<std::uint64_t>::max()
                                                                            : counter + amount;
  }
  std::optional<std::string> session_id() const override { return id; }
  void report() override {
    std::lock_guard lock(m_);
    ++reports_;
  }
  std::size_t reports() const {
    std::lock_guard lock(m_);
    return reports_;
  }
  void label(std::string_view name, std::string value) override {
    std::lock_guard lock(m_);
    labels_[std::string(name)] = std::move(value);
  }
  std::optional<std::string> label_value(std::string_view name) const override {
    std::lock_guard lock(m_);
    auto it = labels_.find(std::string(name));
    if (it == labels_.end()) return std::nullopt;
    return it->second;
  }
  void remove_label(std::string_view name) override {
    std::lock_guard lock(m_);
    labels_.erase(std::string(name));
  }
  void add_stage_duration(std::string_view stage, rt::Clock::duration elapsed) override {
    std::lock_guard lock(m_);
    // Adds up over calls: 20 ms and then 30 ms for one stage read back as 50 ms.
    durations_[std::string(stage)] += elapsed;
  }
  void clear_audio_delivery_marks() override {
    std::lock_guard lock(m_);
    // Erasing these marks also lets mark record a new time for them, which try_emplace would
    // otherwise refuse.
    std::erase_if(marks_, [](const auto& entry) { return diagnostics::is_audio_delivery(entry.first); });
  }
  bool delivery_evidence_supported() const override {
    std::lock_guard lock(m_);
    return delivery_evidence_;
  }
  void set_delivery_evidence_supported(bool supported) override {
    std::lock_guard lock(m_);
    delivery_evidence_ = supported;
  }

  // ---- for the test ----
  std::optional<rt::Clock::time_point> marked_at(Milestone milestone) const {
    std::lock_guard lock(m_);
    auto it = marks_.find(milestone);
    if (it == marks_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::uint64_t> counter(std::string_view name) const {
    std::lock_guard lock(m_);
    auto it = counters_.find(std::string(name));
    if (it == counters_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<rt::Clock::duration> duration(std::string_view stage) const {
    std::lock_guard lock(m_);
    auto it = durations_.find(std::string(stage));
    if (it == durations_.end()) return std::nullopt;
    return it->second;
  }

  std::optional<std::string> id;  // set before the record is shared

 private:
  // Mutable so that the const readers can lock it too.
  mutable std::mutex m_;
  std::size_t reports_ = 0;
  std::map<Milestone, rt::Clock::time_point> marks_;
  std::map<std::string, std::uint64_t> counters_;
  std::map<std::string, std::string> labels_;
  std::map<std::string, rt::Clock::duration> durations_;
  bool delivery_evidence_ = false;
};

}  // namespace parlino::test
