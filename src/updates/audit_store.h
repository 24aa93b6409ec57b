// Durable audit rows of signed update transactions in the table agent_update_records of the
// store's own SQLite file. Every status change is a compare-and-set on (key, expected status); a
// repeated write with the same values answers the stored row.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/sqlite.h"

namespace parlino::updates::store {

struct UpdateRecord {
  std::string id;
  std::string component;
  std::string version;
  std::string channel;
  std::string status;
  std::string manifest_hash;
  nlohmann::json payload;
  std::string idempotency_key;
  std::optional<std::string> error_message;
  std::string created_at;
  std::string updated_at;
  bool operator==(const UpdateRecord&) const = default;
};
// Member names as the row's columns, `payload` as a JSON value, `error_message` null when absent.
nlohmann::ordered_json to_json(const UpdateRecord& record);

struct NewUpdateRecord {
  std::string_view component;
  std::string_view version;
  std::string_view channel;
  std::string_view status;
  std::string_view manifest_hash;
  const nlohmann::json& payload;
  std::string_view idempotency_key;
  std::optional<std::string_view> error_message;
};

inline constexpr std::size_t kMaxPayloadBytes = 65536;
inline constexpr std::size_t kMaxListedRecords = 200;

class UpdateStore {
 public:
  explicit UpdateStore(std::filesystem::path path) : path_(std::move(path)) {}

  // A connection of its own, busy time-out 5 s, foreign keys on, WAL; the table exists after it.
  [[nodiscard]] Result<sqlite::Connection> connect() const;
  [[nodiscard]] Result<UpdateRecord> record_update(const NewUpdateRecord& record) const;
  [[nodiscard]] Result<std::optional<UpdateRecord>> update_record(std::string_view idempotency_key) const;
  // Newest first; 0 reads one, at most 200.
  [[nodiscard]] Result<std::vector<UpdateRecord>> update_records(std::size_t limit) const;
  [[nodiscard]] Result<UpdateRecord> transition_update(std::string_view idempotency_key, std::string_view from,
                                                       std::string_view to, const nlohmann::json& payload,
                                                       std::optional<std::string_view> error_message) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

[[nodiscard]] Result<void> validate_status(std::string_view status);
[[nodiscard]] Result<void> validate_identifier(std::string_view text);
[[nodiscard]] Result<void> validate_error(std::string_view status, std::optional<std::string_view> error_message);
[[nodiscard]] Result<std::optional<UpdateRecord>> read_record(sqlite::Connection& connection, std::string_view key);
// "2026-01-02T03:04:05.678Z".
std::string timestamp();

}  // namespace parlino::updates::store
