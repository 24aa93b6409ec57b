#include "editing/observation.h"

#include <nlohmann/json.hpp>

#include "context/query.h"
#include "dictionary/client.h"
#include "edit_diff/chars.h"
#include "edit_diff/ime_guard.h"
#include "learning_trace/trace.h"

namespace parlino::editing {

namespace {

using Clock = std::chrono::steady_clock;

bool whole_seconds_at_least(Clock::duration elapsed, std::chrono::seconds limit) {
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= limit;
}

// The single character position of `inserted` in `baseline`, overlapping matches counted.
std::optional<DictationRange> locate_inserted(std::string_view baseline, std::string_view inserted) {
  const std::u32string base = edit_diff::chars::decode(baseline);
  if (base.empty() || base.size() > edit_diff::DIFF_TEXT_LIMIT || inserted.empty()) return std::nullopt;
  const std::u32string needle = edit_diff::chars::decode(inserted);
  std::optional<DictationRange> found;
  for (std::size_t i = 0; i + needle.size() <= base.size(); ++i) {
    if (std::u32string_view(base).substr(i, needle.size()) != needle) continue;
    if (found) return std::nullopt;
    found = DictationRange{i, i + needle.size()};
  }
  return found;
}

nlohmann::json changes_json(const std::vector<edit_diff::EditChange>& changes) { return nlohmann::json(changes); }

class ObserverReader final : public BoundTextReader {
 public:
  explicit ObserverReader(context::FocusedTextObserver observer) : observer_(std::move(observer)) {}
  Result<context::BoundTextSnapshot> read_bound_snapshot(std::size_t limit) override {
    return context::FocusedTextObserver::read_bound_snapshot(observer_, limit);
  }
  bool same_focus() override {
    if (!context::backend().trusted()) return false;
    const auto same = context::same_focused_inner(context::Query::start(kFocusProofBudget), observer_.target,
                                                  observer_.identity);
    return same && *same;
  }

