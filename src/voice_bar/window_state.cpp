/*
 * Turns the capsule's shared state into the frame that the page draws, and holds the steps that
 * change that state. A frame shows one thing at a time: a visible card from the notice queue wins
 * over the view, which comes back once no card is visible. Cards, the short-lived notice and the
 * connection status each change through their own methods, and most of these advance the
 * generation so that a later frame can be told from an earlier one. The periodic tick expires the
 * notice and moves the level bars towards the meter. None of this code locks, so callers must hold
 * the bar's mutex.
 */
#include "voice_bar/window_state.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "assets/siphash.h"

namespace parlino::voice_bar {
namespace {

using voice_bar::capsule_notice::NoticeKind;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::string_view stage_text(ProcessingStage stage) {
  switch (stage) {
    case ProcessingStage::Recovering: return "recovering";
    case ProcessingStage::Finalizing: return "finalizing";
    case ProcessingStage::Cleaning: return "cleaning";
    case ProcessingStage::Translating: return "translating";
    case ProcessingStage::Inserting: return "inserting";
    case ProcessingStage::Rewriting: return "rewriting";
  }
  // Reached only by a value outside the enumerators.
  return "finalizing";
}

std::string_view system_notice_text(SystemNoticeCode code) {
  switch (code) {
    case SystemNoticeCode::SignInRequired: return "sign_in_required";
    case SystemNoticeCode::TranslationLanguageRequired: return "translation_language_required";
    case SystemNoticeCode::UpdateAvailable: return "update_available";
    case SystemNoticeCode::UpdateReady: return "update_ready";
    case SystemNoticeCode::UpdateFailed: return "update_failed";
  }
  return "update_failed";
}

std::string_view waveform_text(WaveformFunction f) {
  switch (f) {
    case WaveformFunction::Dictation: return "dictation";
    case WaveformFunction::Translation: return "translation";
    case WaveformFunction::Assistant: return "assistant";
  }
  return "dictation";
}

// A Failure brings its own code, while the other kinds have a fixed one.
std::optional<std::string> error_code(const VoiceBarError& e) {
  return std::visit(Overloaded{[](const error::Microphone&) { return std::string("microphone"); },
                               [](const error::NoSpeech&) { return std::string("no-speech"); },
                               [](const error::Processing&) { return std::string("processing"); },
                               [](const error::Failure& f) { return f.code; }},
                    e);
}

// The pointer aims into `v`, so it is valid only while that view lives and keeps its alternative.
const error::Failure* failure_of(const VoiceBarView& v) {
  const auto* e = std::get_if<view::Error>(&v);
  return e ? std::get_if<error::Failure>(&e->error) : nullptr;
}

// Kinds for which session and result text play no part in the card's key.
bool is_global(NoticeKind kind) {
  return voice_bar::capsule_notice::rank(kind) == 0 || kind == NoticeKind::TranslationLanguage;
}

// Keeps an absent value apart from an empty one: no string becomes null, an empty string stays "".
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return nlohmann::ordered_json(*v);
}

}  // namespace

std::string_view mode_of(const VoiceBarView& v) {
  return std::visit(Overloaded{[](const view::Hidden&) { return std::string_view("hidden"); },
                               [](const view::Starting&) { return std::string_view("starting"); },
                               [](const view::Recording&) { return std::string_view("recording"); },
                               [](const view::Processing&) { return std::string_view("processing"); },
                               [](const view::Success&) { return std::string_view("success"); },
                               [](const view::Copied&) { return std::string_view("copied"); },
                               [](const view::Error&) { return std::string_view("error"); },
                               [](const view::InsertFailed&) { return std::string_view("insert-failed"); },
                               [](const view::SystemNotice&) { return std::string_view("error"); }},
                    v);
}

bool is_moving(const VoiceBarView& v) {
  return std::holds_alternative<view::Starting>(v) || std::holds_alternative<view::Recording>(v) ||
         std::holds_alternative<view::Processing>(v);
}

// Without a stage, any Processing view matches.
bool is_processing(const VoiceBarView& v, std::optional<ProcessingStage> stage) {
  const auto* p = std::get_if<view::Processing>(&v);
  return p && (!stage || p->stage == *stage);
}

