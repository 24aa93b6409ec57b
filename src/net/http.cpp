// libcurl behind net::Client: one curl multi handle per client (its connection pool), driven with
// curl_multi_socket_action on a strand of the runtime's own io_context. Socket and timer events
// run curl on a worker thread, which then resumes the waiting task directly: a small answer costs
// no hand-off between threads.
#include "net/http.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "core/runtime.h"

namespace asio = boost::asio;

namespace parlino::net {

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (h.name.size() == name.size() && ::strncasecmp(h.name.data(), name.data(), name.size()) == 0) return &h.value;
  return nullptr;
}

std::string display_text(const HttpError& e) { return e.message; }
std::string display_text(const TlsError& e) { return e.message; }

std::optional<TlsError::Failure> verification_failure(long verify_result) {
  using F = TlsError::Failure;
  switch (verify_result) {
    case X509_V_OK: return std::nullopt;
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
}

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
  if (const auto refused = verification_failure(verify_result)) return *refused;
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
// What a client was built with; shared by its drivers and read by curl's TLS set-up.
struct Config {
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;
  ~Config() {
    for (X509* cert : extra_roots) X509_free(cert);
  }

  Headers default_headers;
  std::optional<Duration> connect_timeout;
  std::vector<X509*> extra_roots;
};

// One transfer. Its curl side is used on the driver's strand only; the events it produced wait
// under `m` for the reading task.
struct Transfer {
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (mime) curl_mime_free(mime);
    if (header_list) curl_slist_free_all(header_list);
  }

  CURL* easy = nullptr;
  curl_mime* mime = nullptr;
  curl_slist* header_list = nullptr;
  std::string body;
  std::shared_ptr<ConnectionObserver> observer;
  Batch pending;  // events of the current round, handed over by publish()
  char error_buffer[CURL_ERROR_SIZE] = {};

  bool connecting = false;  // a new connection was started and has not finished
  bool connected = false;   // a connection (new or pooled) was ready for the request
  bool resend_refused = false;
  bool undecodable = false;  // the body has a content encoding that the client did not ask for
  std::uint16_t status = 0;
  Headers headers;
  bool headers_sent = false;

  std::mutex m;
  std::deque<Event> events;                       // published, not yet read
  std::shared_ptr<rt::detail::Wakeup> waiter;     // the reader, while it waits
  std::size_t buffered = 0;                       // body bytes published and not yet read
  bool paused = false;                            // curl holds the body back for the reader

  void emit(Event event) { pending.push_back(std::move(event)); }
  // Hands this round's events to the reader; its wake-up when it waits for them.
  std::shared_ptr<rt::detail::Wakeup> publish() {
    if (pending.empty()) return nullptr;
    std::lock_guard lock(m);
    for (auto& event : pending) events.push_back(std::move(event));
    pending.clear();
    return std::move(waiter);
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
  // The last event of a transfer that ends unfinished.
  Error abandoned() const {
    return Error(HttpError{headers_sent ? HttpError::Kind::Body : HttpError::Kind::Request, false,
                           "the transfer was abandoned", true});
  }
};

void finish(Transfer& t, CURLcode code);

class Driver;

// The drivers on one io_context. Its service closes them when the io_context shuts down, so that
// no Asio object of a driver outlives it; a driver that ends first leaves the registry itself.
struct Registry {
  std::mutex m;
  bool closed = false;
  std::unordered_set<Driver*> drivers;
};

class DriverService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit DriverService(asio::execution_context& context) : service(context) {}
  const std::shared_ptr<Registry> registry = std::make_shared<Registry>();

 private:
  void shutdown() override;
};
asio::execution_context::id DriverService::id;

// A client's curl multi handle (its connection pool) driven on a strand of the runtime's
// io_context with curl_multi_socket_action: curl's sockets are watched through Asio descriptors
// and its time-outs through one steady timer. A transfer that completes on a socket or timer
// event resumes its reader on the same thread.
class Driver : public std::enable_shared_from_this<Driver> {
 public:
  Driver(std::shared_ptr<const Config> config, asio::io_context& context);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  bool usable() const { return multi_ != nullptr; }
  bool ended() const {
    std::lock_guard lock(registry_->m);
    return registry_->closed;
  }

  // Runs `f` on the strand: at once when the caller runs on a thread of the io_context and the
  // strand is free, else posted. False when the io_context has ended.
  template <class F>
  bool run(F f) {
    std::unique_lock lock(registry_->m);
    if (registry_->closed) return false;
    if (!context_.get_executor().running_in_this_thread()) {
      asio::post(*strand_, std::move(f));
      return true;
    }
    // The io_context runs on this thread, so it cannot end meanwhile.
    lock.unlock();
    asio::dispatch(*strand_, std::move(f));
    return true;
  }

