// GTK 3 menus and message dialogs over the program's own windows (found by their X11 window
// numbers); main thread only.
#pragma once

#include "platform/native_dialogs.h"

namespace parlino::platform::linux_desktop {

class GtkNativeDialogs final : public NativeDialogs {
 public:
  [[nodiscard]] Result<std::optional<std::size_t>> menu(std::uint64_t parent_id, const std::vector<NativeMenuItem>& items,
                                                        ContentPoint at) override;
  [[nodiscard]] Result<void> confirm(std::uint64_t parent_id, const ConfirmDialog& dialog,
                                     std::function<void(int response)> done) override;
  [[nodiscard]] Result<void> alert(const std::string& title, const std::string& body) override;
};

}  // namespace parlino::platform::linux_desktop
