// The clipboard on X11: the CLIPBOARD selection on a private Xlib connection served by the
// thread "parlino-clipboard" (so that delivery may block other threads while selection requests
// are still answered). The change count is the number of owner changes XFixes reported, read after
// a round trip (our own ownership changes count). A selection is one item whose representations
// are its targets minus TARGETS, MULTIPLE, TIMESTAMP, SAVE_TARGETS and DELETE; large transfers use
// INCR both ways. Plain text is offered as UTF8_STRING and text/plain;charset=utf-8. Content we
// own is served until another client takes it, and handed to a clipboard manager (SAVE_TARGETS)
// when the backend goes.
#pragma once

#include <memory>

#include "platform/clipboard.h"

namespace parlino::platform::linux_desktop {

inline constexpr std::string_view kClipboardUnavailable = "the system clipboard is unavailable";

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard();
  ~X11Clipboard() override;
  Result<std::unique_ptr<Pasteboard>> open() override;
  std::unique_ptr<SecondarySelection> keep_secondary() override;
  bool counts_content_reads() const override { return true; }
  std::uint64_t content_reads() override;
  bool await_content_read(std::uint64_t seen, std::chrono::steady_clock::time_point until) override;

  class Thread;

 private:
  std::shared_ptr<Thread> thread_;
};

}  // namespace parlino::platform::linux_desktop
