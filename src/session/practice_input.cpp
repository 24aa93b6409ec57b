// The onboarding practice's input: which keyboard inputs a practice run consumes, the shortcut try
// of its prepare step with the keys shown as held, and the transforms practice's rewrite.
#include "core/log.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "keyboard/state.h"
#include "session/controller.h"
#include "platform/shortcut_detect.h"

namespace parlino::session {

namespace {

using onboarding::PracticeKind;
using onboarding::PracticePhase;
using platform::hotkey::ShortcutKind;
using Kind = PracticeInput::Kind;

}  // namespace

// Names the shortcut family whose presses count for a practice. The shortcut try compares a
// press's family with this result, so a new practice kind needs its case here and in practice_of,
// which maps the other way. A value outside the four enumerators falls through to Voice.
ShortcutKind practice_family(PracticeKind kind) {
  switch (kind) {
    case PracticeKind::Dictation: return ShortcutKind::Voice;
    case PracticeKind::Translation: return ShortcutKind::Translation;
    case PracticeKind::Assistant: return ShortcutKind::Assistant;
    case PracticeKind::Transforms: return ShortcutKind::Transforms;
  }
  return ShortcutKind::Voice;
}

namespace {

// Inverse of practice_family. The shortcut try calls it only after the press's family has matched
// the practice, so there it gives back the target's own kind.
PracticeKind practice_of(ShortcutKind family) {
  switch (family) {
    case ShortcutKind::Voice: return PracticeKind::Dictation;
    case ShortcutKind::Translation: return PracticeKind::Translation;
    case ShortcutKind::Assistant: return PracticeKind::Assistant;
    case ShortcutKind::Transforms: return PracticeKind::Transforms;
  }
  return PracticeKind::Dictation;
}

// A target whose page shows the keys held for its shortcut.
bool detecting(const onboarding::PracticeTarget& target) {
  // Transforms is left out, so sync_detect_held_keys and apply_detect_binding_hold publish an
  // empty key list for such a target.
  return target.view == "shortcut" && target.phase == PracticePhase::Prepare && target.kind != PracticeKind::Transforms;
}

locale::LocalizedMessage message(std::string_view id) { return locale::LocalizedMessage(std::string(id)); }

// The practice's reading of an input: what starts, ends or resets its shortcut try.
enum class TryStep : std::uint8_t { None, Down, Up, Reset };

// Reset inputs are tested before the practice kind, so they end a try of whichever practice is
// open. Below that, an input that belongs to another practice gives None: a UiVoiceDown during the
// translation practice leaves its try as it was.
TryStep try_step(PracticeKind kind, const PracticeInput& input) {
  if (input.kind == Kind::WebviewFocusChanged || input.kind == Kind::EscapeDown || input.kind == Kind::ShortcutCancelled)
    return TryStep::Reset;
  switch (kind) {
    case PracticeKind::Dictation:
      if (input.kind == Kind::WebviewVoiceDown || input.kind == Kind::UiVoiceDown) return TryStep::Down;
      if (input.kind == Kind::UiVoiceUp) return TryStep::Up;
      break;
    case PracticeKind::Translation:
      if (input.kind == Kind::WebviewTranslationDown || input.kind == Kind::UiTranslationDown) return TryStep::Down;
      if (input.kind == Kind::UiTranslationUp) return TryStep::Up;
      break;
    case PracticeKind::Assistant:
      // UiAssistant carries no family, so its kind alone decides. ShortcutUp is shared by several
      // families, hence the family test on the release.
      if (input.kind == Kind::UiAssistant) return TryStep::Down;
      if (input.kind == Kind::ShortcutUp && input.family == ShortcutKind::Assistant) return TryStep::Up;
      break;
    case PracticeKind::Transforms:
      // A transforms press can arrive as a resolved decision or as a plain press. If both come for
      // one press, the second finds the try already held and is ignored by
      // apply_prepare_shortcut_try.
      if ((input.kind == Kind::FamilyResolved || input.kind == Kind::ShortcutDown) &&
          input.family == ShortcutKind::Transforms)
        return TryStep::Down;
      if (input.kind == Kind::ShortcutUp && input.family == ShortcutKind::Transforms) return TryStep::Up;
      break;
  }
  return TryStep::None;
}

// Empty slots are skipped and '+' goes only between texts: slots holding A, nothing and B give
// "A+B", and three empty slots give an empty string.
std::string canonical_of(const std::array<std::optional<platform::hotkey::HotkeyKey>, 3>& keys) {
  std::string text;
  for (const auto& key : keys) {
    if (!key) continue;
    if (!text.empty()) text += '+';
    text += key->canonical();
  }
  return text;
}

}  // namespace

// The branches are chosen at compile time from the event's type. An event type without a branch
// becomes a default-constructed PracticeInput instead of a compile error, so a newly added event
// goes unnoticed here until it gets its own branch.
PracticeInput PracticeInput::of(const keyboard::KeyboardEvent& event) {
  return std::visit(
      [](const auto& e) -> PracticeInput {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, keyboard::Resolved>) {
          return of_resolved(report_of(e.decision));
        } else if constexpr (std::is_same_v<E, keyboard::Pressed>) {
          // Only the transforms practice starts a try on ShortcutDown. The other practices start
          // on the kinds made from a resolved decision or from the VoiceDown and AssistantDown
          // events.
          return PracticeInput{.kind = Kind::ShortcutDown, .family = e.kind};
        } else if constexpr (std::is_same_v<E, keyboard::Released>) {
          // try_step looks for the voice and translation releases under kinds of their own; the
          // remaining families share ShortcutUp and are told apart by the family field.
          if (e.kind == ShortcutKind::Voice) return PracticeInput{.kind = Kind::UiVoiceUp};
          if (e.kind == ShortcutKind::Translation) return PracticeInput{.kind = Kind::UiTranslationUp};
          return PracticeInput{.kind = Kind::ShortcutUp, .family = e.kind};
        } else if constexpr (std::is_same_v<E, keyboard::WebViewPressCancelled>) {
          // The window is kept because handle_onboarding_keyboard cancels a recording only when
          // the window that lost focus is the one its practice runs in.
          return PracticeInput{.kind = Kind::WebviewFocusChanged, .window = e.window};
        } else if constexpr (std::is_same_v<E, keyboard::VoiceDown>) {
          return PracticeInput{.kind = Kind::UiVoiceDown};
        } else if constexpr (std::is_same_v<E, keyboard::VoiceUp>) {
          return PracticeInput{.kind = Kind::UiVoiceUp};
        } else if constexpr (std::is_same_v<E, keyboard::AssistantDown>) {
          return PracticeInput{.kind = Kind::UiAssistant};
        } else if constexpr (std::is_same_v<E, keyboard::EscapePressed>) {
          return PracticeInput{.kind = Kind::EscapeDown};
        } else if constexpr (std::is_same_v<E, keyboard::ChordConflict>) {
          return PracticeInput{.kind = Kind::ShortcutCancelled};
        } else if constexpr (std::is_same_v<E, keyboard::BindingHold>) {
          return PracticeInput{.kind = Kind::BindingHolds, .family = e.kind, .binding = e.binding, .held = e.held};
        } else {
          return PracticeInput{};
        }
      },
      event);
}

