// Keyboard events in the controller: the candidate of a shortcut press, releases, page and dock
// buttons, special keys, and the family decisions of the keyboard engine.
#include "auth/auth_state.h"
#include "core/log.h"
#include "keyboard/state.h"
#include "session/controller.h"
#include "core/time.h"
#include "keyboard/key_names.h"

namespace parlino::session {

using namespace std::chrono_literals;
using platform::hotkey::ShortcutKind;

namespace {

// A hands-free recording can't be stopped by a shortcut press or dock click until its capture has
// run this long, so the bounce of the tap that began it doesn't end it. The comparisons use
// less-than: 299 ms after capture_started_at is ignored, exactly 300 ms counts.
constexpr auto kStopGuard = 300ms;
// How long a press waits for a stored session that the account service could not confirm.
constexpr auto kAccountConfirmBound = 3s;

std::string event_text(ShortcutKind kind, std::string_view phase) {
  return std::string(platform::hotkey::shortcut_kind_name(kind)) + "_" + std::string(phase);
}

// The recording's family: assistant, else translation or voice by its flag.
ShortcutKind recording_family(const ActiveSession& s) {
  // The assistant test comes first, so the translation flag is not consulted for an assistant
  // session.
  if (s.is_assistant()) return ShortcutKind::Assistant;
  return s.translation ? ShortcutKind::Translation : ShortcutKind::Voice;
}

// Gives window and element for a press that came from a WebView, and nothing for other origins. An
// unknown focused element becomes id 0, which capture_page_target refuses, so such a press can't
// begin a page recording on a guessed element.
std::optional<std::pair<std::uint64_t, std::uint64_t>> webview_of(const keyboard::Origin& origin,
                                                                  const std::optional<keyboard::FocusedElement>& focused) {
  if (origin.kind != keyboard::Origin::Kind::WebView) return std::nullopt;
  return std::pair{origin.window, focused ? focused->id : 0};
}

}  // namespace

// A Pressed event yields an unresolved report: its family is provisional and may change as more
// keys join. observed_at is the time of this event, while pressed_at is when the press began;
// ordering against a recording uses pressed_at, the stop guard uses observed_at.
ShortcutPressReport report_of(const keyboard::Pressed& p) {
  return ShortcutPressReport{.continues_press = p.superseded_press_id,
                             .webview_window = webview_of(p.origin, p.focused),
                             .observed_at = from_keyboard(p.at),
                             .pressed_at = from_keyboard(p.started_at),
                             .hotkey = p.keys,
                             .family_id = p.family_id,
                             .press_id = p.press_id,
                             .resolved = false,
                             .family = p.kind};
}

// A decision yields a resolved report, the only kind that handle_resolved_shortcut and
// is_current_voice_stop accept. The fields otherwise match those of a candidate, so both can be
// compared by family_id and press_id.
ShortcutPressReport report_of(const keyboard::ShortcutDecision& d) {
  return ShortcutPressReport{.continues_press = d.superseded_press_id,
                             .webview_window = webview_of(d.origin, d.focused),
                             .observed_at = from_keyboard(d.at),
                             .pressed_at = from_keyboard(d.started_at),
                             .hotkey = d.keys,
                             .family_id = d.family_id,
                             .press_id = d.press_id,
                             .resolved = true,
                             .family = d.kind};
}

// Keeps what identifies the press after the event is gone. observed_at and webview_window are
// dropped: they matter while the report is being handled, not for matching a later release or
// extension.
ShortcutPress ShortcutPress::of(const ShortcutPressReport& r) {
  return ShortcutPress{.continues_press = r.continues_press,
                       .pressed_at = r.pressed_at,
                       .hotkey = r.hotkey,
                       .press_id = r.press_id,
                       .family_id = r.family_id,
                       .resolved = r.resolved,
                       .family = r.family};
}

// ---- shared operations ----

void SessionController::log_keyboard_entry(std::string_view event, std::string_view source, Instant logged_at,
                                           std::string_view outcome, std::string_view reason) {
  // logged_at serves twice: it yields the diagnostic event id, and elapsed_ms is the time from the
  // input itself to this log call. Pass the event's own time, not the current one, or the delay
  // reads as nearly zero.
  log::info(kTarget, "shortcut input reached the session controller",
            {{"operation", "keyboard_controller"},
             {"keyboard_context_id", keyboard_->context_id()},
             {"keyboard_event_id", keyboard_->diagnostic_event_id(to_keyboard(logged_at)).to_string()},
             {"keyboard_source", source},
             {"keyboard_event", event},
             {"keyboard_outcome", outcome},
             {"keyboard_reason", reason},
             {"task_id", active_ ? active_->recording_id : std::string()},
             {"active", active_.has_value()},
             {"elapsed_ms", whole_ms(rt::Clock::now() - logged_at)}});
}

void SessionController::give_up_candidate() {
  if (!pending_press_) return;
  // Raising the mark makes later reports of this family fail the family_id <=
  // last_finalized_press_ tests, so an abandoned candidate can't come back as a resolved press.
  // The maximum keeps the mark from going backwards: with mark 7, giving up family 5 leaves 7, and
  // giving up family 9 makes it 9.
  last_finalized_press_ = std::max(last_finalized_press_, pending_press_->family_id);
  pending_press_.reset();
}

// True when the candidate is the same physical press grown by at least one key. It needs the same
// family_id, a later press_id, more filled slots and each key of the existing press. From {A}, the
// candidate {A, B} extends it; {B, C} does not, although it has more keys.
bool SessionController::extends_shortcut_press(const ShortcutPress& existing, const ShortcutPress& candidate) const {
  if (candidate.family_id != existing.family_id || candidate.press_id <= existing.press_id) return false;
  // Slots are optional and may be empty, so the size of the array says nothing about the number of
  // keys; the filled ones are counted.
  auto count = [](const keyboard::MatchedHotkey& h) {
    return std::count_if(h.slots.begin(), h.slots.end(), [](const auto& k) { return k.has_value(); });
  };
  if (count(candidate.hotkey) <= count(existing.hotkey)) return false;
  for (const auto& key : existing.hotkey.slots) {
    if (!key) continue;
    if (std::find(candidate.hotkey.slots.begin(), candidate.hotkey.slots.end(), key) == candidate.hotkey.slots.end())
      return false;
  }
  return true;
}

// Tells whether a resolved press is the second tap that ends the running hands-free dictation. A
// true result lets handle_resolved_shortcut pass over another family's pending candidate and the
// sign-in check. Assistant sessions, practice recordings and takes that are not yet live don't
// qualify.
bool SessionController::is_current_voice_stop(const ShortcutPressReport& r) const {
  if (!active_ || active_->is_assistant() || active_->capture_state != CaptureState::Live || active_->practice_target)
    return false;
  // If the account revision has changed since the recording began, the press loses its stop status
  // and goes through the ordinary sign-in check.
  if (active_->account_revision != auth_.account_revision()) return false;
  if (!r.resolved || r.family_id <= last_finalized_press_) return false;
  if (r.pressed_at < active_->started_at) return false;
  if (!active_->hands_free) return false;
  // The press that started the recording may resolve after the recording became hands-free.
  // Without this test its own decision would read as the stop.
  if (active_->shortcut_press && active_->shortcut_press->family_id == r.family_id) return false;
  if (r.observed_at - active_->capture_started_at < kStopGuard) return false;
  return r.family == recording_family(*active_);
}

// Logs the refusal and clears the recording attempt. Callers pass report as true for inputs that
// ask for a recording and false for a release, which would otherwise show a failure for merely
// letting go of a key.
void SessionController::record_rejected_sign_in(std::string_view event, std::string_view source, Instant at,
                                                const Error& error, bool report) {
  const auto kind = failure::from_error(error, VoiceFailure::ServiceUnavailable);
  log_keyboard_entry(event, source, at, "rejected", failure::code(kind));
  clear_recording_attempt();
  if (report) report_start_failure(Error(error).context(kind));
}

std::optional<context::TargetContext> SessionController::capture_page_target(
    std::pair<std::uint64_t, std::uint64_t> window) {
  // Zero in either half means the window or element is unknown, so nothing is captured. Callers
  // treat an empty result as a reason not to record, never as permission to use another target.
  if (window.first == 0 || window.second == 0) return std::nullopt;
  // The capture describes what is focused now, which may have moved since the event. Both window
  // and element must match: a press from window 4, element 20 is refused if element 21 of that
  // window is now focused.
  auto target = target_capture_->capture();
  if (!target || target->window_number != window.first || target->binding_id != window.second)
    return std::nullopt;
  return std::move(*target);
}

// ---- the handler ----

rt::Task<void> SessionController::handle_keyboard_event(keyboard::KeyboardEvent event, std::string_view source) {
  PARLINO_DCHECK_SEQUENCE(sequence_);
  // Expiry runs before the running() test, so the test sees the state after any overdue finish has
  // been dealt with.
  voice_finishing_->expire_voice_finish(*this, rt::Clock::now());
  // While a finished dictation is still being worked on, no event reaches the normal routing
  // below. Escape cancels; other events go to the finishing handler, so a new press can't start a
  // session through the usual path meanwhile.
  if (voice_finishing_->running()) {
    if (std::holds_alternative<keyboard::EscapePressed>(event))
      cancel_user_recording(0);
    else
      handle_finishing_keyboard_event(event, source);
    co_return;
  }
  // An unset callback counts as no forced update. The test stands after the finishing branch, so a
  // dictation already being finished still receives its keys.
  if (forced_update_engaged_ && forced_update_engaged_()) co_return;

  // Finds when an input that may start a recording began. Presses and decisions use started_at
  // rather than the event time, because a decision can arrive well after the key went down.
  // Transforms, releases and special keys give no time and pass the permission test.
  std::optional<Instant> entry = std::visit(
      [](const auto& e) -> std::optional<Instant> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, keyboard::Resolved>)
          return e.decision.kind == ShortcutKind::Transforms ? std::nullopt
                                                              : std::optional(from_keyboard(e.decision.started_at));
        else if constexpr (std::is_same_v<E, keyboard::Pressed>)
          return e.kind == ShortcutKind::Transforms ? std::nullopt : std::optional(from_keyboard(e.started_at));
        else if constexpr (std::is_same_v<E, keyboard::DictationClick> || std::is_same_v<E, keyboard::QuickDockClick> ||
                           std::is_same_v<E, keyboard::VoiceDown> || std::is_same_v<E, keyboard::AssistantDown>)
          return from_keyboard(e.at);
        else
          return std::nullopt;
      },
      event);
  // Drops inputs that began before the permission request was completed. If it completed at 10.0
  // s, a press begun at 9.8 s is dropped even when it resolves at 10.1 s, and so is one begun at
  // exactly 10.0 s.
  if (entry && permission_completed_at_ && *entry <= *permission_completed_at_) co_return;

  const bool explicit_entry = std::holds_alternative<keyboard::Pressed>(event) ||
                              std::holds_alternative<keyboard::DictationClick>(event) ||
                              std::holds_alternative<keyboard::QuickDockClick>(event) ||
                              std::holds_alternative<keyboard::VoiceDown>(event) ||
                              std::holds_alternative<keyboard::AssistantDown>(event);
  // Escape is not an explicit entry, so the undo stays open for it: handle_other_input reads
  // cancel_undo_open_ to decide what Escape cancels.
  if (cancel_undo_open_ && explicit_entry) supersede_cancel_undo();

  if (auto* resolved = std::get_if<keyboard::Resolved>(&event)) {
    // The handlers take source as a view and keep it across suspensions, so its text must outlive
    // the whole task.
    co_await handle_resolved_shortcut(report_of(resolved->decision), source);
  } else if (auto* pressed = std::get_if<keyboard::Pressed>(&event)) {
    co_await handle_shortcut_candidate(report_of(*pressed), source);
  } else if (auto* released = std::get_if<keyboard::Released>(&event)) {
    co_await handle_release(*released, source);
  } else if (auto* dock = std::get_if<keyboard::QuickDockClick>(&event)) {
    co_await handle_quick_dock_click(*dock, source);
  } else {
    co_await handle_other_input(std::move(event), source);
  }
}

