#include "core/strict_json.h"

#include <algorithm>

#include <fmt/format.h>

namespace parlino::strict_json {

namespace {

using Kind = Value::Kind;

std::string_view kind_name(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "a boolean";
    case Kind::Unsigned: return "an integer";
    case Kind::Negative: return "a negative integer";
    case Kind::Float: return "a number with a fraction or exponent";
    case Kind::String: return "a string";
    case Kind::Array: return "an array";
    case Kind::Object: return "an object";
  }
  return "a value";
}

Error type_error(const Value& v, std::string_view what, std::string_view expected) {
  return data_error(fmt::format("invalid type for `{}`: expected {}, found {}", what, expected, kind_name(v)));
}

class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(std::string_view text) : text_(text) {}

  bool null() override { return put(Value{}); }
  bool boolean(bool b) override {
    Value v;
    v.kind = Kind::Boolean;
    v.boolean = b;
    return put(std::move(v));
  }
  bool number_integer(number_integer_t n) override {
    Value v;
    if (n >= 0) {
      v.kind = Kind::Unsigned;
      v.unsigned_number = static_cast<std::uint64_t>(n);
    } else {
      v.kind = Kind::Negative;
      v.signed_number = n;
    }
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) override {
    Value v;
    v.kind = Kind::Unsigned;
    v.unsigned_number = n;
    return put(std::move(v));
  }
  bool number_float(number_float_t n, const string_t&) override {
    Value v;
    v.kind = Kind::Float;
    v.float_number = n;
    return put(std::move(v));
  }
  bool string(string_t& s) override {
    Value v;
    v.kind = Kind::String;
    v.text = std::move(s);
    return put(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Kind::Object); }
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    std::string message = parlino::detail::json_exception_message(e);
    if (const auto colon = message.find(": "); message.starts_with("parse error") && colon != std::string::npos)
      message.erase(0, colon + 2);
    const bool eof = position > text_.size() || message.find("unexpected end of input") != std::string::npos;
    error_ = positioned(std::move(message), position, eof ? JsonErrorCategory::Eof : JsonErrorCategory::Syntax);
    return false;
  }

  Result<Value> finish() && {
    if (error_) return fail(std::move(*error_));
    return std::move(root_);
  }

 private:
  JsonError positioned(std::string message, std::size_t position, JsonErrorCategory category) const {
    const std::size_t fault = std::min(position == 0 ? 0 : position - 1, text_.size());
    const std::string_view before = text_.substr(0, fault);
    const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
    const auto newline = before.rfind('\n');
    const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    return JsonError{std::move(message), line, fault - line_start + 1, category};
  }

  // Adds a value to the open container (or makes it the root); returns where it was stored.
  Value* store(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.kind == Kind::Array) return &top.items.emplace_back(std::move(v));
    return &top.members.emplace_back(Member{std::move(pending_key_), std::move(v)}).value;
  }
  bool put(Value v) {
    store(std::move(v));
    return true;
  }
  bool open(Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      error_ = JsonError{fmt::format("nesting deeper than {} levels", kMaxDepth), 0, 0, JsonErrorCategory::Data};
      return false;
    }
    Value v;
    v.kind = kind;
    stack_.push_back(store(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  Value root_;
  std::vector<Value*> stack_;
  std::string pending_key_;
  std::optional<JsonError> error_;
};

}  // namespace

nlohmann::json Value::to_generic() const {
  switch (kind) {
    case Kind::Null: return nullptr;
    case Kind::Boolean: return boolean;
    case Kind::Unsigned: return unsigned_number;
    case Kind::Negative: return signed_number;
    case Kind::Float: return float_number;
    case Kind::String: return text;
    case Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const Value& item : items) out.push_back(item.to_generic());
      return out;
    }
    case Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, v] : members) out[k] = v.to_generic();
      return out;
    }
  }
  return nullptr;
}

Result<Value> parse(std::string_view text) {
  Builder builder(text);
  nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  return std::move(builder).finish();
}

Error data_error(std::string message) { return Error(JsonError{std::move(message), 0, 0, JsonErrorCategory::Data}); }

Result<Fields> Fields::of(const Value& value, std::string_view record, std::initializer_list<std::string_view> defined) {
  if (value.kind != Kind::Object) return fail(type_error(value, record, "an object"));
  std::vector<std::pair<std::string_view, const Value*>> found;
  for (const auto& [key, member] : value.members) {
    const auto known = std::ranges::find(defined, std::string_view(key));
    if (known == defined.end()) continue;
    if (std::ranges::any_of(found, [&](const auto& f) { return f.first == key; }))
      return fail(data_error(fmt::format("duplicate field `{}` in {}", key, record)));
    found.emplace_back(*known, &member);
  }
  return Fields(record, std::move(found));
}

