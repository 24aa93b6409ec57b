/*
 * Replaces the clipboard's content with a marked temporary text for one paste, and later writes
 * the saved content back if nothing else has changed it. begin saves, clears and writes, then
 * hands the saved items to a transaction; the explicit restore, the destructor and a failed begin
 * all go through restore_on. Change counts tie the steps together: one is read before a group of
 * clipboard reads and compared after it, so an outside write in between is noticed. Functions that
 * take a Pasteboard& expect CLIPBOARD_IO_LOCK to be held already, while the others lock it
 * themselves and must not be called under it.
 */
#include "delivery/clipboard_transaction.h"

#include "core/log.h"
#include "core/utf8.h"

namespace parlino::delivery {

// This one stays held for a transaction's whole life. The one below is taken for each access and
// released again, so ownership checks and the restore can lock it between begin and the end of the
// paste.
std::mutex INSERTION_LOCK;
std::mutex CLIPBOARD_IO_LOCK;

namespace {

using platform::ClipboardBytes;
using platform::ClipboardItem;
using platform::Pasteboard;

constexpr std::string_view kRevisionUnavailable = "the system clipboard revision is unavailable";
constexpr std::string_view kExceedsLimit = "clipboard representation exceeds the safe snapshot limit";

// Turns each outcome without bytes into an error, so a snapshot fails as a whole instead of
// silently lacking one representation.
Result<std::string> data_bytes(const ClipboardBytes& read) {
  switch (read.status) {
    case ClipboardBytes::Outcome::Missing: return fail("clipboard representation could not be materialized");
    case ClipboardBytes::Outcome::TooLarge: return fail(kExceedsLimit);
    case ClipboardBytes::Outcome::NoBytes: return fail("clipboard representation has no readable bytes");
    case ClipboardBytes::Outcome::Ok: break;
  }
  return read.bytes;
}

// Text and marker are two representations of a single item, since read_first_representation
// refuses a clipboard with any other item count. The marker tells our text apart from the same
// text copied by someone else.
std::vector<ClipboardItem> temporary_item(std::string_view text, std::string_view id) {
  return {ClipboardItem{{std::string(platform::kPlainTextType), std::string(text)},
                        {std::string(platform::kTransactionMarkerType), std::string(id)}}};
}

}  // namespace

Result<std::unique_ptr<Pasteboard>> open_pasteboard() { return platform::clipboard()->open(); }

// A negative count becomes an error here, so callers can compare the results without testing the
// sign.
Result<std::int64_t> revision(Pasteboard& pasteboard) {
  auto count = pasteboard.change_count();
  if (count < 0) return fail(kRevisionUnavailable);
  return count;
}

// All or nothing: one unreadable item, type or representation fails the snapshot, because
// restoring a partial one would lose the rest of the user's content.
Result<ClipboardSnapshot> take_snapshot(Pasteboard& pasteboard) {
  const auto c0 = PARLINO_TRY(delivery::revision(pasteboard));
  const auto count = pasteboard.item_count();
  if (count > kMaxItems) return fail("clipboard contains too many items to restore safely");
  ClipboardSnapshot snapshot{{}, c0};
  std::size_t representations = 0, bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto types = pasteboard.item_types(i);
    if (!types) return fail("a clipboard item could not be read");
    // The subtraction cannot wrap, as the total is held to kMaxRepresentations after each item.
    // With 15 representations taken, an item with 6 types is refused because 6 > 20 - 15.
    if (types->empty() || types->size() > kMaxRepresentations - representations)
      return fail("clipboard item types cannot be completely restored");
    ClipboardItem item;
    for (const auto& type : *types) {
      if (!type) return fail("a clipboard type could not be read");
      if (type->size() > kMaxTypeName) return fail(kExceedsLimit);
      if (!utf8::is_valid(*type)) return fail("clipboard type is not valid UTF-8");
      if (type->empty()) return fail("clipboard type has an empty name");
      // The limit is the smaller of 5 MiB and what is left of the 30 MiB total: with 28 MiB
      // already held, the next read gets 2 MiB.
      auto limit = std::min(kMaxRepresentationBytes, kMaxSnapshotBytes - bytes);
      auto data = PARLINO_TRY(data_bytes(pasteboard.data(i, *type, limit)));
      bytes += data.size();
      ++representations;
      item.push_back({*type, std::move(data)});
    }
    // Checks the totals again from the sizes actually returned, so the bound does not depend on
    // each read having kept to its limit.
    if (representations > kMaxRepresentations || bytes > kMaxSnapshotBytes)
      return fail("clipboard cannot be completely restored within snapshot limits");
    snapshot.items.push_back(std::move(item));
  }
  // Without this check such content would pass as an empty clipboard, and the later restore would
  // leave it erased.
  if (count == 0 && pasteboard.lists_types()) return fail("clipboard has representations without readable items");
  // An equal count shows that all the items read above belong to one state of the clipboard.
  if (PARLINO_TRY(delivery::revision(pasteboard)) != c0)
    return fail("clipboard changed while taking its snapshot; preserving newer content");
  return snapshot;
}

