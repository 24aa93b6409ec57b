// The capture side: which events reach the log, and the field-by-field privacy filter that turns
// an event into a record without its message or any free text.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/uuid.h"
#include "development_log/state.h"

#ifndef PARLINO_SOURCE_PREFIX
#define PARLINO_SOURCE_PREFIX ""
#endif

namespace parlino::development_log {
namespace {

// The list of names is capped while the count beside it is not: 20 distinct rejected names give a
// count of 20 and 16 names.
constexpr std::size_t kMaxFilteredNames = 16;
constexpr std::size_t kMaxFilteredNameChars = 64;
constexpr std::size_t kMaxComponentBytes = 128;
constexpr std::size_t kMaxSourceFileBytes = 160;
constexpr std::string_view kSourcePrefix = PARLINO_SOURCE_PREFIX;
// The trailing colons are part of the match, so neither a bare "parlino_client" nor
// "parlino_client_x::y" counts as an own target.
constexpr std::string_view kOwnTargets = "parlino_client::";

// Lets std::visit pick a lambda by exact type, so a bool reaches the bool lambda rather than
// converting to an integer.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The first `count` characters (Unicode scalar values) of `text`.
std::string_view leading_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) are not counted, so the cut always lands before the start of a
    // character. With count 2, "aéb" yields its first three bytes, "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == count) break;
  }
  return text.substr(0, i);
}

// A float as its debug rendering: "1.5", "1.0", "1e21", "NaN", "inf".
std::string debug_rendering(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  auto text = fmt::format("{}", value);
  // fmt writes 1e21 as "1e+21"; only the plus sign is removed, and a negative exponent stays as it
  // is.
  if (const auto plus = text.find("e+"); plus != std::string::npos) text.erase(plus + 1, 1);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// All or nothing: one character outside the set, or a 129th byte, replaces the whole target with
// "unknown" instead of trimming it.
std::string_view component(std::string_view target) {
  const bool safe = target.size() <= kMaxComponentBytes && std::ranges::all_of(target, [](char c) {
                      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                             c == '_';
                    });
  return safe ? target : "unknown";
}

// Matches on a module boundary: "audio" covers "audio" and "audio::input" but not "audiobook".
bool under(std::string_view target, std::string_view module) {
  return target == module || (target.starts_with(module) && target.substr(module.size()).starts_with("::"));
}

}  // namespace

// ---- the visitor ----

void SafeVisitor::visit(const log::Field& field) {
  const std::string_view name = field.name;
  std::visit(Overloaded{
                 [&](const std::string& v) { text(name, v); },
                 [&](std::int64_t v) { number(name, v); },
                 [&](std::uint64_t v) {
                   // The check must precede the cast: 9223372036854775808 would become negative
                   // and could then be judged against a range it never belonged to.
                   if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                     filtered(name);
                   else
                     number(name, static_cast<std::int64_t>(v));
                 },
                 [&](double v) {
                   // The name is tested before the value is rendered.
                   if (debug_name(name))
                     debug(name, debug_rendering(v));
                   else
                     filtered(name);
                 },
                 [&](bool v) { boolean(name, v); },
             },
             field.value.value());
}

void SafeVisitor::text(std::string_view name, std::string_view value) {
  while (value.starts_with('"')) value.remove_prefix(1);
  while (value.ends_with('"')) value.remove_suffix(1);
  // An identifier is kept only in the form the parsed UUID prints, never as the raw text. A name
  // that takes this branch is not tried as an enum, even when parsing fails.
  if (identifier_name(name)) {
    if (value.empty()) return;
    if (const auto id = Uuid::parse_any(value)) {
      fields[std::string(name)] = id->to_string();
      return;
    }
  } else if (safe_enum(name, value)) {
    fields[std::string(name)] = value;
    return;
  }
  // A rejected text does not displace or count against a value already accepted under the same
  // name; the earlier value stays.
  if (fields.contains(name)) return;
  filtered(name);
}

void SafeVisitor::number(std::string_view name, std::int64_t value) {
  // A name without a range is rejected whatever its value; both bounds are inclusive.
  const auto range = numeric_range(name);
  if (range && value >= range->min && value <= range->max)
    fields[std::string(name)] = value;
  else
    filtered(name);
}

void SafeVisitor::boolean(std::string_view name, bool value) {
  if (safe_bool_name(name))
    fields[std::string(name)] = value;
  else
    filtered(name);
}

// A rendering gets no special pass: it must satisfy the same identifier or enum rules as ordinary
// text.
void SafeVisitor::debug(std::string_view name, std::string_view rendering) { text(name, rendering); }

void SafeVisitor::filtered(std::string_view name) {
  if (name == "message") return;
  // Counted before the cap and the duplicate test, so repeats raise the count without adding a
  // name. Names are compared after cutting, so two that share their first 64 characters are listed
  // once.
  ++filtered_count;
  if (filtered_names.size() >= kMaxFilteredNames) return;
  const auto cut = leading_chars(name, kMaxFilteredNameChars);
  if (std::ranges::find(filtered_names, cut) != filtered_names.end()) return;
  filtered_names.emplace_back(cut);
}

