// The delivery probe mode: waits up to 30 s for a focused, editable document of a known text
// editor and delivers a fixed mixed-script text into it once.
#pragma once

#include <string_view>

#include "core/error.h"

namespace parlino::delivery {

// Three lines of mixed scripts, punctuation, digits and an emoji, joined by line feeds: GTK and Qt
// editors turn a pasted CR LF into LF, which the byte-exact readback could never confirm.
extern const std::string_view kProbeText;

// Whether the executable's file name is a text editor the probe may write into.
bool probe_editor(std::string_view executable_path);
[[nodiscard]] Result<void> probe_delivery();

}  // namespace parlino::delivery
