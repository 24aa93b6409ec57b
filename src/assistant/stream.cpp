/*
 * Turns the bytes of a streamed answer into events and applies them to the runtime. LineReader
 * collects chunks and gives out lines, parse_stream_line checks a line and builds its event,
 * apply_stream_output changes the answer and the delivery, and delta_payload describes the result
 * for the card. The last two work on the runtime without locking, so the caller holds the runtime
 * lock around them. A line reader belongs to one response body, because it carries an incomplete
 * line from one chunk to the next.
 */
#include "assistant/stream.h"

#include "core/strict_json.h"
#include "core/utf8.h"

namespace parlino::assistant {
namespace {

namespace sj = strict_json;

constexpr std::string_view kDataPrefix = "data:";

// True for an empty text too. Other Unicode spaces count as content and go on to the JSON parser.
bool ascii_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

Result<std::optional<std::string>> nullable_text(const sj::Fields& fields, std::string_view key) {
  return fields.nullable(key, [key](const sj::Value& v) { return sj::as_text(v, key); });
}

// The history's conversion reports bad fields by throwing; the JSON exception is turned into an
// error here so that it reaches the caller as a Result.
Result<SourceRecord> read_source(const sj::Value& value) {
  if (value.kind != sj::Value::Kind::Object) return fail(sj::data_error("a source is not an object"));
  try {
    SourceRecord record;
    history::from_json(value.to_generic(), record);
    return record;
  } catch (const nlohmann::json::exception& e) {
    return fail(sj::data_error(e.what()));
  }
}

Result<AssistantToolStep> read_tool_step(const sj::Value& value) {
  auto fields = PARLINO_TRY(sj::Fields::of(value, "AssistantToolStep", {"id", "kind", "status", "text"}));
  AssistantToolStep step;
  step.id = PARLINO_TRY(fields.text_or("id", ""));
  step.kind = PARLINO_TRY(fields.text_or("kind", ""));
  step.status = PARLINO_TRY(fields.text_or("status", ""));
  step.text = PARLINO_TRY(fields.text_or("text", ""));
  return step;
}

Result<AssistantStreamEvent> read_event(const sj::Value& value) {
  auto f = PARLINO_TRY(sj::Fields::of(value, "AssistantStreamEvent",
                                      {"delta", "answer_snapshot", "done", "error", "request_id", "delivery",
                                       "reasoning_delta", "sources", "search_status", "tool_step", "thinking_ms"}));
  AssistantStreamEvent event;
  event.delta = PARLINO_TRY(f.text_or("delta", ""));
  // Kept apart from the value because an absent key and a null both read as none. A present null
  // has to be told apart: it makes the line invalid, while an absent key means a plain delta.
  event.has_snapshot_key = f.find("answer_snapshot") != nullptr;
  event.answer_snapshot = PARLINO_TRY(nullable_text(f, "answer_snapshot"));
  event.done = PARLINO_TRY(f.boolean_or("done", false));
  if (const auto* error = f.find("error"); error && error->kind != sj::Value::Kind::Null)
    event.error = error->to_generic();
  event.request_id = PARLINO_TRY(f.text_or("request_id", ""));
  event.delivery = PARLINO_TRY(nullable_text(f, "delivery"));
  event.reasoning_delta = PARLINO_TRY(f.text_or("reasoning_delta", ""));
  if (const auto* sources = f.find("sources")) {
    if (sources->kind != sj::Value::Kind::Array) return fail(sj::data_error("sources: not an array"));
    // One bad source fails the whole event, and its delta is lost with it.
    for (const auto& item : sources->items) event.sources.push_back(PARLINO_TRY(read_source(item)));
  }
  event.search_status = PARLINO_TRY(nullable_text(f, "search_status"));
  event.tool_step = PARLINO_TRY(f.nullable("tool_step", read_tool_step));
  event.thinking_ms = PARLINO_TRY(f.nullable("thinking_ms", [](const sj::Value& v) {
    return sj::as_unsigned(v, "thinking_ms", std::numeric_limits<std::uint64_t>::max());
  }));
  return event;
}

// A snapshot replaces the whole answer, and apply_stream_output does not check its length, so the
// limit has to be kept here. It is accepted only in the closing event.
bool valid_snapshot(const AssistantStreamEvent& event) {
  return event.done && event.answer_snapshot && !utf8::is_blank(*event.answer_snapshot) &&
         utf8::scalar_count(*event.answer_snapshot) <= kMaxAnswerScalars &&
         (!event.delivery || *event.delivery == kDeliveryReply || *event.delivery == kDeliveryInsert);
}

}  // namespace

Result<std::optional<StreamLine>> parse_stream_line(std::string_view line) {
  // Blank separator lines and other fields of the event stream end here without an error.
  if (!line.starts_with(kDataPrefix)) return std::nullopt;
  line.remove_prefix(kDataPrefix.size());
  // Only one space belongs to the prefix; the JSON parser sees whatever follows.
  if (line.starts_with(' ')) line.remove_prefix(1);
  // The line still carries its line feed, and perhaps a carriage return, so "data: \r\n" counts as
  // blank and gives no event.
  if (ascii_blank(line)) return std::nullopt;
  auto value = sj::parse(line);
  if (!value) return fail(std::move(value.error()).context(std::string(kStreamEventInvalid)));
  auto event = read_event(*value);
  if (!event) return fail(std::move(event.error()).context(std::string(kStreamEventInvalid)));
  if (event->has_snapshot_key && !valid_snapshot(*event))
    return fail(locale::LocalizedMessage(std::string(kActionFailedId)));
  // The raw JSON travels with the event because the failure diagnosis in apply_event reads it
  // instead of the typed fields.
  return StreamLine{std::move(*event), value->to_generic()};
}

Result<bool> apply_stream_output(AssistantRuntime& runtime, const AssistantStreamEvent& event) {
  if (!event.has_snapshot_key) {
    const std::size_t added = utf8::scalar_count(event.delta);
    // Checked before anything is appended. With 99,990 characters held, a delta of 10 still fits,
    // and one of 11 fails and leaves the answer as it was.
    if (runtime.answer_scalars + added > kMaxAnswerScalars) return fail(kResponseTooLong);
    runtime.answer += event.delta;
    runtime.answer_scalars += added;
  } else {
    runtime.answer = event.answer_snapshot.value_or("");
    runtime.answer_scalars = utf8::scalar_count(runtime.answer);
  }
  // An unknown delivery word is ignored, and an earlier valid one stays.
  if (!event.delivery || (*event.delivery != kDeliveryReply && *event.delivery != kDeliveryInsert)) return false;
  // Read before the assignment below. A "reply" that follows an "insert" changes the delivery but
  // returns false.
  const bool first = !runtime.delivery;
  runtime.delivery = event.delivery;
  return first && *event.delivery == kDeliveryReply;
}

nlohmann::json delta_payload(const AssistantRuntime& runtime, std::string_view delta) {
  const auto optional_text = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  nlohmann::json payload;
  payload["delivery"] = optional_text(runtime.delivery);
  payload["delta"] = delta;
  payload["operation_revision"] = runtime.operation_revision;
  // Always empty here, as the step list is below: the event's reasoning text, tool step and
  // thinking time are not passed on in this payload.
  payload["reasoning_delta"] = "";
  payload["search_status"] = optional_text(runtime.search_status);
  payload["source_count"] = runtime.sources.size();
  payload["status"] = runtime.status;
  payload["step"] = nlohmann::json::array();
  payload["thinking"] = false;
  payload["thinking_ms"] = nullptr;
  return payload;
}

Result<void> LineReader::push(std::string_view chunk) {
  // Only bytes not yet taken count; exactly 2,000,000 are still accepted. A refused chunk leaves
  // the buffer unchanged.
  if (buffer_.size() - start_ + chunk.size() > kMaxLineBuffer) return fail(kFrameTooLarge);
  if (start_ > 0) {
    // Taken lines are erased here in one move, not one by one in next_line, so a chunk with many
    // short lines does not shift the buffer for each of them.
    buffer_.erase(0, start_);
    // Cannot wrap below zero, since next_line leaves `scanned_` at or beyond `start_`. After
    // "data: a\ndata" they are 12 and 8; the erase makes them 4 and 0, and the search goes on at
    // the new bytes.
    scanned_ -= start_;
    start_ = 0;
  }
  buffer_.append(chunk);
  return {};
}

std::optional<std::string> LineReader::next_line() {
  // Starts where the last search ended, so a long line arriving in many chunks is not searched
  // again from its beginning.
  const std::size_t end = buffer_.find('\n', scanned_);
  if (end == std::string::npos) {
    scanned_ = buffer_.size();
    return std::nullopt;
  }
  std::string line = buffer_.substr(start_, end + 1 - start_);
  start_ = end + 1;
  scanned_ = start_;
  return line;
}

// Gives back a last line that came without a line feed and resets the reader. Called before
// next_line has returned none, it would also contain complete lines.
std::string LineReader::take_rest() {
  std::string rest = buffer_.substr(start_);
  buffer_.clear();
  scanned_ = start_ = 0;
  return rest;
}

}  // namespace parlino::assistant
