#include "diagnostics/session_record.h"

#include <limits>

#include "core/log.h"
#include "diagnostics/capsule_timing.h"

namespace parlino::diagnostics {

void SessionRecord::mark(Milestone milestone, rt::Clock::time_point at) {
  std::lock_guard lock(m_);
  marks_.try_emplace(milestone, at);
}

bool SessionRecord::has_mark(Milestone milestone) const {
  std::lock_guard lock(m_);
  return marks_.contains(milestone);
}

void SessionRecord::count(std::string_view name, std::uint64_t value) {
  std::lock_guard lock(m_);
  counters_.insert_or_assign(std::string(name), value);
}

void SessionRecord::increment(std::string_view name, std::uint64_t amount) {
  std::lock_guard lock(m_);
  auto& counter = counters_[std::string(name)];
  counter = amount > std::numeric_limits<std::uint64_t>::max() - counter ? std::numeric_limits<std::uint64_t>::max()
                                                                          : counter + amount;
}

void SessionRecord::label(std::string_view name, std::string value) {
  std::lock_guard lock(m_);
  labels_.insert_or_assign(std::string(name), std::move(value));
}

std::optional<std::string> SessionRecord::label_value(std::string_view name) const {
  std::lock_guard lock(m_);
  auto it = labels_.find(name);
  if (it == labels_.end()) return std::nullopt;
  return it->second;
}

void SessionRecord::remove_label(std::string_view name) {
  std::lock_guard lock(m_);
  if (auto it = labels_.find(name); it != labels_.end()) labels_.erase(it);
}

void SessionRecord::add_stage_duration(std::string_view stage, rt::Clock::duration elapsed) {
  std::lock_guard lock(m_);
  durations_[std::string(stage)] += elapsed;
}

void SessionRecord::clear_audio_delivery_marks() {
  std::lock_guard lock(m_);
  std::erase_if(marks_, [](const auto& entry) { return is_audio_delivery(entry.first); });
}

bool SessionRecord::delivery_evidence_supported() const {
  std::lock_guard lock(m_);
  return delivery_evidence_;
}

void SessionRecord::set_delivery_evidence_supported(bool supported) {
  std::lock_guard lock(m_);
  delivery_evidence_ = supported;
}

void SessionRecord::report() {
  std::map<Milestone, rt::Clock::time_point> marks;
  std::map<std::string, std::uint64_t, std::less<>> counters;
  std::map<std::string, std::string, std::less<>> labels;
  std::map<std::string, rt::Clock::duration, std::less<>> durations;
  {
    std::lock_guard lock(m_);
    if (reported_) return;
    reported_ = true;
    marks = marks_;
    counters = counters_;
    labels = labels_;
    durations = durations_;
  }
  auto ms = [](rt::Clock::duration d) {
    return d.count() <= 0 ? std::uint64_t{0}
                          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::vector<log::Field> fields{{"operation", "session_performance"}, {"task_id", session_id_}};
  if (auto end = marks.find(Milestone::SessionEnd); end != marks.end())
    fields.push_back({"elapsed_ms", ms(end->second - input_at_)});
  for (auto& [name, value] : labels) fields.push_back({name, value});
  for (auto& [name, value] : counters) fields.push_back({name, value});
  for (auto& [name, value] : durations) fields.push_back({name, ms(value)});
  log::emit(log::Level::Info, kDiagnosticsTarget, "session_performance", std::move(fields));
}

SharedSessionMetrics new_session_metrics(std::string session_id, rt::Clock::time_point input_at) {
  return SharedSessionMetrics(std::make_shared<SessionRecord>(std::move(session_id), input_at));
}

}  // namespace parlino::diagnostics
