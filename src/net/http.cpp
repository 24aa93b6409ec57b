// libcurl behind net::Client: one curl multi handle per client (its connection pool), driven by a
// thread of its own; results travel back to the awaiting task through a runtime channel, all that
// one round of the thread produced for a transfer in one message, so that a small answer wakes the
// task once.
#include "net/http.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include "core/channel.h"
#include "core/named_thread.h"
#include "core/runtime.h"

namespace parlino::net {

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (h.name.size() == name.size() && ::strncasecmp(h.name.data(), name.data(), name.size()) == 0) return &h.value;
  return nullptr;
}

std::string display_text(const HttpError& e) { return e.message; }
std::string display_text(const TlsError& e) { return e.message; }


namespace detail {
namespace {

// Body bytes buffered for a reader before the transfer is paused, and the level at which it resumes.
constexpr std::size_t kHighWater = 1024 * 1024;
constexpr std::size_t kLowWater = 256 * 1024;

struct HeadersReady {
  std::uint16_t status;
  Headers headers;
};
struct BodyEnded {};
using Event = std::variant<HeadersReady, std::string, BodyEnded, Error>;
using Batch = std::vector<Event>;

bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  return true;
}
// Visible ASCII, space, tab and bytes above 0x7F; never a line break or another control byte.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool is_tls_code(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

// What kind of TLS failure: the verification result when a certificate was refused, else the
// handshake's own description.
TlsError::Failure tls_failure(CURLcode code, long verify_result, std::string_view text) {
  using F = TlsError::Failure;
  switch (verify_result) {
    case X509_V_OK: break;
    case X509_V_ERR_CERT_HAS_EXPIRED: return F::CertificateExpired;
    case X509_V_ERR_CERT_NOT_YET_VALID: return F::CertificateNotYetValid;
    case X509_V_ERR_CERT_REVOKED: return F::CertificateRevoked;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return F::CertificateUntrusted;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return F::CertificateNameMismatch;
    default: return F::CertificateInvalid;
  }
  const auto says = [&](std::string_view what) { return text.find(what) != std::string_view::npos; };
  if (code == CURLE_PEER_FAILED_VERIFICATION)
    return says("subject name") || says("host name") ? F::CertificateNameMismatch : F::CertificateInvalid;
  if (says("alert")) return F::PeerAlert;
  if (says("no certificate") || says("peer did not return a certificate")) return F::CertificateMissing;
  if (says("wrong version number") || says("unsupported protocol") || says("no protocols available") ||
      says("no shared cipher") || says("no application protocol") || says("version too low"))
    return F::ProtocolIncompatible;
  if (says("unexpected message") || says("record layer failure") || says("packet length too long") ||
      says("bad record") || says("decode error") || says("unexpected eof"))
    return F::ProtocolInvalid;
  return F::Other;
}

}  // namespace

// Flow control between the client thread (writer) and the reading task.
struct Flow {
  std::mutex m;
  std::size_t buffered = 0;
  bool paused = false;
};

// One transfer, owned by the client thread from the moment it is queued.
struct Transfer {
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string body;
  std::shared_ptr<ConnectionObserver> observer;
  std::optional<rt::Sender<Batch>> events;
  Batch pending;  // events of the current round, handed over by flush()
  std::shared_ptr<Flow> flow;
  char error_buffer[CURL_ERROR_SIZE] = {};

  bool connecting = false;  // a new connection was started and has not finished
  bool connected = false;   // a connection (new or pooled) was ready for the request
  bool resend_refused = false;
  bool undecodable = false;  // the body has a content encoding that the client did not ask for
  std::uint16_t status = 0;
  Headers headers;
  bool headers_sent = false;

  void emit(Event event) { pending.push_back(std::move(event)); }
  void flush() {
    if (!pending.empty()) events->send(std::exchange(pending, {}));
  }
  void send_headers() {
    if (headers_sent) return;
    headers_sent = true;
    emit(HeadersReady{status, std::move(headers)});
  }
  void connect_done() {
    if (!connecting) return;
    connecting = false;
    observer->connect_finished();
  }
};

struct Add {
  std::unique_ptr<Transfer> transfer;
};
struct Cancel {
  std::uint64_t id;
};
struct Resume {
  std::uint64_t id;
};
using Command = std::variant<Add, Cancel, Resume>;