VoiceBarView capsule_card_view(std::string_view reason) {
  if (reason == "microphone" || reason == "microphone_unavailable" || reason == "microphone_disconnected")
    return view::Error{error::Microphone{}};
  if (reason == "sign_in_required") return view::SystemNotice{SystemNoticeCode::SignInRequired};
  if (reason == "translation_language_required") return view::SystemNotice{SystemNoticeCode::TranslationLanguageRequired};
  if (reason == "late_voice_result" || reason == "recognition_result") return view::InsertFailed{};
  // Any unlisted reason ends here and is drawn in mode "error".
  return view::Error{error::Processing{}};
}

// The order of the tests decides the key: a global kind ignores everything else, a session wins
// over the result text, and a card with neither falls back to the global form. With session "s1"
// the key is "session:s1:" plus the kind's name, whatever the text is.
std::string card_key(NoticeKind kind, const std::optional<std::string>& session_id,
                     const std::optional<std::string>& result_text) {
  const auto name = voice_bar::capsule_notice::name(kind);
  if (is_global(kind)) return fmt::format("global:{}", name);
  if (session_id) return fmt::format("session:{}:{}", *session_id, name);
  if (result_text) {
    std::string bytes = *result_text;
    // The byte 0xFF can't occur in UTF-8 text, so it marks the text's end in the hashed bytes.
    // Dropping it would change every result key.
    bytes.push_back(static_cast<char>(0xFF));
    return fmt::format("result:{:016x}:{}", assets::siphash13_64(0, 0, bytes), name);
  }
  return fmt::format("global:{}", name);
}

VoiceBarFrame WindowState::frame() const {
  VoiceBarFrame f;
  const bool card_shown = card_visible();
  // Points into the queue, which must not change while the frame is being built.
  const CapsuleCard* card = card_shown ? &notices.current()->card : nullptr;
  const VoiceBarView& displayed = card ? card->view : view;
  f.mode = std::string(mode_of(displayed));
  // Starting is drawn as a small 54 by 12 capsule; other modes keep the frame's default of 116 by
  // 34.
  if (f.mode == "starting") {
    f.capsule_width = 54;
    f.capsule_height = 12;
  }
  f.generation = generation;
  // The finish task is offered only for the bare view: a visible card withholds it, and so does
  // the Rewriting stage.
  if (!card && voice_finish_task && is_processing(view) && !is_processing(view, ProcessingStage::Rewriting))
    f.voice_finish_task = voice_finish_task;
  // A frame carries a finish task or a retry task, never both. A card uses the task it stored when
  // it was queued, so a later change of the state's task doesn't alter it.
  if (!f.voice_finish_task) {
    const std::optional<Uuid>* retry = nullptr;
    if (card) retry = &card->retry_recording_task;
    else if (std::holds_alternative<view::Error>(view)) retry = &retry_recording_task;
    if (retry && *retry) f.retry_recording_task = (*retry)->to_string();
  }
  f.session_id = card && card->session_id ? card->session_id : session_id;
  if (card) {
    const auto& current = *notices.current();
    f.notice_id = current.notice_id;
    f.notice_kind = std::string(voice_bar::capsule_notice::name(current.kind));
    // A persistent kind leaves this null, so the frame asks for no timed dismissal.
    if (!voice_bar::capsule_notice::persistent(current.kind)) f.dismiss_after_ms = 5000;
    f.result_text = card->result_text;
    f.result_in_history = card->result_in_history;
    f.copy_failed = card->copy_failed;
    f.copy_succeeded = card->copy_succeeded;
  }
  if (f.mode == "starting" || f.mode == "recording" || f.mode == "processing") f.waveform_function = waveform_function;
  if (const auto* rec = std::get_if<view::Recording>(&displayed)) {
    f.translation_strip = translation_strip;
    f.hands_free = rec->hands_free;
  }
  f.level = f.mode == "recording" ? level : 0.0f;
  f.spectrum = spectrum;
  if (const auto* p = std::get_if<view::Processing>(&displayed)) f.stage = std::string(stage_text(p->stage));
  else if (const auto* failure = failure_of(displayed); failure && failure->cleaning) f.stage = "cleaning";
  // A card reports its stored reason, even when that is empty; only a bare view has its code
  // derived from the view.
  if (card) {
    f.error = card->error;
  } else if (const auto* e = std::get_if<view::Error>(&view)) {
    f.error = error_code(e->error);
  } else if (const auto* s = std::get_if<view::SystemNotice>(&view)) {
    f.error = std::string(system_notice_text(s->code));
  }
  if (const auto* failure = failure_of(displayed); failure && failure->prompt) {
    f.diagnostic_stage = std::string(failure->prompt->stage);
    f.diagnostic_cause = std::string(failure->prompt->cause);
    f.diagnostic_kept = failure->prompt->kept;
    f.diagnostic_retry = failure->prompt->retry;
  }
  if (notice) {
    f.notice = notice->message.text();
    f.notice_message = notice->message;
  }
  f.layout = layout;
  // The cast drops fractions of a millisecond. In other modes the delay stays 0.
  if (f.mode == "hidden")
    f.hide_delay_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<Millis>(hide_delay).count());
  return f;
}

