/*
 * Settles a conflicted queue head by working out which entities hang together with it and then
 * writing the whole queue anew. The effective state supplies the values the user sees, the stored
 * server snapshot supplies the versions, and `rebuilt_mutation` joins the two into one mutation
 * per entity. While the rows are replaced, a working snapshot collects the outcome, and it is
 * validated before the transaction may end.
 */
#include "productivity/conflict.h"

#include <algorithm>
#include <unordered_set>

#include "core/uuid.h"
#include "productivity/cache.h"
#include "productivity/local_state.h"
#include "productivity/queue.h"

namespace parlino::productivity {
namespace {

// Counts distinct entities, not queued changes: the rebuilt list holds at most one mutation for
// each key.
constexpr std::size_t kMaxRebuiltMutations = 50;

using KeySet = std::unordered_set<std::string>;

// The head's entity keys, grown by every queued operation that shares one, until a pass adds none.
KeySet involved_keys(const std::vector<PendingOperation>& operations) {
  // Needs a non-empty queue because of `front()`; the caller has matched the head before it calls.
  KeySet keys;
  for (const auto& mutation : operations.front().mutations) keys.insert(mutation.key());
  // One pass is not enough, as a later operation can tie in an earlier one. With a head on A, then
  // {B, C}, then {A, B}: the first pass adds B, the second adds C, the third adds nothing and ends
  // the loop.
  for (std::size_t before = 0; before != keys.size();) {
    before = keys.size();
    for (const auto& operation : operations)
      if (std::ranges::any_of(operation.mutations, [&](const Mutation& m) { return keys.contains(m.key()); }))
        for (const auto& mutation : operation.mutations) keys.insert(mutation.key());
  }
  return keys;
}

template <class Entity>
const Entity* find_entity(const std::vector<Entity>& list, const std::string& id) {
  // The pointer leads into `list` itself, so it holds only while that vector is neither changed
  // nor destroyed.
  auto it = std::ranges::find_if(list, [&](const Entity& e) { return e.id == id; });
  return it == list.end() ? nullptr : &*it;
}

// The mutation that makes the representative's entity what the user sees now, against the server's
// version of it; none when neither side has the entity.
std::optional<Mutation> rebuilt_mutation(const Mutation& representative, const CloudSnapshot& effective,
                                         const CloudSnapshot& server) {
  // The version the queued mutation carries is dropped: the rebuilt one has to expect the version
  // the server holds now.
  const std::int64_t version = server.version_for(representative.key());
  if (std::holds_alternative<SettingsMutation>(representative.change))
    return Mutation{SettingsMutation{version, effective.settings.profile()}};
  if (const auto* s = std::get_if<SnippetMutation>(&representative.change)) {
    // Only the id is taken from the representative. Its own value may have been overridden by a
    // later queued operation, which the effective state already includes.
    if (const auto* mine = find_entity(effective.snippets, s->id))
      return Mutation{SnippetMutation{s->id, version, false,
                                      SnippetValue{mine->title, mine->trigger, mine->replacement, mine->enabled}}};
    // Absent here but present on the server means that a queued change removed it, so a deletion
    // is sent. An entity both created and deleted within the queue gives no mutation.
    if (find_entity(server.snippets, s->id)) return Mutation{SnippetMutation{s->id, version, true, std::nullopt}};
    return std::nullopt;
  }
  // `std::get` throws for any other kind, so a new kind of change needs its own branch above this
  // line.
  const auto& t = std::get<TransformMutation>(representative.change);
  if (const auto* mine = find_entity(effective.transforms, t.id))
    return Mutation{
        TransformMutation{t.id, version, false, TransformValue{mine->name, mine->prompt, mine->sort_order}}};
  if (find_entity(server.transforms, t.id)) return Mutation{TransformMutation{t.id, version, true, std::nullopt}};
  return std::nullopt;
}

}  // namespace

Result<void> resolve_queued_conflict(sqlite::Connection& connection, std::string_view account,
                                     const CloudSnapshot& server, std::string_view operation_id,
                                     ConflictAction action) {
  return write_transaction(connection, [&]() -> Result<void> {
    // Must come before the load, so that `local.snapshot` and the versions read from it are the
    // server's fresh ones.
    PARLINO_TRY(save_server(connection, account, server));
    const auto local = PARLINO_TRY(load_local(connection, account));
    const auto& operations = local.operations;
    const auto named = std::ranges::find_if(operations, [&](const PendingOperation& o) {
      return o.operation_id == operation_id && o.status == "conflict";
    });
    // An empty queue ends here too, which is what makes `operations.front()` valid below.
    if (named == operations.end() || named != operations.begin())
      return fail(ProductivityFailure{kConflictUnavailable});

    const KeySet involved = involved_keys(operations);
    // Still includes the involved mutations. It is both the source of the rebuilt values and the
    // baseline for the validation at the end.
    const CloudSnapshot effective = local.effective();
    std::vector<Mutation> rebuilt;
    KeySet represented;
    for (const auto& operation : operations)
      for (const auto& mutation : operation.mutations) {
        auto key = mutation.key();
        // The first mutation met for a key stands for all later ones, so A, B, A gives two rebuilt
        // mutations, in the order A, B.
        if (!involved.contains(key) || !represented.insert(std::move(key)).second) continue;
        if (auto made = rebuilt_mutation(mutation, effective, local.snapshot)) rebuilt.push_back(std::move(*made));
      }
    if (action == ConflictAction::KeepLocal && rebuilt.size() > kMaxRebuiltMutations)
      return fail(ProductivityFailure{kConflictBatchTooLarge});

    CloudSnapshot working = local.snapshot;
    auto discard = PARLINO_TRY(
        connection.prepare("UPDATE productivity_operations SET status='discarded',payload_json='',error_code=NULL "
                           "WHERE account=?1 AND operation_id=?2"));
    for (std::size_t i = 0; i < operations.size(); ++i) {
      std::vector<Mutation> kept;
      if (i == 0) {
        // With UseServer the head keeps nothing, and its row is merely discarded.
        if (action == ConflictAction::KeepLocal) kept = rebuilt;
      } else {
        for (const auto& mutation : operations[i].mutations)
          if (!involved.contains(mutation.key())) kept.push_back(mutation);
      }
      // The statement is shared by all rows, and SQLite refuses new bindings on one that has run
      // and not been reset.
      PARLINO_TRY(discard.reset());
      PARLINO_TRY(discard.bind_all(account, operations[i].operation_id));
      PARLINO_TRY(discard.run());
      if (kept.empty()) continue;
      // A new id is needed because the discarded row stays in the table under the old one.
      SyncRequest replacement{Uuid::new_v4().to_string(), std::move(kept)};
      PARLINO_TRY(replacement.normalize());
      PARLINO_TRY(insert_operation(connection, account, replacement));
      for (const auto& mutation : replacement.mutations) mutation.overlay(working);
    }
    // As for a new batch: refused only for a clash the resolution makes worse than the state it
    // resolves (keeping this device's trigger beside the cloud's is no worse).
    if (!working.validate_change_from(effective)) return fail(ProductivityFailure{kTriggerOrCapacityConflict});
    return mirror_cleanup_setting(connection, account);
  });
}

}  // namespace parlino::productivity
