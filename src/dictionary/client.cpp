#include "dictionary/client.h"

namespace parlino::dictionary {

std::optional<std::vector<std::string>> hot_terms(const nlohmann::json& snapshot) {
  const nlohmann::json* node = &snapshot;
  for (const char* key : {"zones", "hot", "entries"}) {
    if (!node->is_object()) return std::nullopt;
    auto it = node->find(key);
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  if (!node->is_array()) return std::nullopt;
  std::vector<std::string> terms;
  for (const auto& entry : *node) {
    if (!entry.is_object()) continue;
    if (auto term = entry.find("term"); term != entry.end() && term->is_string()) terms.push_back(term->get<std::string>());
  }
  return terms;
}

}  // namespace parlino::dictionary
