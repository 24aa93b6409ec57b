/*
 * Pastes a text into a target through the paste shortcut and reports whether it arrived, stayed on
 * the clipboard or needs a manual copy. deliver_inner fills one AutoInsert and runs its steps in
 * order until one of them ends the delivery; if none does, verify_and_restore gives the result.
 * The steps share the receipt, taken before the clipboard is touched, and the transaction, which
 * exists from the lease on and has to be restored or given up on every way out. The caller's guard
 * is asked again after the slow steps, since its answer may have changed meanwhile. The preserve
 * functions skip all this and only copy.
 */
#include <array>

#include "context/anchor.h"
#include "context/capture.h"
#include "context/query.h"
#include "core/log.h"
#include "diagnostics/capsule_timing.h"
#include "core/uuid.h"
#include "delivery/delivery.h"
#include "delivery/paste.h"
#include "keyboard/key_verdict.h"
#include "platform/accessibility.h"
#include "platform/clipboard.h"

namespace parlino::delivery {
namespace {

using diagnostics::Milestone;
using diagnostics::StageTimer;

constexpr std::chrono::milliseconds kModifierStable{30};
constexpr std::chrono::milliseconds kModifierWait{500};
constexpr std::chrono::milliseconds kModifierConfirm{30};
constexpr std::chrono::milliseconds kModifierPoll{5};

// Consulted only when the target is not marked typable, which is why text roles such as
// AXTextField are listed too. The entries are ordered by length, from 6 to 20 characters, and
// target_allows_auto_insert relies on that range.
constexpr std::array<std::string_view, 28> kRefusedRoles = {
    "AXMenu",          "AXLink",          "AXList",          "AXImage",
    "AXButton",        "AXSlider",        "AXWindow",        "AXToolbar",
    "AXHeading",       "AXOutline",       "AXTextArea",      "AXComboBox",
    "AXCheckBox",      "AXMenuItem",      "AXTabGroup",      "AXSplitter",
    "AXTextField",     "AXScrollBar",     "AXMenuButton",    "AXStaticText",
    "AXSearchField",   "AXRadioButton",   "AXPopUpButton",   "AXApplication",
    "AXValueIndicator", "AXSecureTextField", "AXProgressIndicator", "ParlinoWebviewWindow"};

Delivered manual_copy() { return {DeliveryMethod::ManualCopyRequired, false}; }

// Lets the steps record labels and times without asking each time whether metrics are present. It
// keeps a reference to the caller's optional, as do its copies, so none may outlive that object.
class Road {
 public:
  explicit Road(const Metrics& metrics) : metrics_(metrics) {}
  void label(std::string_view name, std::string_view value) const {
    if (metrics_) metrics_->label(name, std::string(value));
  }
  // The stage is bounded by the life of the returned optional; callers end it early with reset()
  // or by closing a block.
  std::optional<StageTimer> time(std::string_view stage) const {
    if (!metrics_) return std::nullopt;
    return metrics_->time(stage);
  }
  void mark_paste_sent() const {
    if (metrics_) metrics_->mark(Milestone::PasteSent, rt::Clock::now());
    // Reported even when the delivery carries no metrics.
    diagnostics::capsule_stage("paste_sent");
  }

