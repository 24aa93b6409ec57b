// Message descriptors: a catalogue id plus named values, carried as errors and sent to pages.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace parlino::locale {

// String, Number, Bool or Count; written as the bare JSON value (numbers keep a fraction, NaN/inf as
// null; counts are whole and exact over the whole unsigned 64-bit range).
class MessageValue {
 public:
  using Variant = std::variant<std::string, double, bool, std::uint64_t>;
  static MessageValue string(std::string v) { return MessageValue(Variant(std::in_place_index<0>, std::move(v))); }
  static MessageValue number(double v) { return MessageValue(Variant(std::in_place_index<1>, v)); }
  static MessageValue boolean(bool v) { return MessageValue(Variant(std::in_place_index<2>, v)); }
  static MessageValue count(std::uint64_t v) { return MessageValue(Variant(std::in_place_index<3>, v)); }

  const Variant& value() const noexcept { return v_; }
  bool operator==(const MessageValue& o) const;  // numbers compare numerically: NaN never equal
  std::string debug() const;                     // String("a"), Number(5.0), Bool(true), Count(5)

 private:
  explicit MessageValue(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

class LocalizedMessage {
 public:
  using Values = std::map<std::string, MessageValue>;  // sorted by name, byte order

  using Pairs = std::vector<std::pair<std::string, MessageValue>>;

  explicit LocalizedMessage(std::string id) : id_(std::move(id)) {}
  // Later pairs win over earlier pairs of the same name.
  static LocalizedMessage with_values(std::string id, Pairs values);

  const std::string& id() const noexcept { return id_; }
  const Values& values() const noexcept { return values_; }
  // Formatted in the current interface language; never fails.
  std::string text() const;
  std::string debug() const;

  bool operator==(const LocalizedMessage& o) const = default;

 private:
  std::string id_;
  Values values_;
};

struct UiError {
  LocalizedMessage message;
  std::optional<std::string> code;
  std::optional<std::uint16_t> status;
  std::optional<std::string> diagnostic_id;

  // The four-step search of the chain; the fallback id when it holds no message.
  static UiError from_error(const Error& error, std::string_view fallback_id);
  std::string debug() const;
  bool operator==(const UiError& o) const = default;
};

void to_json(nlohmann::json& j, const MessageValue& v);
void to_json(nlohmann::json& j, const LocalizedMessage& m);
void to_json(nlohmann::json& j, const UiError& e);  // flat: id, values, code?, status?, diagnosticId?
// The same JSON text appended to a buffer.
void append_json(std::string& out, const LocalizedMessage& m);

std::string display_text(const LocalizedMessage& m);
std::string display_text(const UiError& e);

}  // namespace parlino::locale