// The order of these assignments is the order of the keys in the payload, so moving a line changes
// the emitted text.
nlohmann::ordered_json to_json(const VoiceBarFrame& f) {
  nlohmann::ordered_json j;
  j["generation"] = f.generation;
  j["voice_finish_task"] = or_null(f.voice_finish_task);
  j["retry_recording_task"] = or_null(f.retry_recording_task);
  j["session_id"] = or_null(f.session_id);
  j["capsule_width"] = f.capsule_width;
  j["capsule_height"] = f.capsule_height;
  j["dismiss_after_ms"] = or_null(f.dismiss_after_ms);
  j["notice_id"] = or_null(f.notice_id);
  j["notice_kind"] = or_null(f.notice_kind);
  j["mode"] = f.mode;
  j["waveform_function"] =
      f.waveform_function ? nlohmann::ordered_json(waveform_text(*f.waveform_function)) : nlohmann::ordered_json(nullptr);
  j["translation_strip"] = f.translation_strip;
  j["level"] = f.level;
  j["spectrum"] = f.spectrum;
  j["stage"] = or_null(f.stage);
  j["error"] = or_null(f.error);
  j["diagnostic_stage"] = or_null(f.diagnostic_stage);
  j["diagnostic_cause"] = or_null(f.diagnostic_cause);
  j["diagnostic_kept"] = or_null(f.diagnostic_kept);
  j["diagnostic_retry"] = f.diagnostic_retry;
  j["notice"] = or_null(f.notice);
  if (f.notice_message) {
    // The message is first built as plain json, which sorts object keys, then re-read as
    // ordered_json, so its inner keys come out sorted.
    nlohmann::json message = *f.notice_message;
    j["notice_message"] = nlohmann::ordered_json::parse(message.dump());
  } else {
    j["notice_message"] = nullptr;
  }
  j["hands_free"] = f.hands_free;
  j["result_text"] = or_null(f.result_text);
  j["result_in_history"] = f.result_in_history;
  j["copy_failed"] = f.copy_failed;
  j["copy_succeeded"] = f.copy_succeeded;
  return j;
}

void WindowState::advance_generation() {
  // A pointer capture doesn't outlive its generation. The rest of the stored layout stays,
  // including the generation it was reported for.
  ++generation;
  if (layout) layout->pointer_captured = false;
}

void WindowState::zero_levels() {
  level = 0;
  spectrum.fill(0);
}

// Callers read card_visible() before removing the card and pass it in here afterwards. If another
// card moves up, or the view isn't Hidden, the delay stays as it was.
void WindowState::collapse_if_card_left(bool was_visible) {
  if (was_visible && !card_visible() && std::holds_alternative<view::Hidden>(view)) hide_delay = kHideAfterCard;
}

