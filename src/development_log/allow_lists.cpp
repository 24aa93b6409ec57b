// The allow-lists of the privacy filter: fixed tables, searched by name length then bytes, and
// the shape rules; nothing here allocates.
#include <algorithm>
#include <array>
#include <span>

#include "development_log/state.h"

namespace parlino::development_log {
namespace {

// Names the free-form check a text field gets when its value is not among its fixed tokens. None
// means there is no such check, so the token list alone decides. The others are character and
// length tests in shape_admits, for fields whose values cannot be listed in advance, such as ids,
// digests and language tags. A new enumerator needs its own case there, otherwise it falls through
// to the final return and rejects every value.
enum class Shape { None, Identifier, Token, LowerSnake, LowerKebab, Word, Digest, LanguageTag, ErrorChain, BuildId };

// One text field: its name, the shape its values may take and the exact tokens it also accepts.
// The two routes are alternatives, not joint conditions: safe_enum accepts a value that matches
// either one. error_chain_types uses both, with "none" as a token and "io.tls" through the shape.
struct Rule {
  std::string_view name;
  Shape shape;
  // The span does not own its tokens. It points at a constexpr array with static storage, so a row
  // can be copied and moved while the table is sorted. A row written with {} has an empty span and
  // relies on its shape alone. Tokens are scanned from front to back, so their order does not
  // affect the result.
  std::span<const std::string_view> tokens;
};

// One numeric field with the bounds for its value. These names are separate from the ones in Rule:
// "status" appears in both tables, once as a text field with tokens and once as a number.
struct NumericRow {
  std::string_view name;
  NumericRange range;
};

// Orders by length first and compares bytes only when the lengths are equal, so most comparisons
// end at one integer test. "write_kind" (10 characters) comes before "address_family" (14),
// although plain alphabetical order would reverse them. Two names tie only when they are
// identical. The sorts and the searches must both use this order, because a binary search over a
// differently sorted table would miss names that are there.
constexpr bool name_less(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Takes the table by value, sorts that copy and returns it. Used to initialise constexpr tables,
// it runs during compilation, so rows can be written in whatever order reads best and nothing is
// sorted at start-up. It neither removes nor reports duplicates. Each name must therefore be
// entered once, since a lookup returns a single row.
template <class Row, std::size_t N>
constexpr std::array<Row, N> by_name(std::array<Row, N> rows) {
  // Compares the name only. The shape, tokens or range travel with their row and play no part in
  // the order.
  std::ranges::sort(rows, [](const Row& a, const Row& b) { return name_less(a.name, b.name); });
  return rows;
}

// The counterpart of by_name for tables that are bare names with no data attached. It leaves them
// in the order that contains needs for its binary search.
template <std::size_t N>
constexpr std::array<std::string_view, N> sorted_names(std::array<std::string_view, N> names) {
  std::ranges::sort(names, name_less);
  return names;
}

// The range for nearly all counters, sizes and durations: not negative, with a ceiling of 10^12.
// For a field in milliseconds that ceiling is about 31.7 years, so ordinary readings fit easily
// while a wrapped or garbage 64-bit value falls outside.
constexpr NumericRange kCount{0, 1'000'000'000'000};
// Signed, because a position can lie to the left of or above the origin, as on a second monitor.
// Used for the panel and voice bar positions and for capsule_motion_milli. The matching widths and
// heights use kCount, as they cannot be negative.
constexpr NumericRange kCoordinate{-10'000, 10'000};
// A tighter ceiling that only selected_chars uses. text_chars, though also a character count, has
// the general kCount range.
constexpr NumericRange kSelection{0, 20'000};
// The full signed 32-bit range, for context_hresult and os_error_code. A failing HRESULT has its
// top bit set and is negative when read as signed: 0x80004005 becomes -2147467259, which kCount
// would exclude.
constexpr NumericRange kInt32{-2'147'483'648LL, 2'147'483'647LL};

// As with every token table here, a value must equal one entry in full, including case: "ipv4" is
// accepted for address_family, while "IPv4" or "ipv4 " is not. Since the row's shape is None, a
// new value has to be added here before the field will accept it.
constexpr std::string_view kAddressFamilyTokens[] = {
    "ipv4", "ipv6", "mixed", "unknown"};

constexpr std::string_view kAsrStatusTokens[] = {
    "cancelled", "completed", "failed", "not_started", "timeout"};

constexpr std::string_view kAudioSaveStatusTokens[] = {
    "empty", "failed", "saved"};

// Belongs to cancel_source alone. "escape" is also in kReasonTokens, but tables are not merged:
// "capsule_close" passes for cancel_source and fails for reason.
constexpr std::string_view kCancelSourceTokens[] = {
    "assistant_panel", "capsule_close", "escape"};

constexpr std::string_view kCapsuleReasonTokens[] = {
    "dock_hide", "dock_restore_blocked", "dock_restore_owned", "dock_show", "dock_window_missing",
    "frontend_ready", "frontend_resume", "frontend_settled", "frontend_suspend", "native_handoff", "native_hidden",
    "native_release_blocked", "native_shown"};

constexpr std::string_view kCapsuleSourceTokens[] = {
    "capsule_slot", "dock_pill", "voice_capsule"};

// These window names are written with hyphens. All four also appear in the wider
// kInflightWindowTokens, so a card window renamed here has to be renamed there as well to stay
// accepted for inflight_window and startup_window.
constexpr std::string_view kCardWindowTokens[] = {
    "answer-card", "dictionary-notice", "other", "rewrite-toast"};

// Includes "disabled", the status that checkpoint_voice_start returns at present, so that result
// can be recorded under checkpoint_status. Any further status that function starts to return needs
// an entry here too.
constexpr std::string_view kCheckpointStatusTokens[] = {
    "disabled", "durable", "invalid_id", "oversized", "queue_full", "serialization_failed", "timed_out",
    "write_failed", "writer_stopped"};

constexpr std::string_view kCleanupSourceTokens[] = {
    "client", "gateway", "not_started", "partial_transcript"};

constexpr std::string_view kCleanupStatusTokens[] = {
    "completed", "failed", "fallback", "not_reached", "not_started", "skipped"};

// Holds a "none" entry, so a record can carry context_error_code even when nothing failed. The
// numeric companion context_hresult is checked separately, through kNumericRows and its signed
// 32-bit range.
constexpr std::string_view kContextErrorCodeTokens[] = {
    "ancestor_limit", "ancestor_password", "automation_cast", "automation_connection_timeout", "automation_create",
    "automation_focus_policy", "automation_transaction_timeout", "cache_create", "cache_property", "cache_scope",
    "call_limit", "cancelled", "com_initialize", "deadline", "disabled", "document_changed", "document_scope",
    "focus_changed", "focus_password", "focus_unavailable", "invalidated", "native_target_changed", "none",
    "provider_hresult", "snapshot_invalid", "source_sealed", "worker_busy", "worker_channel", "worker_spawn"};

constexpr std::string_view kContextInputStatusTokens[] = {
    "editor_only", "empty", "multiple_selection", "not_editable", "outside_editor", "positioned", "ready",
    "unknown", "unsupported_scope"};

constexpr std::string_view kContextStageTokens[] = {
    "anchor", "cancelled", "created", "document", "freeze", "history", "input", "nearby", "proof_bounds",
    "proof_editor_tail", "selection_com_initialize", "selection_create_automation",
    "selection_element_from_handle", "selection_focused_element", "selection_is_password",
    "selection_raw_view_walker", "validate_core", "validate_enriched", "worker"};

// Says which route was taken, while kDeliveryStrategyTokens lists ways of pasting.
// "clipboard_copy" is in both, but "shortcut_paste" is accepted only for delivery_strategy and
// "direct" only for delivery_path.
constexpr std::string_view kDeliveryPathTokens[] = {
    "clipboard_copy", "direct", "manual_copy_required", "none"};

constexpr std::string_view kDeliveryProofFailureTokens[] = {
    "bound_snapshot_failed", "native_text_read_failed", "range_proof_failed", "target_capture_failed",
    "target_focus_changed", "target_foreground_changed", "target_process_changed", "target_window_gone",
    "unchanged_document", "unknown", "unreadable_editor"};

// Separate from the general kReasonTokens: "clipboard_changed" passes for delivery_reason and is
// rejected for reason. A cause reported under both names needs an entry in each table.
constexpr std::string_view kDeliveryReasonTokens[] = {
    "clipboard_changed", "clipboard_unavailable", "empty_text", "focus_changed", "guard_rejected",
    "insert_accepted_unreadable", "modifiers_held", "partial_transcript", "paste_failed",
    "paste_posted_unconfirmed", "receipt_unavailable", "target_unavailable"};

constexpr std::string_view kDeliveryStrategyTokens[] = {
    "clipboard_copy", "notepad_wm_paste", "shortcut_paste"};

constexpr std::string_view kDeviceCacheTokens[] = {
    "hit", "verified"};

// Holds the bare scheme only. Because the match covers the whole value, a full address starting
// with "wss" is rejected, which keeps host names and paths out of endpoint_scheme.
constexpr std::string_view kEndpointSchemeTokens[] = {
    "ws", "wss"};

constexpr std::string_view kEntryKindTokens[] = {
    "assistant", "translation_shortcut", "voice"};

// "none" has to be listed because it is not one of the parts error_chain knows, so the shape would
// turn it down. Real chains such as "io.tls" are not listed and come in through the ErrorChain
// shape.
constexpr std::string_view kErrorChainTypesTokens[] = {
    "none"};

// "clean" and "cleanup" are two distinct entries, here and in kStageTokens. Neither stands for the
// other, so callers must use the spelling their stage reports.
constexpr std::string_view kErrorStageTokens[] = {
    "asr", "clean", "cleanup", "delivery", "microphone_start", "none", "recognize", "record", "session_setup"};

// Covers the assistant, dictionary and update events. Hotkey, keyboard and start-up events are
// logged under hotkey_event, keyboard_event and startup_event with tables of their own, so
// "mode_switch" fails for event and passes for hotkey_event.
constexpr std::string_view kEventTokens[] = {
    "assistant_draft", "assistant_parent_task", "assistant_recovery", "assistant_statistics", "assistant_submit",
    "assistant_voice_draft", "dictionary_action", "dictionary_activate", "dictionary_create", "dictionary_delete",
    "dictionary_disable", "dictionary_export_csv", "dictionary_import_commit", "dictionary_import_file",
    "dictionary_import_parse", "dictionary_import_preview", "dictionary_import_undo", "dictionary_reject",
    "dictionary_restore", "dictionary_set_cloud_learning", "dictionary_set_notifications", "dictionary_settings",
    "dictionary_undo", "dictionary_update", "update_accept", "update_apply", "update_check", "update_download",
    "update_observation", "update_recovery", "update_stage", "update_trust"};

// The broad failure category. More specific details go into neighbouring fields such as
// failure_cause and failure_stage, which have short lists of their own, or failure_code, which
// accepts any value of the Identifier shape.
constexpr std::string_view kFailureTokens[] = {
    "account_changed", "audio_save_failed", "cleanup_empty", "cleanup_failed", "cleanup_invalid",
    "connection_failed", "connection_lost", "http", "insertion_failed", "microphone_unavailable",
    "microphone_xrun", "no_audio", "no_speech", "none", "revision_changed", "service_busy", "service_error",
    "service_unavailable", "sign_in_required", "silent_audio", "terminal", "timeout", "transport", "unknown",
    "voice_concurrency_limit", "voice_result_unavailable"};

constexpr std::string_view kFailureCauseTokens[] = {
    "auth", "moderation", "network", "no_result", "rate_limit", "timeout", "unknown", "unspecified", "upstream"};

// The field carries the words "false" and "true" as text, so it is checked by safe_enum. Its name
// is not in kBoolNames, and safe_bool_name returns false for it.
constexpr std::string_view kFailureCodeInvalidTokens[] = {
    "false", "true"};

constexpr std::string_view kFailureCodePresentTokens[] = {
    "false", "true"};

constexpr std::string_view kFailureMessagePresentTokens[] = {
    "false", "true"};

// Text is needed here because there is a third state: "unspecified" keeps an unstated answer apart
// from an explicit "false", which a plain boolean could not do.
constexpr std::string_view kFailureRetryableTokens[] = {
    "false", "true", "unspecified"};

constexpr std::string_view kFailureStageTokens[] = {
    "asr", "assistant", "auth", "none", "polish", "translation", "unknown"};

constexpr std::string_view kFailureStageInvalidTokens[] = {
    "false", "true"};

// Only the marker for having no target language is listed. Actual tags such as "zh-Hant" are
// accepted by the LanguageTag shape, so adding a language needs no change here.
constexpr std::string_view kFinalTargetLanguageTokens[] = {
    "none"};

// Shared by from_mode and to_mode, so the two ends of a mode switch accept the same values. An
// entry added or removed here changes both fields.
constexpr std::string_view kFromModeTokens[] = {
    "cleanup_translate", "raw", "raw_translate", "smart_cleanup"};

constexpr std::string_view kHotkeyEventTokens[] = {
    "alt_pass_through", "asr_start", "combo_cancel", "conflict_after_release_confirmed", "mode_locked",
    "mode_switch", "prefix_resolved_after_release", "prefix_settled_by_release", "repeat_press_ignored",
    "reveal_deferred", "revealed", "same_press_resolve_ignored", "short_silent_discard", "shortcut_already_up",
    "tap_confirmed", "tap_deferred_until_resolved", "warmup_shown", "wrong_key_cancel"};

constexpr std::string_view kHttpPhaseTokens[] = {
    "access_token", "auth_refresh", "connect", "request", "response_body", "response_decode", "response_headers"};

// Shared by inflight_window and startup_window. The names are hyphenated: "quick-dock" passes
// here, while the "quick_dock" spelling used by target_kind, keyboard_source and reason does not.
constexpr std::string_view kInflightWindowTokens[] = {
    "answer-card", "assistant", "dictionary-notice", "main", "none", "other", "quick-dock", "rewrite-toast",
    "settings", "test-keyboard", "voice-bar"};

constexpr std::string_view kInsertPreflightTokens[] = {
    "editable", "refuse", "unknown"};

constexpr std::string_view kInsertVerifyTokens[] = {
    "absent", "found", "unreadable"};

constexpr std::string_view kKeyboardActionTokens[] = {
    "down", "up"};

constexpr std::string_view kKeyboardEventTokens[] = {
    "assistant_down", "dictation_click", "recording_start", "snippets_down", "snippets_up", "transforms_down",
    "transforms_up", "translation_down", "translation_up", "voice_down", "voice_up"};

constexpr std::string_view kKeyboardOutcomeTokens[] = {
    "accepted", "failed", "ignored", "queued", "received", "rejected", "success"};

constexpr std::string_view kKeyboardPhaseTokens[] = {
    "bindings_applied", "capture_changed", "context_bound", "decision", "diagnostic_worker", "enabled_changed",
    "health", "input_received", "install", "menu_mask", "message_pump", "refresh", "shutdown", "startup",
    "system_menu_register", "system_menu_unregister", "unhook", "watchdog", "webview_accelerator_register",
    "webview_blur_register", "webview_focus_register", "webview_register", "webview_schedule"};

// The longest of the keyboard lists, and still searched from front to back, because safe_enum
// scans tokens linearly. Entries may be added at any position; alphabetical order only helps the
// reader find duplicates.
constexpr std::string_view kKeyboardReasonTokens[] = {
    "action_owned", "already_recording", "alt_pass_through", "assistant_conversion", "assistant_open_failed",
    "awaiting_release", "bindings_busy", "bindings_unavailable", "busy", "callback_activity", "capture_active",
    "channel_closed", "chord_conflict", "context_unavailable", "desktop_changed", "desktop_unavailable",
    "diagnostic_overflow", "diagnostic_worker_start", "disabled", "entry_mismatch", "finishing", "foreign_focus",
    "get_message_failed", "hook_thread_start_failed", "injected", "input_busy", "input_not_sent",
    "internal_mask_ignored", "internal_mask_state_cleared", "keys_down", "latch_recording", "listener_registered",
    "listener_stopped", "listener_unavailable", "maintenance_post_failed", "message_pump_resumed",
    "message_pump_stalled", "message_queue_ready", "modifier_mismatch", "no_callback_observed", "no_owned_press",
    "no_release_action", "none", "partial_input", "periodic_refresh", "queue_closed", "queued", "quit_received",
    "registration_absent", "registration_failed", "repeat", "resolution_already_queued", "resolution_queued",
    "resolution_unavailable", "settings_read_failed", "shutdown_remove_failed", "signed_out", "source_rejected",
    "stale_shortcut_queue", "start_failed", "state_busy", "state_unavailable", "stop_recording", "target_changed",
    "target_language_missing", "task_created", "translation_disabled", "watchdog_start_failed", "webview_owned",
    "window_handle_failed", "window_thread_mismatch"};

constexpr std::string_view kKeyboardRoleTokens[] = {
    "assistant", "snippets", "transforms", "translation", "voice"};

constexpr std::string_view kKeyboardSourceTokens[] = {
    "assistant_button", "composer_button", "global", "keyboard_channel", "preview_action", "quick_dock", "session",
    "ui_channel", "webview"};

// Describes messages that came in. Outgoing ones have two tables further down: write_kind, which
// says what was sent ("audio", "finish"), and write_message_type, which says how it was framed
// ("binary", "text").
constexpr std::string_view kLastIncomingKindTokens[] = {
    "binary", "close", "none", "other", "ping", "pong", "text"};

constexpr std::string_view kLastServerEventTokens[] = {
    "asr_final", "audio_ack", "cleaning", "failed", "final", "none", "partial", "pong", "ready", "recovering",
    "replay", "unknown"};

// CamelCase entries that are matched byte for byte. method accepts "AutoInsert" and rejects
// "auto_insert", whereas outcome accepts "auto_insert" and rejects "AutoInsert". Converting
// between the styles is up to the caller; nothing here folds case.
constexpr std::string_view kMethodTokens[] = {
    "AutoInsert", "Clipboard", "ManualCopyRequired"};

// The set of operations a record may name. The shape is None, so a record for a new operation has
// its operation value rejected until the name is entered here.
constexpr std::string_view kOperationTokens[] = {
    "asr_cancel_transport", "asr_cleanup", "asr_connect", "asr_connection_phase", "asr_failure", "asr_finish_sent",
    "asr_recovery", "asr_session_failure", "asr_socket_progress", "asr_source_failure", "asr_start",
    "asr_transport_aborted", "asr_transport_failure", "asr_transport_progress", "asr_transport_summary",
    "asr_writer_progress", "assistant_selection", "auth_refresh", "auth_session_cleared", "authorized_json",
    "authorized_stream", "browser_login", "cancel_undo", "capsule_timing", "capsule_visibility", "card_anchor",
    "cleanup_context", "finish_active", "history_operation", "history_retry", "hotkey", "keyboard_controller",
    "keyboard_hook", "keyboard_input", "keyboard_settings", "macos_quit", "manual_copy", "microphone_switch",
    "recording_cancel", "recording_cue", "recording_start", "recording_startup", "recording_stop",
    "selection_capture", "session_performance", "single_instance", "task_receipt", "tcp_probe",
    "transcript_applied", "transcript_cleanup", "transcript_received", "transforms_capture", "translation_target",
    "voice_auth_refresh", "voice_bar_visibility", "voice_capabilities_http", "voice_capture", "voice_cleanup_http",
    "voice_delivery", "voice_display", "voice_local_storage", "voice_log_checkpoint", "voice_log_recovery",
    "voice_permit", "voice_permit_revoke", "voice_permit_validation", "voice_stop_input", "voice_task_http",
    "voice_terminal", "window_restore"};

// One list for the outcomes of many operations. It is not tied to particular operations: any entry
// is accepted next to any operation value, since safe_enum sees a single field at a time and
// cannot check that a combination makes sense.
constexpr std::string_view kOutcomeTokens[] = {
    "abnormal_exit", "aborted", "applied", "asr_failed", "assistant_draft", "attached", "auth_retry",
    "auto_insert", "background_saved", "background_unretained", "busy", "cancel_undo_committed", "cancelled",
    "card_gone", "claim_conflict", "claimed", "claiming", "cleanup_failed", "clipboard", "completed", "deadline",
    "deferred", "delivery_failed", "disabled", "discarded", "dismissed", "dropped", "error", "expired", "failed",
    "fallback", "fallback_default", "finish_attached", "finish_omitted", "flushed", "handoff", "headers_received",
    "history", "history_retry_aborted", "history_retry_completed", "history_retry_upload_failed",
    "ingress_stalled", "input_ready", "interrupted", "invalid_snapshot", "invalidated", "late_result_card",
    "manual_copy_required", "network_path_replaced", "network_restored", "no_text", "not_ready", "observed",
    "observing", "ok", "omitted", "opened", "partial", "paste_unconfirmed", "paused", "pending", "prepared",
    "probe_discarded", "probe_started", "provider_error", "queue_failed", "ready", "recoverable", "rejected",
    "rejected_sensitive", "requested", "retiring", "retry_scheduled", "saved", "scheduled", "search_limit",
    "self_window", "skipped", "skipped_cancel_undo_open", "stale_notice_dismissed", "start_failed", "started",
    "stopped", "stored", "success", "superseded_by_new_recording", "supported", "target_changed", "timeout",
    "unavailable", "undo_rejected", "undone", "unsupported", "worker_unavailable", "write_failed", "writer_busy",
    "writer_closed"};

// Another CamelCase table. The values must match the emitted state names exactly, so renaming a
// state on either side alone makes output_state values fail the check.
constexpr std::string_view kOutputStateTokens[] = {
    "AutoInserting", "AwaitingUserCopy", "Cleaning", "Copying", "Delivered", "DeliveryUnconfirmed", "Pending"};

constexpr std::string_view kPhaseTokens[] = {
    "abandon", "accept", "background", "bootstrap", "cleanup", "confirm", "create_thread", "dialog_finished",
    "emit", "error", "expire", "fetch_snapshot", "finished", "handoff", "initialize", "interactive", "open",
    "persist", "persist_followup", "read_snapshot", "ready", "reconcile_local_opt_out", "register",
    "restore_local_gate", "save_finished", "snapshot", "snapshot_selected", "staged_record", "started", "starting",
    "startup", "streaming", "validate", "validated"};

// With a single token and no shape, this field can state just this one value; anything else,
// including an empty string, is rejected. queue_semantics and write_boundary work the same way.
constexpr std::string_view kProxyModeTokens[] = {
    "direct_tcp"};

constexpr std::string_view kQueueSemanticsTokens[] = {
    "split_sink_slot"};

constexpr std::string_view kQuitStageTokens[] = {
    "ack", "cancel_scheduled", "installed", "menu_request", "native_request", "prepare", "prepare_failed",
    "prepare_timeout", "prepare_window", "prepared", "reply_no", "reply_yes"};

constexpr std::string_view kQuitWindowTokens[] = {
    "assistant", "main", "settings"};

// Shared by reason and stop_reason, so a value added for one becomes acceptable for the other.
// keyboard_reason, capsule_reason, delivery_reason and tcp_probe_reason do not use this list.
constexpr std::string_view kReasonTokens[] = {
    "account_changed", "active_permit", "activity_expired", "assistant", "assistant_action",
    "assistant_conversion_failure", "assistant_escape", "assistant_output_mode_change", "assistant_shortcut",
    "assistant_shortcut_up", "auto_capture_limit", "available", "cancelled", "capabilities", "capacity",
    "capture_cap", "capture_failure", "dictation_click", "duplicate_capsule_request", "duration_limit", "eligible",
    "escape", "escape_before_prefix_resolved", "escape_copy", "explicit_recording_entry",
    "extended_shortcut_rejected", "focus_loss", "full_capsule_or_stop", "login_replaced", "mode_excluded",
    "no_capture", "no_recording_entry", "no_target", "none", "not_frozen", "onboarding_assistant_shortcut",
    "onboarding_button", "onboarding_cancel", "onboarding_capture_cap", "onboarding_focus_lost", "onboarding_left",
    "onboarding_other_shortcut", "onboarding_release", "onboarding_shortcut", "output_unavailable",
    "pending_replaced", "permit_expired", "permit_failure", "player_not_ready", "policy_unknown", "practice",
    "pre_capture_unfinished", "prefix_commit_failed", "prepared_expired", "prewarm_no_longer_needed",
    "prewarm_permit", "process_exit", "quick_dock", "refresh_replay_detected", "resolved_shortcut_down",
    "response", "revision_mismatch", "revoke_failed", "session_rejected", "setting_disabled",
    "setting_unavailable", "shortcut_chord", "shortcut_down", "shortcut_owner_changed",
    "shortcut_resolution_rejected", "shortcut_resolution_stale", "shortcut_up", "shutdown", "signed_out",
    "sounds_disabled", "timeout", "translation_shortcut", "transport", "unavailable", "unconfirmed_unauthorized",
    "undo_cancel", "undo_expired", "undo_superseded", "unsupported_policy", "user_cancel", "user_sign_out",
    "voice_bar", "voice_bar_cancel", "voice_bar_retry", "volume_zero"};

constexpr std::string_view kReceiptOutcomeTokens[] = {
    "answer_received", "auto_insert_attempted", "copied", "draft_ready", "failed", "manual_copy_required",
    "partial_answer"};

// Some entries contain a colon, which none of the shapes allows, so each combination is spelled
// out in full. There is no prefix match: "provider-failure:timeout" is accepted, but the same
// prefix with an unlisted suffix is rejected.
constexpr std::string_view kSelectionOutcomeTokens[] = {
    "capture-failed", "clipboard-shortcut", "clipboard-unavailable", "clipboard-unchanged", "copy-required",
    "no-selection", "preview-window-rejected", "provider-failure:automation", "provider-failure:busy",
    "provider-failure:search-limit", "provider-failure:timeout", "provider-failure:worker-unavailable",
    "rejected-sensitive", "selected:clipboard", "selected:focus-ancestor", "selected:focused",
    "selected:pointer-ancestor", "selected:window-subtree", "target-changed", "unsupported"};

constexpr std::string_view kSourceTokens[] = {
    "asr_final", "audio", "cold", "final", "none", "partial", "second_instance", "text", "tray", "warm"};

// Several stages here have a timing field of the same name plus "_ms" in kNumericRows, for example
// "paste_sent" and paste_sent_ms. The tables are independent, so a new stage that is also timed
// that way needs an entry in both places.
constexpr std::string_view kStageTokens[] = {
    "asr", "asr_final", "assistant_answer", "audio_save", "audio_save_cancelled", "audio_save_worker",
    "callback_arrived", "capsule_show_request", "capsule_shown", "capture", "capture_buffer_lock", "capture_drain",
    "capture_first_pcm", "capture_flush", "capture_gate", "capture_open", "capture_prepare", "capture_progress",
    "capture_reconcile", "capture_registry", "capture_retain", "capture_summary", "capture_write",
    "capture_writer", "capture_writer_start", "clean", "cleanup", "commit_pending_done", "delivery",
    "delivery_end", "delivery_start", "end_action", "finish", "finish_active", "history_audio_enqueue",
    "history_audio_load", "history_cancelled", "history_cleanup_failure", "history_delivery_failure",
    "history_failure", "history_finalize", "history_operation_failure_save", "history_operation_start",
    "history_output_save", "history_output_version", "history_save", "history_start_failure", "history_status",
    "hotkey_press", "http_submit", "input_received", "input_validation", "large_capsule_hidden",
    "microphone_callback", "microphone_detach", "microphone_first", "microphone_first_frame", "microphone_pause",
    "microphone_pending_device", "microphone_prepare", "microphone_ready", "microphone_resume", "microphone_start",
    "microphone_stop", "microphone_stopped", "mini_capsule_shown", "output_reset", "paste_sent", "permit_policy",
    "policy_cache", "prepare", "press_to_first_sample", "processing_ui_applied", "recognize", "record",
    "recording_selection", "recording_start", "request_dispatch", "response_account", "response_body",
    "response_decode", "response_empty", "response_language", "response_mode", "response_plausibility", "retry",
    "session_setup", "show_processing_finalizing", "start", "statistics_complete", "statistics_duration",
    "statistics_register", "stop", "success_or_copied", "summary", "task_created", "translate", "voice_delivery",
    "window_operation", "worker_init"};

// Plays the same part for started_target_language as kFinalTargetLanguageTokens does for
// final_target_language. The tables are separate, so the two fields can diverge in their extra
// markers.
constexpr std::string_view kStartedTargetLanguageTokens[] = {
    "none"};

constexpr std::string_view kStartupCommandTokens[] = {
    "audio_input_devices", "autostart_status", "set_autostart"};

constexpr std::string_view kStartupEventTokens[] = {
    "main_thread_recovered", "main_thread_stall", "milestone", "page_load_finished", "page_load_started",
    "slow_command"};

constexpr std::string_view kStartupMilestoneTokens[] = {
    "builder_start", "process_start", "runtime", "setup_services_ready", "setup_session_ready", "setup_start",
    "setup_tool_windows_ready"};

// Applies to status as text. A numeric status is looked up in kNumericRows under the same name, so
// which check applies depends on the type of the value and not on the name alone.
constexpr std::string_view kStatusTokens[] = {
    "abandoned", "available", "cache_hit", "cancelled", "checking", "complete", "completed", "current", "disabled",
    "downloading", "error", "failed", "fetched", "idle", "not_found", "ok", "pending", "ready", "restarting",
    "selected", "staged", "started", "trust_unavailable", "unavailable", "uncertain"};

constexpr std::string_view kTargetDecisionTokens[] = {
    "kept_start", "pending_start", "restarted", "unchanged"};

constexpr std::string_view kTargetKindTokens[] = {
    "external", "main", "preview", "quick_dock", "unavailable"};

constexpr std::string_view kTargetStateTokens[] = {
    "CapturedEditable", "CapturedGeneric", "Unavailable"};

// Says why a probe has or lacks data, in words. The related flag tcp_probe_available is in
// kBoolNames and tcp_probe_error_code in kNumericRows, so each goes through a different check.
constexpr std::string_view kTcpProbeReasonTokens[] = {
    "available", "invalid_output_length", "ioctl_failed", "ioctl_not_supported", "not_sampled",
    "platform_not_supported"};

// "http1" is a label and not the protocol id used on the wire: the negotiated id "http/1.1"
// contains a slash and would be rejected. The caller has to map it before logging, while "h2" is
// the same in both.
constexpr std::string_view kTlsAlpnTokens[] = {
    "h2", "http1", "none", "other"};

// Versions are written with an underscore. "TLSv1_3" is accepted, whereas the common spelling
// "TLSv1.3" is rejected.
constexpr std::string_view kTlsProtocolVersionTokens[] = {
    "TLSv1_0", "TLSv1_1", "TLSv1_2", "TLSv1_3", "unknown"};

// A closed list of transport errors by label, so the text of an underlying library error cannot
// get through this field. transport_error_kind is looser: it accepts any value of the Token shape.
constexpr std::string_view kTransportErrorTokens[] = {
    "body", "broken_pipe", "connect", "connect_deadline_exceeded", "connection_aborted",
    "connection_already_closed", "connection_closed", "connection_refused", "connection_request_invalid",
    "connection_reset", "decode", "dns_resolution_failed", "handshake_conflict", "handshake_expired",
    "handshake_forbidden", "handshake_http_429", "handshake_not_found", "handshake_rejected",
    "handshake_server_error", "handshake_unauthorized", "host_unreachable", "network_permission_denied",
    "network_unreachable", "none", "not_connected", "request", "timeout", "tls_certificate_expired",
    "tls_certificate_invalid", "tls_certificate_missing", "tls_certificate_name_mismatch",
    "tls_certificate_not_yet_valid", "tls_certificate_revoked", "tls_certificate_untrusted", "tls_error",
    "tls_peer_alert", "tls_protocol_incompatible", "tls_protocol_invalid", "tls_server_name_invalid",
    "transport_invalid_data", "transport_io_error", "transport_timeout", "transport_unclassified",
    "unexpected_eof", "websocket_attack_rejected", "websocket_capacity_error", "websocket_invalid_encoding",
    "websocket_protocol_error"};

constexpr std::string_view kTransportPhaseTokens[] = {
    "cleaning", "connect_handshake", "dns_resolve", "recognized", "server_recovering", "streaming", "tcp_connect",
    "terminal", "tls_config", "tls_handshake", "waiting_ready", "websocket_upgrade"};

constexpr std::string_view kVoiceBarActionTokens[] = {
    "click_through", "hide", "show"};

// The dot is part of the token and not a separator that gets parsed. "show" and "tray.show" are
// two entries, and "tray.unminimize" is rejected although "unminimize" alone is accepted.
constexpr std::string_view kWindowStepTokens[] = {
    "second_instance.account_refresh", "set_focus", "show", "tray.hide", "tray.minimize", "tray.set_focus",
    "tray.show", "unminimize"};

constexpr std::string_view kWriteBoundaryTokens[] = {
    "local_os_buffer"};

constexpr std::string_view kWriteKindTokens[] = {
    "audio", "cancel", "finish", "ping", "pong", "result_saved", "start"};

constexpr std::string_view kWriteMessageTypeTokens[] = {
    "binary", "close", "frame", "ping", "pong", "text"};

// Distinguishes starting a flush ("sink_flush") from having finished one ("flush_completed"). The
// byte and frame totals for these steps are separate numeric fields, such as sink_queued_bytes and
// local_flushed_bytes.
constexpr std::string_view kWriterStageTokens[] = {
    "failed", "flush_completed", "idle", "sink_feed", "sink_flush", "sink_queued", "writer_received"};

// The table that safe_enum searches. A row needs tokens, a shape or both: a row with Shape::None
// and {} would reject everything. Being constexpr, it is complete before any code runs, so it can
// be used during static initialisation. To add a field, insert a row anywhere, keep its name
// unique within the table and raise the count in the assertion below.
constexpr auto kRules = by_name(std::to_array<Rule>({
    Rule{"address_family", Shape::None, kAddressFamilyTokens},
    Rule{"asr_status", Shape::None, kAsrStatusTokens},
    Rule{"audio_save_status", Shape::None, kAudioSaveStatusTokens},
    Rule{"build_id", Shape::BuildId, {}},
    Rule{"cancel_source", Shape::None, kCancelSourceTokens},
    Rule{"capsule_reason", Shape::None, kCapsuleReasonTokens},
    Rule{"capsule_source", Shape::None, kCapsuleSourceTokens},
    Rule{"card_window", Shape::None, kCardWindowTokens},
    Rule{"checkpoint_status", Shape::None, kCheckpointStatusTokens},
    Rule{"cleanup_source", Shape::None, kCleanupSourceTokens},
    Rule{"cleanup_status", Shape::None, kCleanupStatusTokens},
    Rule{"code", Shape::Identifier, {}},
    Rule{"context_error_code", Shape::None, kContextErrorCodeTokens},
    Rule{"context_input_status", Shape::None, kContextInputStatusTokens},
    Rule{"context_stage", Shape::None, kContextStageTokens},
    Rule{"correlation_id", Shape::Identifier, {}},
    Rule{"delivery_path", Shape::None, kDeliveryPathTokens},
    Rule{"delivery_proof_failure", Shape::None, kDeliveryProofFailureTokens},
    Rule{"delivery_reason", Shape::None, kDeliveryReasonTokens},
    Rule{"delivery_strategy", Shape::None, kDeliveryStrategyTokens},
    Rule{"device_cache", Shape::None, kDeviceCacheTokens},
    Rule{"endpoint_scheme", Shape::None, kEndpointSchemeTokens},
    Rule{"entry_kind", Shape::None, kEntryKindTokens},
    Rule{"error_chain_types", Shape::ErrorChain, kErrorChainTypesTokens},
    Rule{"error_class", Shape::Token, {}},
    Rule{"error_kind", Shape::Token, {}},
    Rule{"error_site", Shape::Token, {}},
    Rule{"error_stage", Shape::None, kErrorStageTokens},
    Rule{"event", Shape::None, kEventTokens},
    Rule{"failure", Shape::None, kFailureTokens},
    Rule{"failure_cause", Shape::None, kFailureCauseTokens},
    Rule{"failure_code", Shape::Identifier, {}},
    Rule{"failure_code_invalid", Shape::None, kFailureCodeInvalidTokens},
    Rule{"failure_code_present", Shape::None, kFailureCodePresentTokens},
    Rule{"failure_hint", Shape::Identifier, {}},
    Rule{"failure_kind", Shape::LowerSnake, {}},
    Rule{"failure_message_present", Shape::None, kFailureMessagePresentTokens},
    Rule{"failure_phase", Shape::Identifier, {}},
    Rule{"failure_retryable", Shape::None, kFailureRetryableTokens},
    Rule{"failure_stage", Shape::None, kFailureStageTokens},
    Rule{"failure_stage_invalid", Shape::None, kFailureStageInvalidTokens},
    Rule{"final_target_language", Shape::LanguageTag, kFinalTargetLanguageTokens},
    Rule{"from_mode", Shape::None, kFromModeTokens},
    Rule{"hotkey_event", Shape::None, kHotkeyEventTokens},
    Rule{"http_phase", Shape::None, kHttpPhaseTokens},
    Rule{"inflight_window", Shape::None, kInflightWindowTokens},
    Rule{"insert_control_type", Shape::LowerSnake, {}},
    Rule{"insert_preflight", Shape::None, kInsertPreflightTokens},
    Rule{"insert_preflight_reason", Shape::LowerSnake, {}},
    Rule{"insert_verify", Shape::None, kInsertVerifyTokens},
    Rule{"insert_verify_reason", Shape::LowerSnake, {}},
    Rule{"io_error_kind", Shape::Token, {}},
    Rule{"keyboard_action", Shape::None, kKeyboardActionTokens},
    Rule{"keyboard_event", Shape::None, kKeyboardEventTokens},
    Rule{"keyboard_outcome", Shape::None, kKeyboardOutcomeTokens},
    Rule{"keyboard_phase", Shape::None, kKeyboardPhaseTokens},
    Rule{"keyboard_reason", Shape::None, kKeyboardReasonTokens},
    Rule{"keyboard_role", Shape::None, kKeyboardRoleTokens},
    Rule{"keyboard_source", Shape::None, kKeyboardSourceTokens},
    Rule{"last_capture_error_kind", Shape::Token, {}},
    Rule{"last_incoming_kind", Shape::None, kLastIncomingKindTokens},
    Rule{"last_server_event", Shape::None, kLastServerEventTokens},
    Rule{"method", Shape::None, kMethodTokens},
    Rule{"operation", Shape::None, kOperationTokens},
    Rule{"outcome", Shape::None, kOutcomeTokens},
    Rule{"output_state", Shape::None, kOutputStateTokens},
    Rule{"pending_write_kind", Shape::Token, {}},
    Rule{"phase", Shape::None, kPhaseTokens},
    Rule{"progress_event", Shape::Token, {}},
    Rule{"provider_error_class", Shape::Identifier, {}},
    Rule{"provider_error_code", Shape::Identifier, {}},
    Rule{"provider_request_id", Shape::Identifier, {}},
    Rule{"provider_status", Shape::Identifier, {}},
    Rule{"proxy_mode", Shape::None, kProxyModeTokens},
    Rule{"queue_semantics", Shape::None, kQueueSemanticsTokens},
    Rule{"quit_stage", Shape::None, kQuitStageTokens},
    Rule{"quit_window", Shape::None, kQuitWindowTokens},
    Rule{"reason", Shape::None, kReasonTokens},
    Rule{"receipt_outcome", Shape::None, kReceiptOutcomeTokens},
    Rule{"requested_device_hash", Shape::Digest, {}},
    Rule{"resolved_device_hash", Shape::Digest, {}},
    Rule{"selection_outcome", Shape::None, kSelectionOutcomeTokens},
    Rule{"server_code", Shape::Identifier, {}},
    Rule{"server_failure_stage", Shape::Token, {}},
    Rule{"server_stage", Shape::Token, {}},
    Rule{"source", Shape::None, kSourceTokens},
    Rule{"stage", Shape::None, kStageTokens},
    Rule{"started_target_language", Shape::LanguageTag, kStartedTargetLanguageTokens},
    Rule{"startup_command", Shape::None, kStartupCommandTokens},
    Rule{"startup_event", Shape::None, kStartupEventTokens},
    Rule{"startup_milestone", Shape::None, kStartupMilestoneTokens},
    Rule{"startup_step", Shape::Token, {}},
    Rule{"startup_window", Shape::None, kInflightWindowTokens},
    Rule{"status", Shape::None, kStatusTokens},
    Rule{"stop_reason", Shape::None, kReasonTokens},
    Rule{"target_decision", Shape::None, kTargetDecisionTokens},
    Rule{"target_kind", Shape::None, kTargetKindTokens},
    Rule{"target_state", Shape::None, kTargetStateTokens},
    Rule{"tcp_probe_reason", Shape::None, kTcpProbeReasonTokens},
    Rule{"tls_alpn", Shape::None, kTlsAlpnTokens},
    Rule{"tls_cipher_suite", Shape::Word, {}},
    Rule{"tls_error_kind", Shape::Token, {}},
    Rule{"tls_peer_certificate_sha256", Shape::Digest, {}},
    Rule{"tls_protocol_version", Shape::None, kTlsProtocolVersionTokens},
    Rule{"to_mode", Shape::None, kFromModeTokens},
    Rule{"transport_error", Shape::None, kTransportErrorTokens},
    Rule{"transport_error_kind", Shape::Token, {}},
    Rule{"transport_failure_site", Shape::Token, {}},
    Rule{"transport_phase", Shape::None, kTransportPhaseTokens},
    Rule{"voice_bar_action", Shape::None, kVoiceBarActionTokens},
    Rule{"voice_bar_mode", Shape::LowerKebab, {}},
    Rule{"window_step", Shape::None, kWindowStepTokens},
    Rule{"write_boundary", Shape::None, kWriteBoundaryTokens},
    Rule{"write_kind", Shape::None, kWriteKindTokens},
    Rule{"write_message_type", Shape::None, kWriteMessageTypeTokens},
    Rule{"writer_stage", Shape::None, kWriterStageTokens},
}));
// to_array takes its size from the list, so a row dropped or added by accident would otherwise
// compile unnoticed. The count must be changed together with the table. It does not detect a
// duplicate that replaces another row, as the total stays the same.
static_assert(kRules.size() == 116);

// Fields that hold ids. Only the names are listed, and none of them has a row in kRules, so
// safe_enum returns false for "task_id" whatever its value; identifier_name is the function that
// recognises it. correlation_id and provider_request_id are treated differently: they are rules
// with the Identifier shape.
constexpr auto kIdentifierNames = sorted_names(std::to_array<std::string_view>({
    "task_id", "retry_id", "session_id", "request_id", "new_task_id", "recording_id", "operation_id",
    "diagnostic_id", "parent_task_id", "prewarm_task_id", "previous_task_id", "parent_session_id",
    "keyboard_event_id", "keyboard_context_id", "parent_diagnostic_id", "server_diagnostic_id",
    "client_connection_id", "previous_diagnostic_run_id"}));
static_assert(kIdentifierNames.size() == 18);

// Names allowed for boolean fields. A true or false carries no free text, so the name is all there
// is to check and no value rule is attached. Fields that spell a boolean as words, such as
// failure_code_present, are in kRules instead.
constexpr auto kBoolNames = sorted_names(std::to_array<std::string_view>({
    "ready", "saved", "active", "prewarm", "autostart", "cancelled", "completed", "truncated", "audio_saved",
    "asr_restarted", "capsule_owned", "finish_queued", "start_flushed", "captured_audio", "finish_flushed",
    "capsule_enabled", "capture_stopped", "keyboard_repeat", "stream_released", "capsule_expanded",
    "generation_known", "keyboard_capture", "keyboard_enabled", "keyboard_webview", "policy_supported",
    "target_available", "capsule_menu_open", "capsule_suspended", "context_available", "incoming_observed",
    "keyboard_extended", "keyboard_injected", "replacement_proof", "requested_default", "tcp_read_observed",
    "asr_final_received", "capsule_voice_busy", "checkpoint_durable", "delivery_completed", "os_error_available",
    "sealed_after_audio", "tcp_write_observed", "host_code_available", "recording_continues",
    "recording_persisted", "server_code_invalid", "tcp_probe_available", "audio_flow_available",
    "server_stage_invalid", "capsule_authenticated", "server_code_truncated", "server_provider_ready",
    "sqlite_code_available", "capsule_native_visible", "capsule_render_visible", "capsule_session_hidden",
    "capsule_window_present", "capture_first_pcm_seen", "cleanup_final_received", "capsule_frontend_present",
    "capsule_temporary_hidden", "capture_first_frame_seen", "capsule_panel_in_viewport",
    "context_hresult_available", "server_progress_available", "tcp_bytes_acked_available",
    "capsule_background_present", "keyboard_context_available", "provider_error_code_invalid",
    "capsule_native_ready_to_hide", "provider_error_class_invalid", "server_failure_stage_invalid",
    "capture_retention_lock_failed", "provider_error_code_truncated", "capsule_native_release_pending"}));
// Pins the number of flags, as the assertion on kRules does for its rows, so adding or removing a
// flag has to be a deliberate change in two places.
static_assert(kBoolNames.size() == 75);

// A selection over names from two other tables: all 18 identifier names and 96 of the 116 rule
// names. Rules left out include cancel_source, from_mode, to_mode and the startup_ fields. Being
// listed here says nothing about a value, which still has to be checked by the name's own table. A
// new rule or identifier is not picked up automatically and must be entered here if debug_name
// should return true for it.
constexpr auto kDebugNames = sorted_names(std::to_array<std::string_view>({
    "address_family", "asr_status", "audio_save_status", "build_id", "capsule_reason", "checkpoint_status",
    "cleanup_source", "cleanup_status", "client_connection_id", "code", "context_error_code",
    "context_input_status", "context_stage", "correlation_id", "delivery_path", "delivery_proof_failure",
    "delivery_reason", "delivery_strategy", "device_cache", "diagnostic_id", "endpoint_scheme",
    "error_chain_types", "error_class", "error_kind", "error_site", "error_stage", "event", "failure",
    "failure_cause", "failure_code", "failure_code_invalid", "failure_hint", "failure_message_present",
    "failure_phase", "failure_retryable", "failure_stage", "failure_stage_invalid", "http_phase",
    "insert_control_type", "insert_preflight", "insert_preflight_reason", "insert_verify", "insert_verify_reason",
    "io_error_kind", "keyboard_action", "keyboard_context_id", "keyboard_event", "keyboard_event_id",
    "keyboard_outcome", "keyboard_phase", "keyboard_reason", "keyboard_role", "keyboard_source",
    "last_capture_error_kind", "last_incoming_kind", "last_server_event", "method", "new_task_id", "operation",
    "operation_id", "outcome", "output_state", "parent_diagnostic_id", "parent_session_id", "parent_task_id",
    "pending_write_kind", "phase", "previous_diagnostic_run_id", "previous_task_id", "prewarm_task_id",
    "progress_event", "provider_error_class", "provider_error_code", "provider_request_id", "provider_status",
    "proxy_mode", "queue_semantics", "reason", "receipt_outcome", "recording_id", "request_id",
    "requested_device_hash", "resolved_device_hash", "retry_id", "selection_outcome", "server_code",
    "server_diagnostic_id", "server_failure_stage", "server_stage", "session_id", "source", "stage", "status",
    "stop_reason", "target_kind", "target_state", "task_id", "tcp_probe_reason", "tls_alpn", "tls_cipher_suite",
    "tls_error_kind", "tls_peer_certificate_sha256", "tls_protocol_version", "transport_error",
    "transport_error_kind", "transport_failure_site", "transport_phase", "voice_bar_action", "voice_bar_mode",
    "window_step", "write_boundary", "write_kind", "write_message_type", "writer_stage"}));
// 96 rule names plus 18 identifier names give 114. Adding a rule leaves this count as it is unless
// the rule's name is entered here too.
static_assert(kDebugNames.size() == 114);

// Every numeric field with its bounds, mostly kCount. The exceptions are selected_chars with
// kSelection, context_hresult and os_error_code with kInt32, and the positions and
// capsule_motion_milli with kCoordinate. When adding a field that can be negative, choose one of
// the signed ranges, because kCount starts at zero.
constexpr auto kNumericRows = by_name(std::to_array<NumericRow>({
    NumericRow{"press_to_entry_ms", kCount}, NumericRow{"press_to_capture_start_ms", kCount},
    NumericRow{"press_to_first_sample_ms", kCount}, NumericRow{"history_id", kCount},
    NumericRow{"notice_id", kCount}, NumericRow{"max_lifetime_seconds", kCount},
    NumericRow{"replayed_samples", kCount}, NumericRow{"silent_ms", kCount}, NumericRow{"stalled_ms", kCount},
    NumericRow{"inflight_ms", kCount}, NumericRow{"arg_count", kCount}, NumericRow{"quit_request_id", kCount},
    NumericRow{"quit_participants", kCount}, NumericRow{"status", kCount},
    NumericRow{"cleanup_context_version", kCount}, NumericRow{"cleanup_context_max_payload_bytes", kCount},
    NumericRow{"payload_bytes", kCount}, NumericRow{"text_chars", kCount},
    NumericRow{"selected_chars", kSelection}, NumericRow{"nodes", kCount}, NumericRow{"calls", kCount},
    NumericRow{"context_hresult", kInt32}, NumericRow{"attempt", kCount}, NumericRow{"account_revision", kCount},
    NumericRow{"recovery_malformed_lines", kCount}, NumericRow{"recovery_oversized_lines", kCount},
    NumericRow{"binary_writer_received_frames", kCount}, NumericRow{"binary_writer_received_bytes", kCount},
    NumericRow{"binary_sink_queued_frames", kCount}, NumericRow{"binary_sink_queued_bytes", kCount},
    NumericRow{"binary_local_flushed_frames", kCount}, NumericRow{"binary_local_flushed_bytes", kCount},
    NumericRow{"kernel_connection_time_ms", kCount}, NumericRow{"kernel_min_rtt_us", kCount},
    NumericRow{"kernel_duplicate_acks", kCount}, NumericRow{"kernel_syn_retrans", kCount},
    NumericRow{"kernel_congestion_window", kCount}, NumericRow{"kernel_send_window", kCount},
    NumericRow{"kernel_receive_window", kCount}, NumericRow{"incoming_text_frames", kCount},
    NumericRow{"incoming_binary_frames", kCount}, NumericRow{"incoming_ping_frames", kCount},
    NumericRow{"incoming_pong_frames", kCount}, NumericRow{"heartbeat_ping_flushed", kCount},
    NumericRow{"heartbeat_pong_received", kCount}, NumericRow{"heartbeat_sent_idle_ms", kCount},
    NumericRow{"heartbeat_received_idle_ms", kCount}, NumericRow{"checkpoint_elapsed_ms", kCount},
    NumericRow{"audio_first_start_sample", kCount}, NumericRow{"audio_first_end_sample", kCount},
    NumericRow{"audio_last_submitted_end_sample", kCount}, NumericRow{"audio_last_submitted_generation", kCount},
    NumericRow{"audio_last_flushed_end_sample", kCount}, NumericRow{"audio_last_flushed_generation", kCount},
    NumericRow{"audio_submitted_bytes", kCount}, NumericRow{"audio_local_flushed_bytes", kCount},
    NumericRow{"address_index", kCount}, NumericRow{"pending_write_start_sample", kCount},
    NumericRow{"pending_write_bytes", kCount}, NumericRow{"tcp_probe_error_code", kCount},
    NumericRow{"tcp_probe_returned_bytes", kCount}, NumericRow{"tcp_probe_age_ms", kCount},
    NumericRow{"tcp_state", kCount}, NumericRow{"kernel_bytes_out", kCount}, NumericRow{"kernel_bytes_in", kCount},
    NumericRow{"kernel_bytes_acked", kCount}, NumericRow{"kernel_bytes_in_flight", kCount},
    NumericRow{"kernel_bytes_retrans", kCount}, NumericRow{"kernel_rtt_us", kCount},
    NumericRow{"kernel_fast_retrans", kCount}, NumericRow{"kernel_timeout_episodes", kCount},
    NumericRow{"capture_fatal_error_count", kCount}, NumericRow{"capture_error_kinds_mask", kCount},
    NumericRow{"transport_ws_close_code", kCount}, NumericRow{"current_revision", kCount},
    NumericRow{"expires_remaining_ms", kCount}, NumericRow{"timeout_ms", kCount},
    NumericRow{"error_chain_depth", kCount}, NumericRow{"phase_elapsed_ms", kCount},
    NumericRow{"attempt_elapsed_ms", kCount}, NumericRow{"connect_elapsed_ms", kCount},
    NumericRow{"response_wait_ms", kCount}, NumericRow{"endpoint_port", kCount},
    NumericRow{"address_count", kCount}, NumericRow{"address_v4_count", kCount},
    NumericRow{"address_v6_count", kCount}, NumericRow{"queue_wait_ms", kCount}, NumericRow{"write_bytes", kCount},
    NumericRow{"write_start_sample", kCount}, NumericRow{"write_end_sample", kCount},
    NumericRow{"write_generation", kCount}, NumericRow{"write_epoch", kCount},
    NumericRow{"write_elapsed_ms", kCount}, NumericRow{"writer_received_frames", kCount},
    NumericRow{"sink_queued_frames", kCount}, NumericRow{"local_flushed_frames", kCount},
    NumericRow{"writer_received_bytes", kCount}, NumericRow{"sink_queued_bytes", kCount},
    NumericRow{"local_flushed_bytes", kCount}, NumericRow{"tcp_read_bytes", kCount},
    NumericRow{"tcp_write_bytes", kCount}, NumericRow{"tcp_read_calls", kCount},
    NumericRow{"tcp_write_calls", kCount}, NumericRow{"tcp_read_pending", kCount},
    NumericRow{"tcp_write_pending", kCount}, NumericRow{"tcp_read_idle_ms", kCount},
    NumericRow{"tcp_write_idle_ms", kCount}, NumericRow{"tcp_read_errors", kCount},
    NumericRow{"tcp_write_errors", kCount}, NumericRow{"tcp_eof_count", kCount},
    NumericRow{"native_root_certificates", kCount}, NumericRow{"native_root_errors", kCount},
    NumericRow{"pcm_samples_captured", kCount}, NumericRow{"pcm_samples_retained", kCount},
    NumericRow{"pcm_samples_enqueued", kCount}, NumericRow{"pcm_chunks_enqueued", kCount},
    NumericRow{"capture_source_frames", kCount}, NumericRow{"capture_callback_count", kCount},
    NumericRow{"capture_callback_error_count", kCount}, NumericRow{"capture_queue_closed_count", kCount},
    NumericRow{"capture_discontinuity_count", kCount}, NumericRow{"capture_callback_gap_max_ms", kCount},
    NumericRow{"first_pcm_ms", kCount}, NumericRow{"first_frame_ms", kCount},
    NumericRow{"replay_samples_enqueued", kCount}, NumericRow{"replay_chunks_enqueued", kCount},
    NumericRow{"replay_samples_locally_retained", kCount}, NumericRow{"replay_chunks_locally_retained", kCount},
    NumericRow{"transport_socket_epoch", kCount}, NumericRow{"transport_tcp_read_bytes", kCount},
    NumericRow{"transport_tcp_write_bytes", kCount}, NumericRow{"transport_writer_received_bytes", kCount},
    NumericRow{"transport_sink_queued_bytes", kCount}, NumericRow{"transport_local_flushed_bytes", kCount},
    NumericRow{"transport_acknowledged_samples", kCount}, NumericRow{"schema_version", kCount},
    NumericRow{"revision", kCount}, NumericRow{"generation", kCount}, NumericRow{"text_bytes", kCount},
    NumericRow{"chunks", kCount}, NumericRow{"pcm_samples", kCount}, NumericRow{"http_status", kCount},
    NumericRow{"os_error_code", kInt32}, NumericRow{"audio_discontinuity_count", kCount},
    NumericRow{"audio_duration_ms", kCount}, NumericRow{"audio_finalize_ms", kCount},
    NumericRow{"audio_persist_ms", kCount}, NumericRow{"audio_save_attempt_ms", kCount},
    NumericRow{"audio_save_join_wait_ms", kCount}, NumericRow{"audio_start_ms", kCount},
    NumericRow{"buffer_ms", kCount}, NumericRow{"callback_duration_ms", kCount},
    NumericRow{"capture_to_first_packet_ms", kCount}, NumericRow{"clean_ms", kCount},
    NumericRow{"cleanup_to_final_ms", kCount}, NumericRow{"clipboard_copy_ms", kCount},
    NumericRow{"delivery_attempt_ms", kCount}, NumericRow{"delivery_ms", kCount},
    NumericRow{"delivery_to_paste_sent_ms", kCount}, NumericRow{"elapsed_ms", kCount},
    NumericRow{"mini_capsule_shown_ms", kCount}, NumericRow{"large_capsule_hidden_ms", kCount},
    NumericRow{"success_or_copied_ms", kCount}, NumericRow{"paste_sent_ms", kCount},
    NumericRow{"delivery_end_ms", kCount}, NumericRow{"delivery_start_ms", kCount},
    NumericRow{"asr_final_ms", kCount}, NumericRow{"processing_ui_applied_ms", kCount},
    NumericRow{"show_processing_finalizing_ms", kCount}, NumericRow{"microphone_stopped_ms", kCount},
    NumericRow{"commit_pending_done_ms", kCount}, NumericRow{"finish_active_ms", kCount},
    NumericRow{"end_action_ms", kCount}, NumericRow{"capsule_shown_ms", kCount},
    NumericRow{"recording_start_ms", kCount}, NumericRow{"hotkey_press_ms", kCount},
    NumericRow{"since_prev_ms", kCount}, NumericRow{"since_start_ms", kCount},
    NumericRow{"expected_callback_ms", kCount}, NumericRow{"final_to_paste_ms", kCount},
    NumericRow{"finish_sent_to_asr_final_ms", kCount}, NumericRow{"first_frame_elapsed_ms", kCount},
    NumericRow{"first_partial_ms", kCount}, NumericRow{"last_audio_gap_ms", kCount},
    NumericRow{"lease_ms", kCount}, NumericRow{"microphone_start_ms", kCount},
    NumericRow{"microphone_stop_ms", kCount}, NumericRow{"observed_gap_ms", kCount},
    NumericRow{"paste_sent_to_delivery_end_ms", kCount}, NumericRow{"post_delivery_finalize_ms", kCount},
    NumericRow{"recording_ms", kCount}, NumericRow{"retry_in_ms", kCount}, NumericRow{"session_setup_ms", kCount},
    NumericRow{"start_to_stop_ms", kCount}, NumericRow{"stop_to_asr_final_ms", kCount},
    NumericRow{"stop_to_asr_wait_end_ms", kCount}, NumericRow{"stop_to_audio_drained_ms", kCount},
    NumericRow{"stop_to_capture_stopped_ms", kCount}, NumericRow{"stop_to_final_delivery_ms", kCount},
    NumericRow{"stop_to_foreground_timeout_ms", kCount}, NumericRow{"stop_to_late_result_ms", kCount},
    NumericRow{"stop_to_final_ms", kCount}, NumericRow{"stop_to_finish_sent_ms", kCount},
    NumericRow{"stop_to_paste_sent_ms", kCount}, NumericRow{"stop_to_session_end_ms", kCount},
    NumericRow{"task_start_ms", kCount}, NumericRow{"thinking_ms", kCount}, NumericRow{"ws_connect_ms", kCount},
    NumericRow{"ws_ready_ms", kCount}, NumericRow{"first_packet_ms", kCount}, NumericRow{"audio_drain_ms", kCount},
    NumericRow{"audio_ack_ms", kCount}, NumericRow{"stop_to_audio_acknowledged_ms", kCount},
    NumericRow{"asr_final_to_cleanup_start_ms", kCount}, NumericRow{"client_clean_ms", kCount},
    NumericRow{"direct_delivery_ms", kCount}, NumericRow{"modifier_wait_ms", kCount},
    NumericRow{"target_revalidate_ms", kCount}, NumericRow{"clipboard_prepare_ms", kCount},
    NumericRow{"clipboard_restore_ms", kCount}, NumericRow{"paste_send_ms", kCount},
    NumericRow{"insert_verify_ms", kCount}, NumericRow{"paste_settle_wait_ms", kCount},
    NumericRow{"permit_hit", kCount}, NumericRow{"pcm_samples_sent", kCount},
    NumericRow{"pcm_samples_queued", kCount}, NumericRow{"pcm_samples_acknowledged", kCount},
    NumericRow{"pcm_frames_sent", kCount}, NumericRow{"pcm_frames_queued", kCount},
    NumericRow{"audio_backlog_peak_samples", kCount}, NumericRow{"audio_inflight_peak_samples", kCount},
    NumericRow{"audio_window_wait_ms", kCount}, NumericRow{"audio_write_wait_ms", kCount},
    NumericRow{"audio_sendable_idle_ms", kCount}, NumericRow{"audio_ack_wait_ms", kCount},
    NumericRow{"audio_ack_gap_max_ms", kCount}, NumericRow{"audio_ack_stall_count", kCount},
    NumericRow{"voice_transport_reconnects", kCount}, NumericRow{"voice_replay_count", kCount},
    NumericRow{"finish_source_seal_count", kCount}, NumericRow{"socket_epoch", kCount},
    NumericRow{"local_epoch", kCount}, NumericRow{"connection_epoch", kCount},
    NumericRow{"received_samples", kCount}, NumericRow{"next_sample", kCount},
    NumericRow{"source_samples", kCount}, NumericRow{"queued_samples", kCount},
    NumericRow{"flushed_samples", kCount}, NumericRow{"acknowledged_samples", kCount},
    NumericRow{"queued_offset", kCount}, NumericRow{"flushed_offset", kCount},
    NumericRow{"local_submitted_end_sample", kCount}, NumericRow{"local_flushed_end_sample", kCount},
    NumericRow{"audio_backlog_samples", kCount}, NumericRow{"audio_inflight_samples", kCount},
    NumericRow{"max_inflight_samples", kCount}, NumericRow{"max_session_seconds", kCount},
    NumericRow{"stopped_elapsed_ms", kCount}, NumericRow{"remaining_processing_ms", kCount},
    NumericRow{"active_remaining_ms", kCount}, NumericRow{"pending_write_generation", kCount},
    NumericRow{"pending_write_epoch", kCount}, NumericRow{"pending_write_end_sample", kCount},
    NumericRow{"pending_write_ms", kCount}, NumericRow{"ack_idle_ms", kCount},
    NumericRow{"last_incoming_ms", kCount}, NumericRow{"ws_close_code", kCount},
    NumericRow{"json_error_line", kCount}, NumericRow{"json_error_column", kCount},
    NumericRow{"written_samples", kCount}, NumericRow{"pending_samples", kCount},
    NumericRow{"duration_ms", kCount}, NumericRow{"sqlite_error_code", kCount}, NumericRow{"sample_rate", kCount},
    NumericRow{"channels", kCount}, NumericRow{"socket_queued_samples", kCount},
    NumericRow{"socket_flushed_samples", kCount}, NumericRow{"socket_frames_queued", kCount},
    NumericRow{"socket_frames_flushed", kCount}, NumericRow{"completed_write_generation", kCount},
    NumericRow{"completed_write_epoch", kCount}, NumericRow{"completed_write_end_sample", kCount},
    NumericRow{"server_connection_seq", kCount}, NumericRow{"server_generation", kCount},
    NumericRow{"server_raw_binary_frames", kCount}, NumericRow{"server_raw_binary_bytes", kCount},
    NumericRow{"server_decoded_samples", kCount}, NumericRow{"server_enqueued_samples", kCount},
    NumericRow{"server_dequeued_samples", kCount}, NumericRow{"server_provider_sent_samples", kCount},
    NumericRow{"server_committed_samples", kCount}, NumericRow{"server_ack_enqueued_samples", kCount},
    NumericRow{"server_ack_sent_samples", kCount}, NumericRow{"server_ack_enqueued_generation", kCount},
    NumericRow{"server_ack_sent_generation", kCount}, NumericRow{"server_queue_samples", kCount},
    NumericRow{"server_queue_frames", kCount}, NumericRow{"server_control_queue_depth", kCount},
    NumericRow{"server_delivery_queue_depth", kCount}, NumericRow{"server_receive_idle_ms", kCount},
    NumericRow{"server_commit_idle_ms", kCount}, NumericRow{"server_finish_remaining_ms", kCount},
    NumericRow{"server_permit_remaining_ms", kCount}, NumericRow{"server_last_received_offset", kCount},
    NumericRow{"server_last_received_generation", kCount}, NumericRow{"server_dropped_not_ready_frames", kCount},
    NumericRow{"server_dropped_generation_frames", kCount}, NumericRow{"server_invalid_audio_frames", kCount},
    NumericRow{"server_progress_age_ms", kCount}, NumericRow{"server_progress_fields", kCount},
    NumericRow{"keyboard_vk", kCount}, NumericRow{"keyboard_scan", kCount}, NumericRow{"hook_generation", kCount},
    NumericRow{"hook_callbacks", kCount}, NumericRow{"last_callback_age_ms", kCount},
    NumericRow{"keyboard_dropped", kCount}, NumericRow{"voice_key_code", kCount},
    NumericRow{"voice_modifier_mask", kCount}, NumericRow{"assistant_key_code", kCount},
    NumericRow{"assistant_modifier_mask", kCount}, NumericRow{"translation_key_code", kCount},
    NumericRow{"translation_modifier_mask", kCount}, NumericRow{"capsule_generation", kCount},
    NumericRow{"capsule_revision", kCount}, NumericRow{"capsule_width", kCount},
    NumericRow{"capsule_height", kCount}, NumericRow{"capsule_region_width", kCount},
    NumericRow{"capsule_region_height", kCount}, NumericRow{"capsule_dpi", kCount},
    NumericRow{"capsule_panel_width", kCount}, NumericRow{"capsule_panel_height", kCount},
    NumericRow{"capsule_panel_left", kCoordinate}, NumericRow{"voice_bar_x", kCoordinate},
    NumericRow{"voice_bar_y", kCoordinate}, NumericRow{"voice_bar_width", kCount},
    NumericRow{"voice_bar_height", kCount}, NumericRow{"voice_bar_scale_milli", kCount},
    NumericRow{"voice_bar_work_x", kCoordinate}, NumericRow{"voice_bar_work_y", kCoordinate},
    NumericRow{"voice_bar_work_width", kCount}, NumericRow{"voice_bar_work_height", kCount},
    NumericRow{"voice_bar_ignore_cursor", kCount}, NumericRow{"capsule_panel_top", kCoordinate},
    NumericRow{"capsule_opacity_milli", kCount}, NumericRow{"capsule_motion_milli", kCoordinate},
    NumericRow{"capsule_frontend_revision", kCount}, NumericRow{"capsule_frontend_age_ms", kCount},
    NumericRow{"capsule_frontend_width", kCount}, NumericRow{"capsule_frontend_height", kCount}}));
// Guards the longest table, where a lost row would be hardest to spot. Without its row, a field
// makes numeric_range return nullopt.
static_assert(kNumericRows.size() == 349);

// Binary search by name, about seven comparisons for the 116 rules and nine for the 349 numeric
// rows. The rows must already be in name_less order, which by_name ensures. The result points into
// the table passed in, so it stays valid for the life of the program for the static tables used
// here, and it is null when the name is not found.
template <class Row, std::size_t N>
const Row* find_row(const std::array<Row, N>& rows, std::string_view name) {
  // The projection lets a bare name be compared with whole rows, so no temporary Row has to be
  // built for the search.
  const auto it = std::ranges::lower_bound(rows, name, name_less, &Row::name);
  // lower_bound gives the first row that is not less than the name, which need not be a match.
  // Looking up "codes" in kRules stops at "event", the first five-letter rule, and the equality
  // test turns that into null. The end test comes first because a name longer than all others
  // yields end, which must not be dereferenced.
  return it != rows.end() && it->name == name ? &*it : nullptr;
}

// Membership test for the bare name tables. It needs them in the order made by sorted_names; an
// unsorted array would give wrong answers without any error.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::ranges::binary_search(names, name, name_less);
}

// Written as explicit ranges rather than with std::isalpha, so the result does not depend on the
// locale and a negative char is no problem. Bytes of non-ASCII UTF-8 text match none of these
// classes, so accented or CJK text fails each shape that uses them.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Accepts both cases, so a digest or commit may be written in upper, lower or mixed case.
bool hex_digit(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The alphabet shared by Identifier and Token. Leaving out spaces, slashes, colons, quotes and @
// means that sentences, file paths, web addresses and mail addresses cannot match as a whole
// value.
bool token_char(char c) { return ascii_letter(c) || ascii_digit(c) || c == '-' || c == '.' || c == '_'; }

// True for an empty value, as no character fails the test. Callers that must refuse an empty
// string therefore check for it themselves.
template <class Pred>
bool all_of(std::string_view value, Pred pred) {
  return std::ranges::all_of(value, pred);
}

// Accepts one to six known type names joined by dots, such as "io.tls.json". It walks the value
// part by part, shortening its own copy of the view, and stops at the first unknown part. Repeats
// are allowed, so "io.io" passes. Empty parts are not in kParts, so "", "io." and "io..tls" all
// fail without a separate test.
bool error_chain(std::string_view value) {
  // The complete vocabulary of a chain. An error type that should appear in chains has to be added
  // here, as one unknown part rejects the whole value.
  static constexpr std::array<std::string_view, 8> kParts = {"io",       "tls",          "json",          "context",
                                                             "deadline", "backend_http", "voice_failure", "http_client"};
  // Turns away long input before any scanning. It does not cut off a valid chain: six times the
  // longest part, "voice_failure" with 13 characters, plus five dots makes 83.
  if (value.size() > 96) return false;
  std::size_t parts = 0;
  for (;;) {
    const auto dot = value.find('.');
    // When no dot is left, dot is npos and substr takes the whole remainder, so the last part
    // needs no special case.
    const auto part = value.substr(0, dot);
    // The counter goes up before the comparison, so six parts pass and a seventh fails even if it
    // is a known name.
    if (++parts > 6 || std::ranges::find(kParts, part) == kParts.end()) return false;
    // Reached only after the current part has been found in kParts, so running out of dots here
    // means that every part was valid.
    if (dot == std::string_view::npos) return true;
    value.remove_prefix(dot + 1);
  }
}

// Applies the free-form check for one shape. Each case looks at the whole value and there is no
// trimming or repair: one wrong character rejects it. The length limits bound how much unlisted
// text a field can bring into the log.
bool shape_admits(Shape shape, std::string_view v) {
  switch (shape) {
    // Fields with this shape have already had their tokens compared in safe_enum, so nothing more
    // can admit the value.
    case Shape::None: return false;
    case Shape::Identifier:
      // The empty test must come first, because front() on an empty view is undefined. The leading
      // letter keeps out purely numeric values: "E1234" passes and "1234" fails.
      return !v.empty() && v.size() <= 80 && ascii_letter(v.front()) && all_of(v, token_char);
    // Looser than Identifier: up to 96 characters, and the first may be a digit or punctuation, so
    // "404" passes.
    case Shape::Token: return !v.empty() && v.size() <= 96 && all_of(v, token_char);
    case Shape::LowerSnake:
      // Lower-case letters and underscores only, so "edit_control" passes while "retry_2" and
      // "Edit" fail. There is no minimum length, so an empty value is admitted.
      return v.size() <= 32 && all_of(v, [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
    case Shape::LowerKebab:
      // The hyphen takes the place of the underscore; the two shapes do not mix, so "quick_dock"
      // fails here and "quick-dock" fails as LowerSnake. Again there is only an upper limit on
      // length.
      return v.size() <= 32 && all_of(v, [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
    case Shape::Word:
      // Allows letters, digits and underscores but no dot or hyphen. This fits cipher suite names
      // such as "TLS13_AES_128_GCM_SHA256", which has 24 characters.
      return !v.empty() && v.size() <= 96 && all_of(v, [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '_'; });
    // Exactly 64 hex digits, the text form of a 32-byte hash such as SHA-256. A shortened digest,
    // or one with colons between its bytes, is rejected.
    case Shape::Digest: return v.size() == 64 && all_of(v, hex_digit);
    case Shape::LanguageTag:
      // Checks the outline of a tag, not whether the language exists. "zh-Hant-TW" passes; "e" is
      // too short, "en-" ends in a hyphen, "en--US" has an empty subtag and "en_US" uses the wrong
      // separator. The length test comes first so that front() and back() never see an empty view.
      return v.size() >= 2 && v.size() <= 16 && ascii_letter(v.front()) && v.back() != '-' &&
             v.find("--") == std::string_view::npos &&
             all_of(v, [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '-'; });
    case Shape::ErrorChain: return error_chain(v);
    // Uses the public function defined at the end of this file, so a build_id field and a direct
    // caller of safe_build_id follow the same rule.
    case Shape::BuildId: return safe_build_id(v);
  }
  // Reached only if shape holds a value that none of the cases handles, and then the answer is to
  // reject. Leaving out a default case lets the compiler warn when a new enumerator is not
  // handled.
  return false;
}

}  // namespace

// Decides whether a text value may be logged under a given field name. It refuses by default: an
// unknown name fails whatever the value is. For "stage", "paste_sent" is accepted as a token,
// while "Paste sent" matches no token and the row's shape of None rejects it.
bool safe_enum(std::string_view name, std::string_view value) {
  const Rule* rule = find_row(kRules, name);
  if (!rule) return false;
  // Tokens come before the shape because some of them would fail the shape, such as "none" for
  // error_chain_types. For rows without tokens the scan ends at once.
  if (std::ranges::find(rule->tokens, value) != rule->tokens.end()) return true;
  return shape_admits(rule->shape, value);
}

// Checks the field name only, since either boolean value is acceptable. The comparison is exact,
// so "Ready" is not "ready".
bool safe_bool_name(std::string_view name) { return contains(kBoolNames, name); }
// Tells the caller that a field holds an id; the id itself is not examined here.
bool identifier_name(std::string_view name) { return contains(kIdentifierNames, name); }
// True for names in the narrower debug selection. It can be false for a field that safe_enum
// knows, such as from_mode, so the two answers must not be swapped for each other.
bool debug_name(std::string_view name) { return contains(kDebugNames, name); }

// Returns the bounds and leaves the comparison to the caller; no number is seen here. An unlisted
// name gives nullopt, which differs from an unlimited range and must not be read as one.
// "selected_chars", for example, gives 0 and 20,000.
std::optional<NumericRange> numeric_range(std::string_view name) {
  const NumericRow* row = find_row(kNumericRows, name);
  if (!row) return std::nullopt;
  return row->range;
}

// Accepts "unknown" or a commit, an optional "-dirty" and a number, joined by hyphens:
// "1a2b3c4d-42", "1a2b3c4d-dirty-42" or "source-7". It works from the right-hand end, first taking
// off the number, then the marker, and finally checking what is left. It only slices views of the
// input, so nothing is copied.
bool safe_build_id(std::string_view value) {
  // Has to be tested first: the word contains no hyphen, so the split below would reject it.
  if (value == "unknown") return true;
  // The longest regular form: 8 commit characters, 6 for "-dirty", 1 hyphen and 20 digits make 35.
  if (value.size() > 35) return false;
  // The last hyphen is the one before the number. In "1a2b3c4d-dirty-42" a search from the front
  // would split off "dirty-42", which is not a number.
  const auto dash = value.rfind('-');
  // Without this test, npos + 1 would wrap to 0 and the whole value would be taken as the number.
  if (dash == std::string_view::npos) return false;
  const auto number = value.substr(dash + 1);
  // The empty test is needed because all_of is true for an empty view; it rejects "source-", which
  // has a hyphen but no number.
  if (number.empty() || !all_of(number, ascii_digit)) return false;
  // Fits 64 bits: at most 20 significant digits, and not above the largest value.
  auto significant = number.substr(std::min(number.find_first_not_of('0'), number.size()));
  // Leading zeros are already gone, so two 20-digit strings compare as text just as they would as
  // numbers: "18446744073709551615" passes and "18446744073709551616" fails. Shorter numbers
  // always fit. A number of zeros only leaves an empty view, which passes as zero. Comparing text
  // avoids a conversion that could overflow.
  if (significant.size() > 20 || (significant.size() == 20 && significant > "18446744073709551615")) return false;
  auto commit = value.substr(0, dash);
  // Removes the marker once, six characters including its hyphen. A second one would remain:
  // "1a2b3c4d-dirty-dirty-1" leaves "1a2b3c4d-dirty", which is neither "source" nor 8 characters
  // long.
  if (commit.ends_with("-dirty")) commit.remove_suffix(6);
  // What remains must be the literal word "source" or an abbreviated commit of exactly 8 hex
  // digits. A 7-digit or full-length hash is rejected, so whatever produces the build id must
  // shorten it to 8.
  return commit == "source" || (commit.size() == 8 && all_of(commit, hex_digit));
}

}  // namespace parlino::development_log
