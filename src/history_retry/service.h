// HistoryRetryService: history operations on a stored entry without the user speaking again. A
// "recognize" replays the entry's WAV through a fresh speech session; "clean" and "translate" send
// the entry's source text through the strict smart cleanup. One operation runs at a time (a gate of
// one permit, taken without waiting); each marks the entry processing, then stores its result as
// a new output version or records its failure on the entry, telling the pages with
// `parlino:history-changed`. Registered once as managed state at set-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "asr/provider.h"
#include "asr/transcript.h"
#include "auth/auth_manager.h"
#include "auth/session_manager.h"
#include "config/app_config.h"
#include "context/cleanup/capture.h"
#include "core/error.h"
#include "core/task.h"
#include "history/store.h"
#include "history/voice_finish_store.h"
#include "output_mode/output_selection.h"
#include "shell/shell.h"
#include "smart_cleanup/client.h"

namespace parlino::history_retry {

inline constexpr std::string_view kHistoryBusyId = "native.app.a_history_task_is_processing_try_again_shortly";
inline constexpr std::string_view kInvalidHistoryRecordId = "native.app.invalid_history_record";
inline constexpr std::string_view kTranslateInHistoryId = "native.app.translate_saved_recordings_in_history";
inline constexpr std::string_view kRetryUnavailableId = "outputRules.historyRetryUnavailable";
inline constexpr std::string_view kChooseTranslationLanguageId = "outputRules.chooseHistoryTranslationLanguage";

// One history operation: what `run_operation` is asked to do.
struct HistoryOperationRequest {
  std::int64_t history_id = 0;
  std::string kind;  // "recognize", "clean" or "translate"
  output_mode::OutputSelection selection;
  std::optional<std::string> source_version_id;
  std::string source_text;
  nlohmann::json detail;  // the entry as history_detail_for_account answered it
  std::uint64_t account_revision = 0;
  // The account identity read with that revision, once per operation; every later step checks
  // only that the revision is still current.
  std::string identity;
};

// The texts of a finished recognition: raw = the completion's raw text if not blank, else its text
// if not blank, else empty; text = its final text if not blank, else that raw text. Untrimmed.
struct RetryCompletionTexts {
  std::string raw_text;
  std::string text;
};
RetryCompletionTexts retry_completion_texts(const asr::AsrCompletion& completion);
// Keeps the received raw text in the entry's `retry_raw_text` while it is still processing under
// `operation_id`; a failure is logged and dropped. Blocks.
void preserve_retry_completion_text(const history::HistoryStore& store, std::int64_t history_id,
                                    std::string_view operation_id, const asr::AsrCompletion& completion);

// The one-permit gate of history operations. Taken without waiting; a second taker is refused.
class OperationGate {
 public:
  class Permit {
   public:
    explicit Permit(std::shared_ptr<std::atomic<bool>> held) : held_(std::move(held)) {}
    Permit(Permit&& o) noexcept : held_(std::exchange(o.held_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (held_) held_->store(false);
    }

   private:
    std::shared_ptr<std::atomic<bool>> held_;
  };
  // The updater's idleness test takes it the same way and drops it at once.
  std::optional<Permit> try_acquire();

 private:
  std::shared_ptr<std::atomic<bool>> held_ = std::make_shared<std::atomic<bool>>(false);
};

struct HistoryRetryServices {
  config::AppConfig config;
  history::HistoryStore store;
  auth::SessionManager session;
  std::shared_ptr<auth::AuthManager> auth;
  std::shared_ptr<asr::lease::LeaseManager> leases;
  // The account statistics' count of a finished voice task.
  std::shared_ptr<history::VoiceFinishStore> statistics;
  // Where events go and where the dictionary client is looked up.
  shell::App app;
  // The speech provider, made on the first recognition; default: ParlinoAsrProvider on `leases`.
  std::function<std::shared_ptr<asr::AsrProvider>()> make_provider{};
};

class HistoryRetryService {
 public:
  explicit HistoryRetryService(HistoryRetryServices services);

  const history::HistoryStore& store() const { return s_.store; }
  const auth::SessionManager& session() const { return s_.session; }
  OperationGate& gate() { return gate_; }

  // `ui_reprocess_history`: action "recognize", "clean" or "retry"; the entry's detail afterwards.
  rt::Task<Result<nlohmann::json>> reprocess(std::int64_t id, std::string action);
  // `ui_history_translate` past its window check.
  rt::Task<Result<nlohmann::json>> translate(std::int64_t id, std::string output_mode, std::string target_language);

  // Runs one operation to its end; the caller holds the gate's permit.
  rt::Task<Result<nlohmann::json>> run_operation(HistoryOperationRequest request);

 private:
  struct Operation;
  rt::Task<Result<nlohmann::json>> text_operation(Operation& op);
  rt::Task<Result<nlohmann::json>> recognize(Operation& op);
  std::string finish_text(const Operation& op, const std::string& text, const std::string& raw_text) const;
  rt::Task<Result<nlohmann::json>> save_output(const Operation& op, std::string output_id, std::string raw_text,
                                               std::string final_text, bool counts_in_statistics);
  rt::Task<std::optional<std::pair<context::cleanup::CleanupContextCapture, context::cleanup::CleanupContextPolicy>>>
  cleanup_context_for_history(std::int64_t history_id, std::uint64_t revision, std::string identity,
                              const output_mode::OutputSelection& selection);
  // The signed-in identity, read from the credential store on the blocking pool.
  rt::Task<Result<auth::CachedIdentity>> read_identity() const;
  std::shared_ptr<asr::AsrProvider> provider();
  std::optional<std::vector<std::string>> hot_terms(std::uint64_t revision) const;

  HistoryRetryServices s_;
  OperationGate gate_;
  std::mutex provider_mutex_;
  std::shared_ptr<asr::AsrProvider> provider_;
};

}  // namespace parlino::history_retry
