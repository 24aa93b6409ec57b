// What happens to an answer besides being shown: its insertion into the target, reopening a saved
// answer, the recent saved answers and the privacy acknowledgement.
#include "assistant/assistant.h"
#include "context/selection.h"
#include "core/log.h"
#include "core/utf8.h"
#include "delivery/delivery.h"
#include "history/settings.h"
#include "transforms/service.h"

namespace parlino::assistant {
namespace {

constexpr std::uint64_t kRecentDefault = 20;

// A missing key or a value that is not a string gives an empty text, so an entry with a null
// answer still opens and no JSON exception leaves this helper.
std::string saved_text(const nlohmann::json& entry, std::string_view key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Copies what it needs under the runtime lock and releases it before the target is checked and the
// paste runs. True means the text was inserted and the paste confirmed. On false, submit shows the
// answer card instead, so each early return still leaves the user a way to the answer.
bool Assistant::try_deliver_insert(std::uint64_t generation, std::uint64_t operation_revision,
                                   std::uint64_t account_revision) {
  std::string delivery;
  std::string answer;
  std::optional<context::TargetContext> target;
  bool has_selection;
  std::optional<SelectionReplacement> replacement;
  if (session_.account_revision() != account_revision) return false;
  {
    std::lock_guard lock(runtime_mutex_);
    const AssistantRuntime& r = runtime_;
    if (r.generation != generation || r.operation_revision != operation_revision) return false;
    // An answer that came without a delivery counts as a reply, so it is shown and not pasted.
    delivery = r.delivery.value_or(std::string(kDeliveryReply));
    answer = r.answer;
    target = r.target;
    has_selection = r.has_selection;
    replacement = r.replacement;
  }
  // A question that had a selection but holds no replacement stops here: without the text and its
  // proof, the guard below could not check what the paste would overwrite.
  if (delivery != kDeliveryInsert || utf8::is_blank(answer) || !target || (has_selection && !replacement)) return false;
  if (!delivery::target_allows_auto_insert(*target)) return false;
  // answer_for_editor returns a view into `answer`; the string made here owns the text that is
  // delivered.
  const std::string text(answer_for_editor(answer, has_selection));

  // Asked right before the paste: nothing is pasted after a new question, a cancellation, an
  // account change or a changed delivery.
  const delivery::Guard current = [this, generation, operation_revision, account_revision] {
    // The guard repeats the checks made at the top, because the runtime and the account can change
    // once the lock is released. It takes the runtime lock itself, so the snapshot's lock has to
    // be released before delivery begins.
    if (session_.account_revision() != account_revision) return false;
    std::lock_guard lock(runtime_mutex_);
    return runtime_.generation == generation && runtime_.operation_revision == operation_revision &&
           runtime_.delivery == kDeliveryInsert;
  };
  delivery::DeliveryResult delivered = fail("not delivered");
  if (has_selection) {
    // Replacing a selection also needs the selection to be unchanged. The cheaper check of the
    // runtime comes first, and the proof is not looked at when that one fails.
    const delivery::Guard proved = [&] {
      return current() && context::validate_selected_target_proof(*target, replacement->text, replacement->proof);
    };
    delivered = delivery::deliver_selected(*target, text, proved);
  } else {
    delivered = delivery::deliver_inner(*target, text, std::nullopt, current, nullptr, nullptr);
  }
  // Another delivery method or an unconfirmed paste counts as not inserted, even though the
  // delivery call itself succeeded; the caller then shows the card.
  if (!delivered || delivered->method != delivery::DeliveryMethod::AutoInsert || delivered->paste_unconfirmed)
    return false;
  // The text is already in the target here, so a toast that fails is logged and does not change
  // the result.
  if (auto transforms = app_.state<transforms::TransformsService>())
    if (auto toast = transforms->present_assistant_insert(*target); !toast)
      log::warn(kTarget, "assistant insert toast failed", {{"error", toast.error().message()}});
  // The card is looked up again inside the job, since it may be gone by the time the shell thread
  // runs it. The job captures the app by value and does not depend on this object.
  if (app_.window(kCardLabel))
    (void)on_shell_thread(app_, [app = app_]() -> Result<void> {
      if (auto card = app.window(kCardLabel)) (void)card->hide();
      return {};
    });
  return true;
}

// The entry is read before the lock is taken, so a failed lookup leaves the current question and
// its answer as they were.
Result<void> Assistant::open_saved(std::string_view id) {
  std::optional<std::string> account;
  if (auto identity = session_.statistics_cached_identity()) account = identity->identity;
  const nlohmann::json entry = PARLINO_TRY(history_.assistant_history_entry(id, account));
  {
    std::lock_guard lock(runtime_mutex_);
    AssistantRuntime& r = runtime_;
    // Has to come before the fields are replaced: it moves the operation revision on, and
    // apply_event then drops late events of the running stream that would otherwise be appended to
    // the saved answer.
    cancel_submission(r);
    r.listening = false;
    r.selection.reset();
    r.selection_pending = false;
    r.question = saved_text(entry, "question");
    r.answer = saved_text(entry, "answer");
    // Must match the new answer, because apply_stream_output adds to this count when it checks the
    // length limit.
    r.answer_scalars = utf8::scalar_count(r.answer);
    r.sources.clear();
    if (auto sources = entry.find("sources"); sources != entry.end() && sources->is_array()) {
      try {
        // One malformed record makes the conversion throw; the answer then opens without any
        // sources.
        r.sources = sources->get<std::vector<SourceRecord>>();
      } catch (const nlohmann::json::exception&) {
        r.sources.clear();
      }
    }
    r.thinking_ms.reset();
    // A negative, fractional or text value leaves the thinking time unset.
    if (auto thinking = entry.find("thinking_ms"); thinking != entry.end() && thinking->is_number_unsigned())
      r.thinking_ms = thinking->get<std::uint64_t>();
    r.search_status.reset();
    r.error.reset();
    r.status = std::string(kDone);
  }
  // The runtime lock is released before the window work. From here on a failure is returned with
  // the saved answer already in the runtime.
  shell::Window card = PARLINO_TRY(ensure_card());
  PARLINO_TRY(emit_state());
  const bool placed = PARLINO_TRY(place_hidden_card(card));
  return show_focused(card, placed);
}

Result<void> Assistant::acknowledge_privacy() const {
  auto connection = PARLINO_TRY(history_.connect());
  return history::set_setting(connection, kPrivacyAcknowledgedKey, "true");
}

Result<nlohmann::json> Assistant::recent(std::optional<std::uint64_t> limit) const {
  std::optional<std::string> account;
  if (auto identity = session_.statistics_cached_identity()) account = identity->identity;
  std::uint64_t count = limit.value_or(kRecentDefault);
  // No limit means 20, and 0 is raised to 1. Both bounds are applied before the cast to 32 bits: a
  // limit of 4294967296 would otherwise turn into 0.
  if (count == 0) count = 1;
  if (count > history::kRecentAssistantMax) count = history::kRecentAssistantMax;
  auto items = PARLINO_TRY(history_.recent_assistant_qa(account, static_cast<std::uint32_t>(count)));
  return nlohmann::json{{"recent", std::move(items)}};
}

}  // namespace parlino::assistant
