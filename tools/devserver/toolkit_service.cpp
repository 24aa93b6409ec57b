/*
 * Keeps each account's toolkit in memory and, when opened with a file, writes every accepted batch
 * through to it. A POST is parsed in answer() and handed to push(), which tries the batch on a
 * copy of the snapshot, saves the result and only then changes the state; a Refusal becomes the
 * error reply. m_ guards the toolkits and stays held during the save, so the file is written in
 * the order in which batches are accepted.
 */
#include "toolkit_service.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "productivity/cache.h"
#include "productivity/queue.h"
#include "replies.h"
#include "state_file.h"

namespace parlino::devserver {
namespace {

using nlohmann::json;
using productivity::CloudSnapshot;

constexpr std::string_view kSnapshotPath = "/v1/productivity";
constexpr std::string_view kSyncPath = "/v1/productivity/sync";
// These two limits only choose the refusal's code after validate() has failed.
constexpr std::size_t kMaxSnippets = 500;
constexpr std::size_t kMaxTransforms = 100;

ToolkitService::Refusal refusal(std::uint16_t status, std::string_view code, std::string message) {
  return {status, std::string(code), std::move(message)};
}

test::Reply snapshot_reply(const CloudSnapshot& snapshot) {
  return test::Reply::json(200, productivity::write_snapshot(snapshot));
}

}  // namespace

// One malformed account fails the whole load, since skipping it would make the next save write the
// file without it. A missing file gives an empty service, and the first accepted batch creates the
// file.
Result<std::shared_ptr<ToolkitService>> ToolkitService::open(std::filesystem::path file) {
  auto service = std::make_shared<ToolkitService>();
  const auto text = PARLINO_TRY(read_state_file(file));
  if (text) {
    auto unreadable = [&] { return fail(fmt::format("the toolkit file {} cannot be read", file.string())); };
    auto state = parse_json(*text);
    if (!state || !state->is_object() || !state->contains("accounts") || !(*state)["accounts"].is_object())
      return unreadable();
    for (const auto& [account, stored] : (*state)["accounts"].items()) {
      if (!stored.is_object() || !stored.contains("snapshot") || !stored.contains("operations") ||
          !stored["operations"].is_object())
        return unreadable();
      auto snapshot = productivity::read_snapshot(stored["snapshot"].dump());
      if (!snapshot || !snapshot->validate()) return unreadable();
      Toolkit& toolkit = service->toolkits_[account];
      toolkit.snapshot = std::move(*snapshot);
      for (const auto& [id, hash] : stored["operations"].items()) {
        if (!hash.is_string()) return unreadable();
        toolkit.operations[id] = hash.get<std::string>();
      }
    }
  }
  service->file_ = std::move(file);
  return service;
}

std::optional<test::Reply> ToolkitService::answer(const std::string& account, const test::RecordedRequest& request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  if (path == kSnapshotPath) {
    if (request.method != "GET") return error_reply(405, "method_not_allowed", "use GET");
    return snapshot_reply(snapshot(account));
  }
  if (path != kSyncPath) return std::nullopt;
  if (request.method != "POST") return error_reply(405, "method_not_allowed", "use POST");
  auto batch = productivity::read_request(request.body);
  if (!batch) return error_reply(400, "invalid_request", "the body must be a sync request");
  auto pushed = push(account, std::move(*batch));
  if (!pushed) return error_reply(pushed.error().status, pushed.error().code, pushed.error().message);
  return snapshot_reply(*pushed);
}

std::expected<CloudSnapshot, ToolkitService::Refusal> ToolkitService::push(const std::string& account,
                                                                           productivity::SyncRequest request) {
  if (auto normalised = request.normalize(); !normalised) {
    const auto* failure = normalised.error().find<productivity::ProductivityFailure>();
    return std::unexpected(refusal(400, failure ? failure->code : "invalid_request", normalised.error().message()));
  }
  // Hashed after normalising, so two spellings that normalise to one batch count as the same
  // payload.
  const std::string hash = productivity::payload_hash(productivity::write_request(request));
  std::lock_guard lock(m_);
  Toolkit& current = toolkits_[account];
  // Looked up before the versions are checked: a repeated batch still names the versions from
  // before it was applied and could be refused as a conflict. A matching hash gets the current
  // snapshot, which may include later batches.
  if (auto known = current.operations.find(request.operation_id); known != current.operations.end()) {
    if (known->second == hash) return current.snapshot;
    return std::unexpected(
        refusal(409, productivity::kOperationConflict, "the operation id was used for another batch"));
  }
  CloudSnapshot next = current.snapshot;
  for (const auto& mutation : request.mutations) {
    // Compared with `next`, not the stored snapshot, so a second mutation of one key must expect
    // the version the first one left.
    if (next.version_for(mutation.key()) != mutation.expected_version())
      return std::unexpected(
          refusal(409, productivity::kVersionConflict,
                  fmt::format("{} is not at version {}", mutation.key(), mutation.expected_version())));
    mutation.overlay(next);
  }
  // Only the end result is judged, so a batch may pass through a state over a limit on its way.
  // 501 snippets give the capacity refusal, 500 do not.
  if (!next.validate()) {
    if (next.snippets.size() > kMaxSnippets || next.transforms.size() > kMaxTransforms)
      return std::unexpected(refusal(409, productivity::kCapacityExceeded, "the toolkit would hold too many entries"));
    return std::unexpected(refusal(409, productivity::kTriggerConflict, "two snippets would share a trigger"));
  }
  ++next.revision;
  // Saved before memory changes: when the write fails, neither the revision nor the operation id
  // is recorded, and the same batch can be sent again.
  if (auto saved = save(account, next, {request.operation_id, hash}); !saved)
    return std::unexpected(refusal(503, "toolkit_unavailable", saved.error().message()));
  current.snapshot = std::move(next);
  current.operations.emplace(request.operation_id, hash);
  return current.snapshot;
}

// Uses find() so that reading an unknown account adds no entry; it gets a default snapshot.
CloudSnapshot ToolkitService::snapshot(const std::string& account) const {
  std::lock_guard lock(m_);
  auto it = toolkits_.find(account);
  return it == toolkits_.end() ? CloudSnapshot{} : it->second.snapshot;
}

// Needs m_ held and the account already in toolkits_, which push() ensures with operator[]; an
// account absent from the map would be left out of the file. Without a file it does nothing and
// succeeds.
Result<void> ToolkitService::save(const std::string& account, const CloudSnapshot& snapshot,
                                  const std::pair<std::string, std::string>& operation) const {
  if (!file_) return {};
  json accounts = json::object();
  for (const auto& [key, toolkit] : toolkits_) {
    json stored{{"snapshot", json(key == account ? snapshot : toolkit.snapshot)}, {"operations", json(toolkit.operations)}};
    if (key == account) stored["operations"][operation.first] = operation.second;
    accounts[key] = std::move(stored);
  }
  return replace_state_file(*file_, json{{"accounts", std::move(accounts)}}.dump());
}

}  // namespace parlino::devserver