 private:
  const Metrics& metrics_;
};

// True means stop: a guard is present and refused. An absent guard never stops the delivery.
bool held(const Guard& guard) { return guard && !guard(); }

// Restores the user's clipboard and answers manual copy; a failed restore is only logged.
Delivered restore_then_manual_copy(std::unique_ptr<ClipboardPasteTransaction> transaction) {
  if (auto restored = ClipboardPasteTransaction::restore_if_unchanged(std::move(transaction)); !restored)
    log::warn(kTarget, "clipboard restore failed; requesting manual copy", {{"error", restored.error().message()}});
  return manual_copy();
}

// Waits, up to kModifierWait, until two reads kModifierConfirm apart find no modifier down. The
// time the keyboard engine has already seen every modifier up counts towards the confirmation: the
// second read comes after the rest of it, and ends the wait if the engine's state has then been
// stable for kModifierStable; otherwise a third read follows the rest of the whole confirmation.
bool modifiers_settle() {
  const auto deadline = context::now() + kModifierWait;
  auto& clock = context::backend();
  for (;;) {
    if (!modifier_is_down()) {
      std::chrono::milliseconds rest = kModifierConfirm;
      // If the engine has seen the modifiers up for 20 ms, only 10 of the 30 ms are slept before
      // the second read; after 40 ms the rest is 0. Without an answer from the engine the full 30
      // ms are slept.
      if (auto up = keyboard::modifiers_up_for()) rest = std::max(kModifierConfirm - *up, std::chrono::milliseconds{0});
      clock.sleep_for(rest);
      if (!modifier_is_down()) {
        // A rest equal to kModifierConfirm means both reads here already lie the full interval
        // apart, so the engine's word is not needed. In the 20 ms example an unstable state leads
        // to another 20 ms of sleep and a third read.
        if (rest == kModifierConfirm || keyboard::modifier_state_stable_for(kModifierStable)) return true;
        clock.sleep_for(kModifierConfirm - rest);
        if (!modifier_is_down()) return true;
      }
    }
    // Tested only at the end of a round, so the wait can run past the limit: a round that starts
    // at 499 ms and sleeps 30 ms ends at about 529 ms.
    if (context::now() >= deadline) return false;
    clock.sleep_for(kModifierPoll);
  }
}

}  // namespace

DeliveryMethod preserve_unconfirmed_paste(std::unique_ptr<ClipboardPasteTransaction> transaction) {
  // Both come first, so that the transaction's destructor cannot put the old content back over a
  // text the target may still be reading.
  transaction->disarm();
  transaction->discard_snapshot();
  // With a write still pending, the clipboard does not hold our text, so there is nothing to look
  // for.
  if (transaction->write_pending()) return DeliveryMethod::ManualCopyRequired;
  Result<bool> owned = false;
  {
    // The block releases the lock before the transaction is destroyed, because its destructor may
    // take the same lock.
    std::lock_guard io(CLIPBOARD_IO_LOCK);
    auto pasteboard = open_pasteboard();
    if (pasteboard)
      owned = owns_temporary_text(**pasteboard, transaction->revision(), transaction->id(), transaction->text());
    else
      owned = fail(std::move(pasteboard.error()));
  }
  if (!owned) {
    log::warn(kTarget, "paste is unconfirmed and clipboard ownership is unknown", {{"error", owned.error().message()}});
    return DeliveryMethod::ManualCopyRequired;
  }
  return *owned ? DeliveryMethod::Clipboard : DeliveryMethod::ManualCopyRequired;
}

std::string_view name(DeliveryMethod method) {
  switch (method) {
    case DeliveryMethod::AutoInsert: return "AutoInsert";
    case DeliveryMethod::Clipboard: return "Clipboard";
    case DeliveryMethod::ManualCopyRequired: return "ManualCopyRequired";
  }
  return "ManualCopyRequired";
}

bool target_allows_auto_insert(const context::TargetContext& target) {
  // A typable target is accepted whatever its role.
  if (target.typable) return true;
  const auto& role = target.role;
  // Skips the search for lengths that no listed role has, so an empty role is accepted. A shorter
  // or longer role added to the table needs these bounds widened, or it would never be found.
  if (role.size() < 6 || role.size() > 20) return true;
  return std::find(kRefusedRoles.begin(), kRefusedRoles.end(), role) == kRefusedRoles.end();
}

// Anything that cannot be determined counts as a refusal. The call takes CLIPBOARD_IO_LOCK through
// still_owns_text, so the caller must not hold it.
bool paste_guard_allows(const Guard& guard, ClipboardPasteTransaction& transaction, std::string_view text) {
  auto first = clipboard_revision();
  if (!first) return false;
  auto owns = transaction.still_owns_text(text);
  if (!owns || !*owns || modifier_is_down()) return false;
  if (guard && !guard()) return false;
  // Read a second time because the guard may take a while, and a modifier pressed meanwhile would
  // turn the paste shortcut into another one.
  if (modifier_is_down()) return false;
  // The same count at both ends shows that the clipboard stayed unchanged while the guard ran,
  // after its content had been compared.
  auto second = clipboard_revision();
  return second && *second == *first;
}

namespace {

// One automatic delivery: its inputs, what its steps hand on, and the steps in the road's order.
// A step answers the delivery's result when the road ends there, and nothing when it goes on.
using Ended = std::optional<DeliveryResult>;

// Holds references to deliver_inner's arguments and lives only inside that call. It is filled by
// position there, so the order of the fields matters.
struct AutoInsert {
  const context::TargetContext& target;
  std::string_view text;
  Road road;
  const Guard& guard;
  Guard dispatch_guard;
  // Whether a dispatch guard was given. Such deliveries follow stricter rules: no copy when the
  // role is refused, the guard passed into the lease, and the same binding_id required before the
  // paste.
  bool dispatch;
  const std::function<void()>& on_paste_sent;
  // Empty when no receipt could be taken; the paste then goes ahead and read_back gets a null
  // pointer.
  std::optional<DeliveryReceipt> receipt;
  std::unique_ptr<ClipboardPasteTransaction> transaction;
  context::TargetContext proved_target;  // the target as the second re-proof found it
  std::uint64_t content_reads = 0;       // the clipboard's served reads before the paste

