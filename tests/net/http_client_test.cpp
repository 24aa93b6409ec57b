/*
 * Runs the HTTP client against a local server whose answers the tests script: delayed, endless,
 * cut short, dropped or sent over TLS. The fixture builds clients, drives their coroutines to the
 * end and hands back status and body or the error, in which tests look for an HttpError, IoError
 * or TlsError. What left the client is judged from the server's record of requests and
 * connections, not from the client's word. Tests of connection reuse keep one Client through their
 * requests, because each built client has its own pool.
 */
#include "net/http.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>

#include "support/http_server.h"
#include "support/multipart.h"
#include "support/runtime_fixture.h"
#include "support/temp_dir.h"

namespace parlino::net {
namespace {

using namespace std::chrono_literals;
using test::BodyEnd;
using test::HttpServer;
using test::Reply;

// Counts the connection attempts a request's observer hears of. The counters are atomic so that
// callbacks may come on a different thread from the one on which the test reads them.
struct CountingObserver : ConnectionObserver {
  void connect_started() override { ++started; }
  void connect_finished() override { ++finished; }
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
};

class HttpClientTest : public test::RuntimeTest {
 protected:
  // Builds a client with default settings unless a test passes its own builder. It cannot hand
  // back a build error, so a test of a failing build calls build itself.
  Client client(ClientBuilder builder = ClientBuilder()) {
    auto built = builder.build();
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }

  // Sends and reads the whole body: status and body, or the error.
  Result<std::pair<std::uint16_t, std::string>> exchange(const Client& c, Request request) {
    // Client and request are passed as parameters, not captured: parameters live in the
    // coroutine's frame, while captures live in the lambda object and last only as long as it
    // does.
    return run([](Client c, Request r) -> rt::Task<Result<std::pair<std::uint16_t, std::string>>> {
      auto sent = co_await c.send(std::move(r));
      // An error in either step ends the coroutine with that error, so when the body fails, the
      // status that had already arrived is not returned.
      Response response = PARLINO_CO_TRY(std::move(sent));
      auto read = co_await response.bytes();
      std::string body = PARLINO_CO_TRY(std::move(read));
      co_return std::pair{response.status(), std::move(body)};
    }(c, std::move(request)));
  }

  static Request get(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
  }

  // An answer held back for longer than any test waits.
  static Reply held_back() {
    Reply reply = Reply::json(200, "{}");
    reply.delay_before_headers = 30s;
    return reply;
  }

  // Whether the request got an answer.
  static rt::Task<bool> answered(Client c, std::string url) {
    // The client and the address come in by value, so a task spawned from this coroutine depends
    // on nothing in the test's own frame.
    auto response = co_await c.send(get(std::move(url)));
    co_return response.has_value();
  }

  // The client closed its only connection while the server still held the answer back, and its
  // next request opens a new one.
  void expect_given_up(const HttpServer& server, const Client& c) {
    // The wait comes before the next request, so the close is known to follow from giving up the
    // first transfer and not from anything the second one did.
    EXPECT_TRUE(server.wait_for_closed_by_client(1));
    // Nothing is enqueued for this request; the test counts on the server's ordinary answer.
    auto next = exchange(c, get(server.base_url() + "/next"));
    ASSERT_TRUE(next.has_value()) << next.error().report();
    EXPECT_EQ(server.connection_count(), 2u);
  }
};

// Checks a whole request as the server received it: method, target with its query, body and the
// order of the headers.
TEST_F(HttpClientTest, SendsDefaultThenRequestHeadersAndTheBody) {
  HttpServer server;
  server.enqueue(Reply::json(201, R"({"ok":true})").header("X-Answer", " spaced "));
  Client c = client(std::move(ClientBuilder().default_header("X-Default", "d")));
  Request request;
  request.method = "POST";
  request.url = server.base_url() + "/v1/items?x=1";
  request.body = R"({"a":1})";
  request.headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}, {"X-Second", "two"}};
  auto result = exchange(c, std::move(request));
  ASSERT_TRUE(result.has_value()) << result.error().report();
  EXPECT_EQ(result->first, 201);
  EXPECT_EQ(result->second, R"({"ok":true})");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/items?x=1");
  EXPECT_EQ(r.body, R"({"a":1})");
  // A header with an empty value must still be sent, not left out. Names are looked up in lower
  // case although they were sent in mixed case.
  ASSERT_NE(r.header("x-empty"), nullptr);
  EXPECT_EQ(*r.header("x-empty"), "");
  // An Expect: 100-continue header would make the client hold the body back for an interim answer.
  EXPECT_EQ(r.header("Expect"), nullptr);
  // Only the X- headers are compared, in order of arrival, since headers such as Host are added by
  // the client. The default one comes first, then the request's own in the order given.
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers)
    if (name.starts_with("X-")) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"X-Default", "X-Empty", "X-Second"}));
}