Result<std::string> read_first_representation(Pasteboard& pasteboard, std::string_view type) {
  if (pasteboard.item_count() != 1) return fail("temporary clipboard contents no longer have a single item");
  return data_bytes(pasteboard.data(0, type, kMaxRepresentationBytes));
}

// Loss of ownership is the answer false; an error means only that the change count could not be
// read. The count is compared on both sides of the two reads, so marker and text come from the
// same state, and a failed read of either one also gives false.
Result<bool> owns_temporary_text(Pasteboard& pasteboard, std::int64_t expected, std::string_view id,
                                 std::string_view text) {
  if (PARLINO_TRY(delivery::revision(pasteboard)) != expected) return false;
  auto marker = read_first_representation(pasteboard, platform::kTransactionMarkerType);
  auto held = read_first_representation(pasteboard, platform::kPlainTextType);
  if (PARLINO_TRY(delivery::revision(pasteboard)) != expected) return false;
  return marker && *marker == id && held && *held == text;
}

ClipboardPasteTransaction::ClipboardPasteTransaction(std::string id, std::string text, ClipboardSnapshot snapshot,
                                                     std::unique_lock<std::mutex> insertion, std::int64_t revision,
                                                     std::unique_ptr<platform::SecondarySelection> secondary)
    : id_(std::move(id)), text_(std::move(text)), snapshot_(std::move(snapshot)), insertion_(std::move(insertion)),
      revision_(revision), secondary_(std::move(secondary)) {}

// Nothing is modified before clear(), so each earlier return leaves the user's content in place
// and releases the insertion lock along with the parameter.
Result<std::unique_ptr<ClipboardPasteTransaction>> ClipboardPasteTransaction::begin(
    const std::string& text, const std::string& id, const BeginGuard& guard, std::unique_lock<std::mutex> insertion) {
  // Declared outside the locked block because the destructor takes CLIPBOARD_IO_LOCK itself: a
  // transaction that failed to write must be destroyed after `io` is released. The write's error
  // waits in `written` for the same reason.
  std::unique_ptr<ClipboardPasteTransaction> transaction;
  Result<void> written;
  {
    std::lock_guard io(CLIPBOARD_IO_LOCK);
    auto pasteboard = PARLINO_TRY(open_pasteboard());
    auto snapshot = PARLINO_TRY(take_snapshot(*pasteboard));
    auto temporary = temporary_item(text, id);
    // Both the temporary item and the way back are prepared before the clear, so a refusal of
    // either ends here with the original content untouched.
    PARLINO_TRY(pasteboard->prepare(temporary));
    PARLINO_TRY(pasteboard->prepare(snapshot.items));
    if (PARLINO_TRY(delivery::revision(*pasteboard)) != snapshot.change_count)
      return fail("clipboard changed before temporary paste; preserving newer content");
    // Refusal is a successful result holding null, which callers must tell apart from an error.
    // The guard runs under CLIPBOARD_IO_LOCK, so it must not call anything that locks it.
    if (guard && !guard()) return std::unique_ptr<ClipboardPasteTransaction>();
    auto secondary = platform::clipboard()->keep_secondary();
    auto r = pasteboard->clear();
    // The transaction takes over the snapshot directly after the clear, before any further step
    // can fail. A negative count from clear() is stored too and refused by write_temporary.
    transaction.reset(new ClipboardPasteTransaction(id, text, std::move(snapshot), std::move(insertion), r,
                                                    std::move(secondary)));
    written = transaction->write_temporary(*pasteboard, temporary);
    if (!written) {
      // An error from restore_on leaves the snapshot held, so the destructor tries once more after
      // the block ends.
      if (auto restored = transaction->restore_on(*pasteboard); !restored)
        log::warn(kClipboardTarget, "failed to restore clipboard after paste setup failure",
                  {{"restore_error", restored.error().message()}});
    }
  }
  if (!written) return fail(std::move(written.error()));
  return transaction;
}

Result<void> ClipboardPasteTransaction::write_temporary(Pasteboard& pasteboard,
                                                        const std::vector<ClipboardItem>& temporary) {
  // The count must still be the one our clear() returned; otherwise the write would land on
  // content that someone else put there since.
  if (revision_ < 0 || pasteboard.change_count() != revision_)
    return fail("clipboard ownership changed before temporary text could be written");
  if (!pasteboard.write(temporary)) return fail("the system refused the temporary clipboard write");
  auto r2 = PARLINO_TRY(delivery::revision(pasteboard));
  // Both fields change before the ownership check, so if that check fails, restore_on looks for
  // our text. After a refused write they stay as they were, and it looks for a clipboard that is
  // still empty.
  revision_ = r2;
  write_pending_ = false;
  if (!PARLINO_TRY(owns_temporary_text(pasteboard, r2, id_, text_)))
    return fail("temporary clipboard ownership could not be verified");
  return {};
}

