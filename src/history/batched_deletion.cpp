#include "history/batched_deletion.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

namespace parlino::history::batched_deletion {

void Pace::took(std::chrono::steady_clock::duration elapsed) {
  const auto spent = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count(), 1);
  const auto target = std::chrono::duration_cast<std::chrono::microseconds>(kTarget).count();
  const std::int64_t scaled = entries_ * target / spent;
  entries_ = std::clamp(std::clamp(scaled, entries_ / 2, entries_ * 2), kSmallest, kLargest);
}

Result<Batch> read(sqlite::Statement& select) {
  Batch batch;
  while (PARLINO_TRY(select.step())) {
    batch.ids.push_back(PARLINO_TRY(select.int64(0)));
    auto audio = PARLINO_TRY(select.optional_text(1));
    if (audio && !audio->empty()) batch.audio_paths.push_back(std::move(*audio));
    auto session = PARLINO_TRY(select.optional_text(2));
    if (session && !session->empty()) batch.session_ids.push_back(std::move(*session));
  }
  return batch;
}

Result<void> remove(sqlite::Connection& connection, const Batch& batch, std::optional<std::string_view> account) {
  {
    auto entries = PARLINO_TRY(connection.prepare("DELETE FROM history WHERE id IN (SELECT value FROM json_each(?1))"));
    PARLINO_TRY(entries.bind_all(nlohmann::json(batch.ids).dump()));
    PARLINO_TRY(entries.run());
  }
  if (batch.session_ids.empty()) return {};
  // "+account" keeps the account's index out: through it every batch would read all the account's owners.
  auto owners = PARLINO_TRY(connection.prepare(
      account ? "UPDATE recording_owners SET discarded=1 WHERE session_id IN (SELECT value FROM json_each(?1)) "
                "AND +account=?2"
              : "UPDATE recording_owners SET discarded=1 WHERE session_id IN (SELECT value FROM json_each(?1))"));
  PARLINO_TRY(owners.bind(1, nlohmann::json(batch.session_ids).dump()));
  if (account) PARLINO_TRY(owners.bind(2, *account));
  return owners.run();
}

void pause_for_waiting_writers() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

}  // namespace parlino::history::batched_deletion
