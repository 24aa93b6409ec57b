/*
 * Runs the guide's practice: at most one run at a time, held as a target and a JSON document
 * behind mutex_, beside per-account progress kept in the settings store. Status reports and
 * assistant events pass ownership checks, change the document under the lock, and a copy is
 * emitted to the main window after unlocking. An interrupted run keeps its target and can resume,
 * while closing it drops everything. Database, window and keyboard calls are made without the
 * lock, so methods compare the target again once they hold it.
 */
#include "onboarding/onboarding.h"

#include <utility>

#include "auth/credential_storage.h"
#include "context/capture.h"
#include "core/json.h"
#include "core/log.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "history/settings.h"
#include "keyboard/engine.h"

namespace parlino::onboarding {

namespace {

using nlohmann::json;

// The position in each table is the numeric value of the enumerator, in both directions: kind_name
// indexes by the value and kind_from casts the index back, so "translation" stands for the
// PracticeKind of value 1. A new enumerator needs its name at the matching place.
constexpr std::string_view kKindNames[] = {"dictation", "translation", "assistant", "transforms"};
constexpr std::string_view kPhaseNames[] = {"prepare", "practice", "complete"};

bool has_text(std::string_view text) { return !utf8::is_blank(text); }

// A non-negative integer member, none for anything else (fractions and negatives included).
std::optional<std::uint64_t> count_member(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) {
    // A json number built from a signed C++ integer is not marked unsigned even when it is
    // positive, so a 5 stored that way is accepted here, while -1 gives none.
    if (it != object.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
  }
  return it->get<std::uint64_t>();
}

}  // namespace

std::string_view kind_name(PracticeKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }
std::string_view phase_name(PracticePhase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }

std::optional<PracticeKind> kind_from(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kKindNames); ++i)
    if (kKindNames[i] == name) return static_cast<PracticeKind>(i);
  return std::nullopt;
}

std::optional<PracticePhase> phase_from(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kPhaseNames); ++i)
    if (kPhaseNames[i] == name) return static_cast<PracticePhase>(i);
  return std::nullopt;
}

// Only a LocalizedMessage found in the error reaches the user; an error without one is shown as
// the general "practice unavailable" message, so its own text is lost here.
locale::UiError ui_error(const Error& error) {
  if (const auto* message = error.find<locale::LocalizedMessage>()) return locale::UiError{*message, {}, {}, {}};
  return locale::UiError{locale::LocalizedMessage(std::string(kPracticeUnavailableId)), {}, {}, {}};
}

KeyboardRouting engine_routing() {
  using keyboard::KeyboardEngine;
  return KeyboardRouting{
      .set_window = [](std::optional<std::uint64_t> window,
                       bool recording) { KeyboardEngine::set_onboarding_window(window, recording); },
      .set_translation_hotkey = [](std::string_view text) { return KeyboardEngine::set_onboarding_translation_hotkey(text); },
      .dom_key = [](std::uint64_t window, std::string_view code, bool down,
                    bool repeat) { return KeyboardEngine::onboarding_dom_key(window, code, down, repeat); }};
}

// The document of a fresh run. The members shortcut_key, assistant and
// assistant_submission_pending are missing until something sets them, so readers must test for
// their presence first.
json practice_document(const PracticeTarget& t) {
  return json{{"run_id", t.run_id},
              {"account_revision", t.account_revision},
              {"phase", phase_name(t.phase)},
              {"kind", kind_name(t.kind)},
              {"view", t.view},
              {"status", "idle"},
              {"task_id", nullptr},
              {"text", ""},
              {"answer", ""},
              {"voice_recognized", false},
              {"shortcut_hit", false},
              {"shortcut_down", false},
              {"shortcut_held_keys", json::array()},
              {"error_descriptor", nullptr}};
}