struct ClientCore {
  ClientCore() = default;
  ~ClientCore() {
    {
      std::lock_guard lock(m);
      stopping = true;
    }
    if (thread.joinable()) {
      curl_multi_wakeup(multi);
      thread.join();
    }
    for (auto& [id, t] : transfers) curl_multi_remove_handle(multi, t->easy);
    transfers.clear();
    if (multi) curl_multi_cleanup(multi);
    for (X509* cert : extra_roots) X509_free(cert);
  }

  void post(Command command) {
    {
      std::lock_guard lock(m);
      commands.push_back(std::move(command));
    }
    curl_multi_wakeup(multi);
  }

  void run();
  void finish(Transfer& t, CURLcode code);

  CURLM* multi = nullptr;
  Headers default_headers;
  std::optional<Duration> connect_timeout;
  std::vector<X509*> extra_roots;
  std::atomic<std::uint64_t> next_id{1};

  std::mutex m;
  std::deque<Command> commands;
  bool stopping = false;
  std::thread thread;

  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers;  // client thread only
};

void ClientCore::run() {
  for (;;) {
    std::deque<Command> batch;
    {
      std::lock_guard lock(m);
      if (stopping) return;
      batch.swap(commands);
    }
    for (auto& command : batch) {
      if (auto* add = std::get_if<Add>(&command)) {
        Transfer& t = *add->transfer;
        transfers.emplace(t.id, std::move(add->transfer));
        curl_multi_add_handle(multi, t.easy);
      } else if (auto* cancel = std::get_if<Cancel>(&command)) {
        auto it = transfers.find(cancel->id);
        if (it == transfers.end()) continue;
        curl_multi_remove_handle(multi, it->second->easy);
        transfers.erase(it);
      } else if (auto* resume = std::get_if<Resume>(&command)) {
        auto it = transfers.find(resume->id);
        if (it != transfers.end()) curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
      }
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      const CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi, msg->easy_handle);
      finish(*t, code);
      t->flush();
      transfers.erase(t->id);
    }
    for (auto& [id, t] : transfers) t->flush();
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

void ClientCore::finish(Transfer& t, CURLcode code) {
  if (code == CURLE_OK) {
    t.connect_done();
    t.send_headers();
    t.emit(BodyEnded{});
    return;
  }
  if (t.resend_refused) {
    t.emit(Error(HttpError{HttpError::Kind::Request, false, "the connection closed before the response"}));
    return;
  }
  const bool timed_out = code == CURLE_OPERATION_TIMEDOUT;
  // A connection attempt cut short by a time-out was abandoned, not finished.
  if (!timed_out) t.connect_done();
  HttpError::Kind kind;
  if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL)
    kind = HttpError::Kind::Builder;
  else if (t.undecodable)
    kind = HttpError::Kind::Decode;
  else if (t.headers_sent)
    kind = HttpError::Kind::Body;
  else if (t.connected)
    kind = HttpError::Kind::Request;
  else
    kind = HttpError::Kind::Connect;
  std::string message = curl_easy_strerror(code);
  if (t.error_buffer[0] != '\0') message = fmt::format("{}: {}", message, t.error_buffer);
  if (t.undecodable) message = "error decoding response body: unsupported content encoding";

  std::optional<Error> cause;
  if (is_tls_code(code)) {
    long verify = 0;
    curl_easy_getinfo(t.easy, CURLINFO_SSL_VERIFYRESULT, &verify);
    std::string text = t.error_buffer[0] ? t.error_buffer : curl_easy_strerror(code);
    const auto failure = tls_failure(code, verify, text);
    cause.emplace(TlsError{std::move(text), failure});
  }
  long os_errno = 0;
  curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno != 0)
    cause = cause ? Error::with_cause(IoError{static_cast<int>(os_errno)}, std::move(*cause))
                  : Error(IoError{static_cast<int>(os_errno)});
  const bool closed_early = code == CURLE_GOT_NOTHING || code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR ||
                            code == CURLE_SEND_ERROR;
  HttpError error{kind, timed_out, std::move(message), closed_early};
  t.emit(cause ? Error::with_cause(std::move(error), std::move(*cause)) : Error(std::move(error)));
}

