// The accounts' writing toolkits on the account service, one per account: GET "/v1/productivity"
// answers the snapshot, POST "/v1/productivity/sync" applies one batch of mutations and answers the
// new snapshot. With a file the toolkits outlive a restart, so no revision ever moves back.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "productivity/snapshot.h"
#include "support/http_server.h"

namespace parlino::devserver {

class ToolkitService {
 public:
  // A refused batch: the status and the code the answer's `detail` carries.
  struct Refusal {
    std::uint16_t status = 0;
    std::string code;
    std::string message;
  };

  // In memory only; an account's toolkit starts at revision 0 with the default settings.
  ToolkitService() = default;
  // Kept in `file`, read when it exists; a file that cannot be read fails.
  [[nodiscard]] static Result<std::shared_ptr<ToolkitService>> open(std::filesystem::path file);

  // The answer for the toolkit's paths, none for any other; `account` is the signed-in account of
  // the request, whose bearer the caller has checked.
  std::optional<test::Reply> answer(const std::string& account, const test::RecordedRequest& request);
  // Applies a batch to the account's toolkit as a push from any of its devices does: normalised,
  // an operation id answered once (again with the current snapshot when its payload is the same),
  // every expected version checked, the limits kept, the revision raised by one.
  std::expected<productivity::CloudSnapshot, Refusal> push(const std::string& account,
                                                           productivity::SyncRequest request);
  productivity::CloudSnapshot snapshot(const std::string& account) const;

 private:
  struct Toolkit {
    productivity::CloudSnapshot snapshot;
    std::map<std::string, std::string> operations;  // operation id → payload hash
  };
  // Writes the file with every account's toolkit as a batch of `account` leaves them (its new
  // snapshot and operation), before the batch takes effect.
  [[nodiscard]] Result<void> save(const std::string& account, const productivity::CloudSnapshot& snapshot,
                                  const std::pair<std::string, std::string>& operation) const;

  std::optional<std::filesystem::path> file_;
  mutable std::mutex m_;
  std::map<std::string, Toolkit> toolkits_;  // by account key
};

}  // namespace parlino::devserver