// Merges one assistant state into the practice document. Each Ignored return comes before the
// first write, so an ignored state leaves the document as it was. The caller must keep the
// document from changing meanwhile; assistant_state does so by holding mutex_.
AssistantApply apply_assistant_practice_state(json& practice, const json& state) {
  if (!state.is_object()) return AssistantApply::Ignored;
  const auto generation = count_member(state, "generation");
  const auto revision = count_member(state, "operation_revision");
  if (!generation || !revision) return AssistantApply::Ignored;

  static const json kEmpty = json::object();
  // This refers into the practice document without copying, so it must not be read after the
  // "assistant" member is replaced at the end.
  const json& stored = practice.contains("assistant") && practice["assistant"].is_object() ? practice["assistant"] : kEmpty;
  const auto stored_revision = count_member(stored, "operation_revision");
  const auto stored_generation = count_member(stored, "generation");
  // Neither number may go backwards. With revision 5 and generation 12 stored, a state of 5/11 or
  // 4/13 is dropped, and so is 6/3; 5/12 and 6/12 pass, because equal numbers are accepted.
  if (stored_revision && *stored_revision > *revision) return AssistantApply::Ignored;
  if (stored_generation && *stored_generation > *generation) return AssistantApply::Ignored;
  const std::string stored_status = string_member(stored, "status").value_or("");
  const bool same_operation = stored_revision && *stored_revision == *revision;
  // A finished operation is final: after "done" at revision 5, a late "streaming" of revision 5
  // cannot reopen it, and only a higher revision gets through.
  if (same_operation && (stored_status == "done" || stored_status == "error" || stored_status == "cancelled"))
    return AssistantApply::Ignored;

  auto status = state.find("status");
  if (status == state.end() || !status->is_string()) return AssistantApply::Ignored;
  auto answer_member = state.find("answer");
  const std::string answer = answer_member != state.end() && answer_member->is_string() ? answer_member->get<std::string>() : "";

  std::string_view practice_status;
  bool pending = false;
  AssistantApply result = AssistantApply::Applied;
  const std::string s = status->get<std::string>();
  if (s == "listening") {
    practice_status = "recording";
  } else if (s == "thinking" || s == "streaming") {
    practice_status = "processing";
    pending = true;
  } else if (s == "done") {
    // An answer counts only when the last accepted state of the same operation had submitting set
    // to true. If revision 7 arrives as "thinking" with submitting true and then as "done", it
    // completes; a "done" that opens a new revision is ignored.
    const auto submitting = stored.find("submitting");
    if (!same_operation || submitting == stored.end() || *submitting != true) return AssistantApply::Ignored;
    if (has_text(answer)) {
      practice_status = "completed";
      result = AssistantApply::Completed;
    } else {
      // A blank answer fails the practice, and the result stays Applied, so assistant_state does
      // not record a success for it.
      practice_status = "failed";
    }
  } else if (s == "error") {
    practice_status = "failed";
  } else if (s == "cancelled") {
    practice_status = "cancelled";
  } else {
    return AssistantApply::Ignored;
  }
  practice["status"] = practice_status;
  // is_busy() reads this flag, so a run counts as busy while the assistant is thinking or
  // streaming, and any other accepted state releases it.
  practice["assistant_submission_pending"] = pending;
  practice["answer"] = answer;
  auto error = state.find("error");
  practice["error_descriptor"] = error == state.end() ? json(nullptr) : *error;
  // The whole state is kept because the next call takes its revision, generation, status and
  // submitting flag from here.
  practice["assistant"] = state;
  return result;
}

// Answers the open selection request. Onboarding::confirm_selection calls this with mutex_ held. A
// cancelled run, another target or an id that does not parse leaves the request open, and a blank
// text is answered as no selection.
void Runtime::confirm_selection(const PracticeTarget& t, std::string_view request_id, std::optional<std::string> text) {
  if (cancelled || target != t || !selection_request) return;
  const auto open = Uuid::parse_any(selection_request->request_id);
  const auto given = Uuid::parse_any(request_id);
  // The ids are compared as parsed UUIDs, so two spellings that parse to the same value match.
  if (!open || !given || !(*open == *given)) return;
  // Moving the request out leaves none open, so a second confirmation finds nothing and the reply
  // is sent at most once.
  auto request = std::move(selection_request);
  (void)request->reply.send(text && has_text(*text) ? std::move(text) : std::nullopt);
}

