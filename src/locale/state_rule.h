// The revision rule of the stored language state, apart from the process-wide cell.
#pragma once

#include "locale/locale.h"

namespace parlino::locale::detail {

// What `initialize` stores over `stored` when the preference resolves to `computed`.
LanguageState next_stored_state(const LanguageState& stored, const LanguageState& computed);

}  // namespace parlino::locale::detail