// B: the candidate of a ShortcutDown.
rt::Task<void> SessionController::handle_shortcut_candidate(ShortcutPressReport report, std::string_view source) {
  // A family that was already decided or given up gets no new candidate. With the mark at 9, a
  // late Pressed of family 9 ends here and can't open a second warm-up for the same press.
  if (report.family_id <= last_finalized_press_) co_return;
  if (keyboard_->onboarding_event_stale(to_keyboard(report.observed_at))) co_return;
  if (!keyboard_->is_shortcut_press_valid(report.press_id, report.family_id)) co_return;
  // A press that began before the current recording did belongs to an earlier moment and must not
  // take that recording over.
  if (active_ && report.pressed_at < active_->started_at) co_return;
  const ShortcutPress press = ShortcutPress::of(report);
  // Within one family only a grown press replaces the candidate, so repeats are ignored. A press
  // of another family gives the old candidate up and cancels its warm-up, which would otherwise
  // keep recording for a press nobody will resolve.
  if (pending_press_) {
    if (pending_press_->family_id == report.family_id) {
      if (!extends_shortcut_press(ShortcutPress::of(*pending_press_), press)) co_return;
    } else {
      give_up_candidate();
      if (active_ && active_->pending_asr_start) cancel_active_session("shortcut_owner_changed");
    }
  }
  // Stored before the checks below, so the candidate stays pending even where no warm-up starts.
  // The resolved decision clears it later.
  pending_press_ = report;
  if (active_) {
    // The warm-up keeps running and takes over the longer press. Release and resolution are
    // matched against shortcut_press, so leaving the shorter one there would make the release of
    // the full shortcut look foreign.
    if (active_->pending_asr_start && active_->shortcut_press && extends_shortcut_press(*active_->shortcut_press, press)) {
      active_->shortcut_press = press;
      active_->hotkey_display = keyboard::shortcut_display(report.hotkey);
    }
    co_return;
  }
  const auto practice = onboarding_->active_target();
  const bool practice_current = practice && onboarding_->is_target_current(*practice);
  // In the prepare phase a matching shortcut is tried out and shown to the practice; no recording
  // begins.
  if (practice_current && practice->phase == onboarding::PracticePhase::Prepare &&
      practice_family(practice->kind) == report.family) {
    co_await apply_prepare_shortcut_try(*practice, press, ShortcutTry::Down);
    co_return;
  }
  // The transforms family makes no recording, so it needs no warm-up.
  if (report.family == ShortcutKind::Transforms) co_return;
  if (practice_current && (practice->phase != onboarding::PracticePhase::Practice || practice->requires_selection))
    co_return;
  // A dictation or translation practice records from its own shortcut, which the press's
  // resolution names: no warm-up that another family could take over starts before it.
  if (practice_current &&
      (practice->kind == onboarding::PracticeKind::Dictation || practice->kind == onboarding::PracticeKind::Translation))
    co_return;
  clear_recording_attempt();
  // These refusals are silent because the press is not decided yet. The resolved decision repeats
  // the sign-in check and reports a failure there, so reporting here would show it twice, or show
  // it for a press that turns out to be something else.
  if (!auth_.require_signed_in() || permission_request_in_flight_ || !audio::permissions::require_authorized())
    co_return;
  std::optional<context::TargetContext> target;
  // A page press must record into the element it came from. If focus has moved, the candidate is
  // given up, which also makes its later resolution stale, so no recording starts elsewhere.
  if (report.webview_window) {
    target = capture_page_target(*report.webview_window);
    if (!target) {
      give_up_candidate();
      co_return;
    }
  }
  // A provisional session: the destination is plain dictation with no output selection, because
  // the family may still change. retarget_warm_up fills these in at resolution. The entry time is
  // when the key went down, not when this handler ran.
  StartRequest request{.entry = report.pressed_at,
                       .destination = Dictation{},
                       .target = std::move(target),
                       .reason = "shortcut_candidate",
                       .selection = std::nullopt,
                       .practice_target = std::nullopt,
                       .press = press};
  // The candidate is given up before the failure is reported, so the decision for the same press
  // is stale and doesn't try to start and fail a second time.
  if (auto started = co_await start_session_with_destination(std::move(request)); !started) {
    give_up_candidate();
    sync_shortcut_context();
    report_start_failure(started.error());
  }
  log::info(kTarget, "shortcut candidate retained locally",
            {{"operation", "keyboard_controller"}, {"keyboard_source", source}, {"family_id", report.family_id}});
}