// ---- construction ----

Onboarding::Onboarding(Services services, rt::Sender<OnboardingAction> actions)
    : app_(std::move(services.app)),
      history_(std::move(services.history)),
      session_(std::move(services.session)),
      assistant_(std::move(services.assistant)),
      keyboard_(std::move(services.keyboard)),
      actions_(std::move(actions)) {}

// Creates the service, subscribes it to assistant state events and hands the receiving end of the
// action channel to the caller. The service must be owned by a shared_ptr before the subscription,
// since the listener's weak handle is made from it.
Onboarding::Created Onboarding::create(Services services) {
  auto [sender, receiver] = rt::channel<OnboardingAction>();
  auto service = std::make_shared<Onboarding>(std::move(services), std::move(sender));
  // The application holds its listeners for the whole run: a weak handle keeps no cycle.
  std::weak_ptr<Onboarding> weak = service;
  service->app_.listen(kAssistantStateEvent, [weak](std::string_view payload) {
    // The locked pointer keeps the service alive until the handler returns, even if the last other
    // owner lets go meanwhile. A payload that is not JSON is dropped.
    auto self = weak.lock();
    if (!self) return;
    auto value = parse_json(payload);
    if (!value) return;
    self->assistant_state(*value);
  });
  return Created{std::move(service), std::move(receiver)};
}

// ---- progress and state ----

Result<void> Onboarding::update(std::string_view identity, std::uint64_t revision, const Change& change) const {
  // Applies a change to the stored progress of one account as a single read, modify and write.
  // Identity and revision are those the caller saw; if the signed-in account no longer matches
  // them, the call fails before the database is opened.
  PARLINO_TRY(session_.require_signed_in());
  const auto current = PARLINO_TRY(session_.statistics_cached_identity());
  if (current.identity != identity || current.revision != revision) return fail(auth::account_changed_error());
  auto connection = PARLINO_TRY(history_.connect());
  // An immediate SQLite transaction takes the write lock before the read, so two updates cannot
  // both start from the same old progress and lose one change.
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  const std::string key = history::guide_progress::progress_key(identity);
  const auto stored = PARLINO_TRY(history::get_setting(connection, key));
  history::guide_progress::GuideProgress progress =
      stored ? history::guide_progress::read_guide_progress(*stored).value_or(history::guide_progress::GuideProgress{})
             : history::guide_progress::GuideProgress{};
  // Missing or unreadable progress has become a default value by now, so the change starts from
  // that and the write below replaces the unreadable text.
  change(progress);
  PARLINO_TRY(history::set_setting(connection, key, history::guide_progress::guide_progress_json(progress)));
  // The account may have changed while the database was in use; in that case the function returns
  // without committing.
  if (session_.account_revision() != revision) return fail(auth::account_changed_error());
  return transaction.commit();
}

// Saves the guide's step and, when given, its final status. Without a status an empty one becomes
// "in_progress" and an existing one stays, so a later call with only a step does not undo
// "completed".
Result<json> Onboarding::progress(std::uint8_t step, std::optional<std::string_view> status) const {
  if (step > history::guide_progress::kMaxGuideStep || (status && *status != "skipped" && *status != "completed"))
    return fail(locale::LocalizedMessage(std::string(kSaveFailedId)));
  PARLINO_TRY(session_.require_signed_in());
  const auto identity = PARLINO_TRY(session_.statistics_cached_identity());
  PARLINO_TRY(update(identity.identity, identity.revision, [&](history::guide_progress::GuideProgress& p) {
    p.step = step;
    if (status)
      p.status = std::string(*status);
    else if (p.status.empty())
      p.status = "in_progress";
  }));
  return state();
}

