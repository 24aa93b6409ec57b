#include "history/operations.h"

#include "core/utf8.h"
#include "core/uuid.h"
#include "history/output_versions.h"
#include "history/store.h"
#include "locale/message.h"

namespace parlino::history {
namespace {

bool is_operation_kind(std::string_view kind) { return kind == "clean" || kind == "recognize" || kind == "translate"; }

constexpr std::string_view kStageInvalid = "history operation stage is invalid";

}  // namespace

Result<std::string> HistoryStore::begin_history_operation_snapshot(std::int64_t id, std::string_view kind,
                                                                   const output_mode::OutputSelection& selection,
                                                                   std::optional<std::string_view> source_version_id,
                                                                   std::string_view raw_text) const {
  if (!is_operation_kind(kind)) return fail(kStageInvalid);
  const auto& target = selection.target_language;
  auto valid = PARLINO_TRY(output_versions::validate_selection(
      output_mode_name(selection.mode), target ? std::optional<std::string_view>(*target) : std::nullopt));
  if (kind != "recognize" && utf8::is_blank(raw_text)) return fail("history operation has no source text");
  auto connection = PARLINO_TRY(connect());
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  if (source_version_id) {
    auto owned = PARLINO_TRY(
        connection.prepare("SELECT EXISTS(SELECT 1 FROM history_output_versions WHERE history_id=?1 AND id=?2)"));
    PARLINO_TRY(owned.bind_all(id, *source_version_id));
    PARLINO_TRY(owned.step());
    if (PARLINO_TRY(owned.int64(0)) == 0) return fail("history source version does not belong to this entry");
  }
  std::string operation_id = Uuid::new_v4().to_string();
  auto update = PARLINO_TRY(connection.prepare(
      "UPDATE history SET status='processing', processing_stage=?2, error_code='', error_message='', "
      "output_operation_id=?3, output_operation_kind=?2, output_operation_mode=?4, "
      "output_operation_target_language=?5, output_operation_source_version_id=?6, output_operation_raw_text=?7 "
      "WHERE id=?1 AND status<>'processing'"));
  PARLINO_TRY(update.bind_all(id, kind, operation_id, valid.mode_name, valid.target_language, source_version_id,
                              raw_text));
  PARLINO_TRY(update.run());
  if (connection.changes() == 0) return fail("history entry is unavailable or already processing");
  PARLINO_TRY(transaction.commit());
  return operation_id;
}

Result<void> HistoryStore::complete_history_operation_with_output(std::int64_t id, std::string_view operation_id,
                                                                  std::string_view task_id, std::string_view mode_name,
                                                                  std::optional<std::string_view> target_language,
                                                                  std::optional<std::string_view> raw_text,
                                                                  std::string_view text) const {
  auto connection = PARLINO_TRY(connect());
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  auto current = PARLINO_TRY(connection.prepare(
      "SELECT EXISTS(SELECT 1 FROM history WHERE id=?1 AND output_operation_id=?2 AND status='processing' AND "
      "(output_operation_mode IS NULL OR (output_operation_mode=?3 AND output_operation_target_language IS ?4)))"));
  PARLINO_TRY(current.bind_all(id, operation_id, mode_name, target_language));
  PARLINO_TRY(current.step());
  if (PARLINO_TRY(current.int64(0)) == 0) return fail("history operation is no longer current");
  auto stored = PARLINO_TRY(connection.prepare(
      "SELECT COALESCE(version.raw_text, history.raw_text) FROM history LEFT JOIN history_view_state AS view "
      "ON view.history_id=history.id LEFT JOIN history_output_versions AS version ON version.id=view.selected_version_id "
      "WHERE history.id=?1"));
  PARLINO_TRY(stored.bind_all(id));
  if (!PARLINO_TRY(stored.step())) return fail("history entry does not exist");
  const std::string source = raw_text ? std::string(*raw_text) : PARLINO_TRY(stored.text(0));
  if (!PARLINO_TRY(output_versions::append(connection, id, task_id, mode_name, target_language, source, text)))
    return transaction.commit();
  auto update = PARLINO_TRY(connection.prepare(
      "UPDATE history SET raw_text=?2, clean_text=?3, retry_raw_text=NULL, cleanup_strength=?4, status='completed', "
      "processing_stage='', error_code='', error_message='' WHERE id=?1"));
  PARLINO_TRY(update.bind_all(id, source, text, mode_name));
  PARLINO_TRY(update.run());
  return transaction.commit();
}

Result<void> HistoryStore::fail_history_operation_for(std::int64_t id, std::string_view operation_id,
                                                      std::string_view stage, std::string_view error_code,
                                                      std::string_view error_message) const {
  if (!is_operation_kind(stage)) return fail(kStageInvalid);
  auto connection = PARLINO_TRY(connect());
  auto update = PARLINO_TRY(connection.prepare(
      "UPDATE history SET status='error', processing_stage=?3, error_code=?4, error_message=?5 "
      "WHERE id=?1 AND output_operation_id=?2 AND status='processing'"));
  PARLINO_TRY(update.bind_all(id, operation_id, stage, error_code, error_message));
  return update.run();
}

Result<std::optional<HistoryOperationSnapshot>> HistoryStore::history_operation_snapshot(std::int64_t id) const {
  auto connection = PARLINO_TRY(connect());
  auto row = PARLINO_TRY(connection.prepare(
      "SELECT output_operation_kind, output_operation_mode, output_operation_target_language, "
      "output_operation_source_version_id, output_operation_raw_text FROM history WHERE id=?1"));
  PARLINO_TRY(row.bind_all(id));
  if (!PARLINO_TRY(row.step())) return fail("history entry does not exist");
  auto kind = PARLINO_TRY(row.optional_text(0));
  if (!kind) return std::optional<HistoryOperationSnapshot>();
  if (!is_operation_kind(*kind)) return fail(kStageInvalid);
  const auto mode_name = PARLINO_TRY(row.optional_text(1));
  std::optional<output_mode::OutputMode> mode;
  if (mode_name)
    if (auto known = output_mode::read_output_mode(*mode_name)) mode = *known;
  if (!mode) return fail(locale::LocalizedMessage(std::string(kHistoryRetryUnavailable)));
  const auto target = PARLINO_TRY(row.optional_text(2));
  auto selection = PARLINO_TRY(output_mode::OutputSelection::create(
      *mode, target ? std::optional<std::string_view>(*target) : std::nullopt));
  auto source_version_id = PARLINO_TRY(row.optional_text(3));
  auto raw_text = PARLINO_TRY(row.optional_text(4)).value_or("");
  return std::optional<HistoryOperationSnapshot>(HistoryOperationSnapshot{
      std::move(*kind), std::move(selection), std::move(source_version_id), std::move(raw_text)});
}

Result<void> HistoryStore::recover_history_operations() const {
  auto connection = PARLINO_TRY(connect());
  return connection.execute(
      "UPDATE history SET status='error', error_code='interrupted', error_message='', processing_stage=CASE "
      "WHEN processing_stage='' AND session_id IS NOT NULL AND EXISTS (SELECT 1 FROM history_output_versions AS v "
      "WHERE v.history_id=history.id AND v.task_id=history.session_id) THEN 'delivery' ELSE processing_stage END "
      "WHERE status='processing'");
}

}  // namespace parlino::history