  // On the strand.
  void add(std::shared_ptr<Transfer> t);
  void cancel(const std::shared_ptr<Transfer>& t);
  void resume(const std::shared_ptr<Transfer>& t);

  // With the registry locked: ends every transfer and lets go of every Asio object.
  void close();

 private:
  // A socket that curl asked to watch. `serial` tells a later socket with the same number apart.
  struct Watch {
    explicit Watch(asio::io_context& context) : descriptor(context) {}
    asio::posix::stream_descriptor descriptor;
    std::uint64_t serial = 0;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool reading = false;  // a wait is pending
    bool writing = false;
    bool check = true;  // ready state to be looked at: an edge may have passed unseen
  };

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*);
  static int on_timer(CURLM*, long timeout_ms, void* user);

  void socket_action(curl_socket_t fd, int flags);
  void settle(bool inline_resume);
  void collect_done();
  void arm(curl_socket_t fd, Watch& w);
  void wait(curl_socket_t fd, Watch& w, asio::posix::descriptor_base::wait_type type);
  void on_ready(curl_socket_t fd, std::uint64_t serial, asio::posix::descriptor_base::wait_type type,
                boost::system::error_code ec);
  void arm_timer();
  void on_timer_fired(std::uint64_t serial);
  void publish(Transfer& t);
  // Takes the transfer out of the multi handle and lets go of its easy handle.
  void remove(Transfer& t);

  const std::shared_ptr<const Config> config_;
  asio::io_context& context_;
  const std::shared_ptr<Registry> registry_;
  CURLM* multi_ = nullptr;
  bool closing_ = false;

  // Strand only. The Asio objects are optional so that close() can let them go early.
  std::optional<asio::strand<asio::io_context::executor_type>> strand_;
  std::optional<asio::steady_timer> timer_;
  std::unordered_map<curl_socket_t, std::unique_ptr<Watch>> watches_;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> transfers_;  // in the multi handle
  std::deque<std::pair<curl_socket_t, int>> ready_;  // sockets found ready without an event
  std::vector<std::shared_ptr<rt::detail::Wakeup>> to_wake_;
  std::uint64_t next_serial_ = 1;
  bool timeout_now_ = false;  // curl asked to be called at once
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // curl's next time-out
  std::optional<std::chrono::steady_clock::time_point> armed_;     // the timer's pending expiry
  std::uint64_t timer_serial_ = 0;
};

void DriverService::shutdown() {
  std::lock_guard lock(registry->m);
  registry->closed = true;
  for (Driver* driver : registry->drivers) driver->close();
  registry->drivers.clear();
}

// The client: its configuration and the driver on the io_context it runs on.
struct ClientCore {
  std::shared_ptr<const Config> config;
  std::mutex m;
  std::shared_ptr<Driver> driver;

  // The client's driver; a new one (with a new pool) when there was none or its io_context ended.
  // Null when curl cannot make a multi handle or `context` is shutting down.
  std::shared_ptr<Driver> driver_for(asio::io_context& context) {
    std::lock_guard lock(m);
    if (!driver || driver->ended()) {
      driver.reset();
      auto fresh = std::make_shared<Driver>(config, context);
      if (fresh->usable()) driver = std::move(fresh);
    }
    return driver;
  }
};

void finish(Transfer& t, CURLcode code) {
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
    std::lock_guard lock(t.m);
    if (t.buffered >= kHighWater) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t.buffered += n;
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

// The request's host as the certificate must name it: without brackets for an IPv6 address.
std::optional<std::string> request_host(CURL* easy) {
  char* url = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return std::nullopt;
  CURLU* parsed = curl_url();
  std::optional<std::string> host;
  char* part = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK && curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    std::string_view h(part);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    host.emplace(h);
    curl_free(part);
  }
  curl_url_cleanup(parsed);
  return host;
}

CURLcode on_ssl_context(CURL* easy, void* ssl_ctx, void* user) {
  const auto& config = *static_cast<const Config*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (X509* cert : config.extra_roots) X509_STORE_add_cert(store, cert);
  // The handshake checks the name against subjectAltName only: curl's own check would accept a
  // certificate without one for its subject's common name.
  const auto host = request_host(easy);
  if (!host) return CURLE_SSL_CERTPROBLEM;
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host->c_str()) != 1 && X509_VERIFY_PARAM_set1_host(param, host->c_str(), host->size()) != 1)
    return CURLE_SSL_CERTPROBLEM;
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

