// The request layer of the account service: authorised JSON requests with one refresh-and-retry
// on 401, streamed requests, unauthenticated requests and the voice-permit request, all guarded by
// the account revision.
//
//   auto snapshot = co_await manager->request<Snapshot>(AuthorizedCall{kGet, "/v1/account-statistics"}.at(revision));
//   auto lease = co_await manager->post_voice_permit_at_revision<AsrLease>(permit_request, task_id, revision, 10s);
//
// Request and response types are JSON values or records with to_json/from_json.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/account_session.h"
#include "auth/credential_storage.h"
#include "auth/response.h"
#include "auth/voice_cancel.h"
#include "core/async_lock.h"
#include "core/callback_list.h"
#include "core/channel.h"
#include "core/json.h"
#include "locale/message.h"
#include "net/http.h"

namespace parlino::auth {

using namespace std::chrono_literals;

inline constexpr std::string_view kBackendRequestFailed = "backend request failed";
inline constexpr std::string_view kStreamingRequestFailed = "backend streaming request failed";
inline constexpr std::string_view kStreamingErrorUnreadable = "failed to read backend error response";
inline constexpr std::string_view kAccountClientFailed = "failed to create account HTTP client";
inline constexpr std::string_view kVoicePermitClientFailed = "failed to create voice permit HTTP client";
inline constexpr std::string_view kVoicePermitPoolFailed = "failed to replace voice permit HTTP pool";

inline constexpr std::string_view kGet = "GET";
inline constexpr std::string_view kPost = "POST";
inline constexpr std::string_view kPatch = "PATCH";
inline constexpr std::string_view kDelete = "DELETE";

inline constexpr std::string_view kVoicePermitsPath = "/v1/voice/permits";
inline constexpr net::Duration kDefaultTimeout = 15s;
inline constexpr net::Duration kVoicePermitTimeoutLimit = 5s;
inline constexpr net::Duration kVoicePermitConnectTimeout = 2s;


// Settings shared by the HTTP clients of the manager.
struct ClientSettings {
  std::vector<std::filesystem::path> extra_root_certificates;  // trusted beside the system store
};

// A serialised JSON request body, or the failure to serialise it.
using Body = std::optional<Result<std::string>>;

template <class B>
Body serialize_body(const B* body) {
  if (!body) return std::nullopt;
  try {
    // An ordered value keeps its member order on the wire.
    if constexpr (std::is_same_v<B, nlohmann::ordered_json>) return Result<std::string>(body->dump());
    return Result<std::string>(nlohmann::json(*body).dump());
  } catch (const nlohmann::json::exception& e) {
    return Result<std::string>(fail(JsonError{parlino::detail::json_exception_message(e), 0, 0}));
  }
}

// The JSON body of an authorised request.
template <class B>
Body json_body(const B& body) {
  return serialize_body(&body);
}

// An authorised request, built as `AuthorizedCall{kPost, path, json_body(body)}.at(revision)`;
// `method` is one of kGet, kPost, kPatch, kDelete. Without a revision, the account revision is read
// when the request starts running; with one, the request fails unless the account is still at it.
// (Built through its constructor: g++ 12 destroys a braced aggregate temporary twice under co_await.)
class AuthorizedCall {
 public:
  AuthorizedCall(std::string_view method, std::string path, Body body = std::nullopt)
      : method(method), path(std::move(path)), body(std::move(body)) {}

  AuthorizedCall at(std::optional<std::uint64_t> account_revision) && {
    revision = account_revision;
    return std::move(*this);
  }
  AuthorizedCall within(net::Duration limit) && {
    timeout = limit;
    return std::move(*this);
  }
  AuthorizedCall with_request_id(std::string id) && {
    request_id = std::move(id);
    return std::move(*this);
  }
  AuthorizedCall with_trace_id(std::string id) && {
    trace_id = std::move(id);
    return std::move(*this);
  }
  AuthorizedCall with_voice_owner(std::optional<std::string> owner) && {
    voice_owner = std::move(owner);
    return std::move(*this);
  }

  std::string_view method;
  std::string path;
  Body body;
  std::optional<std::uint64_t> revision;
  net::Duration timeout = kDefaultTimeout;
  std::optional<std::string> request_id;
  std::optional<std::string> trace_id;
  std::optional<std::string> voice_owner;
};

class AuthManager {
 public:
  [[nodiscard]] static Result<std::shared_ptr<AuthManager>> create(std::string base_url,
                                                                   std::shared_ptr<AccountSession> session,
                                                                   ClientSettings settings = {});