// A press that came through a web view window gets the Webview kind, others the Ui kind; try_step
// treats the two alike as the start of a try. Assistant and transforms have one kind for both
// origins.
PracticeInput PracticeInput::of_resolved(const ShortcutPressReport& report) {
  const bool page = report.webview_window.has_value();
  switch (report.family) {
    case ShortcutKind::Voice: return PracticeInput{.kind = page ? Kind::WebviewVoiceDown : Kind::UiVoiceDown};
    case ShortcutKind::Translation:
      return PracticeInput{.kind = page ? Kind::WebviewTranslationDown : Kind::UiTranslationDown};
    case ShortcutKind::Assistant: return PracticeInput{.kind = Kind::UiAssistant};
    case ShortcutKind::Transforms: return PracticeInput{.kind = Kind::FamilyResolved, .family = ShortcutKind::Transforms};
  }
  return PracticeInput{};
}

// True means the practice has consumed the input, false leaves it to the caller. The order
// matters: an active recording is looked at first, then whether the target is still current, then
// its phase, and only a current target in its remaining phase reaches the shortcut try.
rt::Task<bool> SessionController::handle_onboarding_keyboard(PracticeInput input, std::optional<ShortcutPress> press) {
  std::optional<onboarding::PracticeTarget> recording;
  if (active_) {
    // A session without a practice target is an ordinary recording, so its keys are not the
    // practice's to take.
    if (!active_->practice_target) co_return false;
    recording = active_->practice_target;
  }
  // Tested before the active target is looked up, so losing focus ends the practice recording even
  // when no target is active any more.
  if (input.kind == Kind::WebviewFocusChanged && recording && input.window == recording->window_identity) {
    cancel_active_session("onboarding_focus_lost");
    co_return true;
  }
  const auto target = onboarding_->active_target();
  if (!target) co_return false;
  if (!onboarding_->is_target_current(*target)) {
    // The target has gone stale: its recording is cancelled, and a try still held is dropped
    // together with the voice bar and the keys' "down" state on the page.
    if (recording) cancel_active_session("onboarding_left");
    if (shortcut_try_target_) {
      shortcut_try_target_.reset();
      prepared_shortcut_try_.reset();
      voice_bar_->hide();
      onboarding_->publish(*target, std::nullopt, "shortcut_reset", std::nullopt, std::nullopt);
    }
    // The active target is read again after the cancel and publish above. The input is swallowed
    // only if that same target is still active and focused for the same signed-in account.
    co_return target->account_revision == auth_.account_revision() && auth_.require_signed_in() &&
           onboarding_->active_target() == target && onboarding_->target_is_focused(*target);
  }
  // During the practice itself the shortcut has to work as usual, so the input goes back to the
  // caller. Once the practice is complete the input is swallowed and starts nothing.
  if (target->phase == PracticePhase::Practice) co_return false;
  if (target->phase == PracticePhase::Complete) co_return true;

  // A hold report only changes the keys shown on the page; it neither starts nor ends a try.
  if (input.kind == Kind::BindingHolds) {
    apply_detect_binding_hold(*target, input.family, input.binding, input.held);
    co_return true;
  }
  // A press that continues the try's press in another family means the user went on to a different
  // shortcut. Example: press 7 began a dictation try, then press 8 arrives with continues_press 7
  // and family Translation. try_step would read that as None and leave the try held, so it is
  // reset here first.
  if (press && press->continues_press != 0 && prepared_shortcut_try_ &&
      press->continues_press == prepared_shortcut_try_->press_id && press->family != practice_family(target->kind)) {
    co_await apply_prepare_shortcut_try(*target, press, ShortcutTry::Reset);
    co_return true;
  }
  switch (try_step(target->kind, input)) {
    case TryStep::Down:
      co_await apply_prepare_shortcut_try(*target, press, ShortcutTry::Down);
      sync_detect_held_keys(*target);
      break;
    case TryStep::Up:
      co_await apply_prepare_shortcut_try(*target, press, ShortcutTry::Up);
      sync_detect_held_keys(*target);
      break;
    case TryStep::Reset: co_await apply_prepare_shortcut_try(*target, press, ShortcutTry::Reset); break;
    case TryStep::None: break;
  }
  co_return true;
}

