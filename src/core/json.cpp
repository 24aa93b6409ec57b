#include "core/json.h"

#include <algorithm>

#include <fmt/format.h>

namespace parlino {

std::string display_text(const JsonError& e) {
  if (e.line == 0) return e.message;
  return fmt::format("{} at line {} column {}", e.message, e.line, e.column);
}

std::string_view category_label(JsonErrorCategory category) {
  switch (category) {
    case JsonErrorCategory::Syntax: return "json_syntax";
    case JsonErrorCategory::Data: return "json_data";
    case JsonErrorCategory::Eof: return "json_eof";
    case JsonErrorCategory::Io: return "json_io";
  }
  return "json_data";
}

namespace detail {

std::string json_exception_message(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

}  // namespace detail

Result<nlohmann::json> parse_json(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // e.byte counts the characters read, the faulty one included.
    const std::size_t fault = std::min(e.byte == 0 ? 0 : e.byte - 1, text.size());
    const std::string_view before = text.substr(0, fault);
    const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
    const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    std::string message = detail::json_exception_message(e);
    // The library's own "parse error at line L, column C: " prefix is replaced by our position.
    if (const auto colon = message.find(": "); message.starts_with("parse error") && colon != std::string::npos)
      message.erase(0, colon + 2);
    const auto category = e.byte > text.size() || message.find("unexpected end of input") != std::string::npos
                              ? JsonErrorCategory::Eof
                              : JsonErrorCategory::Syntax;
    return fail(JsonError{std::move(message), line, fault - line_start + 1, category});
  }
}

const nlohmann::json* find_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* member = find_member(value, key);
  if (!member || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace parlino
