/*
 * Records when a dictation reaches its named stages, logs each one as it arrives and closes with
 * one summary line. Copies of a timing share one Inner, so a stage recorded through the current
 * slot and one recorded through a held copy land in the same list. Recording a stage only tries
 * its locks and drops the stage when one is taken, so the dictation does not wait for diagnostics.
 * After summarize has run, the list accepts nothing more.
 */
#include "diagnostics/capsule_timing.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <vector>

#include "core/log.h"
#include "core/runtime.h"
#include "core/time.h"

namespace parlino::diagnostics {
namespace {

// The order here is the order of the summary's fields, and each name gains a suffix there:
// "paste_sent" becomes "paste_sent_ms". A stage missing from this list is still logged when it
// happens, but the summary leaves it out.
constexpr std::array<std::string_view, 16> kStages{
    "hotkey_press",      "recording_start",   "capsule_shown",   "end_action",
    "finish_active",     "commit_pending_done", "microphone_stopped", "show_processing_finalizing",
    "processing_ui_applied", "asr_final",     "delivery_start",  "paste_sent",
    "delivery_end",      "success_or_copied", "large_capsule_hidden", "mini_capsule_shown"};

}  // namespace

// The mutex guards the fields that change after begin has shared the object; started_at is set
// before that and then only read.
struct CapsuleTiming::Inner {
  struct Stage {
    std::string stage;
    std::uint64_t since_start_ms = 0;
    std::optional<std::string> source;
  };
  std::mutex m;
  std::vector<Stage> stages;
  rt::Clock::time_point started_at;
  // Starts equal to started_at, so the first stage reports the same value for since_start_ms and
  // since_prev_ms.
  rt::Clock::time_point last_stage_at;
  std::set<std::string, std::less<>> seen;
  bool summarized = false;
};

namespace {

// Guards the slot below. It is not held together with an Inner's mutex anywhere here, which rules
// out a lock-order deadlock between the two.
std::mutex current_mutex;
std::optional<CapsuleTiming> current;

}  // namespace

CapsuleTiming CapsuleTiming::begin(std::string session_id, rt::Clock::time_point started_at) {
  auto inner = std::make_shared<Inner>();
  inner->started_at = started_at;
  inner->last_stage_at = started_at;
  CapsuleTiming timing(std::make_shared<const std::string>(std::move(session_id)), std::move(inner));
  std::lock_guard lock(current_mutex);
  current = timing;
  return timing;
}

std::optional<CapsuleTiming> CapsuleTiming::try_current() {
  std::unique_lock lock(current_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return current;
}

void CapsuleTiming::stage_with_source(std::string_view stage, std::optional<std::string_view> source) const {
  std::unique_lock lock(inner_->m, std::try_to_lock);
  if (!lock.owns_lock() || inner_->summarized || inner_->seen.contains(stage)) return;
  const auto now = rt::Clock::now();
  const std::uint64_t since_start = whole_ms(now - inner_->started_at);
  // Must be taken before last_stage_at moves to now. With a start at 1000 ms and stages at 1120
  // and 1150, the second stage logs 150 since the start and 30 since the previous one.
  const std::uint64_t since_prev = whole_ms(now - inner_->last_stage_at);
  inner_->last_stage_at = now;
  inner_->seen.emplace(stage);
  inner_->stages.push_back(Inner::Stage{std::string(stage), since_start,
                                        source ? std::optional(std::string(*source)) : std::nullopt});
  std::vector<log::Field> fields{{"operation", "capsule_timing"}, {"task_id", *session_id_}, {"stage", stage}};
  if (source) fields.push_back({"stop_reason", *source});
  fields.push_back({"since_start_ms", since_start});
  fields.push_back({"since_prev_ms", since_prev});
  log::emit(log::Level::Info, kDiagnosticsTarget, "capsule stage", std::move(fields));
}

void CapsuleTiming::schedule_summarize(std::chrono::milliseconds delay) const {
  // A task rather than a thread of its own: the runtime's shutdown ends it before the process
  // exits. Without a runtime the summary is skipped; the report is not affected.
  rt::Runtime* runtime = rt::Runtime::try_current();
  if (!runtime) return;
  // The lambda captures nothing and takes the timing as a parameter, so the coroutine's own frame
  // keeps the Inner alive during the sleep, after the lambda object is gone.
  auto later = [](CapsuleTiming timing, std::chrono::milliseconds wait) -> rt::Task<void> {
    co_await rt::sleep(wait);
    timing.summarize();
  };
  (void)runtime->spawn(later(*this, delay));
}

void CapsuleTiming::summarize() const {
  std::optional<std::string> stop_reason;
  std::array<std::optional<std::uint64_t>, kStages.size()> values;
  std::uint64_t elapsed = 0;
  {
    std::lock_guard lock(inner_->m);
    if (inner_->summarized) return;
    // Set in the same locked section that reads the stages, so a stage arriving later is dropped
    // instead of being missed by the summary.
    inner_->summarized = true;
    for (const auto& s : inner_->stages) {
      if (s.stage == "end_action") stop_reason = s.source;
      auto it = std::find(kStages.begin(), kStages.end(), s.stage);
      if (it != kStages.end()) values[static_cast<std::size_t>(it - kStages.begin())] = s.since_start_ms;
    }
    elapsed = whole_ms(rt::Clock::now() - inner_->started_at);
  }
  std::vector<log::Field> fields{{"operation", "capsule_timing"}, {"task_id", *session_id_}, {"stage", "summary"}};
  if (stop_reason) fields.push_back({"stop_reason", *stop_reason});
  for (std::size_t i = 0; i < kStages.size(); ++i)
    if (values[i]) fields.push_back({std::string(kStages[i]) + "_ms", *values[i]});
  fields.push_back({"elapsed_ms", elapsed});
  log::emit(log::Level::Info, kDiagnosticsTarget, "capsule timing summary", std::move(fields));

  std::unique_lock lock(current_mutex, std::try_to_lock);
  // Comparing the shared Inner keeps a newer session's timing in the slot when an older one is
  // summarized late.
  if (lock.owns_lock() && current && current->inner_ == inner_) current.reset();
}

void capsule_stage(std::string_view stage) {
  if (auto timing = CapsuleTiming::try_current()) timing->stage_with_source(stage, std::nullopt);
}

void capsule_stage_source(std::string_view stage, std::string_view source) {
  if (auto timing = CapsuleTiming::try_current()) timing->stage_with_source(stage, source);
}

}  // namespace parlino::diagnostics