// Keeps shortcut_try_target_ (the run) and prepared_shortcut_try_ (its press) in step: they are
// set together on Down and cleared together by end_try. The target and press are taken by value so
// that the coroutine has its own copies across its wait.
rt::Task<void> SessionController::apply_prepare_shortcut_try(onboarding::PracticeTarget target,
                                                             std::optional<ShortcutPress> press, ShortcutTry mode) {
  const bool owns = shortcut_try_target_ == target.run_id;
  auto end_try = [&](std::string_view event) {
    shortcut_try_target_.reset();
    prepared_shortcut_try_.reset();
    voice_bar_->hide();
    onboarding_->publish(target, std::nullopt, event, std::nullopt, std::nullopt);
  };
  switch (mode) {
    case ShortcutTry::Down: {
      if (!press) co_return;
      // One try at a time: a further Down is ignored unless it continues the held press. With
      // press 7 held, press 8 is dropped when its continues_press is 0 and replaces press 7 when
      // it is 7.
      if (shortcut_try_target_ &&
          !(press->continues_press != 0 && prepared_shortcut_try_ && press->continues_press == prepared_shortcut_try_->press_id))
        co_return;
      if (press->family != practice_family(target.kind)) co_return;
      // Stored before the wait below, so an input handled meanwhile already finds the try held.
      shortcut_try_target_ = target.run_id;
      prepared_shortcut_try_ = press;
      auto shown = co_await prepare_configured_hotkey(practice_of(press->family));
      onboarding_->record_shortcut(target, shown ? std::move(shown) : std::optional(press->hotkey.canonical()));
      onboarding_->publish(target, std::nullopt, "shortcut_down", std::nullopt, std::nullopt);
      co_return;
    }
    case ShortcutTry::Up: {
      // Only the release of the very press that began the try ends it: press id, family id and
      // family must all agree, or both sides must be without a press. With press 7 held, a release
      // of press 8 changes nothing, nor does one for another run.
      const bool same = (!prepared_shortcut_try_ && !press) ||
                        (prepared_shortcut_try_ && press && prepared_shortcut_try_->press_id == press->press_id &&
                         prepared_shortcut_try_->family_id == press->family_id &&
                         prepared_shortcut_try_->family == press->family);
      if (same && owns) end_try("shortcut_up");
      co_return;
    }
    // Unlike Up, a reset asks neither for a matching press nor for an owned try; it clears, hides
    // the voice bar and publishes even when no try was held.
    case ShortcutTry::Reset: end_try("shortcut_reset"); co_return;
  }
}

