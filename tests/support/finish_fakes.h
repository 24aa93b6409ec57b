// Stand-ins for the neighbours of a voice finish: the statistics count, smart cleanup and post-insert
// learning. Each writes its calls into the shared journal and answers as scripted.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/runtime.h"
#include "editing/learning.h"
#include "history/voice_finish_store.h"
#include "smart_cleanup/client.h"
#include "support/session_fakes.h"

namespace parlino::test {

// Journals the statistics counts.
class FakeFinishStore final : public history::VoiceFinishStore {
 public:
  explicit FakeFinishStore(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  Result<void> complete_statistics(std::string_view kind, const std::string& id, std::uint64_t units) override {
    // For kind "voice", id "r1" and 12 units the entry reads "stats.complete voice r1 12".
    j_->add(fmt::format("stats.complete {} {} {}", kind, id, units));
    return {};
  }

 private:
  std::shared_ptr<Journal> j_;
};

// Cleans by upper-casing after `delay`, or answers `outcome`.
class FakeSmartCleanup final : public smart_cleanup::SmartCleanupClient {
 public:
  explicit FakeSmartCleanup(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  // The text and the output are taken by value, so they live in the coroutine's frame across the
  // sleep.
  rt::Task<smart_cleanup::SmartCleanupOutcome> process_with_metrics_for_output_and_context_at_revision(
      std::string text, output_mode::OutputSelection output, diagnostics::SharedSessionMetrics,
      std::optional<context::TargetContext>, std::uint64_t, std::optional<context::cleanup::CleanupContextCapture>,
      std::optional<context::cleanup::CleanupContextPolicy>) override {
    j_->add(fmt::format("cleanup.request {} {}", text, output_mode::output_mode_name(output.mode)));
    // The two journal entries stand on either side of this wait, so whatever others journal while
    // the cleanup is pending appears between them.
    co_await rt::sleep(delay);
    j_->add("cleanup.answered " + text);
    // Looked at after the wait, so an outcome set during the delay still counts. It is copied and
    // not used up: later requests get the same answer until the test changes it.
    if (outcome) co_return *outcome;
    std::string upper = text;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF. Working byte by byte, it leaves multi-byte UTF-8 characters alone in the C locale:
    // "né" becomes "Né".
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    co_return smart_cleanup::SmartCleanupOutcome{upper, std::nullopt, false, std::nullopt};
  }
  rt::Clock::duration delay{};
  std::optional<smart_cleanup::SmartCleanupOutcome> outcome;

 private:
  std::shared_ptr<Journal> j_;
};

// Journals each learning start.
class FakeLearning final : public editing::PostInsertLearning {
 public:
  explicit FakeLearning(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  void schedule_post_insert_learning(std::string recording_id, context::TargetContext target, std::string inserted,
                                     std::string raw, std::uint64_t learning_value) override {
    // Of the target only the executable path is journalled, so a test cannot tell two targets of
    // the same program apart by this entry.
    j_->add(fmt::format("learning.schedule {} {} {} raw={} value={}", recording_id, target.executable_path, inserted,
                        raw, learning_value));
  }

 private:
  std::shared_ptr<Journal> j_;
};

}  // namespace parlino::test