// C: ShortcutUp.
rt::Task<void> SessionController::handle_release(keyboard::Released release, std::string_view source) {
  const Instant observed = from_keyboard(release.at);
  // A synthetic release abandons the press instead of confirming a tap. A hands-free recording
  // survives it, since it doesn't depend on held keys. Both flags are read before either action,
  // so cancelling the session can't alter the answer for the candidate.
  if (release.synthetic) {
    const bool owner = active_ && active_->shortcut_press && active_->shortcut_press->family_id == release.family_id &&
                       !active_->hands_free;
    const bool candidate = pending_press_ && pending_press_->family_id == release.family_id;
    if (!owner && !candidate) co_return;
    log_keyboard_entry(event_text(release.kind, "up"), source, observed, "accepted", "stale_press_abandoned");
    if (owner) cancel_active_session("release_recovered_after_timeout");
    if (candidate) give_up_candidate();
    co_return;
  }
  // The commit comes before the family branches and may suspend, so each branch looks at active_
  // afresh instead of relying on what was true on entry.
  if (pending_press_ && pending_press_->family_id == release.family_id) co_await commit_pending_recording();
  ShortcutPress press{.continues_press = 0,
                      .pressed_at = from_keyboard(release.started_at),
                      .hotkey = release.keys,
                      .press_id = release.press_id,
                      .family_id = release.family_id,
                      .resolved = true,
                      .family = release.kind};
  if (release.kind == ShortcutKind::Assistant) {
    if (keyboard_->onboarding_event_stale(release.at)) co_return;
    log_keyboard_entry("assistant_up", source, observed, "received", "none");
    if (onboarding_->phase() == onboarding::PracticePhase::Prepare)
      if (co_await handle_onboarding_keyboard(PracticeInput::of(release), press)) co_return;
    // The release must match the recording's press in press_id, family_id and family. If the
    // recording has grown from press 11 to press 12, the release of 11 is not its owner and does
    // nothing here.
    const bool owns = active_ && active_->shortcut_press && active_->shortcut_press->press_id == press.press_id &&
                      active_->shortcut_press->family_id == press.family_id &&
                      active_->shortcut_press->family == press.family && !active_->hands_free;
    if (!owns) co_return;
    // Letting go of the assistant shortcut confirms the take as a tap. On failure the session is
    // cancelled first and then reported, so no unconfirmed take stays active behind the message.
    if (auto confirmed = co_await confirm_tap_recording("assistant_shortcut_up"); !confirmed) {
      log::warn(kTarget, "failed to confirm assistant tap", {{"error", confirmed.error().message()}});
      cancel_active_session("tap_confirm_failed");
      report_start_failure(confirmed.error());
    }
    co_return;
  }
  // Only a practice can use this release. Nothing follows it, so whether the practice took it
  // makes no difference.
  if (release.kind == ShortcutKind::Transforms) {
    (void)co_await handle_onboarding_keyboard(PracticeInput::of(release), press);
    co_return;
  }
  co_await handle_voice_release(release.kind == ShortcutKind::Translation, observed, press, source);
}