// Asks the keyboard state which keys are down now instead of counting events, and looks only at
// the first binding configured for the practice's family. The list is published in every case, so
// a page that no longer detects, or has no binding, gets an empty one.
void SessionController::sync_detect_held_keys(const onboarding::PracticeTarget& target) {
  std::vector<std::string> held;
  if (detecting(target)) {
    if (auto bindings = keyboard::configured_hotkeys()) {
      const auto& list = target.kind == PracticeKind::Dictation     ? bindings->voice
                         : target.kind == PracticeKind::Translation ? bindings->translation
                                                                    : bindings->assistant;
      // front() on an empty list would be undefined behaviour.
      if (!list.empty())
        for (const auto& key : list.front().keys())
          if (keyboard::key_is_down_code(key.physical_code())) held.push_back(key.canonical());
    }
  }
  onboarding_->publish_held_keys(target, std::move(held));
}

void SessionController::apply_detect_binding_hold(
    const onboarding::PracticeTarget& target, platform::hotkey::ShortcutKind family,
    const std::array<std::optional<platform::hotkey::HotkeyKey>, 3>& binding,
    const std::array<std::optional<platform::hotkey::HotkeyKey>, 3>& held) {
  if (!detecting(target)) {
    onboarding_->publish_held_keys(target, {});
    return;
  }
  // A hold of another family returns without publishing, so the keys already shown for this
  // practice stay.
  if (practice_family(target.kind) != family) return;
  std::vector<std::string> held_texts;
  for (const auto& key : held)
    if (key) held_texts.push_back(key->canonical());
  onboarding_->publish_held_keys(target,
                                 platform::shortcut_detect::visible_held_members(canonical_of(binding), held_texts));
}