  // 1-3: the text, the caller, the role.
  Ended check_input() {
    if (text.empty()) {
      road.label("delivery_reason", "empty_text");
      return fail("refusing to deliver empty text");
    }
    if (held(guard)) {
      road.label("delivery_reason", "guard_rejected");
      return manual_copy();
    }
    if (target_allows_auto_insert(target)) return std::nullopt;
    road.label("delivery_reason", "target_unavailable");
    road.label("insert_preflight", "refuse");
    // Without a dispatch guard the refused text is left on the clipboard for the user to paste;
    // with one, the clipboard is not touched. The answer is a manual copy in both cases.
    if (!dispatch) {
      if (auto copied = copy_to_clipboard(text))
        log::info(kTarget, "macOS preflight refused insert; transcript left on clipboard");
      else
        log::warn(kTarget, "preflight refused insert; transcript could not be copied",
                  {{"error", copied.error().message()}});
    }
    return manual_copy();
  }

  // 4: the pre-paste receipt, or a paste without confirmation.
  Ended take_receipt() {
    auto taken = DeliveryReceipt::capture(target, text);
    if (taken) {
      road.label("insert_preflight", "editable");
      receipt = std::move(*taken);
      return std::nullopt;
    }
    auto proof = std::string(context::name(context::text_proof_failure(taken.error())));
    road.label("delivery_proof_failure", proof);
    // Only a failure with this name prefix ends the delivery, as it concerns the target itself.
    // With any other failure the text can still be pasted, just not compared with a receipt
    // afterwards.
    if (proof.starts_with("target_")) {
      road.label("delivery_reason", "receipt_unavailable");
      log::info(kTarget, "target moved before insert; requesting manual copy",
                {{"error", taken.error().message()}, {"proof", proof}});
      return manual_copy();
    }
    road.label("insert_preflight", "unknown");
    log::info(kTarget, "AX receipt unavailable; pasting once without confirmation",
              {{"error", taken.error().message()}, {"proof", proof}});
    return std::nullopt;
  }

  // 5-7: the modifiers released and settled, the caller asked.
  Ended settle_modifiers() {
    // Done ahead of the checks below, so that modifiers held down by the keyboard engine itself do
    // not use up the wait.
    keyboard::force_release_owned_modifiers("modifier_release_before_paste");
    {
      auto wait = road.time("modifier_wait_ms");
      // When the engine already reports a stable state for 30 ms, the delivery goes on without
      // sleeping.
      if (keyboard::modifier_state_stable_for(kModifierStable)) {
        road.label("modifier_guard", "prevalidated");
      } else {
        road.label("modifier_guard", "waited");
        if (!modifiers_settle()) {
          road.label("delivery_reason", "modifiers_held");
          log::info(kTarget, "delivery modifier guard timed out; requesting manual copy");
          return manual_copy();
        }
      }
    }
    // Asked again because the wait above can take around half a second.
    if (held(guard)) return manual_copy();
    return std::nullopt;
  }

  // 8-9: the first re-proof, the caller asked.
  Ended first_reproof() {
    {
      // Runs before the lease, so a lost focus found here ends the delivery with nothing to
      // restore.
      auto timer = road.time("target_revalidate_ms");
      auto proved = context::revalidate(target);
      log::info(kTarget, "delivery target revalidation completed",
                {{"revalidation", std::string(context::name(proved.verdict))}});
      if (!proved.target) {
        road.label("delivery_reason", "focus_changed");
        return manual_copy();
      }
    }
    if (held(guard)) return manual_copy();
    return std::nullopt;
  }