// The parts as curl's MIME body. curl picks a random boundary, sends the content type with it, and
// percent-escapes quotes and line breaks in part names and file names.
Result<void> attach_form(Transfer& t, const std::vector<FormPart>& parts) {
  const auto refused = [](std::string what) { return fail(HttpError{HttpError::Kind::Builder, false, std::move(what)}); };
  t.mime = curl_mime_init(t.easy);
  if (!t.mime) return refused("failed to create a form body");
  for (const auto& p : parts) {
    if (!valid_header_value(p.content_type) || p.content_type.empty())
      return refused(fmt::format("invalid content type for form part \"{}\"", p.name));
    curl_mimepart* part = curl_mime_addpart(t.mime);
    if (!part || curl_mime_name(part, p.name.c_str()) != CURLE_OK ||
        (p.file_name && curl_mime_filename(part, p.file_name->c_str()) != CURLE_OK) ||
        curl_mime_type(part, p.content_type.c_str()) != CURLE_OK ||
        curl_mime_data(part, p.data.data(), p.data.size()) != CURLE_OK)
      return refused("failed to build a form body");
  }
  curl_easy_setopt(t.easy, CURLOPT_MIMEPOST, t.mime);
  return {};
}

Result<std::shared_ptr<Transfer>> make_transfer(const Config& core, Request& request) {
  auto t = std::make_shared<Transfer>();
  t->observer = std::move(request.connection_observer);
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
  if (!request.form && !find_header(core.default_headers, kContentTypeHeader) &&
      !find_header(request.headers, kContentTypeHeader))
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
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &core);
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
  if (request.form) {
    PARLINO_TRY(attach_form(*t, *request.form));
  } else if (request.body || request.method == "POST") {
    t->body = request.body.value_or("");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
  }
  return t;
}

}  // namespace
// ---- Driver ----

Driver::Driver(std::shared_ptr<const Config> config, asio::io_context& context)
    : config_(std::move(config)),
      context_(context),
      registry_(asio::use_service<DriverService>(context).registry),
      multi_(curl_multi_init()),
      strand_(asio::make_strand(context)),
      timer_(std::in_place, context) {
  if (multi_) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  std::lock_guard lock(registry_->m);
  if (registry_->closed)
    close();
  else
    registry_->drivers.insert(this);
}

Driver::~Driver() {
  std::lock_guard lock(registry_->m);
  if (registry_->closed) return;  // closed with its io_context
  registry_->drivers.erase(this);
  close();
}

void Driver::close() {
  closing_ = true;
  // Asio lets go of curl's sockets without closing them; curl closes them below.
  for (auto& [fd, w] : watches_) w->descriptor.release();
  watches_.clear();
  timer_.reset();
  for (auto& [raw, t] : transfers_) {
    remove(*t);
    t->emit(t->abandoned());
    if (auto waiter = t->publish()) waiter->notify();
  }
  transfers_.clear();
  if (multi_) curl_multi_cleanup(multi_);
  multi_ = nullptr;
  strand_.reset();
}

int Driver::on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto& d = *static_cast<Driver*>(user);
  if (d.closing_) return 0;
  if (what == CURL_POLL_REMOVE) {
    if (auto it = d.watches_.find(fd); it != d.watches_.end()) {
      it->second->descriptor.release();  // curl closes the socket, never Asio
      d.watches_.erase(it);
    }
    return 0;
  }
  auto& slot = d.watches_[fd];
  if (!slot) {
    auto w = std::make_unique<Watch>(d.context_);
    boost::system::error_code ec;
    w->descriptor.assign(fd, ec);
    if (ec) {
      d.watches_.erase(fd);
      return -1;
    }
    w->serial = d.next_serial_++;
    slot = std::move(w);
  }
  slot->wanted = what;
  slot->check = true;
  return 0;
}

