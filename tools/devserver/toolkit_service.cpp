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
constexpr std::size_t kMaxSnippets = 500;
constexpr std::size_t kMaxTransforms = 100;

ToolkitService::Refusal refusal(std::uint16_t status, std::string_view code, std::string message) {
  return {status, std::string(code), std::move(message)};
}

test::Reply snapshot_reply(const CloudSnapshot& snapshot) {
  return test::Reply::json(200, productivity::write_snapshot(snapshot));
}

}  // namespace

Result<std::shared_ptr<ToolkitService>> ToolkitService::open(std::filesystem::path file) {
  auto service = std::make_shared<ToolkitService>();
  const auto text = PARLINO_TRY(read_state_file(file));
  if (text) {
    auto unreadable = [&] { return fail(fmt::format("the toolkit file {} cannot be read", file.string())); };
    auto state = parse_json(*text);
    if (!state || !state->is_object() || !state->contains("snapshot") || !state->contains("operations") ||
        !(*state)["operations"].is_object())
      return unreadable();
    auto snapshot = productivity::read_snapshot((*state)["snapshot"].dump());
    if (!snapshot || !snapshot->validate()) return unreadable();
    service->snapshot_ = std::move(*snapshot);
    for (const auto& [id, hash] : (*state)["operations"].items()) {
      if (!hash.is_string()) return unreadable();
      service->operations_[id] = hash.get<std::string>();
    }
  }
  service->file_ = std::move(file);
  return service;
}

std::optional<test::Reply> ToolkitService::answer(const test::RecordedRequest& request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  if (path == kSnapshotPath) {
    if (request.method != "GET") return error_reply(405, "method_not_allowed", "use GET");
    return snapshot_reply(snapshot());
  }
  if (path != kSyncPath) return std::nullopt;
  if (request.method != "POST") return error_reply(405, "method_not_allowed", "use POST");
  auto batch = productivity::read_request(request.body);
  if (!batch) return error_reply(400, "invalid_request", "the body must be a sync request");
  auto pushed = push(std::move(*batch));
  if (!pushed) return error_reply(pushed.error().status, pushed.error().code, pushed.error().message);
  return snapshot_reply(*pushed);
}

std::expected<CloudSnapshot, ToolkitService::Refusal> ToolkitService::push(productivity::SyncRequest request) {
  if (auto normalised = request.normalize(); !normalised) {
    const auto* failure = normalised.error().find<productivity::ProductivityFailure>();
    return std::unexpected(refusal(400, failure ? failure->code : "invalid_request", normalised.error().message()));
  }
  const std::string hash = productivity::payload_hash(productivity::write_request(request));
  std::lock_guard lock(m_);
  if (auto known = operations_.find(request.operation_id); known != operations_.end()) {
    if (known->second == hash) return snapshot_;
    return std::unexpected(
        refusal(409, productivity::kOperationConflict, "the operation id was used for another batch"));
  }
  CloudSnapshot next = snapshot_;
  for (const auto& mutation : request.mutations) {
    if (next.version_for(mutation.key()) != mutation.expected_version())
      return std::unexpected(
          refusal(409, productivity::kVersionConflict,
                  fmt::format("{} is not at version {}", mutation.key(), mutation.expected_version())));
    mutation.overlay(next);
  }
  if (!next.validate()) {
    if (next.snippets.size() > kMaxSnippets || next.transforms.size() > kMaxTransforms)
      return std::unexpected(refusal(409, productivity::kCapacityExceeded, "the toolkit would hold too many entries"));
    return std::unexpected(refusal(409, productivity::kTriggerConflict, "two snippets would share a trigger"));
  }
  ++next.revision;
  auto operations = operations_;
  operations[request.operation_id] = hash;
  if (auto saved = save(next, operations); !saved)
    return std::unexpected(refusal(503, "toolkit_unavailable", saved.error().message()));
  snapshot_ = std::move(next);
  operations_ = std::move(operations);
  return snapshot_;
}

CloudSnapshot ToolkitService::snapshot() const {
  std::lock_guard lock(m_);
  return snapshot_;
}

Result<void> ToolkitService::save(const CloudSnapshot& snapshot,
                                  const std::map<std::string, std::string>& operations) const {
  if (!file_) return {};
  json state{{"snapshot", json(snapshot)}, {"operations", json(operations)}};
  return replace_state_file(*file_, state.dump());
}

}  // namespace parlino::devserver
