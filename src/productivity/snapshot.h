// The toolkit's records as the account service holds them (`CloudSnapshot`), the queued changes
// laid over them (`Mutation`) and the batch they are queued in (`SyncRequest`). JSON is read
// strictly (every key defined, none twice, exact types) and written compactly in declared order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "productivity/toolkit.h"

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
  // The same for a change made to `before`: a rule that `before` already broke may stay broken, no
  // worse (an unchanged invalid entity, a count no higher, a trigger or id used no more often).
  bool validate_change_from(const CloudSnapshot& before) const;
  // The version of what `key` ("settings", "snippet:<id>", "transform:<id>") names; 0 for nothing.
  std::int64_t version_for(std::string_view key) const;
  bool operator==(const CloudSnapshot&) const = default;
};

std::string write_snapshot(const CloudSnapshot& snapshot);

// A snapshot that passed validate, as the cache stores it: its revision, its settings and its
// compact text.
struct CheckedSnapshot {
  std::int64_t revision = 0;
  WritingSettings settings;
  std::string json;
};

// What validate and write_snapshot take of one element: its own rules, the id (and a snippet's
// trigger key) that the shared rules count, and its compact text. An element whose text is not
// UTF-8 cannot be written and counts as invalid.
struct ElementSummary {
  bool valid = false;
  std::string id;
  std::string trigger_key;
  std::string text;
};
ElementSummary summarize(const Snippet& snippet);
ElementSummary summarize(const Transform& transform);
ElementSummary summarize(const Tombstone& tombstone);

// The snapshot made of `frame`'s revision and settings and of the summarised elements as its lists
// (`frame`'s own lists are not looked at), when it passes validate: its text is write_snapshot's.
[[nodiscard]] std::optional<CheckedSnapshot> check_snapshot(const CloudSnapshot& frame,
                                                            const std::vector<const ElementSummary*>& snippets,
                                                            const std::vector<const ElementSummary*>& transforms,
                                                            const std::vector<const ElementSummary*>& tombstones);
// check_snapshot of the snapshot's own elements: validate and write_snapshot in one.
[[nodiscard]] std::optional<CheckedSnapshot> checked(const CloudSnapshot& snapshot);
// Strict, for a cache row and for an answer body alike (also through decode_json): strings must
// be UTF-8, and nothing but white space may follow the object.
[[nodiscard]] Result<CloudSnapshot> read_snapshot(std::string_view json);
[[nodiscard]] Result<CloudSnapshot> read_json_text(std::type_identity<CloudSnapshot>, std::string_view json);

// Refusals of SyncRequest::normalize, in the order its rules are checked.
inline constexpr std::string_view kInvalidBatch = "productivity_invalid_batch";
inline constexpr std::string_view kInvalidVersion = "productivity_invalid_version";
inline constexpr std::string_view kInvalidId = "productivity_invalid_id";
inline constexpr std::string_view kInvalidMutation = "productivity_invalid_mutation";
inline constexpr std::string_view kInvalidSnippet = "productivity_invalid_snippet";
inline constexpr std::string_view kInvalidTransform = "productivity_invalid_transform";
inline constexpr std::string_view kInvalidStyle = "productivity_invalid_style";
inline constexpr std::string_view kDuplicateMutation = "productivity_duplicate_mutation";
inline constexpr std::string_view kRequestTooLarge = "productivity_request_too_large";

struct SnippetValue {
  std::string title;
  std::string trigger;
  std::string replacement;
  bool enabled = true;
  bool operator==(const SnippetValue&) const = default;
};

struct TransformValue {
  std::string name;
  std::string prompt;
  std::int32_t sort_order = 0;
  bool operator==(const TransformValue&) const = default;
};

struct SettingsMutation {
  std::int64_t expected_version = 0;
  CleanupProfile value;
  bool operator==(const SettingsMutation&) const = default;
};

template <class V>
struct EntityMutation {
  std::string id;
  std::int64_t expected_version = 0;
  bool deleted = false;
  std::optional<V> value;
  bool operator==(const EntityMutation&) const = default;
};
using SnippetMutation = EntityMutation<SnippetValue>;
using TransformMutation = EntityMutation<TransformValue>;

struct Mutation {
  std::variant<SettingsMutation, SnippetMutation, TransformMutation> change;

  // "settings", "snippet:<id>" or "transform:<id>".
  std::string key() const;
  std::int64_t expected_version() const;
  // Lays the change over `snapshot`: the next version after the snapshot's, stamped now.
  void overlay(CloudSnapshot& snapshot) const;
  bool operator==(const Mutation&) const = default;
};

// Mutations laid over a snapshot one after another, each as Mutation::overlay lays it, with the
// entities found by key instead of by a scan of the lists: a queue of many operations is laid over
// in one pass.
class Overlay {
 public:
  explicit Overlay(CloudSnapshot snapshot);
  // CloudSnapshot::version_for of the snapshot as laid over so far.
  std::int64_t version_for(std::string_view key) const;
  void apply(const Mutation& mutation);
  CloudSnapshot take() &&;

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  // A list in its order, with the positions of the live entities under each key ("snippet:<id>" for
  // a tombstone, the id for the others); a replaced entity stays in place, dead, until `take`.
  template <class T>
  struct Keyed {
    std::vector<T> items;
    std::vector<bool> dead;
    std::unordered_map<std::string, std::vector<std::size_t>, KeyHash, std::equal_to<>> live;

    const T* first(std::string_view key) const;
    void erase(std::string_view key);
    void push(std::string key, T item);
    std::vector<T> take() &&;
  };

  CloudSnapshot frame_;
  Keyed<Snippet> snippets_;
  Keyed<Transform> transforms_;
  Keyed<Tombstone> tombstones_;
};

struct SyncRequest {
  std::string operation_id;
  std::vector<Mutation> mutations;

  // Checks the batch against the toolkit's limits and rewrites it canonically (ids, trimmed texts);
  // a ProductivityFailure with the first broken rule's code.
  [[nodiscard]] Result<void> normalize();
  bool operator==(const SyncRequest&) const = default;
};

// The batch as sent, in its member order; write_request is its compact text.
nlohmann::ordered_json request_json(const SyncRequest& request);
std::string write_request(const SyncRequest& request);
[[nodiscard]] Result<SyncRequest> read_request(std::string_view json);

// The in-memory JSON values, with the same keys and values as the compact text (which the
// in-memory form holds in name order).
void to_json(nlohmann::json& j, const WritingSettings& settings);
void to_json(nlohmann::json& j, const Snippet& snippet);
void to_json(nlohmann::json& j, const Transform& transform);
void to_json(nlohmann::json& j, const Tombstone& tombstone);
void to_json(nlohmann::json& j, const CloudSnapshot& snapshot);
void to_json(nlohmann::json& j, const Mutation& mutation);

}  // namespace parlino::productivity