// Sends the same form twice so that the two boundaries can be compared. Each body is checked as
// raw text for framing and escaping, and through a parser for types and data.
TEST_F(HttpClientTest, FormBodiesArriveAsMultipartWithEscapedNamesAndAFreshBoundary) {
  HttpServer server;
  Client c = client();
  // Bytes that look like framing must pass through untouched.
  const std::string binary = std::string("\0\r\n--x\r\n\xff", 9) + std::string(70000, 'b');
  // Builds a new set of parts for each request. The third part has a quote and a line break in its
  // name and no data, so it tests escaping and an empty part at once.
  auto form = [&] {
    return std::vector<FormPart>{{"meta", std::nullopt, "application/json", R"({"a":1})"},
                                 {"audio", "recording.wav", "audio/mpeg", binary},
                                 {"odd\"name\r\nX-Injected: 1", "a\"b.zip", "application/zip", ""}};
  };
  for (int i = 0; i < 2; ++i) {
    Request request;
    request.method = "POST";
    request.url = server.base_url() + "/v1/feedback";
    request.set_form(form());
    auto result = exchange(c, std::move(request));
    ASSERT_TRUE(result.has_value()) << result.error().report();
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> boundaries;
  for (const auto& r : requests) {
    const std::string* type = r.header("Content-Type");
    ASSERT_NE(type, nullptr);
    ASSERT_TRUE(type->starts_with("multipart/form-data; boundary=")) << *type;
    // The prefix checked above ends in the first equals sign, so all that follows it is the
    // boundary.
    const std::string boundary = type->substr(type->find('=') + 1);
    boundaries.push_back(boundary);
    // Multipart framing puts two dashes before each boundary and two more after the last one; that
    // closing form is how a reader knows that no further part follows.
    EXPECT_TRUE(r.body.starts_with("--" + boundary + "\r\n"));
    EXPECT_TRUE(r.body.ends_with("\r\n--" + boundary + "--\r\n"));
    // The quote becomes %22 and the line break %0D%0A, so the name can neither end its quoted
    // string nor begin a header line of its own.
    EXPECT_NE(r.body.find("name=\"odd%22name%0D%0AX-Injected: 1\"; filename=\"a%22b.zip\""), std::string::npos);

    auto parts = test::read_form(*type, r.body);
    ASSERT_TRUE(parts) << r.body.substr(0, 400);
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ((*parts)[0].name, "meta");
    EXPECT_EQ((*parts)[0].file_name, std::nullopt);
    EXPECT_EQ((*parts)[0].content_type, "application/json");
    EXPECT_EQ((*parts)[0].data, R"({"a":1})");
    EXPECT_EQ((*parts)[1].file_name, "recording.wav");
    EXPECT_EQ((*parts)[1].content_type, "audio/mpeg");
    EXPECT_EQ((*parts)[1].data, binary);
    EXPECT_EQ((*parts)[2].data, "");
  }
  EXPECT_NE(boundaries[0], boundaries[1]);

  // A content type that would break the part's header is refused before anything is sent.
  Request bad;
  bad.method = "POST";
  bad.url = server.base_url() + "/v1/feedback";
  // Unlike a part's name, which is escaped and sent, a content type with a line break is refused
  // as a Builder error.
  bad.set_form({{"meta", std::nullopt, "text/plain\r\nX-Injected: 1", "x"}});
  auto refused = exchange(c, std::move(bad));
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().find<HttpError>(), nullptr);
  EXPECT_EQ(refused.error().find<HttpError>()->kind, HttpError::Kind::Builder);
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(HttpClientTest, ResponseHeadersAreTrimmedAndFoundInAnyCase) {
  HttpServer server;
  server.enqueue(Reply::json(200, "{}").header("X-Answer", "  spaced  "));
  Client c = client();
  // exchange keeps only status and body, so this test returns the Response itself to get at its
  // headers.
  auto response = run([](Client c, std::string url) -> rt::Task<Result<Response>> {
    Request request = get(url);
    co_return co_await c.send(std::move(request));
  }(c, server.base_url() + "/"));
  ASSERT_TRUE(response.has_value());
  ASSERT_NE(response->header("x-answer"), nullptr);
  EXPECT_EQ(*response->header("x-answer"), "spaced");
}

TEST_F(HttpClientTest, ReusesItsConnectionAndReportsOnlyNewOnesToTheObserver) {
  HttpServer server;
  Client c = client();
  auto first = std::make_shared<CountingObserver>();
  auto second = std::make_shared<CountingObserver>();
  Request a = get(server.base_url() + "/a");
  a.connection_observer = first;
  Request b = get(server.base_url() + "/b");
  b.connection_observer = second;
  // exchange reads the answer to /a to its end before /b is sent. That frees the connection for
  // reuse; one still carrying a body could not serve the next request.
  ASSERT_TRUE(exchange(c, std::move(a)).has_value());
  ASSERT_TRUE(exchange(c, std::move(b)).has_value());
  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_EQ(first->started, 1);
  EXPECT_EQ(first->finished, 1);
  // /b travelled on the connection /a had opened, so its observer had nothing to hear.
  EXPECT_EQ(second->started, 0);

  // Another client has a pool of its own.
  ASSERT_TRUE(exchange(client(), get(server.base_url() + "/c")).has_value());
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST_F(HttpClientTest, InvalidHeaderValueFailsBeforeAnythingIsSent) {
  HttpServer server;
  Request request = get(server.base_url() + "/");
  request.headers = {{"X-Trace", "a\r\nInjected: yes"}};
  auto result = exchange(client(), std::move(request));
  ASSERT_FALSE(result.has_value());
  const auto* error = result.error().find<HttpError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind, HttpError::Kind::Builder);
  // No connection at all, not merely no request: the header is checked before the client connects.
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectErrorWithTheOsError) {
  test::RefusingPort port;
  auto observer = std::make_shared<CountingObserver>();
  Request request = get(port.base_url() + "/");
  request.connection_observer = observer;
  auto result = exchange(client(), std::move(request));
  ASSERT_FALSE(result.has_value());
  const auto* error = result.error().find<HttpError>();
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->is_connect());
  EXPECT_FALSE(error->timeout);
  // The same error is searched by type for its layers: HttpError tells the stage that failed,
  // IoError carries the system's error number.
  const auto* io = result.error().find<IoError>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->os_error, ECONNREFUSED);
  EXPECT_EQ(observer->started, 1);
  EXPECT_EQ(observer->finished, 1);  // a refusal finishes the attempt
}