int Driver::on_timer(CURLM*, long timeout_ms, void* user) {
  auto& d = *static_cast<Driver*>(user);
  if (timeout_ms < 0) {
    d.deadline_.reset();
  } else if (timeout_ms == 0) {
    d.deadline_.reset();
    d.timeout_now_ = true;
  } else {
    d.deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

void Driver::add(std::shared_ptr<Transfer> t) {
  if (closing_) return;
  Transfer& raw = *t;
  transfers_.emplace(&raw, std::move(t));
  if (curl_multi_add_handle(multi_, raw.easy) != CURLM_OK) {
    raw.emit(Error(HttpError{HttpError::Kind::Builder, false, "failed to start the transfer"}));
    publish(raw);
    transfers_.erase(&raw);
  }
  settle(false);
}

void Driver::cancel(const std::shared_ptr<Transfer>& t) {
  if (closing_ || !transfers_.contains(t.get())) return;
  remove(*t);
  transfers_.erase(t.get());
  settle(false);
}

void Driver::resume(const std::shared_ptr<Transfer>& t) {
  if (closing_ || !transfers_.contains(t.get())) return;
  curl_easy_pause(t->easy, CURLPAUSE_CONT);
  settle(false);
}

void Driver::socket_action(curl_socket_t fd, int flags) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, flags, &running);
  // curl may have read only part of what is waiting; an edge-triggered wait would not fire again.
  for (auto& [socket, w] : watches_) w->check = true;
}

// Runs curl until it has nothing to do at once, hands every event to its reader and waits for
// the next readiness or time-out. Woken readers resume inline only when asked, that is from a
// socket or timer event and never inside a call that came from a task.
void Driver::settle(bool inline_resume) {
  // Sockets that stay ready round after round would starve the other work of this thread.
  constexpr int kMaxRounds = 16;
  int round = 0;
  for (; round < kMaxRounds; ++round) {
    if (closing_) return;
    if (timeout_now_) {
      timeout_now_ = false;
      socket_action(CURL_SOCKET_TIMEOUT, 0);
    }
    while (!ready_.empty() && !closing_) {
      const auto [fd, flags] = ready_.front();
      ready_.pop_front();
      if (watches_.contains(fd)) socket_action(fd, flags);
    }
    collect_done();
    for (auto& [fd, w] : watches_) arm(fd, *w);
    if (ready_.empty() && !timeout_now_) break;
  }
  if (round == kMaxRounds)
    asio::post(*strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->settle(false);
    });
  arm_timer();
  for (auto& [raw, t] : transfers_) publish(*t);
  // A reader resumed inline may call back into this driver: nothing of this round is held.
  auto woken = std::exchange(to_wake_, {});
  for (auto& waiter : woken) inline_resume ? waiter->notify_inline() : waiter->notify();
}

void Driver::collect_done() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* raw = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
    const CURLcode code = msg->data.result;
    finish(*raw, code);
    remove(*raw);
    publish(*raw);
    transfers_.erase(raw);
  }
}

void Driver::remove(Transfer& t) {
  curl_multi_remove_handle(multi_, t.easy);
  curl_easy_cleanup(t.easy);
  t.easy = nullptr;
}

void Driver::publish(Transfer& t) {
  if (auto waiter = t.publish()) to_wake_.push_back(std::move(waiter));
}

