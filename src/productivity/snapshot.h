// The toolkit's records as the account service holds them (`CloudSnapshot`), the queued changes
// laid over them (`Mutation`) and the batch they are queued in (`SyncRequest`). JSON is read
// strictly (every key defined, none twice, exact types) and written compactly in declared order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "productivity.h"

namespace parlino::productivity {

struct WritingSettings {
  MessageStyle message_style = MessageStyle::Formal;
  CleanupMode cleanup_mode = CleanupMode::Cleanup;
  std::string custom_cleanup_prompt;
  std::int64_t version = 0;
  std::optional<std::string> updated_at;

  CleanupProfile profile() const { return {message_style, cleanup_mode, custom_cleanup_prompt}; }
  bool operator==(const WritingSettings&) const = default;
};

struct Snippet {
  std::string id;
  std::string title;
  std::string trigger;
  std::string replacement;
  bool enabled = true;
  std::int64_t version = 0;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Snippet&) const = default;
};

struct Transform {
  std::string id;
  std::string name;
  std::string prompt;
  std::int32_t sort_order = 0;
  std::int64_t version = 0;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Transform&) const = default;
};

enum class EntityKind { Snippet, Transform };

struct Tombstone {
  EntityKind kind = EntityKind::Snippet;
  std::string id;
  std::int64_t version = 0;
  std::string deleted_at;

  bool operator==(const Tombstone&) const = default;
};

struct CloudSnapshot {
  std::int64_t revision = 0;
  WritingSettings settings;
  std::vector<Snippet> snippets;
  std::vector<Transform> transforms;
  std::vector<Tombstone> tombstones;

  // Every limit a snapshot must meet: counts, texts, UUID ids unique per kind, versions, unique
  // trigger keys.
  bool validate() const;
  // The version of what `key` ("settings", "snippet:<id>", "transform:<id>") names; 0 for nothing.
  std::int64_t version_for(std::string_view key) const;
  bool operator==(const CloudSnapshot&) const = default;
};

std::string write_snapshot(const CloudSnapshot& snapshot);
[[nodiscard]] Result<CloudSnapshot> read_snapshot(std::string_view json);

struct SnippetValue {
  std::string title;
  std::string trigger;
  std::string replacement;
  bool enabled = true;
};

struct TransformValue {
  std::string name;
  std::string prompt;
  std::int32_t sort_order = 0;
};

struct SettingsMutation {
  std::int64_t expected_version = 0;
  CleanupProfile value;
};

template <class V>
struct EntityMutation {
  std::string id;
  std::int64_t expected_version = 0;
  bool deleted = false;
  std::optional<V> value;
};
using SnippetMutation = EntityMutation<SnippetValue>;
using TransformMutation = EntityMutation<TransformValue>;

struct Mutation {
  std::variant<SettingsMutation, SnippetMutation, TransformMutation> change;

  // "settings", "snippet:<id>" or "transform:<id>".
  std::string key() const;
  // Lays the change over `snapshot`: the next version after the snapshot's, stamped now.
  void overlay(CloudSnapshot& snapshot) const;
};

struct SyncRequest {
  std::string operation_id;
  std::vector<Mutation> mutations;

  // Checks the batch against the toolkit's limits and rewrites it canonically (ids, trimmed texts);
  // a ProductivityFailure with the first broken rule's code.
  [[nodiscard]] Result<void> normalize();
};

std::string write_request(const SyncRequest& request);
[[nodiscard]] Result<SyncRequest> read_request(std::string_view json);

}  // namespace parlino::productivity