TEST_F(HttpClientTest, RequestTimeOutBoundsTheWaitForHeaders) {
  HttpServer server;
  Reply slow = Reply::json(200, "{}");
  // The answer would come after 5 s, the time-out is 300 ms and the limit below is 4 s. A client
  // that waited for the answer would overshoot the limit.
  slow.delay_before_headers = 5s;
  server.enqueue(slow);
  Request request = get(server.base_url() + "/");
  request.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto result = exchange(client(), std::move(request));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  const auto* error = result.error().find<HttpError>();
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->timeout);
  // The time ran out while waiting for headers, so this is a Request error; a time-out during
  // connecting reports is_connect instead.
  EXPECT_EQ(error->kind, HttpError::Kind::Request);
  EXPECT_LT(elapsed, 4s);
}

TEST_F(HttpClientTest, StreamedBodyArrivesInChunksAndTheTimeOutStillBoundsIt) {
  HttpServer server;
  Reply endless = Reply::json(200, "data: first\n");
  // The body never ends, so the second read can finish only through the time-out.
  endless.end = BodyEnd::Never;
  server.enqueue(endless);
  Request request = get(server.base_url() + "/stream");
  request.timeout = 1s;
  auto outcome = run([](Client c, Request r) -> rt::Task<Result<std::string>> {
    auto sent = co_await c.send(std::move(r));
    Response response = PARLINO_CO_TRY(std::move(sent));
    auto first = co_await response.chunk();
    // A chunk is an optional inside a result: nullopt is the clean end of the body, an error is a
    // failure. The marker makes an early end show up in the final comparison.
    std::string seen = PARLINO_CO_TRY(std::move(first)).value_or("<end>");
    auto next = co_await response.chunk();
    // The test counts on the short line arriving as one chunk. Nothing is left for this read, so
    // both more data and a clean end are wrong.
    if (next) co_return fail("the endless body ended");
    const auto* error = next.error().find<HttpError>();
    // is_body shows that the time ran out after the headers had arrived; before them it would be a
    // Request error.
    if (!error || !error->timeout || !error->is_body()) co_return fail(next.error().report());
    co_return seen;
  }(client(), std::move(request)));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().report();
  EXPECT_EQ(*outcome, "data: first\n");
}

