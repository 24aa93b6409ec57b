// The development account's writing toolkit on the account service: GET "/v1/productivity" answers
// the snapshot, POST "/v1/productivity/sync" applies one batch of mutations and answers the new
// snapshot. With a file the toolkit outlives a restart, so its revision never moves back.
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

  // In memory only: revision 0, the default settings, nothing else.
  ToolkitService() = default;
  // Kept in `file`, read when it exists; a file that cannot be read fails.
  [[nodiscard]] static Result<std::shared_ptr<ToolkitService>> open(std::filesystem::path file);

  // The answer for the toolkit's paths, none for any other; the caller has checked the bearer.
  std::optional<test::Reply> answer(const test::RecordedRequest& request);
  // Applies a batch as a push from any device does: normalised, an operation id answered once
  // (again with the current snapshot when its payload is the same), every expected version
  // checked, the limits kept, the revision raised by one.
  std::expected<productivity::CloudSnapshot, Refusal> push(productivity::SyncRequest request);
  productivity::CloudSnapshot snapshot() const;

 private:
  // Writes the file with the state that a batch leaves, before that state is taken.
  [[nodiscard]] Result<void> save(const productivity::CloudSnapshot& snapshot,
                                  const std::map<std::string, std::string>& operations) const;

  std::optional<std::filesystem::path> file_;
  mutable std::mutex m_;
  productivity::CloudSnapshot snapshot_;
  std::map<std::string, std::string> operations_;  // operation id → payload hash
};

}  // namespace parlino::devserver
