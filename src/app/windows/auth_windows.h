// The windows beside the main one that follow whether an account is signed in: the quick dock is
// told, and a sign-out closes the answer card.
#pragma once

#include "shell/shell.h"

namespace parlino::app {

inline constexpr std::string_view kAnswerCardWindow = "answer-card";

// Records the flag and brings the windows in line; any thread.
void sync_auth_windows(const shell::App& app, bool signed_in);
// The last flag given to sync_auth_windows; false before the first call.
bool auth_windows_signed_in();

}  // namespace parlino::app
