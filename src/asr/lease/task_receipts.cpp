/*
 * Sends one report on the result of a finished task and logs how the sending went. The entry point
 * checks the task id and account revision, takes one of a few shared slots and spawns a coroutine
 * that owns the slot until it ends. That coroutine reads the usage flags on a blocking thread,
 * builds the receipt and sends it under a time limit, with one further send in the older form if
 * the service rejects the schema. The revision captured by the caller goes along the whole way,
 * tying flags and sends to one account state. Errors end in the log and do not reach the caller.
 */
#include "asr/lease/task_receipts.h"

#include <chrono>
#include <semaphore>

#include "asr/lease/lease_manager.h"
#include "net/backend_error.h"
#include "net/client_contract.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "net/http.h"
#include "account/usage_signals.h"

namespace parlino::asr::lease::task_receipts {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "parlino_client::task_receipts";
constexpr std::string_view kReceiptOperation = "task_receipt";
// Covers both sends of a receipt together: if the first takes 2 s, the legacy one has 1 s left.
constexpr rt::Clock::duration kReceiptLimit = 3s;
constexpr std::string_view kPlatform = "macos";
constexpr std::string_view kInstallChannel = "website";

// A function-local static is built once on first use, even with several threads, and shared by all
// receipts.
std::counting_semaphore<kReceiptSlots>& receipt_slots() {
  static std::counting_semaphore<kReceiptSlots> slots(kReceiptSlots);
  return slots;
}

// A taken slot, given back when the receipt ends.
struct Slot {
  // Takes nothing itself: the new object assumes that its creator has just acquired a slot.
  // Building one without a successful try_acquire would release a slot that was never taken and
  // raise the limit.
  Slot() = default;
  // The source gives up its claim, so one acquired slot is released once, however often it is
  // moved on its way into the coroutine.
  Slot(Slot&& o) noexcept : held(std::exchange(o.held, false)) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (held) receipt_slots().release();
  }
  bool held = true;
};

// One builder serves both JSON types. With ordered_json the assignments below fix the member order
// of the request body, so moving a line changes the bytes sent; plain json sorts by key.
template <class Json>
Json receipt_json(const TaskReceipt& r) {
  Json j = Json::object();
  j["stage"] = text(r.stage);
  j["outcome"] = text(r.outcome);
  // The two evidence members appear together or not at all.
  if (r.evidence) {
    j["write_verdict"] = text(r.evidence->write_verdict);
    j["result_disposition"] = text(r.evidence->result_disposition);
  }
  j["client_version"] = r.client_version;
  j["platform"] = r.platform;
  j["install_channel"] = r.install_channel;
  // An unset flag is omitted instead of being sent as false, which keeps "not known" apart from
  // "no".
  if (r.onboarding_completed) j["onboarding_completed"] = *r.onboarding_completed;
  if (r.permissions_granted) j["permissions_granted"] = *r.permissions_granted;
  if (r.default_hotkey) j["default_hotkey"] = *r.default_hotkey;
  return j;
}

// Kept apart from the receipt, because the receipt is moved into the send while the log lines
// afterwards still need these values.
struct Labels {
  std::string task_id;
  ReceiptStage stage;
  ReceiptOutcome outcome;
};

// Logs a receipt given up before any request was made, hence "dropped" here and "failed" after an
// attempt.
void discarded(const Labels& l, std::string_view reason) {
  log::warn(kTarget, "task receipt discarded",
            {{"operation", kReceiptOperation},
             {"task_id", l.task_id},
             {"stage", text(l.stage)},
             {"receipt_outcome", text(l.outcome)},
             {"outcome", "dropped"},
             {"reason", reason}});
}

rt::Task<Result<void>> send_receipt(std::shared_ptr<auth::AuthManager> auth, std::string task_id, TaskReceipt receipt,
                                    std::uint64_t revision) {
  auto first = co_await auth->post_task_receipt_once_at_revision(task_id, receipt_body(receipt), revision);
  if (first) co_return first;
  const net::BackendHttpError* backend = net::find_backend_http_error(first.error());
  // Only a rejection of the schema leads to a second send. Any other failure is returned as it
  // came, including one without a backend answer, where the service may already have the receipt.
  if (!backend || !backend->legacy_usage_schema_rejection) co_return first;
  auto legacy = account::usage_signals::legacy_payload(receipt);
  // If the conversion fails, its error replaces the schema rejection in the result.
  if (!legacy) co_return fail(std::move(legacy.error()));
  co_return co_await auth->post_task_receipt_once_at_revision(task_id, legacy->dump(), revision);
}