TEST_F(HttpClientTest, LargeBodiesPassThroughFlowControl) {
  HttpServer server;
  // 5 MiB of one letter with a different last byte: the comparison covers the length, and the last
  // byte shows that the end of the body stayed in its place.
  std::string big(5 * 1024 * 1024, 'x');
  big.back() = 'y';
  server.enqueue(Reply::json(200, big));
  auto result = exchange(client(), get(server.base_url() + "/big"));
  ASSERT_TRUE(result.has_value()) << result.error().report();
  EXPECT_EQ(result->second, big);
}

TEST_F(HttpClientTest, TimeOutEndsATransferPausedForASlowReader) {
  HttpServer server;
  // The 3 MiB are followed by no end of the body, so reading it whole cannot complete and the
  // request's 1 s has to end it.
  Reply endless = Reply::json(200, std::string(3 * 1024 * 1024, 'z'));
  endless.end = BodyEnd::Never;
  server.enqueue(endless);
  Request request = get(server.base_url() + "/");
  request.timeout = 1s;
  const auto start = std::chrono::steady_clock::now();
  auto result = exchange(client(), std::move(request));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().find<HttpError>()->timeout);
  // The margin over the 1 s time-out leaves room for a slow machine while still catching a
  // transfer that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(HttpClientTest, BodyCutMidwayIsABodyError) {
  HttpServer server;
  Reply cut = Reply::json(200, std::string(1000, 'a'));
  cut.end = BodyEnd::Cut;
  server.enqueue(cut);
  auto result = exchange(client(), get(server.base_url() + "/"));
  // The bytes received so far must not come back as a success, or a truncated body would pass for
  // a whole one.
  ASSERT_FALSE(result.has_value());
  const auto* error = result.error().find<HttpError>();
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->is_body());
  EXPECT_FALSE(error->timeout);
}