// E for UiVoiceUp and UiTranslationUp.
rt::Task<void> SessionController::handle_voice_release(bool translation, Instant at, std::optional<ShortcutPress> press,
                                                       std::string_view source) {
  // Shared by keyboard and button releases. A keyboard release brings its press; a button release
  // brings none, and that difference decides below which recording it may act on.
  const std::string event = translation ? "translation_up" : "voice_up";
  log_keyboard_entry(event, source, at, "received", "none");
  if (keyboard_->onboarding_event_stale(to_keyboard(at))) co_return;
  const auto kind_up = translation ? PracticeInput::Kind::UiTranslationUp : PracticeInput::Kind::UiVoiceUp;
  if (co_await handle_onboarding_keyboard(PracticeInput{.kind = kind_up}, press)) co_return;
  // Being signed out stops a release only when nothing is recording. An active take must still get
  // its release, or it would be left waiting for it.
  if (auto signed_in = auth_.require_signed_in(); !signed_in && !active_) {
    record_rejected_sign_in(event, source, at, signed_in.error(), false);
    co_return;
  }
  const ShortcutKind kind = translation ? ShortcutKind::Translation : ShortcutKind::Voice;
  if (active_) {
    // A recording begun by a shortcut accepts only the release of that same press. One begun
    // without a shortcut accepts only a release without a press and with the same translation
    // flag: a voice button release during a translation take is logged as entry_mismatch.
    bool belongs = false;
    if (active_->shortcut_press) {
      belongs = press && active_->shortcut_press->family == kind && press->press_id == active_->shortcut_press->press_id &&
                press->family_id == active_->shortcut_press->family_id && press->family == active_->shortcut_press->family;
    } else {
      belongs = !press && !active_->is_assistant() && active_->translation == translation;
    }
    if (!belongs) {
      log_keyboard_entry(event, source, at, "ignored", "entry_mismatch");
      co_return;
    }
  }
  co_await commit_pending_recording();
  // Tested after the commit, which may suspend and change the session. A hands-free take goes on
  // with no key held, so a release means nothing to it.
  if (!active_ || active_->hands_free) {
    log_keyboard_entry(event, source, at, "ignored", "no_release_action");
    co_return;
  }
  log_keyboard_entry(event, source, at, "accepted", "latch_recording");
  // The release latches the take instead of ending it; a later press or click is what stops it.
  if (auto confirmed = co_await confirm_tap_recording("shortcut_up"); !confirmed) {
    log::warn(kTarget, "failed to confirm tap on key release", {{"error", confirmed.error().message()}});
    cancel_active_session("tap_confirm_failed");
    report_start_failure(confirmed.error());
  }
}

