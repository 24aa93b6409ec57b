#include "smart_cleanup/wire.h"

#include "core/log.h"
#include "core/strict_json.h"

namespace parlino::smart_cleanup {
namespace {

using strict_json::Value;
using Kind = strict_json::Value::Kind;

Result<std::optional<std::string>> optional_text(const Value* v, std::string_view what) {
  if (!v || v->kind == Kind::Null) return std::nullopt;
  return PARLINO_TRY(strict_json::as_text(*v, what));
}

Result<std::optional<output_mode::OutputMode>> optional_mode(const Value* v) {
  auto name = PARLINO_TRY(optional_text(v, "output_mode"));
  if (!name) return std::nullopt;
  auto mode = output_mode::read_output_mode(*name);
  if (!mode) return fail(strict_json::data_error(mode.error().message()));
  return *mode;
}

}  // namespace

SmartCleanupContext SmartCleanupContext::of(const std::optional<context::TargetContext>& target) {
  if (!target) return {};
  return {target->app_name(), target->executable_path};
}

const std::optional<context::cleanup::CleanupContextV1>& ContextAttachment::frozen_context() {
  std::call_once(once_, [this] {
    if (auto frozen = capture_.frozen())
      context_ = context::cleanup::CleanupContextV1::normalized_for_policy(std::move(*frozen), policy_);
    log::info(kLogTarget, "cleanup context HTTP attachment frozen",
              {{"operation", "cleanup_context"},
               {"task_id", task_id_},
               {"stage", "http_submit"},
               {"outcome", context_ ? "attached" : "omitted"},
               {"context_available", context_.has_value()},
               {"payload_bytes", context_ ? context_->payload_bytes() : 0}});
  });
  return context_;
}

nlohmann::ordered_json SmartCleanupRequest::body() const {
  nlohmann::ordered_json j;
  j["text"] = text;
  auto& ctx = j["context"];
  ctx["app_name"] = context.app_name ? nlohmann::ordered_json(*context.app_name) : nlohmann::ordered_json(nullptr);
  ctx["process_name"] =
      context.process_name ? nlohmann::ordered_json(*context.process_name) : nlohmann::ordered_json(nullptr);
  if (mode != output_mode::OutputMode::SmartCleanup) j["output_mode"] = output_mode::output_mode_name(mode);
  if (target_language) j["target_language"] = *target_language;
  if (attachment) {
    const auto& frozen = attachment->frozen_context();
    j["cleanup_context"] = frozen ? context::cleanup::to_ordered_json(*frozen) : nlohmann::ordered_json(nullptr);
  }
  if (cleanup_profile) j["cleanup_profile"] = nlohmann::ordered_json(nlohmann::json(*cleanup_profile));
  return j;
}

Result<SmartCleanupResponse> read_json_text(std::type_identity<SmartCleanupResponse>, std::string_view text) {
  const Value root = PARLINO_TRY(strict_json::parse(text));
  SmartCleanupResponse out;
  if (root.kind == Kind::Array) {
    if (root.items.empty() || root.items.size() > 3)
      return fail(strict_json::data_error("smart cleanup answer must hold 1 to 3 values"));
    out.text = PARLINO_TRY(strict_json::as_text(root.items[0], "text"));
    out.output_mode = PARLINO_TRY(optional_mode(root.items.size() > 1 ? &root.items[1] : nullptr));
    out.target_language = PARLINO_TRY(optional_text(root.items.size() > 2 ? &root.items[2] : nullptr, "target_language"));
    return out;
  }
  const auto fields = PARLINO_TRY(
      strict_json::Fields::of(root, "smart cleanup answer", {"text", "output_mode", "target_language"}));
  out.text = PARLINO_TRY(fields.text("text"));
  out.output_mode = PARLINO_TRY(optional_mode(fields.find("output_mode")));
  out.target_language = PARLINO_TRY(optional_text(fields.find("target_language"), "target_language"));
  return out;
}

}  // namespace parlino::smart_cleanup
