/*
 * Sends term imports to the dictionary service and ties each one to a single account revision. A
 * call first checks that the caller's revision is still current, then its arguments, posts at that
 * revision, and checks again before handing the answer over. Commit and undo also hold a mutation
 * guard while their request runs, which the preview does not. The state function reports the
 * revision that callers pass back in.
 */
#include "dictionary/import_export/transfer.h"

#include <cctype>

#include <fmt/format.h>

#include "auth/auth_manager.h"
#include "auth/session_manager.h"
#include "core/uuid.h"
#include "locale/message.h"

namespace parlino::dictionary::import_export {
namespace {

using nlohmann::json;

constexpr std::string_view kTooManyTerms = "native.dictionary_transfer.you_can_import_up_to_1_000_terms_at";
constexpr std::string_view kBadRequestId = "native.dictionary_transfer.the_import_request_id_is_invalid_please_try_again";
constexpr std::string_view kBadBatchId = "native.dictionary_transfer.the_import_batch_id_is_invalid_refresh_the_dictionary";

Error transfer_message(std::string_view id) { return Error(locale::LocalizedMessage(std::string(id))); }

// Posts at the revision, then checks it again: an answer of a changed account is dropped.
rt::Task<Result<json>> post_checked(DictionaryClient client, std::string path, nlohmann::ordered_json body,
                                    std::uint64_t revision) {
  auto answer = co_await client.auth()->request(auth::AuthorizedCall{auth::kPost, std::move(path), auth::json_body(body)}.at(revision));
  if (!answer) co_return answer;
  // A failed request has already returned with its own error, so this check replaces only a
  // successful answer.
  if (auto current = check_revision(client, revision); !current) co_return std::unexpected(std::move(current.error()));
  co_return answer;
}

}  // namespace

json transfer_state(const DictionaryClient& client) {
  const std::uint64_t revision = client.account_revision();
  auto identity = client.session().statistics_cached_identity();
  // The revision is read again last: if it goes from 4 to 5 while the identity is fetched, the
  // state reports no account and a null revision.
  const bool authenticated =
      identity && revision % 2 == 0 && identity->revision == revision && client.account_revision() == revision;
  json state = json::object();
  state["account_revision"] = authenticated ? json(revision) : json(nullptr);
  state["authenticated"] = authenticated;
  return state;
}

// A missing identity passes on its own error; a mismatch gives the account-changed message. With 4
// expected, the identity and the client must both say 4, and an odd number fails even when all
// agree.
Result<void> check_revision(const DictionaryClient& client, std::uint64_t expected) {
  auto identity = client.session().statistics_cached_identity();
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (expected % 2 == 0 && identity->revision == expected && client.account_revision() == expected) return {};
  return fail(transfer_message(kAccountChangedId));
}

bool is_batch_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // The loop variable is unsigned because isalnum is undefined for negative values. Characters
  // such as '/', '?' and '%' are refused, as the id becomes part of a request path.
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

rt::Task<Result<json>> import_preview(DictionaryClient client, std::vector<std::string> terms,
                                      std::uint64_t revision) {
  if (auto current = check_revision(client, revision); !current) co_return std::unexpected(std::move(current.error()));
  if (terms.size() > kMaxImportTerms) co_return fail(transfer_message(kTooManyTerms));
  nlohmann::ordered_json body{{"terms", std::move(terms)}};
  co_return co_await post_checked(client, "/v1/dictionary/imports/preview", std::move(body), revision);
}

rt::Task<Result<json>> import_commit(DictionaryClient client, std::vector<std::string> terms, std::string request_id,
                                     std::uint64_t revision) {
  if (auto current = check_revision(client, revision); !current) co_return std::unexpected(std::move(current.error()));
  // The parse is only a test; the id is sent as the caller wrote it.
  if (!Uuid::parse_any(request_id)) co_return fail(transfer_message(kBadRequestId));
  // Has to come before the body is built, which moves the terms away.
  if (terms.size() > kMaxImportTerms) co_return fail(transfer_message(kTooManyTerms));
  nlohmann::ordered_json body{{"request_id", std::move(request_id)}, {"terms", std::move(terms)}};
  // Declared outside the block so that the answer outlives the guard.
  std::optional<Result<json>> answer;
  {
    // Held across the await until the answer is stored, then released before the revision is
    // checked again.
    auto guard = client.begin_mutation();
    answer.emplace(co_await client.auth()->request(auth::AuthorizedCall{auth::kPost, "/v1/dictionary/imports", auth::json_body(body)}.at(revision)));
  }
  if (!*answer) co_return std::move(*answer);
  // The request has succeeded by now, so an error from here does not mean that nothing was
  // imported.
  if (auto current = check_revision(client, revision); !current) co_return std::unexpected(std::move(current.error()));
  co_return std::move(*answer);
}

rt::Task<Result<json>> import_undo(DictionaryClient client, std::string batch_id, std::string request_id,
                                   std::uint64_t revision) {
  if (auto current = check_revision(client, revision); !current) co_return std::unexpected(std::move(current.error()));
  if (!Uuid::parse_any(request_id)) co_return fail(transfer_message(kBadRequestId));
  // Checked before the id is formatted into the path below; only the request id travels in the
  // body.
  if (!is_batch_id(batch_id)) co_return fail(transfer_message(kBadBatchId));
  nlohmann::ordered_json body{{"request_id", std::move(request_id)}};
  std::optional<Result<json>> answer;
  {
    // The guard spans just the request, as in the commit.
    auto guard = client.begin_mutation();
    answer.emplace(co_await client.auth()->request(auth::AuthorizedCall{auth::kPost, fmt::format("/v1/dictionary/imports/{}/undo", batch_id), auth::json_body(body)}.at(revision)));
  }
  if (!*answer) co_return std::move(*answer);
  // Here too the undo may have taken effect although the caller gets an error.
  if (auto current = check_revision(client, revision); !current) co_return std::unexpected(std::move(current.error()));
  co_return std::move(*answer);
}

}  // namespace parlino::dictionary::import_export
