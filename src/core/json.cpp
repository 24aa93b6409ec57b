#include "core/json.h"

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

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

namespace {

using Json = nlohmann::json;

// The library's message for a syntax error, without its position prefix and without the excerpt
// of the text ("; last read: '...'") that it appends.
std::string syntax_error_message(const nlohmann::detail::exception& e) {
  std::string message = detail::json_exception_message(static_cast<const Json::exception&>(e));
  if (const auto colon = message.find(": "); message.starts_with("parse error") && colon != std::string::npos)
    message.erase(0, colon + 2);
  if (const auto excerpt = message.find("; last read:"); excerpt != std::string::npos) message.erase(excerpt);
  return message;
}

// Builds the document through the library's DOM builder while counting the nesting depth, so a
// too deep text stops before its values exist.
template <class Json>
class DepthLimitedBuilder {
 public:
  explicit DepthLimitedBuilder(Json& result) : dom_(result, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(Json::string_t& v) {
    if constexpr (kCountsMembers) {
      auto& keys = members_.back();
      if (keys.size() == kMaxOrderedJsonMembers) {
        member_fault_ = fmt::format("object with more than {} members", kMaxOrderedJsonMembers);
        return false;
      }
      if (std::ranges::find(keys, v) != keys.end()) {
        member_fault_ = "object with a repeated key";
        return false;
      }
      keys.push_back(v);
    }
    return dom_.key(v);
  }
  bool start_object(std::size_t n) {
    if constexpr (kCountsMembers) members_.emplace_back();
    return enter() && dom_.start_object(n);
  }
  bool end_object() {
    if constexpr (kCountsMembers) members_.pop_back();
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }

  bool parse_error(std::size_t byte, const std::string& /*last_token*/, const nlohmann::detail::exception& e) {
    // Only syntax errors (101) keep the library's text; others, such as a number beyond the range of
    // a double, quote the text in theirs.
    fault_ = Fault{e.id == 101 ? syntax_error_message(e) : "number out of range", byte};
    return false;
  }

  // The error of a text that did not parse: its line and column, from 1, or none for a nesting fault.
  JsonError error(std::string_view text) && {
    if (member_fault_) return JsonError{std::move(*member_fault_), 0, 0, JsonErrorCategory::Data};
    if (!fault_)
      return JsonError{fmt::format("document nested deeper than {} levels", kMaxJsonDepth), 0, 0, JsonErrorCategory::Data};
    // The byte count includes the faulty character.
    const std::size_t fault = std::min(fault_->byte == 0 ? 0 : fault_->byte - 1, text.size());
    const std::string_view before = text.substr(0, fault);
    const auto newline = before.rfind('\n');
    const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    const auto category = fault_->byte > text.size() || fault_->message.find("unexpected end of input") != std::string::npos
                              ? JsonErrorCategory::Eof
                              : JsonErrorCategory::Syntax;
    return JsonError{std::move(fault_->message), 1 + static_cast<std::size_t>(std::ranges::count(before, '\n')),
                     fault - line_start + 1, category};
  }

 private:
  struct Fault {
    std::string message;
    std::size_t byte;
  };

  bool enter() { return ++depth_ <= kMaxJsonDepth; }

  // An insertion-ordered object finds a member by a linear search, so building one costs the square
  // of its size: its members are counted, and a repeated key, which it would drop, is refused.
  static constexpr bool kCountsMembers = std::is_same_v<Json, OrderedJson>;

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
  std::optional<Fault> fault_;
  std::vector<std::vector<std::string>> members_;  // the keys of each open object
  std::optional<std::string> member_fault_;
};

template <class Json>
Result<Json> parse_depth_limited(std::string_view text) {
  Json result;
  DepthLimitedBuilder<Json> builder(result);
  if (!Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true)) return fail(std::move(builder).error(text));
  return result;
}

}  // namespace

Result<nlohmann::json> parse_json(std::string_view text) { return parse_depth_limited<nlohmann::json>(text); }

Result<OrderedJson> parse_ordered_json(std::string_view text) { return parse_depth_limited<OrderedJson>(text); }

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
