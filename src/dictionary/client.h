// The personal dictionary as the dictation controller uses it: the hot terms cached for the
// signed-in account. The dictionary module implements this interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace parlino::dictionary {

class DictionaryClient {
 public:
  virtual ~DictionaryClient() = default;
  // The hot snapshot cached for this account revision, or none.
  virtual std::optional<nlohmann::json> cached_hot_snapshot(std::uint64_t account_revision) const = 0;
};

// The string `term` of every element of the snapshot's zones.hot.entries, in order; none when
// that member is not an array.
std::optional<std::vector<std::string>> hot_terms(const nlohmann::json& snapshot);

}  // namespace parlino::dictionary
