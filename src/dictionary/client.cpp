/*
 * Sends dictionary requests through the auth manager and keeps a short-lived copy of the last
 * complete zones answer. A zones read notes the account revision and the snapshot epoch before it
 * is sent, and its answer is cached only if both still hold and no change is in flight. Changes to
 * entries go through changed, whose guard drops the cache and raises the epoch at the start and
 * again at the end. The guards share ClientState with the client, so it outlives a client
 * destroyed during a change.
 */
#include "dictionary/client.h"

#include <fmt/format.h>

#include "auth/auth_manager.h"
#include "auth/session_manager.h"
#include "dictionary/state.h"
#include "locale/message.h"

namespace parlino::dictionary {

using nlohmann::json;

namespace {

constexpr std::string_view kEntriesPath = "/v1/dictionary";
constexpr std::string_view kZonesPath = "/v1/dictionary/zones";
constexpr std::string_view kMePath = "/v1/me";
constexpr std::string_view kUndoDetailsChangedId = "native.dictionary.the_undo_details_have_changed_please_use_recently_learned";
constexpr std::string_view kInvalidActionId = "native.dictionary.invalid_dictionary_action";

// Characters that may stand in a URL path unescaped; entry_path_segment percent-encodes the rest.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The age is cut down to whole seconds before the comparison, so 4.9 seconds counts as 4.
bool young(rt::Clock::time_point now, rt::Clock::time_point captured_at) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - captured_at) < kHotSnapshotLifetime;
}

// An unknown version is sent as an explicit null, so the key is present in the body either way.
json version_or_null(std::optional<std::uint64_t> version) { return version ? json(*version) : json(nullptr); }

}  // namespace

// Accepts both integer forms of the JSON library, since a non-negative value built from a signed
// integer is not stored as unsigned. 7 gives 7, while -1, 7.0 and "7" give none.
std::optional<std::uint64_t> unsigned_member(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// Decides whether an answer may be cached, so it is strict: one malformed entry rejects the whole
// snapshot. An empty list with a count of 0 passes.
bool complete_hot_snapshot(const json& value) {
  if (!value.is_object()) return false;
  auto zones = value.find("zones");
  if (zones == value.end() || !zones->is_object()) return false;
  auto hot = zones->find("hot");
  if (hot == zones->end() || !hot->is_object()) return false;
  auto entries = hot->find("entries");
  if (entries == hot->end() || !entries->is_array()) return false;
  auto count = hot->find("count");
  // A missing, negative or non-integer count fails as well, because an empty optional does not
  // equal the size. A count of 2 with three entries is rejected as a partial list.
  if (count == hot->end() || unsigned_member(*count) != entries->size()) return false;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) return false;
    auto term = entry.find("term");
    if (term == entry.end() || !term->is_string() || term->get_ref<const std::string&>().empty()) return false;
  }
  return true;
}

