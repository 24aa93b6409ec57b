// The model of the learned-term notice: which learned entries qualify, the queue, the notice on
// show, the validation tickets, and the checks of an entry action from the notice window. One
// mutex of the service guards a NoticeState; every method here runs under it and never blocks.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "dictionary_notice/press.h"

namespace parlino::dictionary_notice {

inline constexpr std::string_view kAutoLearned = "auto_learned";

// ---- the fields of a learned entry; where two keys exist the first wins whenever present ----

// A string unchanged, an integer as its decimal digits; anything else is none.
std::optional<std::string> scalar_string(const nlohmann::json& value);
// A non-negative JSON integer; anything else is none.
std::optional<std::uint64_t> unsigned_integer(const nlohmann::json& value);
std::optional<std::string> entry_id(const nlohmann::json& entry);                // non-empty
std::optional<std::uint64_t> entry_version(const nlohmann::json& entry);
std::optional<std::string> activation_id_of(const nlohmann::json& entry);        // non-empty
std::optional<std::string> activation_kind_of(const nlohmann::json& entry);
std::optional<std::uint64_t> activation_version_of(const nlohmann::json& entry);
std::optional<bool> can_undo_of(const nlohmann::json& entry);
// Equal entry ids, activation ids, activation versions and versions; none equals only none.
bool same_activation(const nlohmann::json& a, const nlohmann::json& b);
// An active "hot" entry that was learned and activated automatically and can still be undone.
bool is_notifiable_entry(const nlohmann::json& entry);
// Whether the service's current copy of an entry still matches the notice's.
bool answer_matches_notice(const nlohmann::json& notice_entry, const nlohmann::json& answer);

// The notice payload: noticeId, accountId, accountRevision and the one entry.
nlohmann::json notice_payload(std::string_view notice_id, std::string_view account_id,
                              std::uint64_t account_revision, nlohmann::json entry);

struct Notice {
  std::string notice_id;
  std::string account_id;
  nlohmann::json entry;
  std::uint64_t account_revision = 0;
};

// What the renderer does after a state change.
struct NoticeEffect {
  enum class Kind { Idle, Suspend, Reset, Resume, Show, Validate };
  Kind kind = Kind::Idle;
  nlohmann::json payload;  // Show and Validate
  std::uint64_t ticket = 0;  // Validate
  static NoticeEffect only(Kind kind) {
    NoticeEffect effect;
    effect.kind = kind;
    return effect;
  }
  bool operator==(const NoticeEffect&) const = default;
};

struct NoticeState {
  std::optional<std::uint64_t> validation_ticket;
  std::string account_id;
  std::deque<nlohmann::json> queue;
  std::optional<Notice> current;
  std::uint64_t sequence = 0;
  std::uint64_t account_revision = 0;
  std::uint64_t validation_counter = 0;
  bool ready = false;
  bool shown = false;
  bool validating = false;
  bool busy = false;

  // Empties the queue and drops the notice and any validation in flight; keeps the account, the
  // counters and the page's flags.
  void clear();
  void enqueue(std::string account_id, std::uint64_t account_revision, nlohmann::json entry);
  NoticeEffect begin_validation(nlohmann::json entry, std::string notice_id);
  std::optional<NoticeEffect> finish_validation(const nlohmann::json& payload, bool valid, std::uint64_t ticket);
  // One timer step's decision, with `busy` already recomputed by the caller.
  NoticeEffect step(bool account_matches);
  // Nothing queued, on show or being validated.
  bool idle() const { return !current && queue.empty() && !validating; }
  // The notice window's entry action: the revision to run it at, or the refusal text.
  Result<std::uint64_t> check_action(const ActionCheck& check, std::uint64_t current_revision) const;
  // Ends the current notice when `notice_id` still names it; false when nothing changed.
  bool dismiss(std::string_view notice_id, std::uint64_t current_revision);
};

}  // namespace parlino::dictionary_notice