// Collects what the guide's window needs: saved progress, the current settings and the running
// practice. A failed read of any setting fails the whole call.
Result<json> Onboarding::state() const {
  PARLINO_TRY(session_.require_signed_in());
  const auto identity = PARLINO_TRY(session_.statistics_cached_identity());
  history::guide_progress::GuideProgress progress;
  {
    auto connection = PARLINO_TRY(history_.connect());
    const auto stored =
        PARLINO_TRY(history::get_setting(connection, history::guide_progress::progress_key(identity.identity)));
    if (stored)
      progress =
          history::guide_progress::read_guide_progress(*stored).value_or(history::guide_progress::GuideProgress{});
  }
  // Every read happens before the runtime lock: the controller consults the runtime on each pass.
  const auto output = PARLINO_TRY(history_.output_settings());
  const auto microphone = PARLINO_TRY(history_.microphone_device());
  auto voice = PARLINO_TRY(history_.voice_hotkey());
  auto assistant = PARLINO_TRY(history_.assistant_hotkey());

  bool active = false;
  json practice = nullptr;
  {
    std::lock_guard lock(mutex_);
    const auto& t = runtime_.target;
    // A run started under another account or an earlier account revision is reported as inactive,
    // with a null practice, though it may still be installed.
    active = t && t->account == identity.identity && t->account_revision == identity.revision;
    if (active) practice = runtime_.practice;
  }
  // A stored step above the limit is cut down to the limit. An active run makes should_show true
  // even when the saved status is "completed" or "skipped".
  return json{{"account_id", identity.identity},
              {"account_revision", identity.revision},
              {"status", progress.status.empty() ? std::string("not_started") : progress.status},
              {"step", std::min(progress.step, history::guide_progress::kMaxGuideStep)},
              {"voice_succeeded", progress.voice_succeeded},
              {"translation_succeeded", progress.translation_succeeded},
              {"assistant_succeeded", progress.assistant_succeeded},
              {"should_show", active || progress.status == "in_progress"},
              {"active", active},
              {"practice", std::move(practice)},
              {"settings",
               {{"microphone_device", microphone.value_or("")},
                {"voice_hotkey", std::move(voice)},
                {"assistant_hotkey", std::move(assistant)},
                {"translation_hotkey", output.translation_hotkey}}}};
}

// ---- gates ----

std::optional<PracticeTarget> Onboarding::active_target() const {
  std::lock_guard lock(mutex_);
  return runtime_.target;
}

std::optional<PracticePhase> Onboarding::phase() const {
  std::lock_guard lock(mutex_);
  return runtime_.target ? std::optional(runtime_.target->phase) : std::nullopt;
}

// The run belongs to the signed-in account and is still the installed one. An interrupted run
// still passes, because the cancelled flag is not looked at. This locks mutex_ through
// active_target, so the methods here call it before taking the lock.
bool Onboarding::owned(const PracticeTarget& t) const {
  return t.account_revision == session_.account_revision() && session_.require_signed_in().has_value() &&
         active_target() == t;
}

bool Onboarding::is_target_owned(const PracticeTarget& t) const { return owned(t); }

// Stricter than owned(): the run must also be uninterrupted and its window focused. The answer can
// be out of date as soon as it is returned, so callers that change the runtime compare the target
// again under the lock.
bool Onboarding::is_target_current(const PracticeTarget& t) const {
  if (!owned(t)) return false;
  {
    std::lock_guard lock(mutex_);
    if (runtime_.cancelled) return false;
  }
  return target_is_focused(t);
}

