/*
 * Reads a version and a limit out of a JSON array or object. Both shapes are first reduced to two
 * pointers into the caller's value, so the same range checks serve either. The first failure ends
 * the read as a JsonError.
 */
#include "core/policy_json.h"

#include <limits>

#include <fmt/format.h>

#include "core/json.h"

namespace parlino {

namespace {

Result<std::uint64_t> unsigned_value(const nlohmann::json& v, std::string_view what, std::uint64_t max) {
  // A parsed 5 is stored as unsigned, but -1 is signed and 5.0 a float, so both fail here.
  if (!v.is_number_unsigned()) return fail(JsonError{fmt::format("`{}` is not a non-negative integer", what)});
  const auto n = v.get<std::uint64_t>();
  if (n > max) return fail(JsonError{fmt::format("`{}` is out of range", what)});
  return n;
}

}  // namespace

Result<std::pair<std::uint8_t, std::uint64_t>> read_versioned_limit(const nlohmann::json& value,
                                                                    std::string_view limit_key,
                                                                    bool other_keys_fail) {
  const nlohmann::json* version = nullptr;
  const nlohmann::json* limit = nullptr;
  if (value.is_array()) {
    if (value.size() != 2) return fail(JsonError{"expected an array of two elements"});
    version = &value[0];
    limit = &value[1];
  } else if (value.is_object()) {
    // With `other_keys_fail`, an unknown key is reported ahead of a missing one, since the missing
    // checks follow the loop.
    for (const auto& [key, member] : value.items()) {
      if (key == "version")
        version = &member;
      else if (key == limit_key)
        limit = &member;
      else if (other_keys_fail)
        return fail(JsonError{fmt::format("unknown field `{}`", key)});
    }
    if (!version) return fail(JsonError{"missing field `version`"});
    if (!limit) return fail(JsonError{fmt::format("missing field `{}`", limit_key)});
  } else {
    return fail(JsonError{"expected an object or an array"});
  }
  // 255 passes and 256 fails, so the narrowing cast below loses nothing.
  const auto v = PARLINO_TRY(unsigned_value(*version, "version", std::numeric_limits<std::uint8_t>::max()));
  const auto n = PARLINO_TRY(unsigned_value(*limit, limit_key, std::numeric_limits<std::uint64_t>::max()));
  return std::pair{static_cast<std::uint8_t>(v), n};
}

}  // namespace parlino