Result<Fields> Fields::exact(const Value& value, std::string_view record,
                             std::initializer_list<std::string_view> defined) {
  auto fields = PARLINO_TRY(of(value, record, defined));
  for (const auto& m : value.members)
    if (std::ranges::find(defined, std::string_view(m.key)) == defined.end())
      return fail(data_error(fmt::format("unknown field `{}` in {}", m.key, record)));
  return fields;
}

const Value* Fields::find(std::string_view key) const {
  for (const auto& [k, v] : found_)
    if (k == key) return v;
  return nullptr;
}

Result<const Value*> Fields::required(std::string_view key) const {
  if (const Value* v = find(key)) return v;
  return fail(data_error(fmt::format("missing field `{}` in {}", key, record_)));
}

std::string Fields::describe(std::string_view key) const { return fmt::format("in field `{}` of {}", key, record_); }

Result<std::string> Fields::text(std::string_view key) const { return as_text(*PARLINO_TRY(required(key)), key); }
Result<std::string> Fields::text_or(std::string_view key, std::string fallback) const {
  const Value* v = find(key);
  return v ? as_text(*v, key) : Result<std::string>(std::move(fallback));
}
Result<std::uint64_t> Fields::unsigned_int(std::string_view key, std::uint64_t max) const {
  return as_unsigned(*PARLINO_TRY(required(key)), key, max);
}
Result<std::uint64_t> Fields::unsigned_or(std::string_view key, std::uint64_t max, std::uint64_t fallback) const {
  const Value* v = find(key);
  return v ? as_unsigned(*v, key, max) : Result<std::uint64_t>(fallback);
}
Result<std::int64_t> Fields::signed_int(std::string_view key, std::int64_t min, std::int64_t max) const {
  return as_signed(*PARLINO_TRY(required(key)), key, min, max);
}
Result<bool> Fields::boolean(std::string_view key) const { return as_boolean(*PARLINO_TRY(required(key)), key); }
Result<bool> Fields::boolean_or(std::string_view key, bool fallback) const {
  const Value* v = find(key);
  return v ? as_boolean(*v, key) : Result<bool>(fallback);
}
Result<double> Fields::number(std::string_view key) const { return as_number(*PARLINO_TRY(required(key)), key); }
Result<SystemTime> Fields::date_time(std::string_view key) const {
  const std::string text = PARLINO_TRY(as_text(*PARLINO_TRY(required(key)), key));
  if (auto t = parse_rfc3339(text)) return *t;
  return fail(data_error(fmt::format("invalid RFC 3339 date-time for `{}`", key)));
}

Result<std::string> as_text(const Value& v, std::string_view what) {
  if (v.kind != Kind::String) return fail(type_error(v, what, "a string"));
  return v.text;
}

Result<std::uint64_t> as_unsigned(const Value& v, std::string_view what, std::uint64_t max) {
  if (v.kind != Kind::Unsigned) return fail(type_error(v, what, "a non-negative integer"));
  if (v.unsigned_number > max) return fail(data_error(fmt::format("`{}` is out of range: {} > {}", what, v.unsigned_number, max)));
  return v.unsigned_number;
}

Result<std::int64_t> as_signed(const Value& v, std::string_view what, std::int64_t min, std::int64_t max) {
  std::int64_t n = 0;
  if (v.kind == Kind::Negative)
    n = v.signed_number;
  else if (v.kind == Kind::Unsigned && max >= 0 && v.unsigned_number <= static_cast<std::uint64_t>(max))
    n = static_cast<std::int64_t>(v.unsigned_number);
  else if (v.kind == Kind::Unsigned)
    return fail(data_error(fmt::format("`{}` is out of range: {} > {}", what, v.unsigned_number, max)));
  else
    return fail(type_error(v, what, "an integer"));
  if (n < min || n > max) return fail(data_error(fmt::format("`{}` is out of range: {}", what, n)));
  return n;
}

Result<bool> as_boolean(const Value& v, std::string_view what) {
  if (v.kind != Kind::Boolean) return fail(type_error(v, what, "a boolean"));
  return v.boolean;
}

Result<double> as_number(const Value& v, std::string_view what) {
  switch (v.kind) {
    case Kind::Unsigned: return static_cast<double>(v.unsigned_number);
    case Kind::Negative: return static_cast<double>(v.signed_number);
    case Kind::Float: return v.float_number;
    default: return fail(type_error(v, what, "a number"));
  }
}

}  // namespace parlino::strict_json