// The label alone is not enough: a window opened again under the same label has another identity
// and does not count. An identity of 0 never matches, and a failed focus query counts as
// unfocused.
bool Onboarding::target_is_focused(const PracticeTarget& t) const {
  if (t.window_identity == 0) return false;
  auto window = app_.window(t.window_label);
  if (!window) return false;
  auto number = context::window_identity(*window);
  if (!number || *number != t.window_identity) return false;
  return context::is_window_focused(*window).value_or(false);
}

// Three sources make a run busy: the dictation flag, the flag of set_busy and an assistant
// submission that is still pending in the document.
bool Onboarding::is_busy() const {
  if (processing_.load() || finishing_.load()) return true;
  std::lock_guard lock(mutex_);
  const auto& p = runtime_.practice;
  auto it = p.is_object() ? p.find("assistant_submission_pending") : p.end();
  return p.is_object() && it != p.end() && *it == true;
}

void Onboarding::set_dictation_busy(bool busy) { processing_.store(busy); }
// This flag is separate from the dictation flag, which close() resets itself while leaving this
// one to its setter.
void Onboarding::set_busy(bool busy) { finishing_.store(busy); }
bool Onboarding::assistant_busy() const { return assistant_ && assistant_->is_busy(); }

// ---- the practice document ----

void Onboarding::emit_practice(const json& practice) const {
  // A lost event is only logged. Each event carries the whole document, so the next one delivered
  // brings the window up to date.
  if (auto sent = app_.emit_to(kMainWindow, kPracticeEvent, practice); !sent)
    log::debug(kLogTarget, "practice state not delivered", {{"error", sent.error().message()}});
}

// Gives null when the setting cannot be read, and for transforms, which have no saved shortcut
// here.
json Onboarding::saved_shortcut(PracticeKind kind) const {
  switch (kind) {
    case PracticeKind::Dictation:
      if (auto v = history_.voice_hotkey()) return *v;
      return nullptr;
    case PracticeKind::Translation:
      if (auto o = history_.output_settings()) return o->translation_hotkey;
      return nullptr;
    case PracticeKind::Assistant:
      if (auto v = history_.assistant_hotkey()) return *v;
      return nullptr;
    case PracticeKind::Transforms:
      return nullptr;
  }
  return nullptr;
}

// Applies one status report to the practice document and emits the result. The report is dropped
// without an error when the run is no longer the right one or when it belongs to an older task.
void Onboarding::publish(const PracticeTarget& t, std::optional<std::string> task_id, std::string_view status,
                         std::optional<std::string> text, std::optional<locale::LocalizedMessage> message) {
  // These two statuses must get through after focus is lost or the run is interrupted. cancel_run
  // sets the cancelled flag before it publishes "cancelled", so the stricter check would drop that
  // report.
  const bool unfocused_status = status == "shortcut_reset" || status == "cancelled";
  if (!(unfocused_status ? owned(t) : is_target_current(t))) return;
  const bool voice = (status == "draft" || status == "completed") && text && has_text(*text);
  const bool hit = status == "shortcut_up" || status == "shortcut_hit";
  // The saved shortcut is read before the lock; it is only used while `shortcut_key` is unset.
  json shortcut = nullptr;
  bool shortcut_read = false;
  json copy;
  // Runs at most twice. If the first pass finds that the shortcut is needed, it unlocks, reads the
  // setting and starts again, so the target and the task are checked anew after the time without
  // the lock.
  for (;;) {
    std::unique_lock lock(mutex_);
    if (runtime_.target != t) return;
    json& p = runtime_.practice;
    if (!p.is_object()) return;
    // A report with a task id must name the current task; only "recording" may bring in a new one.
    // Once "recording" has installed task "b", a late "completed" of task "a" is dropped.
    if (task_id && status != "recording") {
      auto current = p.find("task_id");
      if (current == p.end() || !current->is_string() || current->get<std::string>() != *task_id) return;
    }
    const bool needs_shortcut = hit && (!p.contains("shortcut_key") || p["shortcut_key"].is_null());
    if (needs_shortcut && !shortcut_read) {
      lock.unlock();
      shortcut = saved_shortcut(t.kind);
      shortcut_read = true;
      continue;
    }
    // A new recording clears the results of the previous one. Without a task id the old id is
    // removed too, so late reports that name the old task no longer match.
    if (status == "recording") {
      if (!task_id) p["task_id"] = nullptr;
      p["text"] = "";
      p["answer"] = "";
      p["voice_recognized"] = false;
      p["assistant_submission_pending"] = false;
      p["shortcut_down"] = true;
    }
    p["status"] = status;
    if (task_id) p["task_id"] = *task_id;
    if (text) p["text"] = *text;
    p["error_descriptor"] = message ? json(*message) : json(nullptr);
    if (status == "draft" || status == "completed" || status == "processing") {
      p["shortcut_down"] = false;
    } else if (status == "failed") {
      p["shortcut_down"] = false;
      p["assistant_submission_pending"] = false;
    } else if (status == "cancelled") {
      p["shortcut_down"] = false;
      p["shortcut_held_keys"] = json::array();
      p["assistant_submission_pending"] = false;
    } else if (status == "shortcut_reset") {
      p["shortcut_down"] = false;
      p["shortcut_held_keys"] = json::array();
    } else if (hit) {
      p["shortcut_down"] = false;
      p["shortcut_hit"] = true;
      // If the saved shortcut could not be read, null is stored, which still counts as unset, so
      // the next hit tries again.
      if (needs_shortcut) p["shortcut_key"] = shortcut;
    } else if (status == "shortcut_down") {
      p["shortcut_down"] = true;
    }
    // Later reports do not lower this flag, except "recording"; confirms_result depends on it.
    if (voice) p["voice_recognized"] = true;
    copy = p;
    break;
  }
  emit_practice(copy);
}

