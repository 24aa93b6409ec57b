/*
 * Runs the guide's practice for the main window: it saves progress, opens a practice run, drives
 * it by named actions, and closes or skips it. The shared Onboarding service holds the active run,
 * and open_practice_run installs a new one with a fresh run id, the account and its revision, and
 * the window's identity. Later calls read that target again and compare it with what the page
 * sent, so a page that still holds an older run id is refused or ignored instead of acting on the
 * newer run. Closing and key events run inline; the other commands run as tasks.
 */
#include "app/commands/onboarding_commands.h"

#include "app/ui_error.h"
#include "context/capture.h"
#include "context/query.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "onboarding/onboarding.h"

namespace parlino::app {
namespace {

using nlohmann::json;
using onboarding::Onboarding;
using onboarding::PracticeKind;
using onboarding::PracticePhase;
using onboarding::PracticeTarget;
using shell::CommandError;
using shell::CommandResult;
using OnboardingHandle = std::shared_ptr<Onboarding>;

std::unexpected<CommandError> onboarding_refusal(std::string_view id) {
  return std::unexpected(CommandError(locale::UiError{locale::LocalizedMessage(std::string(id)), {}, {}, {}}));
}
std::unexpected<CommandError> onboarding_failure(const Error& error) {
  return std::unexpected(CommandError(onboarding::ui_error(error)));
}
bool from_main_window(const shell::Window& caller) { return caller.label() == onboarding::kMainWindow; }

// A window query on the main thread; a failed query counts as "no".
bool window_query_holds(const shell::Window& window, std::function<Result<bool>()> query) {
  // Holds the window by reference, so it must not be used after this call returns.
  auto post = [&window](std::move_only_function<void()> job) { return window.queue_on_main(std::move(job)); };
  return context::on_main<bool>(post, std::move(query)).value_or(false);
}

CommandResult<json> onboarding_state_of(const Onboarding& service) {
  auto state = service.state();
  if (!state) return onboarding_failure(state.error());
  return std::move(*state);
}

// Saves in two steps: first the success flags of a confirmed result, then the guide's step. A
// failure in the second leaves the flags of the first in place.
CommandResult<json> save_progress(OnboardingHandle service, std::uint8_t step, std::optional<std::string> finish,
                             std::optional<std::string> run_id, std::optional<std::string> result_task) {
  // A run id is optional, but one that is given has to name the active run; otherwise nothing is
  // saved.
  if (run_id) {
    auto active = service->active_target();
    if (!active || active->run_id != *run_id) return onboarding_refusal(onboarding::kStalePracticeId);
  }
  // Without an active run this block is skipped: a result task then has no effect and only the
  // step is saved.
  if (auto target = service->active_target()) {
    const auto& session = service->session();
    if (auto signed_in = session.require_signed_in(); !signed_in) return onboarding_failure(signed_in.error());
    auto identity = session.statistics_cached_identity();
    if (!identity) return onboarding_failure(identity.error());
    // Both the account and its revision must match. A run opened at revision 7 is stale once the
    // revision is 8, even for the same account, so its result is not credited to the changed
    // session.
    if (identity->identity != target->account || identity->revision != target->account_revision)
      return onboarding_refusal(onboarding::kStalePracticeId);
    if (result_task) {
      if (!service->confirms_result(*target, *result_task)) return onboarding_refusal(onboarding::kStalePracticeId);
      const bool translation = target->kind == PracticeKind::Translation;
      // A confirmed result of any kind counts as a voice success, and a translation run sets its
      // own flag as well. The flags are only ever set to true here, so a later run can't take an
      // earlier success away.
      auto saved = service->update(identity->identity, identity->revision,
                                   [translation](history::guide_progress::GuideProgress& p) {
                                     p.voice_succeeded = true;
                                     if (translation) p.translation_succeeded = true;
                                   });
      if (!saved) return onboarding_failure(saved.error());
    }
  }
  // Saved before the close below, so a failed save returns with the run still open.
  if (auto saved = service->progress(step, finish ? std::optional<std::string_view>(*finish) : std::nullopt); !saved)
    return onboarding_failure(saved.error());
  if (finish) service->close(run_id ? std::optional<std::string_view>(*run_id) : std::nullopt);
  return onboarding_state_of(*service);
}

// Ends an assistant practice as skipped: it checks the run, saves the progress, closes the run,
// tells the main window and then brings that window to the front.
CommandResult<void> skip_assistant_practice(const shell::App& app, OnboardingHandle service, const std::string& run_id) {
  auto target = service->active_target();
  const auto& session = service->session();
  // The order matters: the null test guards the reads of `target` after it, and the active target
  // is read once more at the end to catch a run that was replaced while the session was being
  // checked.
  if (!target || target->kind != PracticeKind::Assistant || target->run_id != run_id ||
      target->account_revision != session.account_revision() || !session.require_signed_in() ||
      service->active_target() != target)
    return onboarding_refusal(onboarding::kStalePracticeId);
  // Jumps to the guide's last step with the finish "skipped". Nothing has been closed yet, so a
  // failed save leaves the run as it was.
  if (auto saved = service->progress(history::guide_progress::kMaxGuideStep, "skipped"); !saved)
    return onboarding_failure(saved.error());
  service->close(target->run_id);
  json back{{"run_id", target->run_id}, {"completed", false}, {"skipped", true}};
  // The progress is saved and the run closed by now; an error here reports the missed event but
  // undoes neither, and the window is not brought forward.
  if (auto sent = app.emit_to(onboarding::kMainWindow, onboarding::kAssistantReturnEvent, back); !sent)
    return onboarding_failure(sent.error());
  // Best effort: a missing window or a failed call doesn't fail the skip. The job takes its own
  // copy of the window because it may run after this function has returned.
  if (auto main = app.window(onboarding::kMainWindow)) {
    (void)main->queue_on_main([w = *main]() mutable {
      (void)w.unminimize();
      (void)w.show();
      (void)w.focus();
    });
  }
  return {};
}

// The page's arguments as they came; `phase` and `kind` are still plain text and are parsed by
// open_practice_run.
struct PracticeOpenRequest {
  std::string phase;
  std::string kind;
  std::optional<std::string> target_language;
  std::optional<std::string> view;
  bool requires_selection = false;
};

// Asks the controller whether it is idle, waiting at most kReadyCheckBound.
Result<void> controller_ready(const Onboarding& service) {
  auto [reply, answer] = rt::oneshot<bool>();
  if (!service.send(onboarding::action::IdleQuery{std::make_shared<rt::OneshotSender<bool>>(std::move(reply))}))
    return fail(kPracticeControllerGone);
  // Blocks the calling thread until the answer or the time limit, so this must not run where
  // waiting is not allowed, such as an inline command.
  auto waited = rt::Runtime::current().block_on(rt::timeout(kReadyCheckBound, answer.recv()));
  // Three layers, tested from the outside in so that each dereference is valid: the wait ran out,
  // the reply end went away without an answer, or the controller answered that it is not idle. All
  // three give the page the same message.
  if (!waited || !*waited || !**waited) return fail(locale::LocalizedMessage(std::string(onboarding::kPreviousProcessingId)));
  return {};
}

// Replaces the active run with a new one and returns its document. The steps go from checks
// without effects to changes, and PARLINO_TRY leaves at the first error; what was done before that
// point is not rolled back.
Result<json> open_practice_run(const shell::Window& caller, OnboardingHandle service, PracticeOpenRequest request) {
  const auto phase = onboarding::phase_from(request.phase);
  const auto kind = onboarding::kind_from(request.kind);
  if (!phase) return fail(fmt::format("unknown variant `{}` of the practice phase", request.phase));
  if (!kind) return fail(fmt::format("unknown variant `{}` of the practice kind", request.kind));
  const auto unavailable = locale::LocalizedMessage(std::string(onboarding::kPracticeUnavailableId));
  // Visibility and focus are asked separately on the main thread, and a query that fails counts as
  // a refusal.
  if (!from_main_window(caller) || !window_query_holds(caller, [caller] { return caller.is_visible(); }) ||
      !window_query_holds(caller, [caller] { return context::is_window_focused(caller); }))
    return fail(unavailable);

  const auto identity = PARLINO_TRY(service->session().statistics_identity());
  const auto active = service->active_target();
  // A run of the same account and revision that the service still owns may be replaced without
  // asking the controller whether it is idle. If the revision went from 3 to 4, the controller is
  // asked first.
  const bool reopen = active && active->account == identity.identity &&
                      active->account_revision == identity.revision && service->is_target_owned(*active);
  if (!reopen) PARLINO_TRY(controller_ready(*service));
  // Comes after the idle check, so a busy controller leaves the earlier run untouched.
  service->close();

  auto post = [&caller](std::move_only_function<void()> job) { return caller.queue_on_main(std::move(job)); };
  // Read on the main thread and kept in the target; page_key_event later compares it with the
  // window a key came from.
  const auto number = PARLINO_TRY(
      context::on_main<std::uint64_t>(post, [caller] { return context::window_identity(caller); }));
  PracticeTarget target;
  target.run_id = Uuid::new_v4().to_string();
  target.account = identity.identity;
  target.window_label = std::string(onboarding::kMainWindow);
  target.window_identity = number;
  target.view = request.view.value_or("");
  target.account_revision = identity.revision;
  target.target_language = std::move(request.target_language);
  // Kept only for the practice phase of an assistant run. A translation run that asks for a
  // selection is stored with false.
  target.requires_selection =
      request.requires_selection && *phase == PracticePhase::Practice && *kind == PracticeKind::Assistant;
  target.phase = *phase;
  target.kind = *kind;
  // Built once the target is filled in, since the same document is installed with the run and
  // returned to the page.
  json practice = onboarding::practice_document(target);
  const bool asks_assistant = target.kind == PracticeKind::Assistant;
  // The assistant learns the run id before the run is installed. If it is missing or refuses, the
  // open fails with the guide's progress unchanged.
  if (asks_assistant) {
    auto assistant = service->practice_assistant();
    if (!assistant) return fail(kPracticeAssistantGone);
    PARLINO_TRY(assistant->set_onboarding_run(target.run_id));
  }

  // Only an empty status becomes "in_progress"; one that is already set stays, so practising again
  // doesn't reopen a guide that was finished or skipped.
  PARLINO_TRY(service->update(identity.identity, identity.revision, [](history::guide_progress::GuideProgress& p) {
    if (p.status.empty()) p.status = "in_progress";
  }));
  service->install_run(target, practice);
  PARLINO_TRY(service->apply_translation_hotkey(target.kind));
  // Emitted last, when the run is installed and the hotkey applied.
  if (asks_assistant) PARLINO_TRY(service->practice_assistant()->emit_state());
  return practice;
}

// Applies one named action to the active run and, except for "confirm_selection", answers with the
// service's state read afterwards. An unknown action is refused as unavailable.
Result<json> drive_run(const shell::Window& caller, OnboardingHandle service, const std::string& run_id, const std::string& action,
                 std::optional<std::string> text, std::optional<std::string> request_id) {
  const auto unavailable = locale::LocalizedMessage(std::string(onboarding::kPracticeUnavailableId));
  const auto stale = locale::LocalizedMessage(std::string(onboarding::kStalePracticeId));
  if (!from_main_window(caller)) return fail(unavailable);
  const auto target = service->active_target();
  // Applies to every action, "cancel" included, so a late cancel for an older run can't stop the
  // current one.
  if (!target || target->run_id != run_id) return fail(stale);

  if (action == "cancel") {
    service->cancel_run();
  } else if (action == "set_selection") {
    if (!service->set_pending_selection(*target, std::move(text))) return fail(stale);
  } else if (action == "confirm_selection") {
    // The text is passed on only with a request id that parses as a UUID. A missing or malformed
    // id is ignored, and the answer is null either way.
    if (request_id && Uuid::parse_any(*request_id)) service->confirm_selection(*target, *request_id, std::move(text));
    return json(nullptr);
  } else if (action == "refresh_shortcuts") {
    // Only a translation run that is current and not yet complete has its hotkey applied again.
    if (!service->is_target_current(*target) || target->phase == PracticePhase::Complete ||
        target->kind != PracticeKind::Translation)
      return fail(unavailable);
    PARLINO_TRY(service->apply_translation_hotkey(target->kind));
  } else if (action == "start" || action == "stop") {
    // Both need a current run in the practice phase; the phase is tested here so that the
    // controller gets no start or stop for another one.
    if (!service->is_target_current(*target) || target->phase != PracticePhase::Practice) return fail(unavailable);
    // Start hands over a copy of the whole target, while stop needs only the run id. A false send
    // means the action was not delivered.
    const bool sent = action == "start" ? service->send(onboarding::action::StartPractice{*target})
                                        : service->send(onboarding::action::StopPractice{target->run_id});
    if (!sent) return fail(unavailable);
  } else {
    return fail(unavailable);
  }
  return service->state();
}

// False means the key was not taken, which includes a wrong window and a run that is no longer
// current. Errors are kept for a failed identity query or a failure in the keyboard itself.
CommandResult<bool> page_key_event(const shell::Window& caller, OnboardingHandle service, const std::string& run_id,
                              const std::string& code, bool down, bool repeat) {
  if (!from_main_window(caller)) return false;
  const auto target = service->active_target();
  if (!target || target->run_id != run_id || !service->is_target_current(*target)) return false;
  auto number = context::window_identity(caller);
  if (!number) return std::unexpected(CommandError(ui_error_ref(number.error())));
  // The label alone is not enough: the native window must also be the one recorded when the run
  // was opened.
  if (*number != target->window_identity) return false;
  auto taken = service->keyboard().dom_key(*number, code, down, repeat);
  if (!taken) return std::unexpected(CommandError(ui_error_ref(taken.error())));
  return *taken;
}

}  // namespace

// The entries after each handler fill its parameters in order, so the two lists have to be changed
// together. The quoted names are the page's: "resultTaskId", for example, fills `result_task`.
void register_onboarding_commands(shell::Dispatcher& d) {
  using namespace shell;
  d.add("onboarding_state", Mode::Task,
        [](Window caller, OnboardingHandle service) -> CommandResult<json> {
          if (!from_main_window(caller)) return onboarding_refusal(onboarding::kPracticeUnavailableId);
          return onboarding_state_of(*service);
        },
        calling_window(), state<Onboarding>("onboarding"));
  d.add("onboarding_progress", Mode::Task,
        [](Window caller, std::uint8_t step, std::optional<std::string> finish, std::optional<std::string> run_id,
           std::optional<std::string> result_task, OnboardingHandle service) -> CommandResult<json> {
          if (!from_main_window(caller)) return onboarding_refusal(onboarding::kPracticeUnavailableId);
          return save_progress(std::move(service), step, std::move(finish), std::move(run_id), std::move(result_task));
        },
        calling_window(), arg<std::uint8_t>("step"), optional<std::string>("finish"), optional<std::string>("runId"),
        optional<std::string>("resultTaskId"), state<Onboarding>("onboarding"));
  // Inline: closing touches no file (the keyboard's flags, the controller's channel, the card's
  // hide on this thread). The other page commands read or write the guide's row and stay tasks.
  d.add("onboarding_close", Mode::Inline,
        [](Window caller, std::optional<std::string> run_id, OnboardingHandle service) -> CommandResult<void> {
          if (!from_main_window(caller)) return onboarding_refusal(onboarding::kPracticeUnavailableId);
          service->close(run_id ? std::optional<std::string_view>(*run_id) : std::nullopt);
          return {};
        },
        calling_window(), optional<std::string>("runId"), state<Onboarding>("onboarding"));
  // The page names the run "practiceRunId" here, while the other commands use "runId".
  d.add("onboarding_assistant_skip", Mode::Task,
        [](App app, Window caller, std::string run_id, OnboardingHandle service) -> CommandResult<void> {
          if (!from_main_window(caller)) return onboarding_refusal(onboarding::kPracticeUnavailableId);
          return skip_assistant_practice(app, std::move(service), run_id);
        },
        app_handle(), calling_window(), arg<std::string>("practiceRunId"), state<Onboarding>("onboarding"));

  // A missing "requiresSelection" counts as false. The window check is made inside
  // open_practice_run, after the phase and kind are parsed, so bad text is reported first.
  d.add("onboarding_open", Mode::Task,
        [](Window caller, std::string phase, std::string kind, std::optional<std::string> language,
           std::optional<std::string> view, std::optional<bool> requires_selection, OnboardingHandle service) -> CommandResult<json> {
          auto opened = open_practice_run(caller, std::move(service),
                                 PracticeOpenRequest{std::move(phase), std::move(kind), std::move(language), std::move(view),
                                             requires_selection.value_or(false)});
          if (!opened) return onboarding_failure(opened.error());
          return std::move(*opened);
        },
        calling_window(), arg<std::string>("phase"), arg<std::string>("kind"), optional<std::string>("targetLanguage"),
        optional<std::string>("view"), optional<bool>("requiresSelection"), state<Onboarding>("onboarding"));
  d.add("onboarding_action", Mode::Task,
        [](Window caller, std::string run_id, std::string action, std::optional<std::string> text,
           std::optional<std::string> request_id, OnboardingHandle service) -> CommandResult<json> {
          auto done = drive_run(caller, std::move(service), run_id, action, std::move(text), std::move(request_id));
          if (!done) return onboarding_failure(done.error());
          return std::move(*done);
        },
        calling_window(), arg<std::string>("runId"), arg<std::string>("action"), optional<std::string>("text"),
        optional<std::string>("requestId"), state<Onboarding>("onboarding"));
  d.add("onboarding_key_event", Mode::Inline,
        [](Window caller, std::string run_id, std::string code, bool down, bool repeat, OnboardingHandle service) {
          return page_key_event(caller, std::move(service), run_id, code, down, repeat);
        },
        calling_window(), arg<std::string>("runId"), arg<std::string>("code"), arg<bool>("down"), arg<bool>("repeat"),
        state<Onboarding>("onboarding"));
}

}  // namespace parlino::app