// D: a quick-dock button.
rt::Task<void> SessionController::handle_quick_dock_click(keyboard::QuickDockClick click, std::string_view) {
  static constexpr std::string_view kEvents[] = {"voice_down", "translation_down", "assistant_down"};
  const std::string_view event = kEvents[std::min<std::uint8_t>(click.action, 2)];
  const Instant at = from_keyboard(click.at);
  constexpr std::string_view source = "quick_dock";
  log_keyboard_entry(event, source, at, "received", "none");
  if (!active_) {
    // During a current practice the dock buttons start nothing, so an ordinary recording can't run
    // alongside the exercise.
    if (auto target = onboarding_->active_target(); target && onboarding_->is_target_current(*target)) {
      log_keyboard_entry(event, source, at, "ignored", "busy");
      co_return;
    }
    shortcuts_enabled_ = true;
    if (auto signed_in = auth_.require_signed_in(); !signed_in) {
      record_rejected_sign_in(event, source, at, signed_in.error(), true);
      co_return;
    }
    if (click.action == 2) {
      co_await handle_assistant_hotkey(std::nullopt, at, source);
      co_return;
    }
    if (!authorize_recording_entry(at)) co_return;
    if (auto started = co_await start_session_for(at, Dictation{}, std::nullopt,
                                         click.action == 1 ? "translation_shortcut" : "dictation_click", std::nullopt);
        !started) {
      log::error(kTarget, "failed to start a recording from the Quick Dock", {{"error", started.error().message()}});
      report_start_failure(started.error());
    } else if (active_) {
      // No key is held after a dock click, so no release will follow; the take is hands-free from
      // the start. The active_ test is needed because a start that returned without error is not
      // proof that a session exists.
      active_->hands_free = true;
      show_hands_free_hint(active_->hotkey_display);
      log_keyboard_entry(event, source, at, "accepted", "latch_recording");
    }
    co_return;
  }
  // Only the button of the running mode stops the take. For a translation take, kind is 1: action
  // 0 is ignored, action 1 is ignored at 200 ms and stops it at 300 ms. A take that is not
  // hands-free ignores the dock altogether.
  const std::uint8_t kind = active_->is_assistant() ? 2 : (active_->translation ? 1 : 0);
  if (!active_->hands_free || at - active_->capture_started_at < kStopGuard || kind != click.action) {
    log_keyboard_entry(event, source, at, "ignored", "already_recording");
    co_return;
  }
  log_keyboard_entry(event, source, at, "accepted", "stop_recording");
  co_await finish_active("quick_dock", false);
}