// Stores the shortcut without emitting, so the window sees it with the next emitted document.
// Passing none stores null, which lets publish fall back to the saved shortcut.
void Onboarding::record_shortcut(const PracticeTarget& t, std::optional<std::string> shortcut) {
  if (!is_target_current(t)) return;
  std::lock_guard lock(mutex_);
  if (runtime_.target != t || !runtime_.practice.is_object()) return;
  runtime_.practice["shortcut_key"] = shortcut ? json(*shortcut) : json(nullptr);
}

void Onboarding::publish_held_keys(const PracticeTarget& t, std::vector<std::string> keys) {
  if (!is_target_current(t)) return;
  json copy;
  {
    std::lock_guard lock(mutex_);
    if (runtime_.target != t || !runtime_.practice.is_object()) return;
    runtime_.practice["shortcut_held_keys"] = std::move(keys);
    copy = runtime_.practice;
  }
  emit_practice(copy);
}

// ---- selections ----

bool Onboarding::set_pending_selection(const PracticeTarget& t, std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  if (runtime_.target != t) return false;
  // Blank text clears an earlier selection, and the call still returns true; false means only that
  // the run is not the installed one.
  if (text && has_text(*text))
    runtime_.pending_selection = std::move(text);
  else
    runtime_.pending_selection.reset();
  return true;
}

// Taking the selection empties it, so it is used once. While the run is cancelled nothing is
// handed out, but the selection stays and can be taken after a resume.
std::optional<std::string> Onboarding::take_pending_selection(const PracticeTarget& t) {
  std::lock_guard lock(mutex_);
  if (runtime_.cancelled || runtime_.target != t) return std::nullopt;
  return std::exchange(runtime_.pending_selection, std::nullopt);
}

void Onboarding::confirm_selection(const PracticeTarget& t, std::string_view request_id, std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  runtime_.confirm_selection(t, request_id, std::move(text));
}