Result<bool> ClipboardPasteTransaction::still_owns_text(std::string_view text) {
  if (write_pending_ || text != text_) return false;
  std::lock_guard io(CLIPBOARD_IO_LOCK);
  auto pasteboard = PARLINO_TRY(open_pasteboard());
  return owns_temporary_text(*pasteboard, revision_, id_, text_);
}

// False means nothing was written back and the snapshot is gone; an error leaves the snapshot in
// place for another attempt.
Result<bool> ClipboardPasteTransaction::restore_on(Pasteboard& pasteboard) {
  if (!snapshot_) return false;
  PARLINO_TRY(pasteboard.prepare(snapshot_->items));
  std::int64_t c = 0;
  // Our last change was a clear, so the clipboard is ours only if the count has not moved and
  // there is still no content. A retry after a refused restore write also arrives here.
  if (write_pending_) {
    c = PARLINO_TRY(delivery::revision(pasteboard));
    bool ours = c == revision_ && pasteboard.item_count() == 0 && !pasteboard.lists_types() &&
                PARLINO_TRY(delivery::revision(pasteboard)) == c;
    if (!ours) {
      // Someone else's content is newer than the snapshot. Dropping the snapshot keeps every later
      // attempt, the destructor's included, from overwriting it.
      snapshot_.reset();
      return false;
    }
  } else {
    if (!PARLINO_TRY(owns_temporary_text(pasteboard, revision_, id_, text_))) {
      snapshot_.reset();
      return false;
    }
    c = revision_;
  }
  if (PARLINO_TRY(delivery::revision(pasteboard)) != c) {
    snapshot_.reset();
    return false;
  }
  auto k = pasteboard.clear();
  // Recorded before the write, so that if it is refused the next call recognises the empty
  // clipboard as its own.
  revision_ = k;
  write_pending_ = true;
  if (k < 0 || PARLINO_TRY(delivery::revision(pasteboard)) != k) {
    snapshot_.reset();
    return false;
  }
  // A clipboard that was empty at the start is already restored by the clear, so there is nothing
  // to write.
  if (!snapshot_->items.empty() && !pasteboard.write(snapshot_->items))
    return fail("the system refused to restore the original clipboard");
  snapshot_.reset();
  return true;
}

Result<bool> ClipboardPasteTransaction::restore_inner() {
  if (!snapshot_) return false;
  std::lock_guard io(CLIPBOARD_IO_LOCK);
  auto pasteboard = PARLINO_TRY(open_pasteboard());
  return restore_on(*pasteboard);
}

Result<bool> ClipboardPasteTransaction::restore_if_unchanged(std::unique_ptr<ClipboardPasteTransaction> transaction) {
  // Arms the destructor again, so a restore that fails below gets a second attempt in reset(). The
  // returned result is still that of the first attempt.
  transaction->restore_on_drop_ = true;
  auto restored = transaction->restore_inner();
  transaction.reset();
  return restored;
}

// The lock is taken separately for each part, as restore_inner locks it too. insertion_ is a
// member and is released only after this body, so the next paste cannot start before the restore
// has ended.
ClipboardPasteTransaction::~ClipboardPasteTransaction() {
  if (restore_on_drop_ && snapshot_) {
    if (auto restored = restore_inner(); !restored)
      log::warn(kClipboardTarget, "clipboard transaction could not restore the original content",
                {{"error", restored.error().message()}});
  }
  if (secondary_) {
    std::lock_guard io(CLIPBOARD_IO_LOCK);
    secondary_->restore_if_unowned();
  }
}

// Clears first, so callers prepare the item beforehand: from the clear on, the previous content is
// gone.
Result<void> write_copy(Pasteboard& pasteboard, const std::vector<ClipboardItem>& item, std::string_view text) {
  auto k = pasteboard.clear();
  if (k < 0 || pasteboard.change_count() != k) return fail("clipboard changed before the copy could complete");
  if (!pasteboard.write(item)) return fail("the system refused to copy the text");
  auto w = PARLINO_TRY(delivery::revision(pasteboard));
  // The count is read after the text, which proves that the text compared is the one written at
  // `w`.
  if (PARLINO_TRY(read_first_representation(pasteboard, platform::kPlainTextType)) != text ||
      PARLINO_TRY(delivery::revision(pasteboard)) != w)
    return fail("clipboard changed before the copy could be verified");
  return {};
}

Result<void> copy_to_clipboard(std::string_view text) {
  // The read-back in write_copy uses the same limit, so a larger text could not be verified after
  // it had replaced the old content.
  if (text.size() > kMaxRepresentationBytes) return fail("clipboard text is empty or exceeds the safe size limit");
  std::lock_guard io(CLIPBOARD_IO_LOCK);
  auto pasteboard = PARLINO_TRY(open_pasteboard());
  std::vector<ClipboardItem> item{ClipboardItem{{std::string(platform::kPlainTextType), std::string(text)}}};
  PARLINO_TRY(pasteboard->prepare(item));
  return write_copy(*pasteboard, item, text);
}

}  // namespace parlino::delivery