  // 10-13: the clipboard leased for the text, the caller asked.
  Ended lease() {
    // A new id for each delivery, so the marker of an earlier paste of the same text is not taken
    // for this one.
    const auto id = Uuid::new_v4().to_string();
    {
      auto prepare = road.time("clipboard_prepare_ms");
      // Gathers every reason the lease can fail into one result, handled once below. The size and
      // id checks come before the lock, so they cost no other paste its turn.
      auto leased = [&]() -> Result<std::unique_ptr<ClipboardPasteTransaction>> {
        if (text.size() > kMaxRepresentationBytes)
          return fail("temporary clipboard text is empty or exceeds the safe size limit");
        if (id.empty() || id.size() > kMaxTransactionId) return fail("invalid clipboard transaction identifier");
        // A second paste does not wait for the first: its text would arrive late, perhaps after
        // the focus had moved. It falls back to manual copy instead.
        std::unique_lock insertion(INSERTION_LOCK, std::try_to_lock);
        if (!insertion.owns_lock()) return fail("another automatic clipboard paste is already running");
        ClipboardPasteTransaction::BeginGuard begin_guard;
        // With a dispatch guard, the caller's guard is also asked inside begin, before the clear,
        // so a refusal there leaves the clipboard unchanged. Otherwise it is first asked again
        // after the lease, and a refusal then needs a restore.
        if (dispatch && guard) begin_guard = guard;
        return ClipboardPasteTransaction::begin(std::string(text), id, begin_guard, std::move(insertion));
      }();
      if (!leased) {
        road.label("delivery_reason", "clipboard_unavailable");
        log::info(kTarget, "clipboard could not be safely leased; requesting manual copy",
                  {{"error", leased.error().message()}});
        return manual_copy();
      }
      // Null without an error is begin's sign that the guard refused.
      if (!*leased) {
        road.label("delivery_reason", "guard_rejected");
        return manual_copy();
      }
      transaction = std::move(*leased);
    }
    // The clipboard now holds the temporary text, so from here on an early end has to deal with
    // the transaction as well.
    if (held(guard)) return restore_then_manual_copy(std::move(transaction));
    return std::nullopt;
  }

  // 14: the second re-proof, with the lease held.
  Ended second_reproof() {
    // Checked again because preparing the clipboard takes time, during which the user may have
    // moved to another field.
    auto timer = road.time("target_revalidate_ms");
    auto proved = context::revalidate(target);
    log::info(kTarget, "delivery target checked immediately before paste",
              {{"paste_revalidation", std::string(context::name(proved.verdict))}});
    // Ends the revalidation stage here, so that the restore below is timed only under its own
    // name.
    timer.reset();
    if (!proved.target) {
      road.label("delivery_reason", "focus_changed");
      auto restoring = road.time("clipboard_restore_ms");
      auto restored = ClipboardPasteTransaction::restore_if_unchanged(std::move(transaction));
      restoring.reset();
      if (!restored) {
        log::warn(kTarget, "clipboard restore failed; requesting manual copy", {{"error", restored.error().message()}});
        return manual_copy();
      }
      log::info(kTarget, "focus changed during clipboard lease; automatic paste cancelled",
                {{"clipboard_restored", *restored}});
      return manual_copy();
    }
    // Revalidation may succeed with a different binding_id. Deliveries with a dispatch guard treat
    // that as a change of focus, while the others accept it.
    if (dispatch && proved.target->binding_id != target.binding_id) {
      road.label("delivery_reason", "focus_changed");
      return restore_then_manual_copy(std::move(transaction));
    }
    proved_target = std::move(*proved.target);
    return std::nullopt;
  }

  // 15: the clipboard still holds our text.
  Ended still_ours() {
    // On a refusal the transaction stays in its member. Its destructor then attempts the restore,
    // which drops the snapshot if someone else's content is on the clipboard.
    if (auto owns = transaction->still_owns_text(text); owns && *owns) return std::nullopt;
    road.label("delivery_reason", "clipboard_changed");
    log::info(kTarget, "clipboard changed before paste; requesting manual copy");
    return manual_copy();
  }