// E: every other kind.
rt::Task<void> SessionController::handle_other_input(keyboard::KeyboardEvent event, std::string_view source) {
  // Must come before the candidate is given up and the session cancelled below. When it accepts
  // the conflict, the warm-up whose keys were already released is kept and neither of those steps
  // runs.
  if (auto* conflict = std::get_if<keyboard::ChordConflict>(&event)) {
    if (co_await confirm_released_warm_up_on_conflict(from_keyboard(conflict->at))) co_return;
  }
  const bool gives_up = std::holds_alternative<keyboard::WebViewPressCancelled>(event) ||
                        std::holds_alternative<keyboard::EscapePressed>(event) ||
                        std::holds_alternative<keyboard::ChordConflict>(event);
  // These three end the press, so its later resolution must not start anything. Enter and a
  // binding hold leave the candidate as it is.
  if (gives_up) give_up_candidate();
  const bool explicit_entry = std::holds_alternative<keyboard::DictationClick>(event) ||
                              std::holds_alternative<keyboard::VoiceDown>(event) ||
                              std::holds_alternative<keyboard::AssistantDown>(event);
  // A buffered warm-up is only provisional. Without this cancel it would count as an active
  // recording, and a dictation click, for example, would be turned away as busy.
  if (explicit_entry && active_ && active_->capture_state == CaptureState::Buffered)
    cancel_active_session("explicit_recording_entry");
  // Entries are recorded before the practice sees them; a voice release goes through its handler.
  if (!explicit_entry && !std::holds_alternative<keyboard::VoiceUp>(event))
    if (co_await handle_onboarding_keyboard(PracticeInput::of(event), std::nullopt)) co_return;

  if (std::holds_alternative<keyboard::EscapePressed>(event)) {
    // Escape goes to the recording or the open undo first, and closes the assistant only when
    // there is neither, so one key press never does both.
    if (active_ || cancel_undo_open_)
      cancel_user_recording(0);
    else
      assistant_->close_on_escape();
    co_return;
  }
  if (auto* enter = std::get_if<keyboard::EnterPressed>(&event)) {
    // Enter with Shift is not signalled.
    if (!enter->shift) keyboard_->signal_enter();
    co_return;
  }
  if (auto* conflict = std::get_if<keyboard::ChordConflict>(&event)) {
    // Another key during a held shortcut means the user is typing a different combination, so the
    // take is dropped. In a hands-free take the keyboard is free for typing and the conflict is
    // ignored.
    if (active_ && !active_->hands_free) {
      log::info(kTarget, "warm-up cancelled by a non-registered key",
                {{"operation", "hotkey"},
                 {"hotkey_event", "combo_cancel"},
                 {"session_id", active_->recording_id},
                 {"elapsed_ms", whole_ms(from_keyboard(conflict->at) - active_->capture_started_at)},
                 {"recording_persisted", active_->capture_state == CaptureState::Live}});
      cancel_active_session("shortcut_chord");
    }
    co_return;
  }
  if (std::holds_alternative<keyboard::BindingHold>(event)) co_return;
  if (auto* cancelled = std::get_if<keyboard::WebViewPressCancelled>(&event)) {
    // Acts only on a held dictation aimed at the window that lost the press; hands-free takes,
    // assistant sessions and other targets go on.
    if (active_ && !active_->is_assistant() && active_->target && active_->target->window_number == cancelled->window &&
        !active_->hands_free) {
      log::info(kTarget, "native WebView lost focus during held dictation; recording cancelled",
                {{"hwnd", cancelled->window}});
      // A buffered warm-up has nothing worth keeping and is cancelled; a take past that stage is
      // finished so the speech is not simply thrown away.
      if (active_->capture_state == CaptureState::Buffered)
        cancel_active_session("focus_loss");
      else
        co_await finish_active("focus_loss", true);
    }
    co_return;
  }
  if (auto* up = std::get_if<keyboard::VoiceUp>(&event)) {
    co_await handle_voice_release(false, from_keyboard(up->at), std::nullopt, source);
    co_return;
  }

  // The entries: DictationClick, UiVoiceDown, UiAssistant.
  std::string_view name;
  // Used for logging only; the calls that start work still receive source.
  std::string_view record_source = source;
  Instant at{};
  if (auto* click = std::get_if<keyboard::DictationClick>(&event)) {
    name = "dictation_click";
    record_source = "composer_button";
    at = from_keyboard(click->at);
  } else if (auto* down = std::get_if<keyboard::VoiceDown>(&event)) {
    name = "voice_down";
    at = from_keyboard(down->at);
  } else if (auto* assistant = std::get_if<keyboard::AssistantDown>(&event)) {
    name = "assistant_down";
    at = from_keyboard(assistant->at);
  } else {
    // Ends the remaining kinds. Past this branch the event holds one of the three entries, which
    // the unconditional std::get further down relies on.
    co_return;
  }
  log_keyboard_entry(name, record_source, at, "received", "none");
  if (keyboard_->onboarding_event_stale(to_keyboard(at))) co_return;
  if (co_await handle_onboarding_keyboard(PracticeInput::of(event), std::nullopt)) co_return;
  if (auto signed_in = auth_.require_signed_in(); !signed_in && !active_) {
    record_rejected_sign_in(name, record_source, at, signed_in.error(), true);
    co_return;
  }
  if (std::holds_alternative<keyboard::AssistantDown>(event)) {
    co_await handle_assistant_hotkey(std::nullopt, at, source);
    co_return;
  }

  if (std::holds_alternative<keyboard::VoiceDown>(event)) {
    // Voice down works as a toggle for a hands-free dictation. The test must precede the general
    // active_ test below, which would ignore the second press as already recording.
    if (active_ && active_->hands_free && !active_->is_assistant() && !active_->translation) {
      log_keyboard_entry(name, record_source, at, "accepted", "stop_recording");
      co_await finish_active("shortcut_down", false);
      co_return;
    }
    shortcuts_enabled_ = true;
    keyboard_->set_hotkey_enabled(shortcuts_enabled_);
    if (active_) {
      log_keyboard_entry(name, record_source, at, "ignored", "already_recording");
      co_return;
    }
    if (!authorize_recording_entry(at)) co_return;
    if (auto started = co_await start_session_for(at, Dictation{}, std::nullopt, "shortcut_down", std::nullopt); !started) {
      log::error(kTarget, "failed to start voice session", {{"error", started.error().message()}});
      report_start_failure(started.error());
    }
    co_return;
  }

  auto& click = std::get<keyboard::DictationClick>(event);
  if (active_) {
    log_keyboard_entry(name, record_source, at, "rejected", "busy");
    voice_bar_->set_notice("capsuleNotice.hintBusy");
    co_return;
  }
  shortcuts_enabled_ = true;
  // The click names the element its button belongs to. The target is captured before authorization
  // and passed on to the session, so the recording is tied to that element or doesn't start.
  auto target = capture_page_target({click.window, click.element});
  if (!target) {
    log_keyboard_entry(name, record_source, at, "rejected", "target_changed");
    log::warn(kTarget, "dictation button target changed before recording; click ignored");
    co_return;
  }
  if (!authorize_recording_entry(at)) co_return;
  if (auto started = co_await start_session_for(at, Dictation{}, std::move(target), "dictation_click", std::nullopt); !started) {
    log::error(kTarget, "failed to start dictation capsule from composer", {{"error", started.error().message()}});
    report_start_failure(started.error());
  } else if (active_) {
    // The click leaves no key or button held, so the take must run hands-free or no later release
    // would latch it.
    active_->hands_free = true;
    show_hands_free_hint(active_->hotkey_display);
  }
}

