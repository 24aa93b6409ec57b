// The clipboard lease of one automatic paste: a complete, bounded snapshot of the user's
// clipboard, one temporary item (the text and a marker with the transaction's id), ownership
// proofs by change count and content, and a restore that writes the snapshot back only while the
// clipboard still holds our item. Also the plain copy for manual pasting.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/clipboard.h"

namespace parlino::delivery {

inline constexpr std::string_view kClipboardTarget = "parlino_client::delivery::macos";

inline constexpr std::size_t kMaxItems = 20;
inline constexpr std::size_t kMaxRepresentations = 20;
inline constexpr std::size_t kMaxTypeName = 4096;
inline constexpr std::size_t kMaxRepresentationBytes = 5 * 1024 * 1024;
inline constexpr std::size_t kMaxSnapshotBytes = 30 * 1024 * 1024;
inline constexpr std::size_t kMaxTransactionId = 1024;

// Admits one automatic paste at a time (try-locked, held by the transaction); taken before
// CLIPBOARD_IO_LOCK, which serialises every clipboard access.
extern std::mutex INSERTION_LOCK;
extern std::mutex CLIPBOARD_IO_LOCK;

struct ClipboardSnapshot {
  std::vector<platform::ClipboardItem> items;
  std::int64_t change_count = 0;
};

class ClipboardPasteTransaction {
 public:
  using BeginGuard = std::function<bool()>;
  // The transaction, or null when the begin guard refused (the clipboard is unchanged).
  [[nodiscard]] static Result<std::unique_ptr<ClipboardPasteTransaction>> begin(
      const std::string& text, const std::string& id, const BeginGuard& guard, std::unique_lock<std::mutex> insertion);
  // Restores while still armed and a snapshot is held, then releases INSERTION_LOCK.
  ~ClipboardPasteTransaction();
  ClipboardPasteTransaction(const ClipboardPasteTransaction&) = delete;
  ClipboardPasteTransaction& operator=(const ClipboardPasteTransaction&) = delete;

  [[nodiscard]] Result<bool> still_owns_text(std::string_view text);
  // Writes the snapshot back when the clipboard still holds our item; true when it was written.
  [[nodiscard]] static Result<bool> restore_if_unchanged(std::unique_ptr<ClipboardPasteTransaction> transaction);
  [[nodiscard]] Result<bool> restore_inner();
  [[nodiscard]] Result<bool> restore_on(platform::Pasteboard& pasteboard);

  // The key events were posted: dropping no longer restores.
  void disarm() { restore_on_drop_ = false; }
  void discard_snapshot() { snapshot_.reset(); }
  bool write_pending() const { return write_pending_; }
  bool has_snapshot() const { return snapshot_.has_value(); }
  std::int64_t revision() const { return revision_; }
  const std::string& id() const { return id_; }
  const std::string& text() const { return text_; }

 private:
  ClipboardPasteTransaction(std::string id, std::string text, ClipboardSnapshot snapshot,
                            std::unique_lock<std::mutex> insertion, std::int64_t revision,
                            std::unique_ptr<platform::SecondarySelection> secondary);
  [[nodiscard]] Result<void> write_temporary(platform::Pasteboard& pasteboard,
                                             const std::vector<platform::ClipboardItem>& temporary);

  std::string id_;
  std::string text_;
  std::optional<ClipboardSnapshot> snapshot_;
  std::unique_lock<std::mutex> insertion_;
  std::int64_t revision_ = 0;
  bool write_pending_ = true;
  bool restore_on_drop_ = true;
  std::unique_ptr<platform::SecondarySelection> secondary_;
};

// Helpers over one open access (the caller holds CLIPBOARD_IO_LOCK).
[[nodiscard]] Result<std::int64_t> revision(platform::Pasteboard& pasteboard);
[[nodiscard]] Result<ClipboardSnapshot> take_snapshot(platform::Pasteboard& pasteboard);
[[nodiscard]] Result<std::string> read_first_representation(platform::Pasteboard& pasteboard, std::string_view type);
[[nodiscard]] Result<bool> owns_temporary_text(platform::Pasteboard& pasteboard, std::int64_t revision,
                                               std::string_view id, std::string_view text);
// Opens one access under CLIPBOARD_IO_LOCK (which the caller holds).
[[nodiscard]] Result<std::unique_ptr<platform::Pasteboard>> open_pasteboard();

// Plain copy for manual pasting: no snapshot, no marker.
[[nodiscard]] Result<void> copy_to_clipboard(std::string_view text);
// The copy steps after clearing, shared with the guarded copy.
[[nodiscard]] Result<void> write_copy(platform::Pasteboard& pasteboard, const std::vector<platform::ClipboardItem>& item,
                                      std::string_view text);

}  // namespace parlino::delivery
