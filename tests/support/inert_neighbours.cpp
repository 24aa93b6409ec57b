/*
 * Implements three interfaces with overrides that ignore their arguments and return a fixed answer
 * at once. The objects hold no state, so calls may come in any order and nothing passed to one
 * call shows up in a later one. Result<void> methods report success, which keeps callers off their
 * error paths, while value-returning ones mostly answer that nothing was stored, found or started.
 * The only failures come from the two assistant methods that would open a card. The classes are
 * local to this file; tests get them through the factories at the end, typed as the interface.
 */
#include "support/inert_neighbours.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "context/selection.h"

namespace parlino::test {

namespace {

class InertDurability final : public history::RecordingDurability {
 public:
  Result<void> finalize_session(const std::string&, const history::SessionOutcome&) override { return {}; }
  Result<void> set_session_failure(const std::string&, std::string_view, std::string_view, std::string_view) override {
    return {};
  }
  Result<bool> save_audio_session_for_owner(const std::string&, const std::string&,
                                            std::span<const std::int16_t>) override {
    // False inside a successful Result: the call did not fail, yet no audio was saved. A caller
    // that only checks for an error will take this for success and must read the value too.
    return false;
  }
  Result<void> discard_capture_recovery(const std::string&) override { return {}; }
  Result<void> save_recording_selection(const std::string&, const std::string&, const output_mode::OutputSelection&,
                                        std::string_view) override {
    return {};
  }
  Result<std::optional<std::filesystem::path>> begin_capture_recovery(const std::string&, const std::string&,
                                                                      const std::string&,
                                                                      const output_mode::OutputSelection&) override {
    // Success holding an empty optional, so the caller gets no recovery path. This differs from an
    // error, which would say that starting the recovery went wrong.
    return std::optional<std::filesystem::path>();
  }
  Result<void> complete_capture_writer(const std::string&) override { return {}; }
  Result<void> ensure_recording_owner(const std::string&, const std::string&) override { return {}; }
  Result<void> record_target_application(const std::string&, const platform::ApplicationIdentity&) override {
    return {};
  }
  Result<void> retarget_recording_selection(const std::string&, const std::string&, const output_mode::OutputSelection&,
                                            std::string_view) override {
    return {};
  }
  // Nothing is kept, as with a history that keeps no entries; no recording belongs to anyone else.
  Result<history::VoiceFinalCommit> commit_retained_voice_final_with_error(const history::RetainedVoiceFinal&,
                                                                           const std::optional<history::VoiceFinalError>&,
                                                                           const std::function<bool()>&) override {
    // The callback in the last parameter is not called, so a test cannot rely on its side effects
    // here.
    return history::VoiceFinalCommit{history::VoiceFinalCommit::Kind::NotRetained};
  }
  Result<bool> begin_voice_finish_attempt(const std::string&, const std::string&, const std::optional<std::string>&,
                                          const std::string&) override {
    // True for each call, also for a repeated attempt with the same ids, since no earlier attempt
    // is remembered.
    return true;
  }
  Result<bool> mark_voice_finish_timeout(const std::string&, const std::string&, const std::string&,
                                         const output_mode::OutputSelection&) override {
    return false;
  }
  Result<bool> voice_delivery_claim_current(const std::string&, const std::string&, const std::string&) override {
    // No claim counts as current, which agrees with the commit above answering NotRetained:
    // nothing was kept that a delivery could refer to.
    return false;
  }
  Result<bool> annotate_voice_delivery(const std::string&, const std::string&, const std::string&,
                                       std::string_view) override {
    return false;
  }
  void cleanup_finalized_voice_capture(const std::string&) override {}
  Result<bool> owns_undiscarded_voice_recording(const std::string&, const std::string&,
                                                const std::optional<std::string>&) override {
    // True whatever the ids, even after a discard, because discards leave no trace in this object.
    return true;
  }
  Result<productivity::FrozenProductivity> productivity_snapshot(const std::string&) override {
    // Builds a fresh default value on each call, so whatever is passed to
    // persist_recording_productivity does not come back here.
    return productivity::FrozenProductivity{};
  }
  Result<bool> persist_recording_productivity(const std::string&, const std::string&,
                                              const productivity::FrozenProductivity&) override {
    return false;
  }
  Result<void> register_voice_task(const std::string&) override { return {}; }
  Result<void> set_voice_duration(const std::string&, std::uint64_t) override { return {}; }
};

// Reports success without counting, so completing the same session twice looks the same as
// completing it once.
class InertFinishStore final : public history::VoiceFinishStore {
 public:
  Result<void> complete_statistics(std::string_view, const std::string&, std::uint64_t) override { return {}; }
};

// The answers fit together as an assistant with no session: the queries say idle, and no begin
// method hands out an id. The methods that take an id therefore accept any number and ignore it.
class InertAssistant final : public assistant::AssistantService {
 public:
  bool is_busy() const override { return false; }
  bool blocks_app_update() const override { return false; }
  bool voice_generation_active(std::uint64_t) const override { return false; }
  void cancel_pending_voice(std::uint64_t) override {}
  bool finish_voice(std::uint64_t, bool, std::optional<std::string>) override { return false; }
  void voice_error(std::uint64_t, const locale::LocalizedMessage&) override {}
  void attach_voice_parent_task(std::uint64_t, const std::string&) override {}
  std::optional<std::uint64_t> begin_followup_voice_with_selection(std::optional<assistant::QuestionSelection>) override {
    // An empty optional means that no follow-up began; this signature has no Result to carry an
    // error.
    return std::nullopt;
  }
  std::optional<assistant::QuestionSelection> question_selection(std::uint64_t) const override { return std::nullopt; }
  Result<std::uint64_t> open_and_begin_voice(assistant::SelectionCapture, std::optional<std::string>,
                                             std::optional<context::TargetContext>,
                                             std::optional<assistant::SelectionReplacement>) override {
    // Fails instead of returning a number, because any id, even 0, would tell the caller that a
    // voice session had started, while voice_generation_active answers false for every id.
    return fail(kAssistantUnavailable);
  }
  Result<std::uint64_t> open_and_begin_voice_awaiting_selection(std::optional<context::TargetContext>) override {
    return fail(kAssistantUnavailable);
  }
  void settle_selection(std::uint64_t, assistant::SelectionCapture, std::optional<std::string>,
                        std::optional<assistant::SelectionReplacement>) override {}
  void close_on_escape() override {}
  Result<void> set_onboarding_run(std::optional<std::string>) override { return {}; }
  Result<void> abandon_scope() override { return {}; }
  bool accepts_onboarding_card_focus(std::string_view) override { return false; }
  Result<void> emit_state() const override { return {}; }
  // Success carrying JSON null, so cancelling with nothing open is not an error and can be
  // repeated.
  Result<nlohmann::json> cancel() override { return nlohmann::json(nullptr); }
  Result<void> close_current() override { return {}; }
};

}  // namespace

// Each factory call makes a new object; as none has state, sharing one or creating several makes
// no difference to a test.
std::shared_ptr<history::RecordingDurability> inert_durability() { return std::make_shared<InertDurability>(); }
std::shared_ptr<history::VoiceFinishStore> inert_finish_store() { return std::make_shared<InertFinishStore>(); }
std::shared_ptr<assistant::AssistantService> inert_assistant() { return std::make_shared<InertAssistant>(); }

}  // namespace parlino::test
