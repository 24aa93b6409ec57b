/*
 * Queues learned entries and decides, one effect at a time, what the caller should do to show them
 * as notices. enqueue files an entry, step takes the front one and asks for a validation, and
 * finish_validation shows, resumes, withdraws or drops it by the caller's verdict. One validation
 * runs at a time under its own ticket, so late answers are ignored. The state belongs to one
 * account id and revision and is emptied when either changes. The methods take no lock, so calls
 * on one NoticeState must not overlap.
 */
#include "dictionary_notice/notice_state.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/utf8.h"

namespace parlino::dictionary_notice {
namespace {

using nlohmann::json;

// The refusals of check_action, in the order in which its checks can fail.
constexpr std::string_view kNoticeExpired = "学习提示已失效";
constexpr std::string_view kAccountSwitched = "账户已切换，请在词典中查看";
constexpr std::string_view kNoticeStale = "这条提示已过期，请在最近学习中操作";
constexpr std::string_view kEntryChangedSeeRecent = "词条已变化，请在最近学习中查看";
constexpr std::string_view kCreationChanged = "新增记录已变化";
constexpr std::string_view kEntryChangedRefresh = "词条已变化，请刷新后操作";
constexpr std::string_view kActivationChanged = "这次启用已变化";
constexpr std::string_view kUndoDetailsChanged = "撤销凭据已变化，请在最近学习中操作";

// The first key whenever present, else the second.
const json* entry_field(const json& entry, std::string_view first, std::string_view second = {}) {
  if (!entry.is_object()) return nullptr;
  if (auto it = entry.find(first); it != entry.end()) return &*it;
  if (second.empty()) return nullptr;
  if (auto it = entry.find(second); it != entry.end()) return &*it;
  return nullptr;
}

std::optional<std::uint64_t> entry_unsigned(const json* value) {
  if (!value) return std::nullopt;
  return unsigned_integer(*value);
}

std::optional<std::string> entry_string(const json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Ids may arrive as text or as numbers; both become text, so 42 and "42" compare equal. Empty text
// counts as absent.
std::optional<std::string> entry_scalar(const json* value) {
  if (!value) return std::nullopt;
  auto text = scalar_string(*value);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// The state is absent, not a string, or "active".
bool entry_is_active(const json& entry) {
  auto state = entry_string(entry_field(entry, "state"));
  return !state || *state == "active";
}

}  // namespace

std::optional<std::string> scalar_string(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Tested before the signed case because is_number_integer is true for unsigned values too, and
  // one above the int64 range would come out wrong. Booleans, fractions and null give nullopt.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> unsigned_integer(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A JSON value built from a signed integer is stored as signed even when it is not negative, so
  // 3 is accepted here and -3 is refused.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> entry_id(const json& entry) { return entry_scalar(entry_field(entry, "id")); }
std::optional<std::uint64_t> entry_version(const json& entry) {
  // A present first key decides even when unusable: "version" null beside "expectedVersion" 3
  // gives no version.
  return entry_unsigned(entry_field(entry, "version", "expectedVersion"));
}
std::optional<std::string> activation_id_of(const json& entry) {
  return entry_scalar(entry_field(entry, "activation_id", "activationId"));
}
std::optional<std::string> activation_kind_of(const json& entry) {
  return entry_string(entry_field(entry, "activation_kind", "activationKind"));
}
std::optional<std::uint64_t> activation_version_of(const json& entry) {
  return entry_unsigned(entry_field(entry, "activation_version", "activationVersion"));
}
std::optional<bool> can_undo_of(const json& entry) {
  const json* value = entry_field(entry, "can_undo", "canUndo");
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// Compares optionals, so a field missing on both sides counts as equal. enqueue refuses entries
// without an id before it relies on this.
bool same_activation(const json& a, const json& b) {
  return entry_id(a) == entry_id(b) && activation_id_of(a) == activation_id_of(b) &&
         activation_version_of(a) == activation_version_of(b) && entry_version(a) == entry_version(b);
}

bool is_notifiable_entry(const json& entry) {
  if (entry_string(entry_field(entry, "zone", "zoneName")) != "hot") return false;
  if (!entry_is_active(entry) || !activation_id_of(entry)) return false;
  auto activation_version = activation_version_of(entry);
  // The entry must be unchanged since its activation: activation version 5 with version 5 passes,
  // with version 6 it does not. A missing version fails too.
  if (!activation_version || entry_version(entry) != activation_version) return false;
  // can_undo is compared with true, so a missing flag fails like false.
  if (activation_kind_of(entry) != kAutoLearned || can_undo_of(entry) != true || !entry_id(entry)) return false;
  auto term = entry_string(entry_field(entry, "term"));
  return term && !utf8::is_blank(*term);
}

// The answer must describe the same activation at the same version as the notice, and still be
// hot, active, auto-learned and undoable. A change on the service since the notice was made
// therefore fails the match.
bool answer_matches_notice(const json& notice_entry, const json& answer) {
  return entry_id(answer) == entry_id(notice_entry) && entry_string(entry_field(answer, "zone", "zoneName")) == "hot" &&
         entry_is_active(answer) && activation_id_of(answer) == activation_id_of(notice_entry) &&
         activation_version_of(answer) == activation_version_of(notice_entry) &&
         activation_kind_of(answer) == kAutoLearned && can_undo_of(answer) == true &&
         entry_version(answer) == entry_version(notice_entry) && entry_version(answer) == activation_version_of(answer);
}

json notice_payload(std::string_view notice_id, std::string_view account_id, std::uint64_t account_revision,
                    json entry) {
  return json{{"noticeId", notice_id},
              {"accountId", account_id},
              {"accountRevision", account_revision},
              {"entries", json::array({std::move(entry)})}};
}

// The sequence and the validation counter are deliberately not touched here: restarting them could
// let an old notice id or ticket match a new one.
void NoticeState::clear() {
  queue.clear();
  current.reset();
  shown = false;
  validating = false;
  validation_ticket.reset();
}

void NoticeState::enqueue(std::string account, std::uint64_t revision, json entry) {
  // Runs before the id check, so even an entry that is then refused moves the state to the new
  // account.
  if (account != account_id || revision != account_revision) {
    clear();
    account_id = std::move(account);
    account_revision = revision;
  }
  auto id = entry_id(entry);
  if (!id) return;
  auto same = [&](const json& other) { return same_activation(other, entry); };
  // The same activation, waiting or on display, is not queued twice.
  if (std::ranges::any_of(queue, same) || (current && same(current->entry))) return;
  // An entry has one place in the queue. If version 4 arrives while version 3 of the same id
  // waits, version 3 is removed and version 4 goes to the back.
  std::erase_if(queue, [&](const json& queued) { return entry_id(queued) == id; });
  queue.push_back(std::move(entry));
}

NoticeEffect NoticeState::begin_validation(json entry, std::string notice_id) {
  validating = true;
  // A new ticket for each validation lets finish_validation tell its answer from that of an
  // earlier one.
  validation_ticket = ++validation_counter;
  // An entry taken from the queue now travels in this payload; finish_validation reads it back
  // from there.
  return NoticeEffect{NoticeEffect::Kind::Validate,
                      notice_payload(notice_id, account_id, account_revision, std::move(entry)), *validation_ticket};
}

std::optional<NoticeEffect> NoticeState::finish_validation(const json& payload, bool valid, std::uint64_t ticket) {
  const json* notice_id = entry_field(payload, "noticeId");
  const auto payload_account = entry_string(entry_field(payload, "accountId"));
  // An answer counts only while its own validation is pending and the account is the same. Others
  // return nullopt and change nothing, so a late answer cannot end a newer validation.
  if (!notice_id || !notice_id->is_string() || !validating || validation_ticket != ticket || !payload_account ||
      payload_account->empty() || *payload_account != account_id ||
      entry_unsigned(entry_field(payload, "accountRevision")) != account_revision)
    return std::nullopt;
  const std::string id = notice_id->get<std::string>();
  const bool is_current = current && current->notice_id == id;
  validating = false;
  validation_ticket.reset();

  const json* entries = entry_field(payload, "entries");
  const bool one_entry = entries && entries->is_array() && entries->size() == 1 && entry_id((*entries)[0]);
  // A refused new entry is simply dropped, since it was never shown. A refused current notice must
  // be withdrawn.
  if (!valid || !one_entry) {
    if (!is_current) return NoticeEffect{};
    current.reset();
    shown = false;
    return NoticeEffect::only(NoticeEffect::Kind::Reset);
  }
  if (is_current) {
    // The notice stays current but hidden; once busy ends, step validates it again.
    if (busy) return NoticeEffect{};
    shown = true;
    return NoticeEffect::only(NoticeEffect::Kind::Resume);
  }
  if (busy) {
    // Back to the front, so it keeps its turn. It is validated again later under a new notice id.
    queue.push_front((*entries)[0]);
    return NoticeEffect{};
  }
  current = Notice{id, *payload_account, (*entries)[0], account_revision};
  shown = true;
  return NoticeEffect{NoticeEffect::Kind::Show, payload};
}

// The order of the checks matters: an account mismatch clears the state even while busy, and
// suspending comes before the ready check, so a shown notice is hidden in either case.
NoticeEffect NoticeState::step(bool account_matches) {
  using K = NoticeEffect::Kind;
  if (!account_matches) {
    // Read before clear(), which resets both values. Reset is sent only if there was a notice to
    // withdraw.
    const bool withdraw = shown || current;
    clear();
    return NoticeEffect::only(withdraw ? K::Reset : K::Idle);
  }
  if (busy) {
    // Suspend is sent once, because shown turns false with it; later steps while busy return an
    // empty effect.
    if (!shown) return {};
    shown = false;
    return NoticeEffect::only(K::Suspend);
  }
  if (!ready || validating) return {};
  if (current) {
    if (shown) return {};
    // A hidden notice is checked again under its old id, which is how finish_validation knows to
    // resume it rather than show a new one.
    return begin_validation(current->entry, current->notice_id);
  }
  if (queue.empty()) return {};
  json entry = std::move(queue.front());
  queue.pop_front();
  ++sequence;
  // The third notice taken at revision 7 could be "7:3"; the growing sequence keeps ids distinct
  // when an entry is taken again.
  return begin_validation(std::move(entry), fmt::format("{}:{}", account_revision, sequence));
}

// Returns the revision the action may run under, or the message for the first check that fails.
Result<std::uint64_t> NoticeState::check_action(const ActionCheck& check, std::uint64_t current_revision) const {
  if (!check.notice_id) return fail(kNoticeExpired);
  if (check.account_revision && *check.account_revision != account_revision) return fail(kAccountSwitched);
  // The caller's revision is optional, but the signed-in one must match the state in every case.
  if (current_revision != account_revision) return fail(kAccountSwitched);
  if (!current || current->notice_id != *check.notice_id || current->account_id != account_id ||
      current->account_revision != current_revision)
    return fail(kNoticeStale);
  const json& entry = current->entry;
  if (entry_id(entry) != check.entry_id) return fail(kEntryChangedSeeRecent);
  // The creation id is compared only when the caller sends one.
  if (check.creation_operation_id &&
      entry_string(entry_field(entry, "creation_operation_id", "creationOperationId")) != check.creation_operation_id)
    return fail(kCreationChanged);
  // Without activation details this is an ordinary action on the entry, and the expected version
  // must be given and equal the entry's.
  if (!check.activation_id && !check.activation_version) {
    if (!check.expected_version || check.expected_version != entry_version(entry)) return fail(kEntryChangedRefresh);
    return current_revision;
  }
  // Both activation details are required together; sending just one is refused.
  if (!check.activation_id || !check.activation_version || activation_id_of(entry) != check.activation_id ||
      activation_version_of(entry) != check.activation_version)
    return fail(kActivationChanged);
  // An undo must expect the version made by the activation: activation version 5 needs expected
  // version 5, and a missing one is refused.
  if (check.expected_version != check.activation_version) return fail(kUndoDetailsChanged);
  return current_revision;
}

bool NoticeState::dismiss(std::string_view notice_id, std::uint64_t current_revision) {
  if (current_revision != account_revision || !current || current->notice_id != notice_id ||
      current->account_id != account_id || current->account_revision != current_revision)
    return false;
  current.reset();
  shown = false;
  // Also ends a pending validation of this notice, so its answer cannot bring the dismissed notice
  // back. The queue is kept for the next step.
  validating = false;
  validation_ticket.reset();
  return true;
}

}  // namespace parlino::dictionary_notice