// The slot is unused in the body, but as a parameter it lives as long as the coroutine, so the
// capacity is returned on every way out.
rt::Task<void> run_receipt([[maybe_unused]] Slot slot, std::shared_ptr<auth::AuthManager> auth, auth::SessionManager session,
                           Labels labels, std::uint64_t revision, std::optional<DeliveryEvidence> evidence) {
  auto read_flags = [session, revision]() -> account::usage_signals::UsageFlags {
    auto store = account::usage_signals::bound_history();
    if (!store) return {};
    std::optional<std::string> account;
    // The cached identity counts only if it belongs to the receipt's revision. After an account
    // change the flags are looked up without an account instead of with the new one's.
    if (auto identity = session.statistics_cached_identity(); identity && identity->revision == revision)
      account = identity->identity;
    return account::usage_signals::flags_from(*store, account);
  };
  // The history lookup may block, so it runs away from the async workers.
  const account::usage_signals::UsageFlags flags = co_await rt::spawn_blocking(read_flags);
  TaskReceipt receipt{labels.stage,
                      labels.outcome,
                      evidence,
                      std::string(net::client_contract::client_version()),
                      std::string(kPlatform),
                      std::string(kInstallChannel),
                      flags.onboarding_completed,
                      flags.permissions_granted,
                      flags.default_hotkey};
  // Started after the flag lookup, so elapsed_ms measures the sending alone.
  const auto started = rt::Clock::now();
  // The task id is copied, not moved, since each log branch below reads it again.
  auto sent = co_await rt::timeout(kReceiptLimit, send_receipt(auth, labels.task_id, std::move(receipt), revision));
  const auto elapsed = whole_ms(rt::Clock::now() - started);
  if (sent) {
    log::info(kTarget, "task receipt delivered",
              {{"operation", kReceiptOperation},
               {"task_id", labels.task_id},
               {"stage", text(labels.stage)},
               {"receipt_outcome", text(labels.outcome)},
               {"outcome", "success"},
               {"elapsed_ms", elapsed}});
  } else if (const net::HttpError* http = sent.error().find<net::HttpError>();
             (sent.error().links().size() == 1 && sent.error().root().get<rt::Elapsed>()) || (http && http->timeout)) {
    // The outer bound and the request's own time-out are the same 3 s: either may expire first.
    log::warn(kTarget, "task receipt timed out",
              {{"operation", kReceiptOperation},
               {"task_id", labels.task_id},
               {"stage", text(labels.stage)},
               {"receipt_outcome", text(labels.outcome)},
               {"outcome", "failed"},
               {"failure", "timeout"},
               {"elapsed_ms", elapsed}});
  } else {
    const net::BackendHttpError* backend = net::find_backend_http_error(sent.error());
    // A backend answer takes precedence. Without one, a revision that has moved on since the
    // report was made explains the failure as an account change, and the rest counts as transport.
    const std::string_view failure =
        backend ? "http" : (auth->account_revision() != revision ? "account_changed" : "transport");
    log::warn(kTarget, "task receipt failed",
              {{"operation", kReceiptOperation},
               {"task_id", labels.task_id},
               {"stage", text(labels.stage)},
               {"receipt_outcome", text(labels.outcome)},
               {"outcome", "failed"},
               {"failure", failure},
               {"status", backend ? backend->status : 0},
               {"code", backend ? backend->diagnostic_code() : std::string("none")},
               {"diagnostic_id", backend && backend->diagnostic_id ? *backend->diagnostic_id : std::string()},
               {"elapsed_ms", elapsed}});
  }
}

}  // namespace

// These strings go into the request body as well as the log, so changing one changes what the
// service receives. The return after the switch, here and in the overloads below, is reached only
// by a value outside the enumerators.
std::string_view text(ReceiptStage v) {
  switch (v) {
    case ReceiptStage::VoiceDelivery: return "voice_delivery";
    case ReceiptStage::AssistantAnswer: return "assistant_answer";
  }
  return "voice_delivery";
}

std::string_view text(ReceiptOutcome v) {
  switch (v) {
    case ReceiptOutcome::AutoInsertAttempted: return "auto_insert_attempted";
    case ReceiptOutcome::Copied: return "copied";
    case ReceiptOutcome::ManualCopyRequired: return "manual_copy_required";
    case ReceiptOutcome::Failed: return "failed";
    case ReceiptOutcome::DraftReady: return "draft_ready";
    case ReceiptOutcome::AnswerReceived: return "answer_received";
    case ReceiptOutcome::PartialAnswer: return "partial_answer";
  }
  return "failed";
}

std::string_view text(WriteVerdict v) {
  switch (v) {
    case WriteVerdict::Confirmed: return "confirmed";
    case WriteVerdict::Unknown: return "unknown";
    case WriteVerdict::Failed: return "failed";
    case WriteVerdict::NotAttempted: return "not_attempted";
  }
  return "unknown";
}

std::string_view text(ResultDisposition v) {
  switch (v) {
    case ResultDisposition::AutoInsert: return "auto_insert";
    case ResultDisposition::CopyCardOffered: return "copy_card_offered";
    case ResultDisposition::HistoryOnly: return "history_only";
    case ResultDisposition::Clipboard: return "clipboard";
    case ResultDisposition::None: return "none";
  }
  return "none";
}

std::string receipt_body(const TaskReceipt& receipt) { return receipt_json<nlohmann::ordered_json>(receipt).dump(); }

void to_json(nlohmann::json& j, const TaskReceipt& receipt) { j = receipt_json<nlohmann::json>(receipt); }

// Everything that can refuse a receipt happens here, before the spawn, so a refused one costs no
// coroutine and no slot.
void report_with_evidence(std::shared_ptr<auth::AuthManager> auth, auth::SessionManager session, std::string task_id,
                          ReceiptStage stage, ReceiptOutcome outcome, std::uint64_t revision,
                          std::optional<DeliveryEvidence> evidence) {
  // Task ids are ours: anything but a UUID is refused silently, like one that would split the path.
  if (task_id.empty() || task_id.find('/') != std::string::npos || !Uuid::parse(task_id)) return;
  Labels labels{std::move(task_id), stage, outcome};
  // An odd revision is refused even when it is the current one: 8 against 8 passes, while 7
  // against 7 and 8 against 10 are discarded.
  if (revision % 2 != 0 || revision != auth->account_revision()) return discarded(labels, "account_changed");
  // A full set of slots drops the receipt instead of queueing it: with four running, a fifth is
  // logged as "capacity".
  if (!receipt_slots().try_acquire()) return discarded(labels, "capacity");
  // Must directly follow the successful acquire; from here on the destructor gives the slot back.
  Slot slot;
  rt::spawn(run_receipt(std::move(slot), std::move(auth), std::move(session), std::move(labels), revision, evidence));
}

}  // namespace parlino::asr::lease::task_receipts