  // 16-21: the last checks and the paste shortcut.
  Ended send_paste() {
    road.label("delivery_strategy", "shortcut_paste");
    const DeliveryReceipt* proof = receipt ? &*receipt : nullptr;
    auto sending = road.time("paste_send_ms");
    {
      // The receipt's check and the re-proof right after it read one window list and one batch.
      context::WindowScope one_list;
      platform::ax::ReadPlan checks("paste_checks");
      // This check appears on both sides of the receipt and target checks, which take time
      // themselves; the second run covers changes made while they ran. The caller's guard is
      // therefore asked twice in this block.
      if (!paste_guard_allows(guard, *transaction, text)) return restore_then_manual_copy(std::move(transaction));
      if (proof && !proof->still_ready()) return restore_then_manual_copy(std::move(transaction));
      if (!context::revalidate(target).target) return restore_then_manual_copy(std::move(transaction));
      if (!paste_guard_allows(guard, *transaction, text)) return restore_then_manual_copy(std::move(transaction));
    }
    // Sampled right before the shortcut, so that reads served during the preparation are not
    // counted as the target's.
    content_reads = platform::clipboard()->content_reads();
    // Text, guards, transaction and receipt are handed over so that they can be checked once more
    // at the moment of sending. NotSent and Blocked both mean the user's content can go back at
    // once.
    auto sent = send_paste_shortcut(dispatch ? &dispatch_guard : nullptr, guard, *transaction, text, proof, target);
    if (sent == PasteSend::NotSent) {
      road.label("delivery_reason", "paste_failed");
      road.label("insert_verify", "absent");
      road.label("insert_verify_reason", "paste_not_sent");
      return restore_then_manual_copy(std::move(transaction));
    }
    if (sent == PasteSend::Blocked) {
      road.label("delivery_reason", "guard_rejected");
      return restore_then_manual_copy(std::move(transaction));
    }
    return std::nullopt;
  }

