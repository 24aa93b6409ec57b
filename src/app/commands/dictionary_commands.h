// The personal dictionary's page commands: settings, entries, entry actions, and the import and
// export of term lists. Every failure reaches the page as the UiError of dictionary_error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/task.h"
#include "dictionary/client.h"
#include "dictionary/errors.h"
#include "shell/dispatcher.h"

namespace parlino::app {

struct EntryAction {
  std::string id;
  std::string action;  // "undo", "reject", "restore", "disable"
  std::optional<std::uint64_t> expected_version;
  std::optional<std::string> creation_operation_id;
  std::optional<std::string> activation_id;
  std::optional<std::uint64_t> activation_version;
  std::optional<std::string> notice_id;
  std::optional<std::uint64_t> account_revision;
};

// The notice check for the calling window, the traced request under a mutation guard, and on
// success `dictionary-updated` while the account is unchanged.
rt::Task<dictionary::Answer> perform_action(shell::App app, std::string window_label, EntryAction action);

void register_dictionary_commands(shell::Dispatcher& dispatcher);

}  // namespace parlino::app