// A kept-alive connection that dies after the request went out, before any answer: the request
// is not sent again on a new connection, whatever its method.
TEST_F(HttpClientTest, ARequestLeavesOnlyOnceWhenItsConnectionDies) {
  // GET and DELETE are idempotent, so HTTP lets a client repeat them by itself after a lost
  // connection. They are tried beside POST to show that this client does not.
  for (std::string method : {"POST", "GET", "DELETE"}) {
    HttpServer server;
    Client c = client();
    auto observer = std::make_shared<CountingObserver>();
    // Leaves one idle connection in the pool, so that the request under test goes out on a reused
    // connection rather than a new one.
    ASSERT_TRUE(exchange(c, get(server.base_url() + "/warm")).has_value());
    // Every later request is read and its connection closed without an answer; a resent request
    // would show up as a third one.
    server.set_handler([](const test::RecordedRequest&) {
      Reply r;
      r.drop = true;
      return r;
    });
    Request request;
    request.method = method;
    request.url = server.base_url() + "/once";
    if (method == "POST") request.set_json_body(R"({"n":1})");
    request.connection_observer = observer;
    auto result = exchange(c, std::move(request));
    ASSERT_FALSE(result.has_value()) << method;
    const auto* error = result.error().find<HttpError>();
    ASSERT_NE(error, nullptr) << result.error().report();
    EXPECT_EQ(error->kind, HttpError::Kind::Request) << method;
    EXPECT_FALSE(error->timeout);
    const auto requests = server.requests();
    // The two are /warm and a single /once, both on the first connection.
    ASSERT_EQ(requests.size(), 2u) << method;
    EXPECT_EQ(requests[1].target, "/once");
    EXPECT_EQ(requests[1].method, method);
    EXPECT_EQ(server.connection_count(), 1u) << method;
    EXPECT_EQ(observer->started, 0);  // no new connection was even begun

    // The client stays usable: the next request opens a new connection.
    server.set_handler([](const test::RecordedRequest&) { return Reply::json(200, "{}"); });
    ASSERT_TRUE(exchange(c, get(server.base_url() + "/after")).has_value());
    EXPECT_EQ(server.connection_count(), 2u);
  }
}

TEST_F(HttpClientTest, ABodyThatCannotBeDecodedIsADecodeError) {
  HttpServer server;
  // The header promises gzip and the body is plain text, so decoding has to fail although every
  // byte arrives.
  server.enqueue(Reply::json(200, "this is not gzip data").header("Content-Encoding", "gzip"));
  auto result = exchange(client(), get(server.base_url() + "/"));
  ASSERT_FALSE(result.has_value());
  const auto* error = result.error().find<HttpError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind, HttpError::Kind::Decode) << result.error().report();
  // The transfer itself was whole, so the error must not be taken for a broken body.
  EXPECT_FALSE(error->is_body());
}

// After a read error the body never reads as complete.
TEST_F(HttpClientTest, AFailedBodyKeepsFailing) {
  HttpServer server;
  Reply cut = Reply::json(200, std::string(1000, 'a'));
  cut.end = BodyEnd::Cut;
  server.enqueue(cut);
  auto reads = run([](Client c, std::string url) -> rt::Task<Result<std::vector<bool>>> {
    auto sent = co_await c.send(get(url));
    Response response = PARLINO_CO_TRY(std::move(sent));
    std::vector<bool> failed;
    bool seen_failure = false;
    // Data sent before the cut may still be read first, so results are gathered only from the
    // first failure on, three in all. The limit of 100 reads ends the loop if no read ever fails.
    for (int i = 0; i < 100 && failed.size() < 3; ++i) {
      auto piece = co_await response.chunk();
      if (!piece) seen_failure = true;
      // From the first failure on, each read is recorded as true only if it fails with an
      // HttpError again; data coming after a failure would give false.
      if (seen_failure) failed.push_back(!piece && piece.error().find<HttpError>() != nullptr);
      // nullopt would tell the caller that the body is complete, which must not happen before or
      // after the failure.
      if (piece && !*piece) co_return fail("the body ended cleanly");
    }
    co_return failed;
  }(client(), server.base_url() + "/"));
  ASSERT_TRUE(reads.has_value()) << reads.error().report();
  EXPECT_EQ(*reads, (std::vector<bool>{true, true, true}));
}