bool WindowState::tick(Instant now) {
  bool changed = false;
  if (notice && now >= notice->expires) {
    // A notice that still shows the current connection status is prolonged instead of removed, and
    // the generation stays. Expiring at 30 s and ticked at 31 s, it now runs until 61 s.
    if (connection_status && *connection_status == notice->message) {
      notice->expires = now + kStatusNoticeLifetime;
    } else {
      notice.reset();
      advance_generation();
      changed = true;
    }
  }
  if (const auto* rec = std::get_if<view::Recording>(&view); rec && rec->meter) {
    const auto raw = rec->meter->load();
    std::array<float, 6> m{};
    // Meter values are thousandths, capped at 1000: 250 gives 0.25 and 1400 gives 1.0.
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<float>(std::min<std::uint32_t>(raw[i], 1000)) / 1000.0f;
    level = std::min(m[0], 1.0f);
    // Mirrors the six values around the middle slot: m[0] sits at index 5 and m[5] at both ends.
    const std::array<float, kSpectrumSlots> targets{m[5], m[4], m[3], m[2], m[1], m[0], m[1], m[2], m[3], m[4], m[5]};
    for (std::size_t i = 0; i < spectrum.size(); ++i) {
      float& s = spectrum[i];
      const float t = targets[i];
      // Bars rise fast and fall slowly. Towards 1 a bar goes 0, 0.58, 0.82; towards 0 it goes 1,
      // 0.85, 0.72.
      s = s + (t - s) * (s < t ? 0.58f : 0.15f);
      // The decay only approaches zero, so tiny rests are cut to an exact 0.
      if (s < 0.001f) s = 0;
    }
  }
  // True only when the notice was removed; moving bars don't count.
  return changed;
}

std::uint64_t WindowState::enqueue_card_view(NoticeKind kind, std::optional<std::string> error, VoiceBarView card_view,
                                             std::optional<std::string> result_text, bool copy_failed) {
  // The key must be made before the next statement moves `result_text` away.
  auto key = card_key(kind, session_id, result_text);
  CapsuleCard card{std::move(card_view), std::move(error), std::move(result_text), session_id, retry_recording_task,
                   copy_failed, false};
  const auto [id, current_changed] = notices.enqueue(std::move(key), kind, std::move(card));
  // A new card ends the suppression, which can make a card visible even if the queue's current one
  // stayed the same. When both happen, the generation advances twice.
  if (cards_suppressed) {
    cards_suppressed = false;
    advance_generation();
  }
  if (current_changed) advance_generation();
  return id;
}

std::optional<NoticeKind> WindowState::dismiss_card(std::uint64_t notice_id) {
  // Dismissing a card that waits behind the current one doesn't count as a visible card leaving.
  const bool was_visible = card_visible() && notices.current()->notice_id == notice_id;
  auto removed = notices.dismiss(notice_id);
  if (!removed) return std::nullopt;
  if (pending_surface && pending_surface->notice_id == notice_id) pending_surface.reset();
  // This kind also ends the view itself. It must happen before the collapse check, which sets the
  // hide delay only for a Hidden view.
  if (removed->kind == NoticeKind::RecordingCancelled) {
    view = view::Hidden{};
    view_deadline.reset();
    waveform_function.reset();
    translation_strip = false;
  }
  collapse_if_card_left(was_visible);
  advance_generation();
  return removed->kind;
}

bool WindowState::remove_copied_result(std::uint64_t notice_id) {
  const auto* found = notices.find(notice_id);
  if (!found || !found->card.copy_succeeded) return false;
  // Copied because `found` points into the queue entry that invalidate() is about to remove.
  const std::string key = found->key;
  const bool was_visible = card_visible();
  if (!notices.invalidate(key)) return false;
  collapse_if_card_left(was_visible);
  advance_generation();
  return true;
}

// Replaces the notice on show at once; notices don't queue.
void WindowState::set_notice(locale::LocalizedMessage message, Instant now, std::chrono::nanoseconds lifetime,
                             std::uint8_t source) {
  notice = VoiceBarNotice{std::move(message), now + std::chrono::duration_cast<Instant::duration>(lifetime), source};
  advance_generation();
}

bool WindowState::store_connection_status(const locale::LocalizedMessage& message, Instant now) {
  // The status is remembered even when nothing is moving, but shown, with true returned, only
  // during Starting, Recording or Processing.
  connection_status = message;
  if (!is_moving(view)) return false;
  set_notice(message, now, kStatusNoticeLifetime, 0);
  return true;
}

// Restarts the status notice's full lifetime without advancing the generation. Once the view stops
// moving, the remembered status is forgotten.
void WindowState::sync_recording_status_notice(Instant now) {
  if (is_moving(view) && connection_status) {
    notice = VoiceBarNotice{*connection_status, now + kStatusNoticeLifetime, 0};
    return;
  }
  if (!is_moving(view)) connection_status.reset();
  // Starting drops a leftover notice too; Recording and Processing keep theirs.
  if (!std::holds_alternative<view::Recording>(view) && !std::holds_alternative<view::Processing>(view)) notice.reset();
}

}  // namespace parlino::voice_bar