namespace {

std::once_flag curl_init_once;

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (t.headers_sent) return line.size();  // trailers
  if (line.starts_with("HTTP/")) {
    // A new status line: 1xx interim answers are replaced by the final one.
    t.headers.clear();
    t.status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      unsigned value = 0;
      std::string_view digits = line.substr(space + 1, 3);
      for (char c : digits)
        if (c >= '0' && c <= '9') value = value * 10 + static_cast<unsigned>(c - '0');
      t.status = static_cast<std::uint16_t>(value);
    }
  } else if (line == "\r\n" || line == "\n") {
    if (t.status >= 200 || t.status == 101) {
      // No encoding is asked for, so an encoded body cannot be read.
      const std::string* encoding = find_header(t.headers, "Content-Encoding");
      t.undecodable = encoding && !encoding->empty() && ::strcasecmp(encoding->c_str(), "identity") != 0;
      t.send_headers();
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos && line.front() != ' ' &&
                                                line.front() != '\t') {
    t.headers.push_back({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.send_headers();
  if (t.undecodable) return 0;  // ends the transfer; finish() reports it as a decode error
  {
    std::lock_guard lock(t.flow->m);
    if (t.flow->buffered >= kHighWater) {
      t.flow->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t.flow->buffered += n;
  }
  t.emit(std::string(data, n));
  return n;
}

void connect_starting(Transfer& t) {
  if (!t.observer || t.connecting) return;
  t.connecting = true;
  t.observer->connect_started();
}

// A new connection begins with resolving its host name, unless curl holds the address already.
int on_resolver_start(void*, void*, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.connected) connect_starting(t);
  return 0;
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  // A new connection after the request went out is a retry (see on_prerequest).
  if (t.connected) {
    t.resend_refused = true;
    return CURL_SOCKET_BAD;
  }
  connect_starting(t);
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Called each time the request is about to leave on a connection. A second time means that curl
// retries it on a fresh connection after a pooled one died: the request may already have been
// handled, so it fails instead.
int on_prerequest(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.connected) {
    t.resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t.connected = true;
  t.connect_done();
  return CURL_PREREQFUNC_OK;
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  const auto& core = *static_cast<const ClientCore*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* cert : core.extra_roots) X509_STORE_add_cert(store, cert);
  return CURLE_OK;
}

long to_millis(Duration d) {
  return static_cast<long>(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(d).count()));
}

Result<void> check_header(const Header& h) {
  if (!valid_header_name(h.name))
    return fail(HttpError{HttpError::Kind::Builder, false, fmt::format("invalid header name \"{}\"", h.name)});
  if (!valid_header_value(h.value))
    return fail(HttpError{HttpError::Kind::Builder, false, fmt::format("invalid value for header {}", h.name)});
  return {};
}

Result<std::unique_ptr<Transfer>> make_transfer(ClientCore& core, Request& request) {
  auto t = std::make_unique<Transfer>();
  t->id = core.next_id++;
  t->observer = std::move(request.connection_observer);
  t->flow = std::make_shared<Flow>();
  t->easy = curl_easy_init();
  if (!t->easy) return fail(HttpError{HttpError::Kind::Builder, false, "failed to create a transfer"});

  auto append = [&](const Header& h) -> Result<void> {
    PARLINO_TRY(check_header(h));
    // "Name;" is curl's way of sending a header with an empty value.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
    return {};
  };
  for (const auto& h : core.default_headers) PARLINO_TRY(append(h));
  for (const auto& h : request.headers) PARLINO_TRY(append(h));
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  // curl would label a POST body as a form; only the request's own content type is sent.
  if (!find_header(core.default_headers, kContentTypeHeader) && !find_header(request.headers, kContentTypeHeader))
    t->header_list = curl_slist_append(t->header_list, "Content-Type:");

  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
  curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, &on_resolver_start);
  curl_easy_setopt(e, CURLOPT_RESOLVER_START_DATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_prerequest);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  if (!core.extra_roots.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &core);
  }
  if (core.connect_timeout) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, to_millis(*core.connect_timeout));
  if (request.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, to_millis(*request.timeout));

  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST")
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    else
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body || request.method == "POST") {
    t->body = request.body.value_or("");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
  }
  return t;
}

}  // namespace

// The reading side of one transfer.
struct Exchange {
  ~Exchange() {
    if (!ended) core->post(Cancel{id});
  }

  // The next event; an abandoned transfer reads as a failure.
  rt::Task<Event> next() {
    if (received.empty()) {
      rt::ExternalWork in_flight;
      std::optional<Batch> batch = co_await events.recv();
      if (!batch) co_return Error(HttpError{headers_seen ? HttpError::Kind::Body : HttpError::Kind::Request, false,
                                            "the transfer was abandoned", true});
      received.assign(std::make_move_iterator(batch->begin()), std::make_move_iterator(batch->end()));
    }
    Event event = std::move(received.front());
    received.pop_front();
    co_return event;
  }