// Returns false unless the current practice is transforms, leaving the shortcut to the caller. In
// Prepare the press only feeds the shortcut try, in Complete it is swallowed, and otherwise the
// pending selection is rewritten and the outcome published.
rt::Task<bool> SessionController::handle_onboarding_transforms_shortcut(std::optional<ShortcutPress> press) {
  const auto target = onboarding_->active_target();
  if (!target || target->kind != PracticeKind::Transforms || !onboarding_->is_target_current(*target)) co_return false;
  if (target->phase == PracticePhase::Prepare) {
    co_await apply_prepare_shortcut_try(*target, press, ShortcutTry::Down);
    co_return true;
  }
  if (target->phase == PracticePhase::Complete) co_return true;

  // A missing selection becomes empty text, so it fails with the same message as one of blanks
  // only.
  const std::string selected = onboarding_->take_pending_selection(*target).value_or("");
  if (utf8::trim_whitespace(selected).empty()) {
    onboarding_->publish(*target, std::nullopt, "failed", std::nullopt, message(kTransformsNeedSelection));
    co_return true;
  }
  // Busy must be cleared on the ways out below: before the early failure return, and as soon as
  // the rewrite has come back.
  onboarding_->set_busy(true);
  onboarding_->publish(*target, std::nullopt, "processing", std::nullopt, std::nullopt);
  if (!app_ || !transforms_ || !productivity_) {
    onboarding_->set_busy(false);
    onboarding_->publish(*target, std::nullopt, "failed", std::nullopt, message(kPracticeUnavailable));
    co_return true;
  }
  // Local copies keep the later steps on the same objects, and the revision read here ties the
  // rewrite to the account that asked for it.
  auto transforms = transforms_;
  auto productivity = productivity_;
  const std::uint64_t revision = auth_.account_revision();
  // The blocking steps are named first: g++ 12 destroys a capturing lambda built inside a co_await twice.
  auto open_toast = [transforms] { return transforms->toast_window(); };
  try {
    (void)co_await rt::spawn_blocking(std::move(open_toast));
  } catch (const std::exception&) {
  }
  // The token stands for this one processing run. Each path after this hands it back, through
  // end_practice_processing or present_practice_success.
  const std::uint64_t token = transforms->begin_practice_processing();
  // Bounded by the rewrite request's own time limit.
  auto rewritten = co_await productivity->run_text_rewrite(revision, selected,
                                                           std::string(productivity_service::kPracticeTransformId),
                                                           std::nullopt, Uuid::new_v4().to_string());
  onboarding_->set_busy(false);
  // The user may have left the practice during the rewrite; then nothing is published and only the
  // processing is ended.
  if (!onboarding_->is_target_current(*target)) {
    transforms->end_practice_processing(token);
    co_return true;
  }
  if (!rewritten || utf8::trim_whitespace(*rewritten).empty()) {
    transforms->end_practice_processing(token);
    onboarding_->publish(*target, std::nullopt, "failed", std::nullopt, message(kRewriteFailed));
    co_return true;
  }
  // Published before the toast is shown, so a toast that fails cannot turn a finished practice
  // into a failed one.
  onboarding_->publish(*target, std::nullopt, "completed", *rewritten, std::nullopt);
  // An error result and a thrown exception are gathered here so that one block below handles both.
  std::optional<std::string> failure;
  std::string_view failure_message;
  try {
    auto present = [transforms, selected, token] { return transforms->present_practice_success(selected, token); };
    auto shown = co_await rt::spawn_blocking(std::move(present));
    if (!shown) {
      failure = shown.error().message();
      failure_message = "onboarding rewrite success toast failed";
    }
  } catch (const std::exception& e) {
    failure = e.what();
    failure_message = "onboarding rewrite success toast join failed";
  }
  // With no toast to show the success, the voice bar shows it instead.
  if (failure) {
    log::warn(kTarget, std::string(failure_message), {{"error", *failure}});
    transforms->end_practice_processing(token);
    silent_failure_streak_ = 0;
    voice_bar_->show_success();
  }
  co_return true;
}

}  // namespace parlino::session