// The connection observer hears of a new connection before its host name is resolved; a host
// name that resolves through the hosts file is timed like an address.
TEST_F(HttpClientTest, ConnectTimingCoversNameResolution) {
  HttpServer server;
  auto observer = std::make_shared<CountingObserver>();
  // The address is written with a host name rather than taken from base_url, so that a name has to
  // be resolved before connecting.
  Request request = get(fmt::format("http://localhost:{}/", server.port()));
  request.connection_observer = observer;
  auto result = exchange(client(), std::move(request));
  if (!result) GTEST_SKIP() << "localhost does not resolve to 127.0.0.1 here: " << result.error().report();
  EXPECT_EQ(observer->started, 1);
  EXPECT_EQ(observer->finished, 1);
}

TEST_F(HttpClientTest, DroppingAnUnfinishedResponseClosesItsConnection) {
  HttpServer server;
  Reply endless = Reply::json(200, "x");
  endless.end = BodyEnd::Never;
  server.enqueue(endless);
  Client c = client();
  auto status = run([](Client c, std::string url) -> rt::Task<Result<std::uint16_t>> {
    Request request = get(url);
    auto sent = co_await c.send(std::move(request));
    // The response is local to the coroutine and is destroyed at co_return with its body
    // unfinished. That destruction has to close the connection, which an endless body would
    // otherwise hold for good.
    Response response = PARLINO_CO_TRY(std::move(sent));
    co_return response.status();
  }(c, server.base_url() + "/endless"));
  ASSERT_TRUE(status.has_value());
  // The server sees the client close the connection while the body is still unfinished.
  EXPECT_TRUE(server.wait_for_closed_by_client(1));
  // The client stays usable after the dropped response, but this request needs a second
  // connection.
  ASSERT_TRUE(exchange(c, get(server.base_url() + "/next")).has_value());
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST_F(HttpClientTest, AbortingTheTaskCancelsTheTransfer) {
  HttpServer server;
  server.enqueue(held_back());
  Client c = client();
  auto handle = rt::spawn(answered(c, server.base_url() + "/slow"));
  // Waits until the server holds the request, so that the abort strikes a transfer in flight and
  // not a task that has yet to start.
  ASSERT_TRUE(server.wait_for_requests(1));
  handle.abort();
  // Joining an aborted task gives an error holding rt::Aborted in place of the task's bool.
  auto joined = run(handle.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_NE(joined.error().find<rt::Aborted>(), nullptr);
  expect_given_up(server, c);
}

// Requests of many tasks at once share one client: each gets its own answer.
TEST_F(HttpClientTest, ConcurrentRequestsOfOneClientEachGetTheirAnswer) {
  HttpServer server;
  // Echoing the target marks each body with the request it belongs to: an answer to /3 handed to
  // the task of /4 would show at once.
  server.set_handler([](const test::RecordedRequest& r) { return Reply::json(200, r.target); });
  Client c = client();
  constexpr int kRequests = 12;
  auto bodies = run([](Client c, std::string base) -> rt::Task<std::vector<std::string>> {
    std::vector<rt::JoinHandle<Result<std::string>>> handles;
    // All tasks are spawned before the first is joined; joining inside this loop would run the
    // requests one after another.
    for (int i = 0; i < kRequests; ++i)
      handles.push_back(rt::spawn([](Client c, std::string url) -> rt::Task<Result<std::string>> {
        auto sent = co_await c.send(get(url));
        Response response = PARLINO_CO_TRY(std::move(sent));
        co_return co_await response.bytes();
      }(c, fmt::format("{}/{}", base, i))));
    std::vector<std::string> out;
    // Joining in the order of spawning puts the body of request i at index i, whichever finishes
    // first.
    for (auto& handle : handles) {
      auto joined = co_await handle.join();
      // Two results are nested here: the outer one tells whether the task ran to its end, the
      // inner one whether its request succeeded. The outer must be tested first.
      out.push_back(joined && *joined ? **joined : "<failed>");
    }
    co_return out;
  }(c, server.base_url()));
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(bodies[i], fmt::format("/{}", i));
}

// A client outlives the runtime it first ran on: that runtime's end cancels the transfer in
// flight, and the next runtime's tasks use the client on a new connection.
TEST_F(HttpClientTest, AClientOutlivesARuntimeThatEndsWithATransferInFlight) {
  HttpServer server;
  server.enqueue(held_back());
  Client c = client();
  {
    // Scoped so that this runtime is destroyed while the answer is still held back; the server and
    // the client are declared outside and live on.
    rt::Runtime first(rt::Options{.worker_threads = 2});
    first.spawn(answered(c, server.base_url() + "/slow"));
    ASSERT_TRUE(server.wait_for_requests(1));
  }
  // From here the client is used through the fixture's run instead of the runtime that has just
  // ended.
  expect_given_up(server, c);
}

TEST_F(HttpClientTest, ConnectTimeOutEndsAConnectionThatIsNotAccepted) {
  HttpServer server(test::ServerOptions{.tls = {}, .accept_after = 3s});
  auto observer = std::make_shared<CountingObserver>();
  Request request = get(server.base_url() + "/");
  request.timeout = 5s;
  request.connection_observer = observer;
  const auto start = std::chrono::steady_clock::now();
  auto result = exchange(client(std::move(ClientBuilder().connect_timeout(1s))), std::move(request));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  const auto* error = result.error().find<HttpError>();
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->timeout);
  EXPECT_TRUE(error->is_connect());
  // The server accepts after 3 s, connecting may take 1 s and the whole request 5 s. Only the
  // connect time-out falls between 0.9 s and 2.5 s, so the window tells it from the other two.
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 2500ms);
  EXPECT_EQ(observer->started, 1);
  EXPECT_EQ(observer->finished, 0);  // abandoned, not finished
}

