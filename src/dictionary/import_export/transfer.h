// The account binding of imports and exports: the page's transfer state, the revision check
// repeated around every slow step, and the three import requests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/task.h"
#include "dictionary/client.h"

namespace parlino::dictionary::import_export {

inline constexpr std::string_view kTransferTarget = "parlino_client::dictionary::import_export";
inline constexpr std::string_view kAccountChangedId = "native.dictionary_transfer.your_account_has_changed_please_try_again";
inline constexpr std::size_t kMaxImportTerms = 1000;

// {"account_revision": R or null, "authenticated": ...}
nlohmann::json transfer_state(const DictionaryClient& client);
// The signed-in identity's revision is `expected`, even and current.
[[nodiscard]] Result<void> check_revision(const DictionaryClient& client, std::uint64_t expected);
// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool is_batch_id(std::string_view id);

rt::Task<Result<nlohmann::json>> import_preview(DictionaryClient client, std::vector<std::string> terms,
                                                std::uint64_t revision);
rt::Task<Result<nlohmann::json>> import_commit(DictionaryClient client, std::vector<std::string> terms,
                                               std::string request_id, std::uint64_t revision);
rt::Task<Result<nlohmann::json>> import_undo(DictionaryClient client, std::string batch_id, std::string request_id,
                                             std::uint64_t revision);

}  // namespace parlino::dictionary::import_export