// More lenient than complete_hot_snapshot: it ignores the count and skips entries without a string
// term. None means the entries array was not found; an empty list means it was there but held no
// usable term.
std::optional<std::vector<std::string>> hot_terms(const json& snapshot) {
  // Walks down by pointer, so the snapshot is not copied at each level.
  const json* node = &snapshot;
  for (const char* key : {"zones", "hot", "entries"}) {
    if (!node->is_object()) return std::nullopt;
    auto it = node->find(key);
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  if (!node->is_array()) return std::nullopt;
  std::vector<std::string> terms;
  for (const auto& entry : *node) {
    if (!entry.is_object()) continue;
    if (auto term = entry.find("term"); term != entry.end() && term->is_string()) terms.push_back(term->get<std::string>());
  }
  return terms;
}

Result<std::string> entry_path_segment(std::string_view id) {
  // Dots are unreserved and would pass the encoding unchanged, yet as a whole segment "." and ".."
  // refer to other paths. An empty id would leave the path of the whole collection.
  if (id.empty() || id == "." || id == "..") return fail(locale::LocalizedMessage(std::string(kActionFailedId)));
  std::string out;
  out.reserve(id.size());
  // The bytes must be unsigned so that those from 0x80 up format as two hex digits. "a/b c"
  // becomes "a%2Fb%20c", so a slash in an id cannot add a path segment.
  for (unsigned char c : id) {
    if (unreserved(c))
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// ---- guard ----

DictionaryMutationGuard::DictionaryMutationGuard(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}

DictionaryMutationGuard::~DictionaryMutationGuard() {
  // An empty pointer means this guard has no mutation to end, so the count is lowered once for
  // each begin_mutation.
  if (!state_) return;
  // A read started during the change noted the epoch set by begin_mutation and may carry the old
  // entries; this second step makes its answer too old to cache.
  state_->snapshot_epoch.fetch_add(1);
  {
    std::lock_guard lock(state_->snapshot_mutex);
    state_->hot_snapshot.reset();
  }
  // Comes last: while the count is above zero nothing is cached, so the epoch and the cache are
  // settled before caching is allowed again.
  state_->mutations_in_flight.fetch_sub(1);
}

// ---- client ----

DictionaryClient::DictionaryClient(std::shared_ptr<auth::AuthManager> auth, auth::SessionManager session,
                                   std::string_view product_id, MonotonicClock clock)
    : auth_(std::move(auth)),
      session_(std::make_shared<auth::SessionManager>(std::move(session))),
      preferences_service_(fmt::format("{}.preferences", product_id)),
      state_(std::make_shared<ClientState>()) {
  // Snapshot capture times and ages both come from this clock; an empty one falls back to the
  // runtime's.
  state_->clock = clock ? std::move(clock) : MonotonicClock([] { return rt::Clock::now(); });
}

std::uint64_t DictionaryClient::account_revision() const { return auth_->account_revision(); }
rt::Clock::time_point DictionaryClient::now() const { return state_->clock(); }
rt::AsyncMutex& DictionaryClient::export_lock() const { return state_->export_lock; }
bool DictionaryClient::cloud_learning_gate() const { return state_->cloud_learning_gate.load(); }
std::uint64_t DictionaryClient::settings_epoch() const { return state_->settings_epoch.load(); }
std::uint64_t DictionaryClient::settings_generation() const { return state_->settings_generation.load(); }
std::uint64_t DictionaryClient::mutations_in_flight() const { return state_->mutations_in_flight.load(); }
std::uint64_t DictionaryClient::snapshot_epoch() const { return state_->snapshot_epoch.load(); }

std::optional<std::string> DictionaryClient::cached_account_id() const {
  // The cached account counts only for the revision it was stored under, so a change of account
  // hides it at once without anyone clearing it.
  if (state_->cached_account_revision.load() != account_revision()) return std::nullopt;
  std::lock_guard lock(state_->account_mutex);
  return state_->cached_account;
}

void DictionaryClient::set_cached_account(std::optional<std::string> account, bool cloud_learning) const {
  {
    std::lock_guard lock(state_->account_mutex);
    state_->cached_account = std::move(account);
  }
  // Stored after the account, so a thread that sees this call open the gate also finds the account
  // written with it.
  state_->cloud_learning_gate.store(cloud_learning);
}

// The flag alone is not enough: it belongs to the account of the cached revision and reads as off
// once the account changes.
bool DictionaryClient::notifications_enabled() const {
  return state_->notifications_flag.load() && state_->cached_account_revision.load() == account_revision();
}

// Tells whether a learning context still matches the account and settings it was taken under. A
// single difference rejects it, and a generation of 0 is never current. The answer describes this
// moment only, so it has to be asked again after a wait.
bool DictionaryClient::context_is_current(const LearningContext& context) const {
  if (context.settings_generation == 0) return false;
  if (!state_->cloud_learning_gate.load()) return false;
  if (context.account_revision != account_revision()) return false;
  if (context.settings_epoch != state_->settings_epoch.load()) return false;
  if (context.settings_generation != state_->settings_generation.load()) return false;
  auto account = cached_account_id();
  return account && *account == context.account_id;
}

DictionaryMutationGuard DictionaryClient::begin_mutation() const {
  // Raised before the cache is dropped, so a read finishing in between is refused and cannot put
  // an old snapshot back.
  state_->mutations_in_flight.fetch_add(1);
  // With an epoch of 4 before the change, it is 5 during it and 6 after the guard ends. Reads
  // begun at 4 or 5 no longer match, even when their answers arrive afterwards.
  state_->snapshot_epoch.fetch_add(1);
  {
    std::lock_guard lock(state_->snapshot_mutex);
    state_->hot_snapshot.reset();
  }
  return DictionaryMutationGuard(state_);
}

// ---- hot-term snapshot ----

bool DictionaryClient::snapshot_epoch_is_current(std::uint64_t revision, std::uint64_t epoch,
                                                 rt::Clock::time_point captured_at) const {
  // Meant for a snapshot read earlier: it must still belong to the same account and epoch, with no
  // change running and its lifetime not over.
  return revision == account_revision() && epoch == state_->snapshot_epoch.load() &&
         state_->mutations_in_flight.load() == 0 && young(now(), captured_at);
}

void DictionaryClient::cache_hot_snapshot(std::uint64_t revision, std::uint64_t epoch,
                                          rt::Clock::time_point captured_at, const json& zones) const {
  if (!complete_hot_snapshot(zones)) return;
  // A cheap test that avoids the lock for an answer already out of date; the one under the lock
  // decides.
  if (!snapshot_epoch_is_current(revision, epoch, captured_at)) return;
  std::lock_guard lock(state_->snapshot_mutex);
  // Repeated under the lock because a change may have begun since. begin_mutation raises its
  // counters before taking this mutex, so either this check sees them or its reset comes after the
  // store and removes the entry.
  if (!snapshot_epoch_is_current(revision, epoch, captured_at)) return;
  state_->hot_snapshot = HotSnapshotCache{zones, revision, epoch, captured_at};
}

std::optional<HotSnapshot> DictionaryClient::cached_hot_snapshot(std::uint64_t revision) const {
  if (state_->mutations_in_flight.load() != 0 || revision != account_revision()) return std::nullopt;
  // Read once and used for the lookup, the recheck and the result, so the three refer to the same
  // epoch.
  const std::uint64_t epoch = state_->snapshot_epoch.load();
  HotSnapshot out;
  {
    std::lock_guard lock(state_->snapshot_mutex);
    const auto& cached = state_->hot_snapshot;
    if (!cached || cached->account_revision != revision || cached->epoch != epoch || !young(now(), cached->captured_at))
      return std::nullopt;
    // Copied under the lock, since a reset by another thread would destroy the cached value.
    out.value = cached->value;
    out.captured_at = cached->captured_at;
  }
  // A change may have started after the lookup; the copy is then discarded instead of being handed
  // out as current.
  if (state_->mutations_in_flight.load() != 0 || revision != account_revision() ||
      state_->snapshot_epoch.load() != epoch)
    return std::nullopt;
  // Lets the caller ask snapshot_epoch_is_current later whether this snapshot still holds.
  out.epoch = epoch;
  out.from_cache = true;
  return out;
}

// ---- requests ----

rt::Task<Result<json>> DictionaryClient::zones() const {
  // Both values are taken before the wait. Taken afterwards, they would match a change made while
  // the request was out and let the old answer into the cache.
  const std::uint64_t revision = account_revision();
  const std::uint64_t epoch = state_->snapshot_epoch.load();
  auto answer = co_await auth_->request(auth::AuthorizedCall{auth::kGet, std::string(kZonesPath)}.at(revision));
  // The capture time is the arrival of the answer, not the sending of the request. An incomplete
  // answer is not cached but still goes back to the caller.
  if (answer) cache_hot_snapshot(revision, epoch, now(), *answer);
  co_return answer;
}

rt::Task<Result<json>> DictionaryClient::list() const {
  co_return co_await auth_->request(auth::AuthorizedCall{auth::kGet, std::string(kEntriesPath)});
}

rt::Task<Result<json>> DictionaryClient::get(std::string id) const {
  auto segment = entry_path_segment(id);
  if (!segment) co_return std::unexpected(std::move(segment.error()));
  co_return co_await auth_->request(auth::AuthorizedCall{auth::kGet, fmt::format("{}/{}", kEntriesPath, *segment)});
}

rt::Task<Result<json>> DictionaryClient::get_at_revision(std::string id, std::uint64_t revision) const {
  auto segment = entry_path_segment(id);
  if (!segment) co_return std::unexpected(std::move(segment.error()));
  co_return co_await auth_->request(
      auth::AuthorizedCall{auth::kGet, fmt::format("{}/{}", kEntriesPath, *segment)}.at(revision));
}

// The common path of the changing requests. The guard lives in the coroutine's frame, so the
// mutation ends on failure too, and also if the coroutine is destroyed while waiting.
rt::Task<Result<json>> DictionaryClient::changed(std::string_view method, std::string path,
                                                 std::optional<nlohmann::ordered_json> body,
                                                 std::optional<std::uint64_t> revision) const {
  const std::string verb(method);
  // Taken before the request is made, so no cached snapshot is served while the server may already
  // have applied the change.
  auto guard = begin_mutation();
  auto request = auth_->request(auth::AuthorizedCall{verb, std::move(path), body ? auth::json_body(*body) : auth::Body{}}.at(revision));
  Result<json> answer = co_await std::move(request);
  { auto released = std::move(guard); }
  // The guard is released by now, so a caller that resumes with the answer and reads the zones at
  // once can have them cached.
  co_return answer;
}

rt::Task<Result<json>> DictionaryClient::create(std::string term) const {
  nlohmann::ordered_json body{{"term", std::move(term)}};
  co_return co_await changed(auth::kPost, std::string(kEntriesPath), std::move(body), std::nullopt);
}

rt::Task<Result<json>> DictionaryClient::update(std::string id, std::string term,
                                                std::optional<std::uint64_t> expected_version) const {
  auto segment = entry_path_segment(id);
  if (!segment) co_return std::unexpected(std::move(segment.error()));
  nlohmann::ordered_json body;
  body["expected_version"] = version_or_null(expected_version);
  body["term"] = std::move(term);
  co_return co_await changed(auth::kPatch, fmt::format("{}/{}", kEntriesPath, *segment), std::move(body),
                             std::nullopt);
}

rt::Task<Result<json>> DictionaryClient::remove(std::string id, std::optional<std::uint64_t> expected_version) const {
  auto segment = entry_path_segment(id);
  if (!segment) co_return std::unexpected(std::move(segment.error()));
  std::string path = fmt::format("{}/{}", kEntriesPath, *segment);
  // The delete has no body, so the version goes into the query, as in
  // "/v1/dictionary/42?expected_version=7". Without a version the parameter is left out, where the
  // other changes send null.
  if (expected_version) path += fmt::format("?expected_version={}", *expected_version);
  co_return co_await changed(auth::kDelete, std::move(path), std::nullopt, std::nullopt);
}

rt::Task<Result<json>> DictionaryClient::activate(std::string id, std::optional<std::uint64_t> expected_version) const {
  auto segment = entry_path_segment(id);
  if (!segment) co_return std::unexpected(std::move(segment.error()));
  nlohmann::ordered_json body;
  body["expected_version"] = version_or_null(expected_version);
  co_return co_await changed(auth::kPost, fmt::format("{}/{}/activate", kEntriesPath, *segment), std::move(body),
                             std::nullopt);
}

rt::Task<Result<json>> DictionaryClient::action(std::string id, std::string action,
                                                std::optional<std::uint64_t> expected_version,
                                                std::optional<std::string> creation_operation_id,
                                                std::optional<std::string> activation_id,
                                                std::optional<std::uint64_t> activation_version,
                                                std::optional<std::uint64_t> account_revision) const {
  // The action is put into the path without encoding, so this list also limits what can appear
  // there.
  if (action != "undo" && action != "reject" && action != "disable" && action != "restore")
    co_return fail(locale::LocalizedMessage(std::string(kInvalidActionId)));
  const bool undo = action == "undo";
  // Compares two optionals, so an undo with activation version 3 and no expected version is
  // refused too. It fails here, before a mutation begins, and the cache is kept.
  if (undo && activation_version && expected_version != activation_version)
    co_return fail(locale::LocalizedMessage(std::string(kUndoDetailsChangedId)));
  auto segment = entry_path_segment(id);
  if (!segment) co_return std::unexpected(std::move(segment.error()));
  nlohmann::ordered_json body;
  body["expected_version"] = version_or_null(expected_version);
  // The other three actions ignore these arguments, and an undo sends only those it was given.
  if (undo) {
    if (creation_operation_id) body["creation_operation_id"] = *creation_operation_id;
    if (activation_id) body["activation_id"] = *activation_id;
    if (activation_version) body["activation_version"] = *activation_version;
  }
  // The parameter hides the method of the same name, hence this->. Unlike the other changes, an
  // action names a revision in each case: the caller's, or the one current at this point.
  const std::uint64_t revision = account_revision.value_or(this->account_revision());
  co_return co_await changed(auth::kPost, fmt::format("{}/{}/{}", kEntriesPath, *segment, action), std::move(body),
                             revision);
}

// ---- account ----

std::optional<std::string> dictionary_account_at_revision(const auth::SessionManager& session,
                                                          std::optional<std::uint64_t> expected_revision) {
  auto identity = session.statistics_cached_identity();
  // Without a cached identity, the sign-in check runs and the cache is read once more; if that is
  // still empty there is no account.
  if (!identity && session.require_signed_in()) identity = session.statistics_cached_identity();
  if (!identity) return std::nullopt;
  // Without an expected revision the identity is accepted as it is; otherwise one from another
  // revision counts as none.
  if (expected_revision && *expected_revision != identity->revision) return std::nullopt;
  return std::move(identity->identity);
}

// Takes the manager by value, so the coroutine's frame keeps it alive while the request is out.
rt::Task<Result<std::string>> authenticated_user_id(std::shared_ptr<auth::AuthManager> auth, std::uint64_t revision) {
  auto answer = co_await auth->request(auth::AuthorizedCall{auth::kGet, std::string(kMePath)}.at(revision));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // A successful answer is not enough: an id that is absent, empty or not a string, such as the
  // number 42, ends in kUserIdMissing.
  if (answer->is_object()) {
    auto id = answer->find("id");
    if (id != answer->end() && id->is_string() && !id->get_ref<const std::string&>().empty())
      co_return id->get<std::string>();
  }
  co_return fail(kUserIdMissing);
}

}  // namespace parlino::dictionary
