// Task receipts: after a voice task ends, one best-effort report to the account service of what
// became of its result. At most 4 are in flight; each is bounded to 3 s, never retried (apart from
// one resend in the legacy form) and only logged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "auth/session_manager.h"

namespace parlino::asr::lease::task_receipts {

enum class ReceiptStage { VoiceDelivery, AssistantAnswer };
enum class ReceiptOutcome { AutoInsertAttempted, Copied, ManualCopyRequired, Failed, DraftReady, AnswerReceived, PartialAnswer };
enum class WriteVerdict { Confirmed, Unknown, Failed, NotAttempted };
enum class ResultDisposition { AutoInsert, CopyCardOffered, HistoryOnly, Clipboard, None };

std::string_view text(ReceiptStage v);
std::string_view text(ReceiptOutcome v);
std::string_view text(WriteVerdict v);
std::string_view text(ResultDisposition v);

struct DeliveryEvidence {
  WriteVerdict write_verdict;
  ResultDisposition result_disposition;
};

struct TaskReceipt {
  ReceiptStage stage;
  ReceiptOutcome outcome;
  std::optional<DeliveryEvidence> evidence;
  std::string client_version;
  std::string platform;
  std::string install_channel;
  std::optional<bool> onboarding_completed;
  std::optional<bool> permissions_granted;
  std::optional<bool> default_hotkey;
};

// The request body: compact, members in the receipt's own order, unknown signals left out.
std::string receipt_body(const TaskReceipt& receipt);
// The generic object (members sorted), as the legacy form is built from.
void to_json(nlohmann::json& j, const TaskReceipt& receipt);

inline constexpr std::ptrdiff_t kReceiptSlots = 4;

// Checks, takes a slot without waiting and spawns the receipt; never waits, never fails.
void report_with_evidence(std::shared_ptr<auth::AuthManager> auth, auth::SessionManager session, std::string task_id,
                          ReceiptStage stage, ReceiptOutcome outcome, std::uint64_t revision,
                          std::optional<DeliveryEvidence> evidence);

}  // namespace parlino::asr::lease::task_receipts