bool Onboarding::begin_selection_request(const PracticeTarget& t, std::string request_id,
                                         rt::OneshotSender<std::optional<std::string>> reply) {
  std::lock_guard lock(mutex_);
  if (runtime_.cancelled || runtime_.target != t) return false;
  // A request that is still open is replaced, and its reply sender is destroyed without an answer.
  runtime_.selection_request = std::make_unique<SelectionRequest>(std::move(request_id), std::move(reply));
  return true;
}

// The id is compared so that the late end of an older request does not remove the newer one that
// replaced it.
void Onboarding::end_selection_request(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  if (runtime_.selection_request && runtime_.selection_request->request_id == request_id)
    runtime_.selection_request.reset();
}

// ---- the run's life ----

bool Onboarding::send(OnboardingAction action) const { return actions_.send(std::move(action)); }

// The settings are read only for translation practice, and a failed read returns before the
// keyboard is touched.
Result<void> Onboarding::apply_translation_hotkey(PracticeKind kind) const {
  if (kind != PracticeKind::Translation) return keyboard_.set_translation_hotkey("");
  auto settings = PARLINO_TRY(history_.output_settings());
  return keyboard_.set_translation_hotkey(settings.translation_hotkey);
}

// Replaces the whole runtime, so the previous run's pending selection, open request and cancelled
// flag go with it. The keyboard is told afterwards, outside the lock, and records only in the
// practice phase.
void Onboarding::install_run(const PracticeTarget& t, json practice) {
  {
    std::lock_guard lock(mutex_);
    runtime_ = Runtime{.selection_request = nullptr,
                       .target = t,
                       .pending_selection = std::nullopt,
                       .practice = std::move(practice),
                       .cancelled = false};
  }
  keyboard_.set_window(t.window_identity, t.phase == PracticePhase::Practice);
}

// True when the task's result may count: the document must still name this task, with recognized
// speech and text that is not blank. A task "a" is refused once "b" has become the current task.
bool Onboarding::confirms_result(const PracticeTarget& t, std::string_view task_id) const {
  if (!is_target_current(t)) return false;
  std::lock_guard lock(mutex_);
  if (runtime_.target != t) return false;
  const json& p = runtime_.practice;
  if (!p.is_object()) return false;
  auto task = p.find("task_id");
  auto recognized = p.find("voice_recognized");
  auto text = p.find("text");
  return task != p.end() && task->is_string() && task->get<std::string>() == task_id && recognized != p.end() &&
         *recognized == true && text != p.end() && text->is_string() && has_text(text->get<std::string>());
}

// Interrupts a run in its practice phase but keeps its target and document, so resume_if_focused
// can continue it. In other phases it does nothing.
void Onboarding::cancel_run() {
  auto t = active_target();
  if (!t || t->phase != PracticePhase::Practice) return;
  {
    std::lock_guard lock(mutex_);
    if (runtime_.target != t) return;
    // Set before the calls below, so from here on no selection can be taken or requested for the
    // run.
    runtime_.cancelled = true;
    runtime_.selection_request.reset();
  }
  keyboard_.set_window(t->window_identity, false);
  publish(*t, std::nullopt, "cancelled", std::nullopt, std::nullopt);
  (void)send(action::CancelPractice{t->run_id});
  if (!assistant_) return;
  // Only assistant practice closes the current assistant exchange; the other kinds cancel it.
  if (t->kind == PracticeKind::Assistant)
    (void)assistant_->close_current();
  else
    (void)assistant_->cancel();
}

// Ends the run for good. With a run id that is not the installed one it does nothing; without an
// id it goes on even when no run exists, so keyboard, assistant and dictation flag are still
// reset.
void Onboarding::close(std::optional<std::string_view> run_id) {
  // Declared outside the locked block, so what the old run held is destroyed at return, after
  // mutex_ has been released.
  Runtime old;
  {
    std::lock_guard lock(mutex_);
    if (run_id && (!runtime_.target || runtime_.target->run_id != *run_id)) return;
    old = std::exchange(runtime_, Runtime{});
  }
  // Dropping the old runtime ends an open selection request unanswered.
  keyboard_.set_window(std::nullopt, false);
  if (old.target) (void)send(action::CancelPractice{old.target->run_id});
  if (assistant_) (void)assistant_->abandon_scope();
  processing_.store(false);
}

