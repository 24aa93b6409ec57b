/*
 * Converts guide progress between its record and JSON text and derives the settings key it is
 * stored under. Reading accepts two shapes, an object or a positional array, and turns every
 * failure into an empty optional; writing produces the object shape alone.
 */
#include "history/guide_progress.h"

#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "core/strict_json.h"

namespace parlino::history::guide_progress {

namespace {

using strict_json::Value;

constexpr std::string_view kRecord = "guide progress";

// Missing members take the defaults given here, so an empty object reads as a guide never started.
// The status is taken as any text, without a check against the known states.
Result<GuideProgress> progress_from_object(const Value& value) {
  auto fields = PARLINO_TRY(strict_json::Fields::of(
      value, kRecord, {"status", "step", "voice_succeeded", "translation_succeeded", "assistant_succeeded"}));
  GuideProgress p;
  p.status = PARLINO_TRY(fields.text_or("status", ""));
  // The bound of 255 is what makes the narrowing to one byte lossless; kMaxGuideStep is not
  // applied here.
  p.step = static_cast<std::uint8_t>(PARLINO_TRY(fields.unsigned_or("step", 255, 0)));
  p.voice_succeeded = PARLINO_TRY(fields.boolean_or("voice_succeeded", false));
  p.translation_succeeded = PARLINO_TRY(fields.boolean_or("translation_succeeded", false));
  p.assistant_succeeded = PARLINO_TRY(fields.boolean_or("assistant_succeeded", false));
  return p;
}

// Position decides the meaning, and a short array leaves the rest at their defaults: ["completed",
// 15] gives that status and step with all three flags false.
Result<GuideProgress> progress_from_array(const Value& value) {
  const auto& items = value.items;
  if (items.size() > 5) return fail(strict_json::data_error("guide progress has more than five values"));
  GuideProgress p;
  if (items.size() > 0) p.status = PARLINO_TRY(strict_json::as_text(items[0], "status"));
  if (items.size() > 1) p.step = static_cast<std::uint8_t>(PARLINO_TRY(strict_json::as_unsigned(items[1], "step", 255)));
  if (items.size() > 2) p.voice_succeeded = PARLINO_TRY(strict_json::as_boolean(items[2], "voice_succeeded"));
  if (items.size() > 3)
    p.translation_succeeded = PARLINO_TRY(strict_json::as_boolean(items[3], "translation_succeeded"));
  if (items.size() > 4) p.assistant_succeeded = PARLINO_TRY(strict_json::as_boolean(items[4], "assistant_succeeded"));
  return p;
}

}  // namespace

std::string progress_key(std::string_view identity) { return "onboarding.v1." + sha256::hex(identity); }

std::optional<GuideProgress> read_guide_progress(std::string_view text) {
  auto value = strict_json::parse(text);
  if (!value) return std::nullopt;
  // Starts as a failure, so a JSON value of another kind, such as a number or null, matches
  // neither branch and ends as no progress.
  Result<GuideProgress> read = fail("guide progress is neither an object nor an array");
  if (value->kind == Value::Kind::Object) read = progress_from_object(*value);
  if (value->kind == Value::Kind::Array) read = progress_from_array(*value);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::string guide_progress_json(const GuideProgress& p) {
  // The ordered type keeps insertion order; plain nlohmann::json would sort the members by name.
  nlohmann::ordered_json j;
  j["status"] = p.status;
  j["step"] = p.step;
  j["voice_succeeded"] = p.voice_succeeded;
  j["translation_succeeded"] = p.translation_succeeded;
  j["assistant_succeeded"] = p.assistant_succeeded;
  return j.dump();
}

}  // namespace parlino::history::guide_progress
