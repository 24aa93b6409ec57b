#include "keyboard/controller_port.h"

#include <atomic>
#include <memory>

#include "core/log.h"
#include "keyboard/edit_signals.h"
#include "keyboard/diagnostics.h"
#include "keyboard/engine.h"
#include "keyboard/internal/flags.h"
#include "keyboard/state.h"

namespace parlino::keyboard {

namespace {

bool any_key_down(const MatchedHotkey& hotkey) {
  for (const auto& key : hotkey.slots)
    if (key && key->physical_code() < kKeyCount && key_is_down_code(key->physical_code())) return true;
  return false;
}

bool shares_key(const platform::hotkey::VoiceHotkey& shortcut, const MatchedHotkey& hotkey) {
  for (const auto& key : shortcut.keys())
    for (const auto& slot : hotkey.slots)
      if (slot && slot->physical_code() == key.physical_code()) return true;
  return false;
}

bool shortcut_down(const platform::hotkey::VoiceHotkey& shortcut) {
  for (const auto& key : shortcut.keys())
    if (key.physical_code() < kKeyCount && key_is_down_code(key.physical_code())) return true;
  return false;
}

class EnginePort final : public ControllerPort {
 public:
  explicit EnginePort(std::function<void()> stop_cue) : stop_cue_(std::move(stop_cue)) {}

  Result<void> apply_saved_hotkeys(std::string_view voice, std::string_view assistant,
                                   std::string_view translation) override {
    return KeyboardEngine::apply_saved_hotkeys(voice, assistant, translation);
  }
  Result<rt::Receiver<KeyboardEvent>> start() override {
    auto engine = PARLINO_TRY(KeyboardEngine::start());
    auto events = std::move(engine->events());
    engine_ = std::move(engine);
    return events;
  }
  void set_frame_request_sender(rt::Sender<std::monostate> sender) override {
    auto* mutex = hook_state_mutex();
    if (!mutex) return;
    std::lock_guard lock(*mutex);
    hook_state()->voice_bar_wake = std::move(sender);
  }
  void set_hotkey_enabled(bool enabled) override { KeyboardEngine::set_hotkey_enabled(enabled); }
  bool trusted() override { return keyboard_platform().trusted(); }
  void set_diagnostic_account(std::optional<std::string_view> account, std::uint64_t revision) override {
    KeyboardEngine::set_diagnostic_account(account, revision);
  }
  std::string configured_hotkey_display() override { return KeyboardEngine::configured_hotkey_display(); }
  std::optional<std::string> configured_translation_hotkey_display() override {
    return KeyboardEngine::configured_translation_hotkey_display();
  }
  Uuid diagnostic_event_id(Instant at) override { return KeyboardEngine::diagnostic_event_id(at); }
  bool is_shortcut_press_valid(std::uint64_t press_id, std::uint64_t family_id) override {
    return KeyboardEngine::is_shortcut_press_valid(press_id, family_id);
  }
  std::optional<ShortcutDecision> finalize_shortcut_press(std::uint64_t press_id, std::uint64_t family_id) override {
    return KeyboardEngine::finalize_shortcut_press(press_id, family_id);
  }
  std::optional<ShortcutDecision> latest_family_decision(std::uint64_t family_id) override {
    return KeyboardEngine::latest_family_decision(family_id);
  }
  void commit_recording_shortcut(std::uint64_t press_id) override {
    (void)KeyboardEngine::commit_recording_shortcut(press_id);
  }
  std::optional<ShortcutDecision> native_recording_release(std::uint64_t family_id, Instant started_at) override {
    return KeyboardEngine::native_recording_release(family_id, started_at);
  }
  bool try_begin_recording_capture() override { return KeyboardEngine::try_begin_recording_capture(); }
  void end_recording_capture() override { hook_flags().recording_capture_busy.store(false); }
  void resume_recording_capture() override { hook_flags().recording_capture_busy.store(true); }
  void set_assistant_latch(std::optional<std::uint64_t> family) override {
    auto& flags = hook_flags();
    const bool latched = family.has_value();
    const std::uint64_t id = family.value_or(0);
    if (flags.assistant_recording_latched.load() == latched && flags.assistant_recording_family.load() == id) return;
    flags.assistant_recording_latched.store(false);
    flags.assistant_recording_family.store(id);
    flags.assistant_recording_latched.store(latched);
  }
  bool onboarding_event_stale(Instant at) override { return KeyboardEngine::onboarding_event_stale(at); }
  bool family_keys_held(const MatchedHotkey& hotkey) override {
    if (any_key_down(hotkey)) return true;
    std::vector<platform::hotkey::VoiceHotkey> shortcuts;
    if (auto bindings = configured_hotkeys())
      for (const auto& [kind, shortcut] : bindings->iter()) shortcuts.push_back(shortcut.get());
    if (auto* cell = onboarding_hotkeys_cell())
      for (const auto& shortcut : *cell->read()) shortcuts.push_back(shortcut);
    for (const auto& shortcut : shortcuts)
      if (shares_key(shortcut, hotkey) && shortcut_down(shortcut)) return true;
    return false;
  }
  bool keys_down(const MatchedHotkey& hotkey) override { return any_key_down(hotkey); }
  std::string context_id() override { return diagnostic_context_text(); }
  void signal_enter() override { keyboard::signal_enter(); }
  void signal_voice_session() override { keyboard::signal_voice_session(); }
  std::uint64_t enter_signals() const override { return keyboard::enter_signal(); }
  std::uint64_t voice_session_signals() const override { return keyboard::voice_session_signal(); }
  void announce_capsule() override {
    hook_flags().recording_capsule_announced.store(true, std::memory_order_release);
  }
  void forget_capsule_announcement() override {
    hook_flags().recording_capsule_announced.store(false, std::memory_order_release);
  }
  void recording_stop_feedback() override {
    if (!hook_flags().recording_capsule_announced.exchange(false)) return;
    if (stop_cue_) stop_cue_();
    else log::debug(kTarget, "recording stop cue dropped; no cue player");
  }

 private:
  std::function<void()> stop_cue_;
  std::unique_ptr<KeyboardEngine> engine_;
};

}  // namespace

std::unique_ptr<ControllerPort> engine_port(std::function<void()> stop_cue) {
  return std::make_unique<EnginePort>(std::move(stop_cue));
}

}  // namespace parlino::keyboard