 private:
  context::FocusedTextObserver observer_;
};

}  // namespace

std::expected<context::BoundTextSnapshot, edit_diff::Reason> checked_bound_snapshot(
    context::BoundTextSnapshot snapshot, std::optional<std::string_view> expected_identity) {
  if (snapshot.sensitive) return std::unexpected("sensitive_control");
  if (!snapshot.editable) return std::unexpected("observed_control_not_editable");
  if (snapshot.identity.empty()) return std::unexpected("observed_control_identity_unavailable");
  if (expected_identity && *expected_identity != snapshot.identity) return std::unexpected("observed_control_changed");
  if (edit_diff::chars::decode(snapshot.text).size() > edit_diff::DIFF_TEXT_LIMIT) return std::unexpected("snapshot_over_limit");
  return snapshot;
}

namespace {

ObservationOutcome finish_steps(std::string_view baseline_text, std::string_view final_text, std::string_view inserted,
                                DictationRange range, std::string_view trigger) {
  if (!inserted_body_still_present(baseline_text, final_text, range, inserted)) return edit_diff::Reason("inserted_text_departed");
  auto diffed = edit_diff::structured_diff(baseline_text, final_text);
  if (!diffed) return diffed.error();
  if (diffed->empty()) return edit_diff::Reason("no_meaningful_change");
  if (edit_diff::noise_equivalent_in_range(baseline_text, final_text, range.start, range.end)) return edit_diff::Reason("no_meaningful_change");

  bool trimmed = false;
  std::vector<edit_diff::EditChange> changes;
  for (const edit_diff::EditChange& change : *diffed) {
    edit_diff::EditChange split = split_at_dictation_boundaries(change, range);
    trimmed = trimmed || split != change;
    if (!edit_diff::ime_guard::equivalent(split.before, split.after)) changes.push_back(std::move(split));
  }
  if (changes.empty()) return edit_diff::Reason(trimmed ? "boundary_append_only" : "no_meaningful_change");
  const auto overlaps = [&](const edit_diff::EditChange& c) { return c.end > range.start && c.start < range.end; };
  if (std::ranges::none_of(changes, overlaps)) return edit_diff::Reason("boundary_append_only");
  const auto boundary_point = [&](const edit_diff::EditChange& c) {
    return c.start == c.end && (c.start == range.start || c.start == range.end);
  };
  std::vector<edit_diff::EditChange> kept;
  for (const edit_diff::EditChange& change : changes) {
    const bool inside = unambiguously_inside(baseline_text, change, range);
    if (!inside && !boundary_point(change)) return edit_diff::Reason("edit_outside_or_ambiguous_boundary");
    if (inside && !boundary_point(change)) kept.push_back(change);
  }
  if (kept.empty()) return edit_diff::Reason("boundary_append_only");

  const std::u32string baseline = edit_diff::chars::decode(baseline_text);
  for (const edit_diff::EditChange& change : kept) {
    std::optional<char32_t> previous;
    if (change.start > range.start && change.start - 1 < baseline.size()) previous = baseline[change.start - 1];
    std::optional<char32_t> next;
    if (change.end < range.end && change.end < baseline.size()) next = baseline[change.end];
    if (edit_diff::ime_guard::looks_like_input_method_residue(change.before, change.after, previous, next)) {
      return edit_diff::Reason("input_method_residue");
    }
  }
  for (edit_diff::EditChange& change : kept) {
    change.start = change.start > range.start ? change.start - range.start : 0;
    change.end = change.end > range.start ? change.end - range.start : 0;
  }
  edit_diff::EditObservation observation{.inserted_text = std::string(inserted), .changes = std::move(kept), .trigger = trigger};
  if (const auto reason = observation.validate_for_learning()) return *reason;
  return observation;
}

}  // namespace

ObservationOutcome finish_observation(std::string_view baseline, std::string_view final_text, std::string_view inserted,
                                      DictationRange range, std::string_view trigger) {
  ObservationOutcome outcome = finish_steps(baseline, final_text, inserted, range, trigger);
  nlohmann::json data = nlohmann::json::object();
  data["trigger_type"] = trigger;
  data["inserted_text"] = inserted;
  data["inserted_range"] = nlohmann::json::array({range.start, range.end});
  data["before_text"] = baseline;
  data["after_text"] = final_text;
  if (const auto* observed = std::get_if<edit_diff::EditObservation>(&outcome)) {
    data["changes"] = changes_json(observed->changes);
    data["validation"] = "candidate";
    data["reason"] = nullptr;
  } else {
    const auto fresh = edit_diff::structured_diff(baseline, final_text);
    data["changes"] = fresh ? changes_json(*fresh) : nlohmann::json(nullptr);
    data["validation"] = "skipped";
    data["reason"] = std::get<edit_diff::Reason>(outcome);
  }
  learning_trace::record(std::nullopt, "observation_finished", std::move(data));
  return outcome;
}

ObservationOutcome watch_bound_field(BoundTextReader& reader, std::string_view inserted,
                                     const std::function<bool()>& context_current) {
  auto& backend = context::backend();
  const auto started = backend.now();
  const auto elapsed = [&] { return backend.now() - started; };
  std::uint64_t last_enter = keyboard::enter_signal();
  const std::uint64_t first_voice = keyboard::voice_session_signal();

  backend.sleep_for(kSettleDelay);
  if (!context_current()) return edit_diff::Reason("learning_context_cancelled");
  auto first = reader.read_bound_snapshot(edit_diff::DIFF_TEXT_LIMIT);
  if (!first) return edit_diff::Reason("baseline_unavailable");
  auto baseline_reading = checked_bound_snapshot(std::move(*first), std::nullopt);
  if (!baseline_reading) return baseline_reading.error();
  const std::string baseline = baseline_reading->text;
  const std::string identity = baseline_reading->identity;
  const auto range = locate_inserted(baseline, inserted);
  if (!range) {
    learning_trace::record(std::nullopt, "observation_baseline_mismatch",
                           {{"inserted_text", inserted}, {"baseline_text", baseline}});
    return edit_diff::Reason("inserted_text_missing_or_ambiguous");
  }

  const auto accepted_at = elapsed();
  std::string stable = baseline;
  std::string candidate = baseline;
  auto candidate_since = accepted_at;
  std::uint64_t candidate_reads = 3;
  std::string latest = baseline;
  std::optional<Clock::duration> return_pending_since;
  std::optional<Clock::duration> last_real_change_at;
  const auto finish = [&](std::string_view trigger) {
    return finish_observation(baseline, stable, inserted, *range, trigger);
  };

  for (;;) {
    if (!context_current()) return edit_diff::Reason("learning_context_cancelled");
    if (keyboard::voice_session_signal() != first_voice) return finish("next_voice_session");
    if (whole_seconds_at_least(elapsed() - accepted_at, kHardTimeout)) {
      if (edit_diff::current_edit_looks_like_ime_composition(baseline, latest)) return edit_diff::Reason("ime_composition_unfinished");
      return finish("hard_timeout");
    }
    backend.sleep_for(kPollInterval);
    if (!context_current()) return edit_diff::Reason("learning_context_cancelled");
    const bool same_focus = reader.same_focus();
    if (!context_current()) return edit_diff::Reason("learning_context_cancelled");
    auto read = reader.read_bound_snapshot(edit_diff::DIFF_TEXT_LIMIT);
    if (!read) return edit_diff::Reason("observed_control_unreadable");
    auto reading = checked_bound_snapshot(std::move(*read), identity);
    if (!reading) return reading.error();
    const std::string current = std::move(reading->text);
    const auto now = elapsed();

    const std::uint64_t enter = keyboard::enter_signal();
    const bool entered_now = enter != last_enter;
    if (entered_now) {
      return_pending_since = now;
      last_enter = enter;
    }

    if (!inserted_body_still_present(baseline, current, *range, inserted)) {
      if (!same_focus) return finish("focus_changed");
      if (return_pending_since) return finish("press_enter");
      if (edit_diff::is_blank_text(current)) return finish("field_cleared");
      return finish("inserted_text_departed");
    }

    if (current == candidate) {
      ++candidate_reads;
      if (candidate_reads >= 3 && now - candidate_since >= kStableAfter) stable = candidate;
    } else {
      candidate = current;
      candidate_since = now;
      candidate_reads = 1;
    }

    if (current != latest) {
      latest = current;
      if (edit_diff::noise_equivalent_in_range(baseline, current, range->start, range->end)) {
        last_real_change_at.reset();
      } else {
        last_real_change_at = now;
      }
      return_pending_since = entered_now ? std::optional(now) : std::nullopt;
      if (!same_focus) return finish("focus_changed");
      continue;
    }

    if (!same_focus) return finish("focus_changed");
    const bool composing = edit_diff::current_edit_looks_like_ime_composition(baseline, latest);
    if (return_pending_since && now >= *return_pending_since) {
      if (now - *return_pending_since < kReturnSettle) {
        // still settling
      } else if (composing) {
        return_pending_since.reset();
      } else if (stable == latest) {
        return finish("press_enter");
      }
    }
    if (last_real_change_at && whole_seconds_at_least(now - *last_real_change_at, kIdleTimeout) && !composing &&
        stable == latest) {
      return finish("idle_timeout");
    }
  }
}

Result<std::unique_ptr<BoundTextReader>> bind_focused_field(const context::TargetContext& target) {
  auto observer = context::FocusedTextObserver::capture(target);
  if (!observer) return std::unexpected(std::move(observer.error()));
  return std::unique_ptr<BoundTextReader>(std::make_unique<ObserverReader>(std::move(*observer)));
}

ObservationOutcome observe_post_insert_edit_blocking(const context::TargetContext& target, std::string inserted,
                                                     const dictionary::DictionaryClient& client,
                                                     const dictionary::LearningContext& learning_context,
                                                     std::stop_token stop) {
  const auto current = [&] { return !stop.stop_requested() && client.context_is_current(learning_context); };
  if (!current()) return edit_diff::Reason("learning_context_cancelled");
  auto reader = bind_focused_field(target);
  if (!reader) return edit_diff::Reason("focused_control_unavailable");
  return watch_bound_field(**reader, inserted, current);
}

}  // namespace parlino::editing