  // Even while the account is stable, odd while it changes.
  std::uint64_t account_revision() const { return revision_.load(); }
  // Called by the account session once when an account change begins and once when it ends.
  std::uint64_t advance_account_revision() { return ++revision_; }
  // Called at the start of every account change, on the thread that changes the account, after the
  // revision became odd: what belongs to the previous account goes (the cleanup-context captures,
  // the dictionary notices). Subscribed once in the set-up.
  CallbackList<>& account_change_started() { return account_change_started_; }

  rt::WatchReceiver<bool> session_notice_receiver() const { return session_notice_.subscribe(); }
  // Sets the session notice, waking receivers only when it was not set.
  void raise_session_notice();
  // Clears the session notice and wakes receivers, also when it was clear already.
  void reset_session_notice() { session_notice_.send(false); }

  // Replaces the voice-permit client (and so its connection pool); running requests keep the old one.
  [[nodiscard]] Result<void> refresh_voice_permit_connection_pool(std::uint64_t revision);

  // ---- authorised JSON requests ----

  // One authorised JSON request: the reply parsed as R.
  template <class R = nlohmann::json>
  rt::Task<Result<R>> request(AuthorizedCall spec) {
    if (!spec.revision) spec.revision = account_revision();
    Call resolved_spec = resolved(std::move(spec));  // a named value: g++ 12 mishandles temporaries under co_await
    co_return co_await call<R>(std::move(resolved_spec));
  }

  // POST "/v1/voice/permits" on the voice-permit client, one at a time, with at most 5 s; the
  // permit request id is sent as request id and as trace id.
  template <class Lease, class Permit>
  rt::Task<Result<Lease>> post_voice_permit_at_revision(const Permit& permit, std::string permit_request_id,
                                                        std::uint64_t revision, net::Duration timeout) {
    return serialized_permit_call<Lease>(
        Call{std::string(kPost), std::string(kVoicePermitsPath), serialize_body(&permit), revision,
             std::min(timeout, kVoicePermitTimeoutLimit), permit_request_id, permit_request_id, std::nullopt});
  }

  // ---- authorised multipart uploads ----

  // The form of one attempt, built anew for each (sending consumes it).
  using FormBuilder = std::function<Result<std::vector<net::FormPart>>()>;
  // POST `path` with the form, bound to `revision` (odd or moved: "native.auth.accountChanged"),
  // `timeout` per attempt and `diagnostic_id` in X-Parlino-Diagnostic-ID on every attempt; one
  // refresh-and-retry after a 401. The 2xx body read as R.
  template <class R>
  rt::Task<Result<R>> post_authorized_multipart(std::string path, net::Duration timeout, std::string diagnostic_id,
                                                std::uint64_t revision, FormBuilder build) {
    auto body = co_await multipart_body(std::move(path), timeout, std::move(diagnostic_id), revision, std::move(build));
    if (!body) co_return fail(std::move(body.error()));
    co_return decode_json<R>(*body).context(kResponseInvalid);
  }

  // ---- streamed requests: the response is returned once its 2xx headers are in ----

  rt::Task<Result<net::Response>> request_stream(AuthorizedCall spec);

  // ---- backend tasks (auth/tasks.cpp) ----

  // GET the task's path: the service's answer unchanged.
  rt::Task<Result<nlohmann::json>> task_status(std::string task_id);
  // POST "{}" to the task's abandon path; the reply's body is not read.
  rt::Task<Result<void>> abandon_task(std::string task_id);

  // ---- requests without the account's token: no refresh, no retry, no revision guard ----

  rt::Task<Result<nlohmann::json>> request_json_with_timeout(std::string_view method, std::string path,
                                                             std::optional<nlohmann::json> body,
                                                             std::optional<std::string> bearer_token,
                                                             net::Duration timeout);
  rt::Task<Result<nlohmann::json>> request_json(std::string_view method, std::string path,
                                                std::optional<nlohmann::json> body,
                                                std::optional<std::string> bearer_token) {
    return request_json_with_timeout(method, std::move(path), std::move(body), std::move(bearer_token),
                                     kDefaultTimeout);
  }

  // ---- the abandon request of a voice task, built ahead of time ----

  [[nodiscard]] rt::Task<Result<PreparedVoiceCancel>> prepare_voice_cancel_at_revision(std::string task_id,
                                                                                      std::string voice_owner,
                                                                                      std::uint64_t revision);

  // ---- the optional task receipt: one attempt with the cached token, never a refresh ----

  // POST "/v1/tasks/<task id>/receipt" with the JSON body, bounded to 3 s. The cached access token
  // must stay valid for more than 30 s; an answer that arrives after an account change is dropped.
  [[nodiscard]] rt::Task<Result<void>> post_task_receipt_once_at_revision(std::string task_id, std::string body,
                                                                         std::uint64_t revision);

