// The personal dictionary of the development service: the dictionary settings, versioned entries
// in three zones plus the deleted terms, entry actions and term-list imports. Refusals carry the
// account service's texts. With a file, the dictionaries are kept there across restarts.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "support/http_server.h"

namespace parlino::devserver {

class DictionaryService {
 public:
  // Reads the file when there is one; a file that cannot be read fails.
  [[nodiscard]] static Result<std::unique_ptr<DictionaryService>> create(std::optional<std::filesystem::path> file);

  // The answer when the request's path is one of this service's; none otherwise. The caller has
  // checked the bearer token and passes the account key it belongs to.
  std::optional<test::Reply> answer(const test::RecordedRequest& request, const std::string& account);
  // A term added to the account's active terms as another device of the account would add it.
  nlohmann::json add_from_other_device(const std::string& account, std::string_view term);

  explicit DictionaryService(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

 private:
  struct Dictionary {
    nlohmann::json settings;   // cloud_learning_enabled, notifications_enabled, generation
    nlohmann::json entries;    // array of entry objects
    nlohmann::json deleted;    // array of {normalized_term, term, reason}
    nlohmann::json imports;    // request id -> {terms, answer}
    nlohmann::json batches;    // batch id -> {entry ids, undone answer or null}
    nlohmann::json learnings;  // learning event id -> results
    std::uint64_t next_id = 1;
  };

  Dictionary& dictionary(const std::string& account);
  test::Reply entry_request(Dictionary& d, const test::RecordedRequest& request, std::string_view rest);
  test::Reply create(Dictionary& d, const nlohmann::json& body, std::string source);
  // A corrected dictation: the word around each change becomes an active, auto-learned term.
  test::Reply learn(Dictionary& d, const nlohmann::json& body);
  test::Reply import_commit(Dictionary& d, const nlohmann::json& body);
  test::Reply import_undo(Dictionary& d, const std::string& batch, const nlohmann::json& body);
  nlohmann::json zones(const Dictionary& d) const;
  // Replaces the file with every dictionary; a failed write is logged by the caller's reply.
  [[nodiscard]] Result<void> save();

  std::optional<std::filesystem::path> file_;
  std::mutex m_;
  std::map<std::string, Dictionary> dictionaries_;  // by account key
};

}  // namespace parlino::devserver