// ---- family decisions ----

rt::Task<void> SessionController::handle_resolved_shortcut(ShortcutPressReport r, std::string_view source) {
  PARLINO_DCHECK_SEQUENCE(sequence_);
  // A decision is stale if its family is already settled, practice has moved on, the engine no
  // longer recognizes the press, or the press began before the current recording.
  const bool stale = !r.resolved || r.family_id <= last_finalized_press_ ||
                     keyboard_->onboarding_event_stale(to_keyboard(r.observed_at)) ||
                     !keyboard_->is_shortcut_press_valid(r.press_id, r.family_id) ||
                     (active_ && r.pressed_at < active_->started_at);
  if (stale) {
    // A stale decision must still clean up after its own candidate, since no other decision will
    // come for it. Only a buffered warm-up is cancelled; a confirmed take stays.
    if (pending_press_ && pending_press_->family_id == r.family_id) {
      give_up_candidate();
      if (active_ && active_->capture_state == CaptureState::Buffered) cancel_active_session("shortcut_resolution_stale");
    }
    co_return;
  }
  // Must be worked out before last_finalized_press_ is raised below. is_current_voice_stop refuses
  // families at or below the mark, so after family 9 sets it to 9 the same press would fail as 9
  // <= 9 and never qualify as a stop.
  const bool stop = is_current_voice_stop(r);
  // A decision for one family must not consume the candidate of another. Stopping the running take
  // is the exception.
  if (!stop && pending_press_ && pending_press_->family_id != r.family_id) co_return;
  pending_press_.reset();
  // From here the family is settled: any further candidate or decision with this family_id is
  // dropped, so one press acts once.
  last_finalized_press_ = r.family_id;
  const ShortcutPress press = ShortcutPress::of(r);

  if (r.family == ShortcutKind::Transforms) {
    log_keyboard_entry("transforms_down", source, r.observed_at, "received", "resolved");
    if (active_) {
      // The press may have started a warm-up before it turned out to be a transforms shortcut;
      // that warm-up is cancelled. active_ is then tested again, and a recording that remains
      // belongs to something else, so the user sees the busy hint.
      if (active_->pending_asr_start && active_->shortcut_press && active_->shortcut_press->family_id == r.family_id)
        cancel_active_session("tool_shortcut_resolved");
      if (active_) {
        voice_bar_->set_notice("capsuleNotice.hintBusy");
        co_return;
      }
    }
    if (co_await handle_onboarding_transforms_shortcut(press)) {
      sync_shortcut_context();
      co_return;
    }
    log::info("parlino_client::transforms", "transforms hotkey ignored; use assistant insert/reply");
    sync_shortcut_context();
    co_return;
  }

  std::string_view event = r.family == ShortcutKind::Assistant ? "assistant_down"
                           : r.family == ShortcutKind::Translation ? "translation_down"
                                                                   : "voice_down";
  const std::string_view record_source =
      r.webview_window && r.family != ShortcutKind::Assistant ? std::string_view("webview") : source;
  log_keyboard_entry(event, record_source, r.observed_at, "received", "resolved");
  if (onboarding_->phase() == onboarding::PracticePhase::Prepare)
    if (co_await handle_onboarding_keyboard(PracticeInput::of_resolved(r), press)) co_return;

  // The press already owns the running session, usually its own warm-up, so this decision settles
  // that session instead of starting or stopping one. A different press_id is accepted only as an
  // extension; otherwise the session is cancelled.
  if (active_ && active_->shortcut_press && active_->shortcut_press->family_id == r.family_id) {
    const bool same_press = active_->shortcut_press->press_id == r.press_id;
    if (!same_press && !extends_shortcut_press(*active_->shortcut_press, press)) {
      cancel_active_session("shortcut_resolution_rejected");
      co_return;
    }
    // Until the transcription start is no longer pending, the session can still be given the mode
    // of the decided family. The call may cancel the session, hence the new active_ test after it.
    if (active_->pending_asr_start) co_await handle_extended_shortcut(press, r.observed_at, source);
    // E: after the owner's decision.
    if (active_) {
      if (active_->hands_free) {
        // The first tap can resolve after the take became hands-free. Treating that late decision
        // as a second tap would end the recording the same tap began.
        log::info(kTarget, "prefix resolve for the active take is not a stop toggle",
                  {{"operation", "hotkey"}, {"hotkey_event", "same_press_resolve_ignored"}, {"family_id", r.family_id}});
      } else if (!(active_->shortcut_press && keyboard_->family_keys_held(active_->shortcut_press->hotkey)) &&
                 active_->capture_state == CaptureState::Buffered) {
        // The keys are already up and the take is still buffered, so the release came before the
        // decision and no other will follow to confirm it. If the keys are still held, the
        // confirmation is left to the release.
        if (auto confirmed = co_await confirm_tap_recording("prefix_resolved_after_release"); !confirmed) {
          cancel_active_session("prefix_commit_failed");
          report_start_failure(confirmed.error());
        }
      }
    }
    sync_shortcut_context();
    co_return;
  }

  if (co_await handle_onboarding_keyboard(PracticeInput::of_resolved(r), press)) co_return;
  // A press that stops the current dictation skips the account check, so a recording can be ended
  // even when the session can't be confirmed.
  if (!stop) {
    if (auto signed_in = auth_.require_signed_in(); !signed_in) {
      // A stored session the service could not confirm is checked once more for the press, so that
      // the first press after the service is back records.
      const auto kind = failure::from_error(signed_in.error(), VoiceFailure::ServiceUnavailable);
      // A real need to sign in fails at once because the second operand is then not evaluated.
      // Other failures wait up to kAccountConfirmBound, 3 s, for the stored session to be
      // confirmed, and are reported if it is not.
      if (kind == VoiceFailure::SignInRequired || !co_await auth::confirm_unreachable_session(auth_, kAccountConfirmBound)) {
        report_start_failure(Error(signed_in.error()).context(kind));
        co_return;
      }
    }
  }
  if (r.family == ShortcutKind::Assistant) {
    co_await handle_assistant_hotkey(press, r.pressed_at, source);
    sync_shortcut_context();
    co_return;
  }
  if (!active_) {
    std::optional<context::TargetContext> target;
    if (r.webview_window) {
      target = capture_page_target(*r.webview_window);
      // Focus left the element the press came from, so nothing is recorded.
      if (!target) co_return;
    }
    shortcuts_enabled_ = true;
    if (!authorize_recording_entry(r.pressed_at)) co_return;
    // A practice that wants this family takes the press in place of an ordinary dictation, after
    // the same recording authorization.
    if (auto practice = practice_for_press(r.family)) {
      co_await start_onboarding_recording(std::move(*practice), r.pressed_at, press);
      sync_shortcut_context();
      co_return;
    }
    if (auto started = co_await start_session_for(r.pressed_at, Dictation{}, std::move(target),
                                         r.family == ShortcutKind::Translation ? "translation_shortcut" : "shortcut_down",
                                         press);
        !started)
      report_start_failure(started.error());
    sync_shortcut_context();
    co_return;
  }
  if (active_->hands_free) {
    // For a capture started at 10.0 s, a press seen at 10.2 s is a bounce. At 10.5 s it finishes
    // the take if its family matches; a voice press during a translation take is logged as
    // mode_locked and changes nothing.
    const auto d = r.observed_at - active_->capture_started_at;
    if (d < kStopGuard) {
      log::info(kTarget, "second tap ignored as a bounce",
                {{"operation", "hotkey"}, {"hotkey_event", "repeat_press_ignored"}, {"elapsed_ms", whole_ms(d)}});
    } else if (r.family != recording_family(*active_)) {
      log_keyboard_entry(event, record_source, r.observed_at, "ignored", "mode_locked");
    } else {
      co_await finish_active("resolved_shortcut_down", false);
    }
  }
  sync_shortcut_context();
}

