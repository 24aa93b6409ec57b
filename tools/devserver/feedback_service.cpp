/*
 * Turns one feedback upload into a ticket and keeps what was received for later inspection. A
 * request passes the checks on method, form and parts before any shared state is touched, so a
 * refused upload leaves nothing behind. The ticket map and the received list change together under
 * one mutex, and received() copies the list under that same mutex.
 */
#include "feedback_service.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/uuid.h"
#include "replies.h"

namespace parlino::devserver {
namespace {

constexpr std::string_view kFeedbackPath = "/v1/feedback";
// 5 * 1024 * 1024 bytes; a part of exactly this size still passes.
constexpr std::size_t kMaxAttachmentBytes = 5'242'880;

}  // namespace

std::optional<test::Reply> FeedbackService::answer(const std::string& account, const test::RecordedRequest& request) {
  if (request.target.substr(0, request.target.find('?')) != kFeedbackPath) return std::nullopt;
  if (request.method != "POST") return error_reply(405, "method_not_allowed", "use POST");
  const std::string* type = request.header("Content-Type");
  auto parts = type ? test::read_form(*type, request.body) : std::nullopt;
  if (!parts) return error_reply(415, "unsupported_media_type", "the body must be multipart/form-data");
  const test::ReceivedPart* meta_part = test::find_part(*parts, "meta");
  if (!meta_part) return error_reply(422, "invalid_request", "the meta part is required");
  // With exceptions off, broken JSON gives a discarded value, which is not an object and so ends
  // in the UUID refusal below.
  const auto meta = nlohmann::json::parse(meta_part->data, nullptr, false);
  const std::string feedback_id = meta.is_object() ? text_member(meta, "client_feedback_id") : "";
  if (!Uuid::parse_any(feedback_id)) return error_reply(422, "invalid_request", "client_feedback_id must be a UUID");
  for (const char* name : {"audio", "diagnostics"})
    if (const auto* part = test::find_part(*parts, name); part && part->data.size() > kMaxAttachmentBytes)
      return error_reply(413, "attachment_too_large", fmt::format("the {} part is larger than 5 MiB", name));
  if (const auto* diagnostics = test::find_part(*parts, "diagnostics"); diagnostics && diagnostics->content_type != "application/zip")
    return error_reply(415, "unsupported_media_type", "diagnostics must be application/zip");

  std::lock_guard lock(m_);
  // The number is worked out before the insertion: the first id gets FB-000001. A known id keeps
  // its ticket, and its repeated parts are dropped.
  auto [it, created] = tickets_.try_emplace(feedback_id, fmt::format("FB-{:06}", tickets_.size() + 1));
  if (created) received_.push_back({account, it->second, std::move(*parts)});
  return test::Reply::json(200, nlohmann::json{{"id", feedback_id}, {"ticket_no", it->second}}.dump());
}

std::vector<FeedbackService::Received> FeedbackService::received() const {
  std::lock_guard lock(m_);
  return received_;
}

}  // namespace parlino::devserver
