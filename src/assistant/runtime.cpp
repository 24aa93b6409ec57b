/*
 * Applies the small rules that the answer task and the card share to the runtime or to plain text.
 * Nothing here takes a lock, so a caller that passes shared runtime state must hold the runtime
 * lock. The views returned by answer_for_editor point into the caller's answer and live no longer
 * than it.
 */
#include "assistant/runtime.h"

#include <algorithm>

#include "assistant/open_source.h"
#include "core/utf8.h"
#include "history/decoration.h"

namespace parlino::assistant {

std::optional<QuestionSelection> selection_context(std::optional<std::string_view> text,
                                                   std::optional<std::string_view> app_name) {
  if (!text || utf8::is_blank(*text)) return std::nullopt;
  return QuestionSelection{std::string(app_name ? *app_name : kUnknownApp),
                           std::string(history::first_scalars(*text, kMaxSelectionScalars))};
}

void cancel_submission(AssistantRuntime& runtime) {
  // The exchange empties the field, so a second call sends nothing but still moves the revision
  // on.
  if (auto signal = std::exchange(runtime.cancel_signal, nullptr)) signal->send(true);
  ++runtime.operation_revision;
  runtime.submitting = false;
  runtime.onboarding_main_focused = false;
  runtime.onboarding_card_revision.reset();
}

void merge_sources(std::vector<SourceRecord>& sources, std::span<const SourceRecord> incoming) {
  // The limit counts records before they are checked, so invalid ones among the first 128 use up
  // places.
  for (const auto& record : incoming.first(std::min(incoming.size(), kMaxIncomingSources))) {
    if (record.index == 0 || record.index > kMaxSourceIndex || !validate_source_url(record.url)) continue;
    auto same = std::find_if(sources.begin(), sources.end(), [&](const auto& s) { return s.index == record.index; });
    // An index already present is replaced even when the list is full.
    if (same != sources.end())
      *same = record;
    else if (sources.size() < kMaxSources)
      sources.push_back(record);
  }
  std::stable_sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
}

std::string_view answer_for_editor(std::string_view answer, bool replaces_selection) {
  std::string_view text = answer;
  // Trailing white space: trim_whitespace trims both ends, so keep the front by its offset.
  const std::string_view trimmed = utf8::trim_whitespace(text);
  if (trimmed.empty()) return {};
  text = text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
  if (replaces_selection) {
    const std::size_t first = static_cast<std::size_t>(trimmed.data() - text.data());
    // Cuts after the last line feed before the first visible character. From "\n  x = 1;\n" the
    // trailing line feed is already gone, and the cut leaves "  x = 1;" with its indentation.
    const std::size_t line_break = text.substr(0, first).find_last_of('\n');
    if (line_break != std::string_view::npos) text.remove_prefix(line_break + 1);
  }
  return text;
}

}  // namespace parlino::assistant