// Turns the running warm-up into what the decided shortcut asks for. active_ must hold a session
// on entry, as it is dereferenced without a test; the caller checks this.
rt::Task<void> SessionController::handle_extended_shortcut(ShortcutPress press, Instant at, std::string_view source) {
  if (press.family == ShortcutKind::Assistant && !active_->is_assistant()) {
    co_await handle_assistant_hotkey(std::move(press), at, source);
    co_return;
  }
  if (auto retargeted = co_await retarget_warm_up(press); !retargeted) {
    // A warm-up that can't take its new mode is cancelled, not left running as plain dictation. A
    // missing translation language then gets its own notice card, which tells the user what to
    // choose; other errors are reported as start failures.
    cancel_active_session("extended_shortcut_rejected");
    const auto* message = retargeted.error().find<locale::LocalizedMessage>();
    if (message && message->id() == kChooseTranslationLanguageFirst)
      voice_bar_->show_notice_card_replacing(voice_bar::kNoticeTranslationLanguage, "translation_language_required");
    else
      report_start_failure(retargeted.error());
  }
  co_return;
}

rt::Task<Result<void>> SessionController::retarget_warm_up(ShortcutPress press) {
  // The assistant family keeps the session's destination and has no output selection or
  // translation, so no settings are read. active_ must hold a session here.
  if (press.family == ShortcutKind::Assistant)
    co_return update_pending_destination(active_->destination, std::nullopt, false, press);
  // Settings are read when the press is decided, so the take follows the values in force now. An
  // error returns before the session is touched, and the caller cancels the warm-up.
  Result<output_mode::OutputSettings> read_back = co_await read_output_settings();
  const auto settings = PARLINO_CO_TRY(std::move(read_back));
  const bool translation = press.family == ShortcutKind::Translation;
  // Each family has its own cleanup switch. Translation with cleanup on gives CleanupTranslate,
  // with it off RawTranslate; voice with cleanup on gives SmartCleanup, with it off Raw.
  const OutputMode mode = translation ? (settings.translation_shortcut_cleanup_enabled ? OutputMode::CleanupTranslate
                                                                                       : OutputMode::RawTranslate)
                                      : (settings.voice_cleanup_enabled ? OutputMode::SmartCleanup : OutputMode::Raw);
  // The selection is checked before the session is updated, so a mode that can't go with the
  // target language leaves the destination unchanged and reaches the caller as an error.
  auto selection = PARLINO_CO_TRY(OutputSelection::create(mode, settings.target_language));
  co_return update_pending_destination(Dictation{}, std::move(selection), translation, press);
}

}  // namespace parlino::session
