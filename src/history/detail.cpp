// One entry's detail and the entry visibility check.
#include <filesystem>

#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "history/decoration.h"
#include "history/output_versions.h"
#include "history/store.h"

namespace parlino::history {
namespace {

using nlohmann::json;

// Shared by the refusals of an entry that exists, so the text does not tell another account's
// entry from a discarded or ownerless recording.
constexpr std::string_view kUnavailable = "history entry is unavailable for this account";

// The stored cleanup_strength values that the detail passes on as cleanup_mode; another value
// shows as null there.
bool is_cleanup_mode_name(std::string_view mode) {
  return mode == "raw" || mode == "raw_translate" || mode == "smart_cleanup" || mode == "cleanup_translate";
}

}  // namespace

// A text transform is visible through the account on its transform row, any other entry through
// the owner row of its session. Without an account nothing is visible. The SQL of
// history_account_visible_predicate takes the same two paths, so a change to one concerns the
// other.
Result<void> HistoryStore::ensure_history_visible(std::int64_t id, std::optional<std::string_view> account) const {
  auto connection = PARLINO_TRY(connect());
  // The LEFT JOIN keeps entries that have no transform row, so an empty result means that the id
  // itself is unknown.
  auto entry = PARLINO_TRY(connection.prepare(
      "SELECT history.source, history.session_id, transform.account FROM history LEFT JOIN history_text_transforms "
      "AS transform ON transform.history_id=history.id WHERE history.id=?1"));
  PARLINO_TRY(entry.bind_all(id));
  if (!PARLINO_TRY(entry.step())) return fail("history entry does not exist");
  const std::string source = PARLINO_TRY(entry.text(0));
  const auto session_id = PARLINO_TRY(entry.optional_text(1));
  const auto transform_account = PARLINO_TRY(entry.optional_text(2));
  if (source == "text_transform") {
    if (account && transform_account && *account == *transform_account) return {};
    return fail(kUnavailable);
  }
  // Empty texts are refused before the query, so an owner row holding an empty account or session
  // id cannot match.
  if (!account || account->empty() || !session_id || session_id->empty()) return fail(kUnavailable);
  // An owner row marked discarded counts as absent, even for the account that made the recording.
  auto owner = PARLINO_TRY(connection.prepare("SELECT account FROM recording_owners WHERE session_id=?1 AND discarded=0"));
  PARLINO_TRY(owner.bind_all(*session_id));
  if (!PARLINO_TRY(owner.step())) return fail(kUnavailable);
  if (PARLINO_TRY(owner.text(0)) != *account) return fail(kUnavailable);
  return {};
}

// Parses the id, settles visibility, and only then reads the entry's texts, so a refused account
// gets nothing of the row.
Result<json> HistoryStore::history_detail_for_account(std::string_view id_text,
                                                      std::optional<std::string_view> account) const {
  if (id_text.empty()) return fail("history detail id is empty");
  const auto id = parse_entry_id(id_text);
  // A text such as 12a ends here, and so does a number beyond the signed 64-bit range.
  if (!id) return fail(Error(fmt::format("invalid digit in \"{}\"", id_text)).context("history detail id is invalid"));
  // 0 and -5 parse but are refused; +7 is accepted and finds entry 7.
  if (*id < 1) return fail("history detail id is invalid");
  PARLINO_TRY(ensure_history_visible(*id, account));

  auto connection = PARLINO_TRY(connect());
  auto row = PARLINO_TRY(connection.prepare(
      "SELECT id, created_at, raw_text, clean_text, target_app, status, duration_ms, audio_path, cleanup_strength, "
      "processing_stage, error_message, error_code, delivery_method, retry_raw_text, session_id, source FROM history "
      "WHERE id = ?1"));
  PARLINO_TRY(row.bind_all(*id));
  // The visibility check ran on a connection of its own, so an entry deleted since then is
  // reported here.
  if (!PARLINO_TRY(row.step())) return fail("history entry does not exist");
  const std::string raw_text = PARLINO_TRY(row.text(2));
  const std::string clean_text = PARLINO_TRY(row.text(3));
  const std::string retry_raw_text = PARLINO_TRY(row.optional_text(13)).value_or("");
  const auto cleanup = PARLINO_TRY(row.optional_text(8));
  const auto session_id = PARLINO_TRY(row.optional_text(14));
  // A path that cannot be read counts as no audio instead of failing the whole detail.
  const bool stored_audio = [&] {
    auto path = row.optional_text(7);
    return path && *path && !(*path)->empty();
  }();
  auto source = PARLINO_TRY(row.text(15));
  const auto row_id = PARLINO_TRY(row.int64(0));
  auto created_at = PARLINO_TRY(row.text(1));
  auto status = PARLINO_TRY(row.text(5));
  auto target_app = PARLINO_TRY(row.text(4));
  const auto duration_ms = PARLINO_TRY(row.int64(6));
  auto processing_stage = PARLINO_TRY(row.text(9));
  auto error_message = PARLINO_TRY(row.text(10));
  auto error_code = PARLINO_TRY(row.optional_text(11)).value_or("");
  auto delivery_method = PARLINO_TRY(row.text(12));
  // As text the id keeps its digits in readers that hold JSON numbers as doubles, where
  // 9007199254740993 would become 9007199254740992. The kind is a starting value, which
  // decorate_history_entries sets again.
  json detail{{"kind", "voice"},
              {"source", std::move(source)},
              {"id", std::to_string(row_id)},
              {"session_id", session_id ? json(*session_id) : json(nullptr)},
              {"created_at", std::move(created_at)},
              {"title", history_title(raw_text, clean_text, retry_raw_text)},
              {"status", std::move(status)},
              {"target_app", std::move(target_app)},
              {"duration_ms", duration_ms},
              {"has_audio", false},
              {"cleanup_mode", cleanup && is_cleanup_mode_name(*cleanup) ? json(*cleanup) : json(nullptr)},
              {"processing_stage", std::move(processing_stage)},
              {"error_message", std::move(error_message)},
              {"error_code", std::move(error_code)},
              {"delivery_method", std::move(delivery_method)},
              {"raw_text", raw_text},
              {"clean_text", clean_text},
              {"retry_raw_text", retry_raw_text}};
  if (stored_audio) {
    // A stored path alone is not enough: has_audio turns true only if the path resolves and a
    // regular file is there. With the error code overload, a file system error reads as false
    // instead of throwing.
    if (auto path = audio_path(*id)) {
      std::error_code ec;
      detail["has_audio"] = std::filesystem::is_regular_file(*path, ec);
    }
  }
  // Both helpers take a list of entries, so the single detail is moved into one and taken out at
  // the end; detail must not be used after this.
  std::vector<json> batch{std::move(detail)};
  PARLINO_TRY(output_versions::attach_batch(connection, batch));
  PARLINO_TRY(decorate_history_entries(connection, batch, account));
  return std::move(batch.front());
}

}  // namespace parlino::history