// Uses owned() instead of is_target_current(), so the answer does not depend on the practice
// window having focus or on an interruption.
bool Onboarding::accepts_assistant_focus_handoff() const {
  auto t = active_target();
  if (!t || t->kind != PracticeKind::Assistant || !owned(*t) || !assistant_) return false;
  return assistant_->accepts_onboarding_card_focus(t->run_id);
}

// Continues an interrupted run once its window has focus again and nothing is busy.
void Onboarding::resume_if_focused() {
  auto t = active_target();
  if (!t || is_busy()) return;
  {
    // Called on every pass of the controller: a run that is not interrupted asks no window.
    std::lock_guard lock(mutex_);
    if (!runtime_.cancelled) return;
  }
  if (!owned(*t) || !target_is_focused(*t)) return;
  json copy;
  {
    std::lock_guard lock(mutex_);
    // The window was queried without the lock, so the run may have been closed, replaced or
    // resumed in between.
    if (!runtime_.cancelled || runtime_.target != t) return;
    runtime_.cancelled = false;
    json& p = runtime_.practice;
    if (p.is_object()) {
      // Only the state of the current attempt is reset; the text, the answer and the recorded
      // shortcut stay. With the task id null, late reports that name the interrupted task are
      // dropped by publish.
      p["status"] = "idle";
      p["task_id"] = nullptr;
      p["voice_recognized"] = false;
      p["shortcut_down"] = false;
      p["shortcut_held_keys"] = json::array();
      p["error_descriptor"] = nullptr;
    }
    copy = p;
  }
  // cancel_run turned recording off for this window, so it has to be turned on again here.
  keyboard_.set_window(t->window_identity, t->phase == PracticePhase::Practice);
  if (t->kind == PracticeKind::Translation) {
    auto settings = history_.output_settings();
    (void)keyboard_.set_translation_hotkey(settings ? std::string_view(settings->translation_hotkey) : std::string_view());
  }
  emit_practice(copy);
}

// Handles an assistant state event. The payload must name the installed run and its account
// revision, and the session must still be at that revision, so events of an earlier run or account
// change nothing.
void Onboarding::assistant_state(const json& payload) {
  auto t = active_target();
  if (!t || t->kind != PracticeKind::Assistant || !payload.is_object()) return;
  auto run = payload.find("run_id");
  if (run == payload.end() || !run->is_string() || run->get<std::string>() != t->run_id) return;
  const auto revision = count_member(payload, "account_revision");
  if (!revision || *revision != t->account_revision || session_.account_revision() != t->account_revision) return;
  if (!session_.require_signed_in() || active_target() != t) return;
  json copy;
  AssistantApply applied = AssistantApply::Ignored;
  {
    std::lock_guard lock(mutex_);
    // The session check above ran without the lock, so the target is compared once more before the
    // document is touched.
    if (runtime_.cancelled || runtime_.target != t || !runtime_.practice.is_object()) return;
    applied = apply_assistant_practice_state(runtime_.practice, payload);
    if (applied == AssistantApply::Ignored) return;
    copy = runtime_.practice;
  }
  if (applied == AssistantApply::Completed) {
    // The success is saved after unlocking, since update() opens the database. update() checks the
    // account again, so a success is not written for someone who signed in meanwhile. A failed
    // save is only logged, and the window still gets the completed practice.
    if (auto saved = update(t->account, session_.account_revision(),
                            [](history::guide_progress::GuideProgress& p) { p.assistant_succeeded = true; });
        !saved)
      log::debug(kLogTarget, "assistant practice success not saved", {{"error", saved.error().message()}});
  }
  emit_practice(copy);
}

}  // namespace parlino::onboarding