  // 22-24: the paste sent; the read-back, then the user's clipboard given back or the text kept.
  DeliveryResult verify_and_restore() {
    // The key events are out, so the text may have arrived whatever follows. Each result from here
    // on is therefore either AutoInsert or carries paste_unconfirmed, which tells the caller that
    // pasting again could insert the text twice.
    road.mark_paste_sent();
    if (on_paste_sent) on_paste_sent();
    InsertVerify verify;
    {
      auto verifying = road.time("insert_verify_ms");
      verify = read_back(receipt ? &*receipt : nullptr, content_reads);
    }
    road.label("insert_verify", name(verify.status));
    road.label("insert_verify_reason", verify.reason);
    log::info(kTarget, "insert verification completed",
              {{"insert_verify", std::string(name(verify.status))},
               {"insert_verify_reason", verify.reason},
               {"insert_verify_ms", verify.elapsed_ms}});
    // Every status but Found keeps the new text and gives up the old content: a target that is
    // slow to read the clipboard would otherwise paste the user's previous content.
    if (verify.status != InsertVerify::Status::Found) {
      auto method = preserve_unconfirmed_paste(std::move(transaction));
      road.label("delivery_reason", "paste_posted_unconfirmed");
      log::info(kTarget, "paste was posted but remained unconfirmed after AX readback",
                {{"generated_retained", method == DeliveryMethod::Clipboard}});
      return Delivered{method, true};
    }
    // Stays false both when the restore fails and when newer content was left in place. Neither
    // changes the result, since the text has been found in the target.
    bool restored = false;
    {
      auto restoring = road.time("clipboard_restore_ms");
      if (auto r = ClipboardPasteTransaction::restore_if_unchanged(std::move(transaction)); r) {
        restored = *r;
      } else {
        log::warn(kTarget, "text was inserted but clipboard cleanup failed", {{"error", r.error().message()}});
        road.label("clipboard_restore", "failed_after_delivery");
      }
    }
    log::info(kTarget, "generic paste shortcut verified",
              {{"strategy", "shortcut_paste"},
               {"process_name", proved_target.executable_path},
               {"control_class", proved_target.role},
               {"clipboard_restored", restored}});
    return Delivered{DeliveryMethod::AutoInsert, false};
  }
};

}  // namespace

DeliveryResult deliver_inner(const context::TargetContext& target, std::string_view text, const Metrics& metrics,
                             const Guard& guard, Guard dispatch_guard, const std::function<void()>& on_paste_sent) {
  const Road stages(metrics);
  // Covers the entire delivery, including the read-back and the restore.
  auto whole = stages.time("direct_delivery_ms");
  // Has to be read before the guard is moved into the struct on the next line, which leaves the
  // parameter unspecified.
  const bool dispatch = static_cast<bool>(dispatch_guard);
  AutoInsert road{target, text, stages, guard, std::move(dispatch_guard), dispatch, on_paste_sent, {}, {}, {}};
  // The order is part of the design: the receipt and the first target check precede the lease, and
  // the checks in send_paste come last, close to the key events.
  for (auto step : {&AutoInsert::check_input, &AutoInsert::take_receipt, &AutoInsert::settle_modifiers,
                    &AutoInsert::first_reproof, &AutoInsert::lease, &AutoInsert::second_reproof,
                    &AutoInsert::still_ours, &AutoInsert::send_paste})
    if (auto ended = (road.*step)()) return std::move(*ended);
  return road.verify_and_restore();
}

DeliveryResult deliver(const context::TargetContext& target, std::string_view text) {
  return deliver_inner(target, text, std::nullopt, {}, {}, {});
}

DeliveryResult deliver_selected(const context::TargetContext& target, std::string_view text, const Guard& guard) {
  // The empty dispatch guard selects the looser rules: a refused role still gets its text copied,
  // and a changed binding_id is accepted.
  return deliver_inner(target, text, std::nullopt, guard, {}, {});
}

DeliveryResult deliver_with_dispatch_guard(const context::TargetContext& target, std::string_view text,
                                           const Metrics& metrics, const Guard& guard, ClaimCheck claim,
                                           const std::function<void()>& on_paste_sent) {
  struct Captured {
    ClaimCheck claim;
    std::optional<context::VoiceInsertionAnchor> anchor;
    context::TargetContext target;
  };
  // A std::function must be copyable, and all copies have to share one state so that the guard can
  // pass only once; hence the shared pointer to an optional. The caret anchor is observed here,
  // before the delivery's first step.
  auto state = std::make_shared<std::optional<Captured>>(
      Captured{std::move(claim), context::observe_voice_insertion_anchor(target), target});
  Guard dispatch = [state]() {
    // Takes the state out, so a second call finds it empty and refuses, even if the first call had
    // passed.
    auto captured = std::exchange(*state, std::nullopt);
    if (!captured) return false;
    // An absent claim check is skipped, but one that returns an error refuses just as one that
    // answers false.
    if (captured->claim) {
      auto current = captured->claim();
      if (!current || !*current) return false;
    }
    // Without an anchor from the start there is nothing to compare. Otherwise the caret must still
    // be observed exactly where it was, so that the text does not land in another place.
    if (captured->anchor && context::observe_voice_insertion_anchor(captured->target) != captured->anchor) return false;
    return true;
  };
  return deliver_inner(target, text, metrics, guard, std::move(dispatch), on_paste_sent);
}

DeliveryResult preserve_to_clipboard(std::string_view text) {
  if (text.empty()) return fail("refusing to copy empty text");
  PARLINO_TRY(copy_to_clipboard(text));
  return Delivered{DeliveryMethod::Clipboard, false};
}

DeliveryResult preserve_to_clipboard_with_guard(std::string_view text, const Guard& guard) {
  if (text.empty()) return fail("refusing to copy empty text");
  // Refused before the lock is taken and the guard is asked, as write_copy could not read back a
  // larger text.
  if (text.size() > kMaxRepresentationBytes) return fail("clipboard text is empty or exceeds the safe size limit");
  std::lock_guard io(CLIPBOARD_IO_LOCK);
  auto pasteboard = PARLINO_TRY(open_pasteboard());
  std::vector<platform::ClipboardItem> item{
      platform::ClipboardItem{{std::string(platform::kPlainTextType), std::string(text)}}};
  PARLINO_TRY(pasteboard->prepare(item));
  // Asked last before write_copy clears the clipboard, so a refusal leaves the old content in
  // place and is answered as manual copy, not as an error. It runs under CLIPBOARD_IO_LOCK and
  // must not take that lock itself.
  if (guard && !guard()) return manual_copy();
  PARLINO_TRY(write_copy(*pasteboard, item, text));
  return Delivered{DeliveryMethod::Clipboard, false};
}

Result<void> DesktopDelivery::preserve_to_clipboard(const std::string& text) {
  PARLINO_TRY(delivery::preserve_to_clipboard(text));
  return {};
}

Result<bool> DesktopDelivery::deliver_inner(const std::string& text, const context::TargetContext& target) {
  auto delivered = PARLINO_TRY(delivery::deliver(target, text));
  // A posted but unconfirmed paste gives false here, just like one that was never sent.
  return delivered.method == DeliveryMethod::AutoInsert;
}

}  // namespace parlino::delivery
