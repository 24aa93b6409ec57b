// Snippet expansion of a finished dictation with the rules frozen on its recording.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "productivity/toolkit.h"

namespace parlino::productivity {

inline constexpr std::string_view kExpansionTooLarge = "productivity_expansion_too_large";

// The letters and digits of `text`, each replaced by its full lower-case mapping without
// language rules: the key of the whole-text match.
std::string exact_trigger_text(std::string_view text);

// Replaces the whole text when the raw transcript reduces to a rule's trigger, otherwise every
// case-insensitive (ASCII only) trigger match at word boundaries, longest trigger first, ties by
// id. Rules with an invalid trigger or replacement are skipped. Fails with a ProductivityFailure
// "productivity_expansion_too_large" when the output would pass 20000 characters.
[[nodiscard]] Result<std::string> expand_snippets(std::string_view text, std::string_view raw_text,
                                                  std::span<const SnippetRule> rules);

}  // namespace parlino::productivity
