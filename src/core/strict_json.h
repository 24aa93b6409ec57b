// The strict JSON reader for records whose form is fixed: a repeated defined key, a missing
// required key, a value of the wrong type (null included), an integer out of range or written with
// a fraction or exponent, and text after the value all fail the read, naming the key.
//
//   auto root = PARLINO_TRY(strict_json::parse(body));
//   auto fields = PARLINO_TRY(strict_json::Fields::of(root, "permit", {"task_id", "owner_node"}));
//   std::string task_id = PARLINO_TRY(fields.text("task_id"));
//   std::string owner = PARLINO_TRY(fields.text_or("owner_node", ""));
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"

namespace parlino::strict_json {

struct Member;

// A parsed value that keeps every member of an object, repeated keys included, and how each
// number was written.
struct Value {
  enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Negative, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_number = 0;  // Unsigned: a non-negative integer without fraction or exponent
  std::int64_t signed_number = 0;     // Negative
  double float_number = 0;            // Float
  std::string text;                   // String
  std::vector<Value> items;           // Array
  std::vector<Member> members;  // Object, in order, repeats kept

  // The generic value; of repeated keys the last is kept.
  nlohmann::json to_generic() const;
};

// One member of an object. A named type rather than a pair: a pair of an incomplete type is
// instantiated too early by some compilers.
struct Member {
  std::string key;
  Value value;
};

// Nesting deeper than this fails the parse.
inline constexpr std::size_t kMaxDepth = 128;

// One JSON value, then only whitespace. A JsonError with the position on failure.
[[nodiscard]] Result<Value> parse(std::string_view text);

// A data error of a record (JsonError of category Data, no position).
Error data_error(std::string message);

// The members of one object read as a record with the given defined keys; other keys are skipped.
class Fields {
 public:
  // Fails when the value is not an object or a defined key occurs twice.
  [[nodiscard]] static Result<Fields> of(const Value& value, std::string_view record,
                                         std::initializer_list<std::string_view> defined);
  // As `of`, and a key that is not defined fails the read too.
  [[nodiscard]] static Result<Fields> exact(const Value& value, std::string_view record,
                                            std::initializer_list<std::string_view> defined);

  // The member, none when absent.
  const Value* find(std::string_view key) const;
  [[nodiscard]] Result<const Value*> required(std::string_view key) const;

  [[nodiscard]] Result<std::string> text(std::string_view key) const;
  [[nodiscard]] Result<std::string> text_or(std::string_view key, std::string fallback) const;
  [[nodiscard]] Result<std::uint64_t> unsigned_int(std::string_view key, std::uint64_t max) const;
  [[nodiscard]] Result<std::uint64_t> unsigned_or(std::string_view key, std::uint64_t max,
                                                  std::uint64_t fallback) const;
  [[nodiscard]] Result<std::int64_t> signed_int(std::string_view key, std::int64_t min, std::int64_t max) const;
  [[nodiscard]] Result<bool> boolean(std::string_view key) const;
  [[nodiscard]] Result<bool> boolean_or(std::string_view key, bool fallback) const;
  [[nodiscard]] Result<double> number(std::string_view key) const;
  [[nodiscard]] Result<SystemTime> date_time(std::string_view key) const;

  // The value converted by `read`, none when absent or null.
  template <class F>
  auto nullable(std::string_view key, F&& read) const
      -> Result<std::optional<typename std::invoke_result_t<F&, const Value&>::value_type>> {
    const Value* v = find(key);
    if (!v || v->kind == Value::Kind::Null) return std::nullopt;
    auto r = read(*v);
    if (!r) return fail(std::move(r.error()).context(describe(key)));
    return std::move(*r);
  }
  // The required value converted by `read`.
  template <class F>
  auto record(std::string_view key, F&& read) const -> std::invoke_result_t<F&, const Value&> {
    const Value* v = PARLINO_TRY(required(key));
    auto r = read(*v);
    if (!r) return fail(std::move(r.error()).context(describe(key)));
    return r;
  }

 private:
  Fields(std::string_view record, std::vector<std::pair<std::string_view, const Value*>> found)
      : record_(record), found_(std::move(found)) {}
  std::string describe(std::string_view key) const;

  std::string_view record_;
  std::vector<std::pair<std::string_view, const Value*>> found_;  // defined keys present
};

// Conversions of one value; `what` names it in the message.
[[nodiscard]] Result<std::string> as_text(const Value& v, std::string_view what);
[[nodiscard]] Result<std::uint64_t> as_unsigned(const Value& v, std::string_view what, std::uint64_t max);
// An integer without fraction or exponent within [min, max].
[[nodiscard]] Result<std::int64_t> as_signed(const Value& v, std::string_view what, std::int64_t min,
                                             std::int64_t max);
[[nodiscard]] Result<bool> as_boolean(const Value& v, std::string_view what);
[[nodiscard]] Result<double> as_number(const Value& v, std::string_view what);

}  // namespace parlino::strict_json