  const std::string& base_url() const { return base_url_; }
  const net::Client& account_client() const { return account_client_; }

 private:
  struct Call {
    std::string method;
    std::string path;
    Body body;
    std::uint64_t revision;
    net::Duration timeout;
    std::optional<std::string> request_id;
    std::optional<std::string> trace_id;
    std::optional<std::string> voice_owner;
  };
  static Call resolved(AuthorizedCall spec) {
    return Call{std::string(spec.method), std::move(spec.path), std::move(spec.body), spec.revision.value_or(0),
                spec.timeout, std::move(spec.request_id), std::move(spec.trace_id), std::move(spec.voice_owner)};
  }
  using Decoder = std::function<Result<void>(std::string_view body)>;
  // Builds and sends one attempt with the given access token; the reply once its headers are in.
  using AttemptSender = std::function<rt::Task<Result<net::Response>>(const std::string& token)>;
  // Logs a reply whose headers came in after the account changed, given the current revision.
  using LateReply = std::function<void(const net::Response& reply, std::uint64_t current)>;

  AuthManager(std::string base_url, std::shared_ptr<AccountSession> session, ClientSettings settings,
              net::Client account_client, net::Client voice_permit_client);

  template <class R>
  rt::Task<Result<R>> call(Call spec) {
    std::optional<R> out;
    Decoder decode = [&out](std::string_view body) -> Result<void> {
      auto value = decode_json<R>(body);
      if (!value) return fail(std::move(value.error()));
      out.emplace(std::move(*value));
      return {};
    };
    auto done = co_await exchange(std::move(spec), std::move(decode));
    if (!done) co_return fail(std::move(done.error()));
    co_return std::move(*out);
  }

  template <class Lease>
  rt::Task<Result<Lease>> serialized_permit_call(Call spec) {
    auto permit_turn = co_await permit_request_lock_.lock();
    co_return co_await call<Lease>(std::move(spec));
  }

  // The 2xx body of a multipart upload.
  rt::Task<Result<std::string>> multipart_body(std::string path, net::Duration timeout, std::string diagnostic_id,
                                               std::uint64_t revision, FormBuilder build);
  // JSON requests: diagnostics around the attempts, then the reply read, parsed and checked.
  rt::Task<Result<void>> exchange(Call spec, Decoder decode);
  rt::Task<Result<void>> json_attempts(const Call& spec, const Decoder& decode, const std::string& diagnostic_id,
                                       const std::optional<VoiceHttpContext>& token_context,
                                       VoiceHttpDiagnostic* diagnostic);
  // Streamed requests: diagnostics around the attempts, then a 2xx reply handed over unread.
  rt::Task<Result<net::Response>> stream(Call spec);
  rt::Task<Result<net::Response>> stream_attempts(const Call& spec, const std::string& diagnostic_id,
                                                  const std::optional<std::string>& task_id,
                                                  const std::optional<VoiceHttpContext>& token_context,
                                                  VoiceHttpDiagnostic* diagnostic);
  // The attempts of every authorised request: revision checks, the access token, at most two
  // attempts with one invalidate-refresh-retry after a 401 on the first. Returns the reply of the
  // last attempt, its body unread.
  rt::Task<Result<net::Response>> authorized_reply(const Call& spec, const AttemptSender& send,
                                                   const LateReply& late,
                                                   const std::optional<VoiceHttpContext>& token_context,
                                                   VoiceHttpDiagnostic* diagnostic);
  // After a 401 on the first attempt: invalidation and refresh; the new token.
  rt::Task<Result<std::string>> renew_token(const std::string& refused, std::uint64_t revision,
                                            const std::optional<VoiceHttpContext>& token_context,
                                            VoiceHttpDiagnostic* diagnostic);

  // The request of one attempt up to its body: URL, time-out, bearer token and JSON body; a body
  // that failed to serialise fails with `failure` as context.
  Result<net::Request> bearer_request(const Call& spec, const std::string& token, std::string_view failure) const;

  net::Client voice_permit_client() const;
  static Result<net::Client> build_voice_permit_client(const ClientSettings& settings);
  std::string url(std::string_view path) const { return base_url_ + std::string(path); }

  std::string base_url_;  // without a trailing "/"
  std::shared_ptr<AccountSession> session_;
  ClientSettings settings_;
  net::Client account_client_;
  mutable std::shared_mutex voice_permit_mutex_;
  net::Client voice_permit_client_;
  std::atomic<std::uint64_t> revision_{0};
  CallbackList<> account_change_started_;
  rt::WatchSender<bool> session_notice_;
  rt::AsyncMutex permit_request_lock_;
};

}  // namespace parlino::auth