void Driver::arm(curl_socket_t fd, Watch& w) {
  using Wait = asio::posix::descriptor_base;
  if ((w.wanted & CURL_POLL_IN) && !w.reading) wait(fd, w, Wait::wait_read);
  if ((w.wanted & CURL_POLL_OUT) && !w.writing) wait(fd, w, Wait::wait_write);
  if (!w.check) return;
  w.check = false;
  // Asio's reactor is edge-triggered and its waits do not look first: readiness that came while
  // no wait was pending, or that curl left unconsumed, is found here.
  pollfd p{fd, static_cast<short>(((w.wanted & CURL_POLL_IN) ? POLLIN : 0) | ((w.wanted & CURL_POLL_OUT) ? POLLOUT : 0)),
           0};
  if (p.events == 0 || ::poll(&p, 1, 0) <= 0) return;
  const bool failed = (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  int flags = failed && (p.revents & POLLERR) ? CURL_CSELECT_ERR : 0;
  if ((w.wanted & CURL_POLL_IN) && ((p.revents & POLLIN) || failed)) flags |= CURL_CSELECT_IN;
  if ((w.wanted & CURL_POLL_OUT) && ((p.revents & POLLOUT) || failed)) flags |= CURL_CSELECT_OUT;
  if (flags) ready_.emplace_back(fd, flags);
}

void Driver::wait(curl_socket_t fd, Watch& w, asio::posix::descriptor_base::wait_type type) {
  (type == asio::posix::descriptor_base::wait_read ? w.reading : w.writing) = true;
  w.descriptor.async_wait(type, asio::bind_executor(*strand_, [weak = weak_from_this(), fd, serial = w.serial,
                                                               type](boost::system::error_code ec) {
                            if (auto self = weak.lock()) self->on_ready(fd, serial, type, ec);
                          }));
}

void Driver::on_ready(curl_socket_t fd, std::uint64_t serial, asio::posix::descriptor_base::wait_type type,
                      boost::system::error_code ec) {
  auto it = watches_.find(fd);
  if (closing_ || it == watches_.end() || it->second->serial != serial) return;  // released meanwhile
  Watch& w = *it->second;
  const bool read = type == asio::posix::descriptor_base::wait_read;
  (read ? w.reading : w.writing) = false;
  if (ec == asio::error::operation_aborted) return;
  const int wanted = read ? CURL_POLL_IN : CURL_POLL_OUT;
  if (w.wanted & wanted) socket_action(fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
  settle(true);
}

// Re-arming a pending wait would cancel it, and the cancelled wait's completion would wake
// another worker thread; so the timer is moved only to an earlier expiry, and an expiry that
// comes before curl's deadline is just re-armed.
void Driver::arm_timer() {
  if (!deadline_ || (armed_ && *armed_ <= *deadline_)) return;
  armed_ = deadline_;
  timer_->expires_at(*deadline_);
  timer_->async_wait(asio::bind_executor(*strand_, [weak = weak_from_this(), serial = ++timer_serial_](
                                                       boost::system::error_code) {
    if (auto self = weak.lock()) self->on_timer_fired(serial);
  }));
}

void Driver::on_timer_fired(std::uint64_t serial) {
  if (closing_ || serial != timer_serial_) return;  // superseded by an earlier expiry
  armed_.reset();
  if (!deadline_) return;
  if (std::chrono::steady_clock::now() < *deadline_) {
    arm_timer();
    return;
  }
  deadline_.reset();
  socket_action(CURL_SOCKET_TIMEOUT, 0);
  settle(true);
}

// The reading side of one transfer.
struct Exchange {
  ~Exchange() {
    if (!ended) driver->run([d = driver, t = transfer] { d->cancel(t); });
  }

  // The next event; waits while there is none.
  rt::Task<Event> next() {
    for (;;) {
      std::shared_ptr<rt::detail::Wakeup> wakeup;
      std::optional<Event> event;
      {
        std::lock_guard lock(transfer->m);
        if (!transfer->events.empty()) {
          event.emplace(std::move(transfer->events.front()));
          transfer->events.pop_front();
        } else {
          wakeup = std::make_shared<rt::detail::Wakeup>();
          transfer->waiter = wakeup;
        }
      }
      if (event) co_return std::move(*event);
      rt::ExternalWork in_flight;
      co_await rt::detail::Wakeup::wait(wakeup);
    }
  }

  void consumed(std::size_t n) {
    bool resume = false;
    {
      std::lock_guard lock(transfer->m);
      transfer->buffered -= n;
      if (transfer->paused && transfer->buffered <= kLowWater) {
        transfer->paused = false;
        resume = true;
      }
    }
    if (resume) driver->run([d = driver, t = transfer] { d->resume(t); });
  }

  std::shared_ptr<Driver> driver;
  std::shared_ptr<Transfer> transfer;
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
  auto transfer = detail::make_transfer(*core_->config, request);
  if (!transfer) co_return fail(std::move(transfer.error()));
  // Every executor of the runtime is an io_context's (a strand over it).
  const auto executor = co_await asio::this_coro::executor;
  auto& context = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  auto driver = core_->driver_for(context);
  if (!driver) co_return fail(HttpError{HttpError::Kind::Builder, false, "failed to create a connection pool"});
  std::unique_ptr<detail::Exchange> exchange(new detail::Exchange{driver, *transfer, false, 0, {}, {}});
  if (!driver->run([driver, t = *transfer] { driver->add(t); })) {
    exchange->ended = true;
    co_return fail((*transfer)->abandoned());
  }

  detail::Event event = co_await exchange->next();
  if (auto* ready = std::get_if<detail::HeadersReady>(&event)) {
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

void initialize_transport() {
  std::call_once(detail::curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<Client> ClientBuilder::build() const {
  initialize_transport();
  auto config = std::make_shared<detail::Config>();
  for (const auto& file : extra_roots_) {
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return fail(os_error(errno).context(fmt::format("failed to read CA certificates {}", file.string())));
    std::size_t before = config->extra_roots.size();
    while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) config->extra_roots.push_back(cert);
    std::fclose(f);
    if (config->extra_roots.size() == before)
      return fail(HttpError{HttpError::Kind::Builder, false, fmt::format("no certificate in {}", file.string())});
  }
  config->default_headers = default_headers_;
  config->connect_timeout = connect_timeout_;
  auto core = std::make_shared<detail::ClientCore>();
  core->config = std::move(config);
  return Client(std::move(core));
}

}  // namespace parlino::net