  void consumed(std::size_t n) {
    bool resume = false;
    {
      std::lock_guard lock(flow->m);
      flow->buffered -= n;
      if (flow->paused && flow->buffered <= kLowWater) {
        flow->paused = false;
        resume = true;
      }
    }
    if (resume) core->post(Resume{id});
  }

  std::shared_ptr<ClientCore> core;
  std::uint64_t id;
  rt::Receiver<Batch> events;
  std::deque<Event> received;  // the rest of the last batch
  std::shared_ptr<Flow> flow;
  bool headers_seen = false;
  bool ended = false;
  std::uint16_t status = 0;
  Headers headers;
  std::optional<Error> failure;
};

}  // namespace detail

Result<void> check_request(const Request& request) {
  for (const auto& h : request.headers) PARLINO_TRY(detail::check_header(h));
  return {};
}

Response::Response(std::unique_ptr<detail::Exchange> exchange) : exchange_(std::move(exchange)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::uint16_t Response::status() const { return exchange_->status; }
const Headers& Response::headers() const { return exchange_->headers; }

rt::Task<Result<std::optional<std::string>>> Response::chunk() {
  detail::Exchange& x = *exchange_;
  if (x.failure) co_return fail(Error(*x.failure));
  if (x.ended) co_return std::optional<std::string>();
  detail::Event event = co_await x.next();
  if (auto* data = std::get_if<std::string>(&event)) {
    x.consumed(data->size());
    co_return std::optional<std::string>(std::move(*data));
  }
  x.ended = true;
  if (auto* error = std::get_if<Error>(&event)) {
    x.failure = *error;  // a body that failed never reads as complete
    co_return fail(std::move(*error));
  }
  co_return std::optional<std::string>();
}

rt::Task<Result<std::string>> Response::bytes() {
  std::string all;
  for (;;) {
    auto piece = co_await chunk();
    if (!piece) co_return fail(std::move(piece.error()));
    if (!*piece) co_return all;
    all += **piece;
  }
}

rt::Task<Result<Response>> Client::send(Request request) const {
  auto transfer = detail::make_transfer(*core_, request);
  if (!transfer) co_return fail(std::move(transfer.error()));
  auto [sender, receiver] = rt::channel<detail::Batch>();
  std::unique_ptr<detail::Exchange> exchange(new detail::Exchange{
      core_, (*transfer)->id, std::move(receiver), {}, (*transfer)->flow, false, false, 0, {}, {}});
  (*transfer)->events.emplace(std::move(sender));
  core_->post(detail::Add{std::move(*transfer)});

  detail::Event event = co_await exchange->next();
  if (auto* ready = std::get_if<detail::HeadersReady>(&event)) {
    exchange->headers_seen = true;
    exchange->status = ready->status;
    exchange->headers = std::move(ready->headers);
    co_return Response(std::move(exchange));
  }
  exchange->ended = true;
  if (auto* error = std::get_if<Error>(&event)) co_return fail(std::move(*error));
  co_return fail(HttpError{HttpError::Kind::Request, false, "the transfer ended without a response"});
}

ClientBuilder& ClientBuilder::default_header(std::string name, std::string value) {
  default_headers_.push_back({std::move(name), std::move(value)});
  return *this;
}

ClientBuilder& ClientBuilder::connect_timeout(Duration limit) {
  connect_timeout_ = limit;
  return *this;
}

ClientBuilder& ClientBuilder::add_root_certificates(std::filesystem::path pem_file) {
  extra_roots_.push_back(std::move(pem_file));
  return *this;
}

Result<Client> ClientBuilder::build() const {
  std::call_once(detail::curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto core = std::make_shared<detail::ClientCore>();
  for (const auto& file : extra_roots_) {
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return fail(os_error(errno).context(fmt::format("failed to read CA certificates {}", file.string())));
    std::size_t before = core->extra_roots.size();
    while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) core->extra_roots.push_back(cert);
    std::fclose(f);
    if (core->extra_roots.size() == before)
      return fail(HttpError{HttpError::Kind::Builder, false, fmt::format("no certificate in {}", file.string())});
  }
  core->multi = curl_multi_init();
  if (!core->multi) return fail(HttpError{HttpError::Kind::Builder, false, "failed to create a connection pool"});
  core->default_headers = default_headers_;
  core->connect_timeout = connect_timeout_;
  detail::ClientCore* raw = core.get();
  core->thread = rt::spawn_named_thread("parlino-http", [raw] { raw->run(); });
  return Client(std::move(core));
}

}  // namespace parlino::net
