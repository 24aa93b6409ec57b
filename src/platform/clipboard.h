// The general clipboard as the paste transaction sees it: a change count, items made of typed
// representations read with a byte limit, clearing and writing. One access (`Pasteboard`) is
// opened per step; the caller serialises accesses. X11 keeps one item per selection (CLIPBOARD)
// whose representations are its targets; PRIMARY is kept beside a lease (`SecondarySelection`).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace parlino::platform {

struct ClipboardRepresentation {
  std::string type;
  std::string data;  // bytes
  bool operator==(const ClipboardRepresentation&) const = default;
};
using ClipboardItem = std::vector<ClipboardRepresentation>;

struct ClipboardBytes {
  enum class Outcome : std::uint8_t { Ok, Missing, TooLarge, NoBytes };
  Outcome status = Outcome::Missing;
  std::string bytes;
};

// One open access to the clipboard.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // The number of ownership changes seen so far; negative when it cannot be read.
  virtual std::int64_t change_count() = 0;
  virtual std::size_t item_count() = 0;
  // Whether the clipboard lists any type, with or without items.
  virtual bool lists_types() = 0;
  // The item's type names as bytes, in order; none when the item cannot be read, a none entry for
  // a type that cannot be read.
  virtual std::optional<std::vector<std::optional<std::string>>> item_types(std::size_t item) = 0;
  // The bytes of one representation of an item, refused beyond `limit` before they are copied.
  virtual ClipboardBytes data(std::size_t item, std::string_view type, std::size_t limit) = 0;
  // Empties the clipboard, taking it over; the new change count (negative on failure).
  virtual std::int64_t clear() = 0;
  // Checks that the items can be written (allocation, representation setting); an error names the step.
  [[nodiscard]] virtual Result<void> prepare(std::span<const ClipboardItem> items) = 0;
  // Writes prepared items onto a cleared clipboard; false when the system refuses.
  virtual bool write(std::span<const ClipboardItem> items) = 0;
};

// A selection kept while the clipboard is leased, written back only if nothing owns it afterwards.
class SecondarySelection {
 public:
  virtual ~SecondarySelection() = default;
  // True when the kept content was written back.
  virtual bool restore_if_unowned() = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Opens one access; the error is the reason no access can be had.
  [[nodiscard]] virtual Result<std::unique_ptr<Pasteboard>> open() = 0;
  // A snapshot of the secondary selection, or null when the system has none or it cannot be taken.
  virtual std::unique_ptr<SecondarySelection> keep_secondary() = 0;
  // Whether the backend counts the reads of the content it serves: how many times another
  // application has read a representation (not the list of types) of the clipboard this program
  // owns.
  virtual bool counts_content_reads() const { return false; }
  virtual std::uint64_t content_reads() { return 0; }
  // Waits until `content_reads` exceeds `seen` (true) or `until` passes (false).
  virtual bool await_content_read(std::uint64_t seen, std::chrono::steady_clock::time_point until) {
    (void)seen;
    (void)until;
    return false;
  }
};

inline constexpr std::string_view kPlainTextType = "public.utf8-plain-text";
inline constexpr std::string_view kTransactionMarkerType = "application/x-parlino-transaction";

// The installed clipboard: the X11 one unless another one was installed.
std::shared_ptr<Clipboard> clipboard();
void install_clipboard(std::shared_ptr<Clipboard> backend);

}  // namespace parlino::platform