TEST_F(HttpClientTest, TlsVerifiesThePeerAgainstTrustedRoots) {
  test::TestCa ca;
  HttpServer server(test::ServerOptions{.tls = ca.issue(), .accept_after = {}});
  test::TempDir dir;
  const auto ca_file = dir.path() / "ca.pem";
  ca.write_certificate(ca_file);

  // A default client does not know the test's root, so the handshake fails. That counts as a
  // connect error, with a TlsError beneath it.
  auto refused = exchange(client(), get(server.base_url() + "/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().find<HttpError>()->is_connect());
  EXPECT_NE(refused.error().find<TlsError>(), nullptr);

  // The server is the same and only the added root differs, which shows that the refusal above was
  // a matter of trust.
  auto trusted = exchange(client(std::move(ClientBuilder().add_root_certificates(ca_file))), get(server.base_url() + "/"));
  ASSERT_TRUE(trusted.has_value()) << trusted.error().report();
  EXPECT_EQ(trusted->first, 200);
}

TEST_F(HttpClientTest, TlsNamesAreCheckedAgainstSubjectAltNameOnly) {
  test::TestCa ca;
  HttpServer server(test::ServerOptions{.tls = ca.issue_without_alt_names("127.0.0.1"), .accept_after = {}});
  test::TempDir dir;
  const auto ca_file = dir.path() / "ca.pem";
  ca.write_certificate(ca_file);

  // The root is trusted here, so the chain gives no ground for refusal and the name check alone
  // decides.
  auto refused = exchange(client(std::move(ClientBuilder().add_root_certificates(ca_file))), get(server.base_url() + "/"));
  ASSERT_FALSE(refused.has_value()) << "a certificate named only in its common name is accepted";
  const auto* tls = refused.error().find<TlsError>();
  ASSERT_NE(tls, nullptr) << refused.error().report();
  // The exact failure matters: an untrusted chain would be refused as well, and a bare refusal
  // would not prove that the name was checked.
  EXPECT_EQ(tls->failure, TlsError::Failure::CertificateNameMismatch) << refused.error().report();
}

TEST_F(HttpClientTest, UnreadableCaFileFailsTheBuild) {
  test::TempDir dir;
  // The file is read while the client is built, so a wrong path shows before any request is made.
  EXPECT_FALSE(ClientBuilder().add_root_certificates(dir.path() / "missing.pem").build().has_value());
}

}  // namespace
}  // namespace parlino::net
