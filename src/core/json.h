// JSON parsing that reports failures as values, and helpers for optional members.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/ordered_json.h"

namespace parlino {

// What went wrong: malformed text, a value that does not fit the record (or a custom message),
// text that ends early, or a failed read.
enum class JsonErrorCategory { Syntax, Data, Eof, Io };
// "json_syntax", "json_data", "json_eof", "json_io".
std::string_view category_label(JsonErrorCategory category);

// A JSON text that does not parse (line and column of the fault, from 1), or a parsed value of the
// wrong shape for the wanted type (line and column 0: the fault has no position).
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  JsonErrorCategory category = JsonErrorCategory::Data;
};
std::string display_text(const JsonError& e);

// Containers nest at most this deep in a parsed document; deeper text is refused before any value
// is built, so no recursive walk over a parsed document can exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Every failure is a JsonError whose message never quotes the text: documents from outside may carry
// secrets, and an excerpt would put them into the error chain.
[[nodiscard]] Result<nlohmann::json> parse_json(std::string_view text);
// Members of one object in an ordered parse; more are refused, since an insertion-ordered object
// builds in time quadratic in its size.
inline constexpr std::size_t kMaxOrderedJsonMembers = 1024;
// The same, keeping each object's members in the order of the text; an object with a repeated key
// is refused (page messages, where a repeated member would otherwise be dropped unseen).
[[nodiscard]] Result<OrderedJson> parse_ordered_json(std::string_view text);

namespace detail {
// The library's message without its "[json.exception.<kind>.<id>] " prefix.
std::string json_exception_message(const nlohmann::json::exception& e);
}  // namespace detail

// A record read strictly from the text, bypassing the generic parse (which keeps the last of two
// equal keys), declares in its namespace
//   Result<T> read_json_text(std::type_identity<T>, std::string_view text);
template <class T>
concept ReadsJsonText = requires(std::string_view text) {
  { read_json_text(std::type_identity<T>{}, text) } -> std::same_as<Result<T>>;
};

// Parses the text and converts it with the type's from_json, or reads it with its read_json_text.
template <class T>
[[nodiscard]] Result<T> decode_json(std::string_view text) {
  if constexpr (ReadsJsonText<T>) {
    return read_json_text(std::type_identity<T>{}, text);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return parse_json(text);
  } else {
    nlohmann::json value = PARLINO_TRY(parse_json(text));
    try {
      return value.get<T>();
    } catch (const nlohmann::json::exception& e) {
      return fail(JsonError{detail::json_exception_message(e), 0, 0});
    }
  }
}

// The member `key` of an object; nullptr when `value` is not an object or has no such member.
const nlohmann::json* find_member(const nlohmann::json& value, std::string_view key);
// The member `key` when it is present and a string.
std::optional<std::string> string_member(const nlohmann::json& value, std::string_view key);

// For from_json: an absent or null member reads as none; any other value must convert to T.
template <class T>
std::optional<T> optional_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* member = find_member(object, key);
  if (!member || member->is_null()) return std::nullopt;
  return member->get<T>();
}

// For to_json: writes the member only when the value is present.
template <class T>
void put_optional(nlohmann::json& object, std::string_view key, const std::optional<T>& value) {
  if (value) object[std::string(key)] = *value;
}

}  // namespace parlino