// ---- rules shared with the export ----

bool required_voice_metadata(const log::Metadata& m) {
  // Both conditions are needed before either list below is consulted; declaring an identifier does
  // not help an event below Info or from another target.
  if (m.level < log::Level::Info || !m.target.starts_with(kOwnTargets)) return false;
  const auto module = m.target.substr(kOwnTargets.size());
  for (std::string_view voice : {"audio", "asr", "session", "context", "transforms", "app::macos_termination"})
    if (under(module, voice)) return true;
  for (std::string_view id : {"recording_id", "task_id", "session_id", "diagnostic_id"})
    if (m.may_declare(id)) return true;
  return false;
}

std::optional<std::string> safe_source_file(std::string_view path) {
  std::string normalised(path);
  std::ranges::replace(normalised, '\\', '/');
  std::string out;
  // The empty case is excluded because find would match an empty prefix at position 0 of every
  // path and the later branches would never run.
  if (const auto at = kSourcePrefix.empty() ? std::string::npos : normalised.find(kSourcePrefix); at != std::string::npos)
    out = "client/src/" + normalised.substr(at + kSourcePrefix.size());
  else if (normalised.starts_with("../src/"))
    out = "client/src/" + normalised.substr(7);
  else if (const auto client = normalised.find("client/src/"); client != std::string::npos)
    out = normalised.substr(client);
  else
    return std::nullopt;
  // Tested on the rewritten path, so the leading "../" of "../src/audio/a.cpp" is already gone,
  // while any ".." left over rejects the path.
  const bool safe = out.size() <= kMaxSourceFileBytes && out.find("..") == std::string::npos &&
                    std::ranges::all_of(out, [](char c) {
                      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                             c == '.' || c == '/' || c == '_';
                    });
  if (!safe) return std::nullopt;
  return out;
}

// Runs stored fields through the visitor's rules again. Floats, nulls, arrays and nested objects
// match no branch and are dropped, and the visitor's filtered count and names are discarded.
nlohmann::json safe_export_fields(const nlohmann::json& value) {
  if (!value.is_object() || value.empty()) return nlohmann::json::object();
  SafeVisitor visitor;
  for (const auto& [name, member] : value.items()) {
    // The unsigned test must come before the integer one, because nlohmann's is_number_integer is
    // also true for unsigned values and would let an oversized one through to the signed
    // conversion.
    if (member.is_boolean())
      visitor.boolean(name, member.get<bool>());
    else if (member.is_number_unsigned()) {
      const auto v = member.get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        visitor.number(name, static_cast<std::int64_t>(v));
    } else if (member.is_number_integer())
      visitor.number(name, member.get<std::int64_t>());
    else if (member.is_string())
      visitor.text(name, member.get_ref<const std::string&>());
  }
  return std::move(visitor.fields);
}

// ---- the layer ----

std::optional<nlohmann::json> capture_record(const log::Event& event, LogState& state) {
  // Other modules and libraries pass only at WARN and ERROR.
  if (event.target != "parlino" && !event.target.starts_with(kOwnTargets) && event.level < log::Level::Warn)
    return std::nullopt;
  SafeVisitor visitor;
  for (const auto& field : event.fields) visitor.visit(field);
  // Below Warn, an event with no accepted field leaves no record. From Warn up it continues, so
  // "unclassified_error" below marks a warning or error whose fields were all rejected or absent.
  if (visitor.fields.empty() && event.level < log::Level::Warn) return std::nullopt;
  // Looked up here, and "kind" decided next, while the fields are still in the visitor; they are
  // moved into the record further down.
  auto account = state.account_for_fields(visitor.fields);

  nlohmann::json record = {{"at", format_rfc3339(state.env.wall_clock())},
                           {"kind", visitor.fields.empty() ? "unclassified_error" : "trace"},
                           {"level", log::level_name(event.level)},
                           {"component", component(event.target)}};
  // A path that cannot be reduced to the client/src/ form is left out, and the record is still
  // written.
  if (auto file = safe_source_file(event.location.file_name())) record["source_file"] = std::move(*file);
  if (event.location.line() != 0) record["source_line"] = event.location.line();
  if (visitor.filtered_count != 0) {
    record["filtered_field_count"] = visitor.filtered_count;
    record["filtered_fields"] = std::move(visitor.filtered_names);
  }
  record["fields"] = std::move(visitor.fields);
  if (account) record["account"] = std::move(*account);
  return record;
}

void SafeLayer::on_event(const log::Event& event) const {
  // Filtering finishes before the record is handed over, so the queue receives no raw event. The
  // enqueue result is ignored, so the caller does not learn whether the record was accepted.
  if (auto record = capture_record(event, *state_)) (void)state_->try_enqueue(std::move(*record), event.level >= log::Level::Warn);
}

}  // namespace parlino::development_log
