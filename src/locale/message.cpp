/*
 * Compares message values, writes messages and errors as debug text and JSON, and finds the
 * message to show for a failed operation. `UiError::from_error` searches an error chain and ends
 * with a fallback id, so it yields a message for every chain. The JSON overloads build on one
 * another: an error extends the object of its message, which in turn writes its values. Display
 * text comes from `format`, so it follows the language in force at the time of the call.
 */
#include "locale/message.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "locale/locale.h"

namespace parlino::locale {

namespace {

// Text that is not UTF-8 is written with replacement characters instead of failing.
std::string lossy_dump(const nlohmann::json& value) {
  // Indent -1 gives compact text, and `false` leaves non-ASCII characters unescaped. The default
  // error handler would throw on invalid UTF-8.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string quote_json(std::string_view text) { return lossy_dump(nlohmann::json(text)); }

// NaN and infinities are handled first because a JSON dump would write them all as "null". 5 gives
// "5.0".
std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return nlohmann::json(v).dump();  // shortest round-trip form, whole numbers keep ".0"
}

template <class T>
std::string optional_debug(const std::optional<T>& v) {
  if (!v) return "absent";
  if constexpr (std::is_same_v<T, std::string>)
    return quote_json(*v);
  else
    return std::to_string(*v);
}

}  // namespace

bool MessageValue::operator==(const MessageValue& o) const {
  // Values of different kinds are unequal, even Number 1.0 and Count 1. The check also keeps
  // `std::get<T>` below from throwing.
  if (v_.index() != o.v_.index()) return false;
  return std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        return a == std::get<T>(o.v_);
      },
      v_);
}

std::string MessageValue::debug() const {
  // The case numbers follow the order of the alternatives in `Variant`; reordering those means
  // changing these.
  switch (v_.index()) {
    case 0: return "String(" + quote_json(std::get<0>(v_)) + ")";
    case 1: return "Number(" + number_text(std::get<1>(v_)) + ")";
    case 2: return std::string("Bool(") + (std::get<2>(v_) ? "true" : "false") + ")";
    default: return "Count(" + std::to_string(std::get<3>(v_)) + ")";
  }
}

LocalizedMessage LocalizedMessage::with_values(std::string id, Pairs values) {
  LocalizedMessage m(std::move(id));
  // The pairs a=1, b=2, a=3 sort to a=1, a=3, b=2 and are stored as a=3, b=2. An unstable sort
  // could leave a=1.
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Equal names sit side by side in their original order, so the last assignment wins.
  for (auto& [name, value] : values) m.values_.insert_or_assign(std::move(name), std::move(value));
  return m;
}

std::string LocalizedMessage::text() const {
  Pairs args(values_.begin(), values_.end());
  return format(id_, args);
}

std::string LocalizedMessage::debug() const {
  std::string out = "LocalizedMessage { id: " + quote_json(id_) + ", values: {";
  bool first = true;
  for (const auto& [name, value] : values_) {
    out += first ? "" : ", ";
    out += quote_json(name) + ": " + value.debug();
    first = false;
  }
  return out + "} }";
}

// Up to the root, a UiError deep in the chain beats a message further out; past the root, the
// first link of either type wins. A bare message is wrapped without code, status or diagnostic id.
UiError UiError::from_error(const Error& error, std::string_view fallback_id) {
  const auto links = error.links();
  const std::size_t root = error.root_index();
  // Contexts and the root, outermost first: any UiError beats every message.
  for (std::size_t i = 0; i <= root; ++i)
    if (const auto* e = links[i].get<UiError>()) return *e;
  for (std::size_t i = 0; i <= root; ++i)
    if (const auto* m = links[i].get<LocalizedMessage>()) return UiError{*m, {}, {}, {}};
  // The root's own nested causes.
  for (std::size_t i = root + 1; i < links.size(); ++i) {
    if (const auto* e = links[i].get<UiError>()) return *e;
    if (const auto* m = links[i].get<LocalizedMessage>()) return UiError{*m, {}, {}, {}};
  }
  return UiError{LocalizedMessage(std::string(fallback_id)), {}, {}, {}};
}

std::string UiError::debug() const {
  return "UiError { message: " + message.debug() + ", code: " + optional_debug(code) +
         ", status: " + optional_debug(status) + ", diagnostic_id: " + optional_debug(diagnostic_id) + " }";
}

void to_json(nlohmann::json& j, const MessageValue& v) {
  std::visit([&](const auto& x) { j = x; }, v.value());  // nlohmann writes non-finite doubles as null
}

void to_json(nlohmann::json& j, const LocalizedMessage& m) {
  j = nlohmann::json::object();
  j["id"] = m.id();
  // Written even when there are no values, so a reader of the JSON finds an object there, if only
  // an empty one.
  auto& values = j["values"] = nlohmann::json::object();
  for (const auto& [name, value] : m.values()) values[name] = value;
}

void to_json(nlohmann::json& j, const UiError& e) {
  // Must come first: it replaces `j` with a fresh object, which would discard fields set earlier.
  to_json(j, e.message);
  if (e.code) j["code"] = *e.code;
  if (e.status) j["status"] = *e.status;
  if (e.diagnostic_id) j["diagnosticId"] = *e.diagnostic_id;
}

void append_json(std::string& out, const LocalizedMessage& m) { out += lossy_dump(nlohmann::json(m)); }

std::string display_text(const LocalizedMessage& m) { return m.text(); }
std::string display_text(const UiError& e) { return e.message.text(); }

}  // namespace parlino::locale
