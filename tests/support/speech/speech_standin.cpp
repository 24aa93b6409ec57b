/*
 * Plays a streaming speech service over HTTP and WebSocket, with blocking calls on its own
 * threads. The accept loop gives each connection a thread that goes through `serve` and `run`,
 * then either to `relay` for plain HTTP or to `converse` for the message exchange, whose behaviour
 * a queued script can bend. Audio is kept by task id rather than by connection, so a later
 * connection can carry on a task. One mutex guards the shared state, and one condition variable
 * wakes the public wait calls and stalled connections. The destructor marks the end, shuts the
 * sockets down to wake blocked threads and joins them.
 */
#include "support/speech/speech_standin.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace parlino::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A session id sits between prefix and suffix: abc gives /v1/voice/sessions/abc/stream. `endpoint`
// builds this form and `run` checks it.
constexpr std::string_view kPathPrefix = "/v1/voice/sessions/";
constexpr std::string_view kResumeConflict = "voice_resume_conflict";
constexpr std::string_view kPathSuffix = "/stream";

// A task's transcriber and how far it was fed; its own lock keeps the feeding in sample order
// when two connections of the task take audio at once.
struct Transcription {
  std::mutex m;
  std::unique_ptr<Transcriber> transcriber;
  // Also the index of the next sample to feed, so it never passes the task's contiguous prefix.
  std::uint64_t fed = 0;
  // Set once the transcriber has finished; from then on `transcribe` feeds it nothing more.
  std::optional<std::string> final_text;
};

// 1,800 s at 16 kHz: samples past it are not kept.
constexpr std::uint64_t kMaxTaskSamples = 28'800'000;

// One task's state across its connections, guarded by `Impl::m`. `samples` and `arrived` have the
// same length, and frames may come out of order or twice: a repeated sample overwrites the earlier
// one.
struct TaskAudio {
  std::vector<std::int16_t> samples;           // by index
  std::vector<bool> arrived;                   // which of `samples` arrived
  std::uint64_t prefix = 0;                    // samples [0, prefix) all arrived
  std::uint64_t connection_epoch = 0;          // starts accepted for the task
  std::optional<std::uint64_t> source_samples;  // named by a finish
  std::uint64_t revision = 0;                  // of the last transcript sent
  std::shared_ptr<Transcription> transcription;

  // Keeps the little-endian samples of a frame that starts at sample `first`.
  void put(std::uint64_t first, std::span<const unsigned char> bytes) {
    // An odd last byte is dropped: 5 bytes give 2 samples.
    const std::uint64_t count = bytes.size() / 2;
    if (first >= kMaxTaskSamples) return;
    // A frame across the limit is cut: 20 samples from 28,799,990 keep only the first ten.
    const std::uint64_t end = std::min(first + count, kMaxTaskSamples);
    // A frame that starts past the end leaves a gap of zeros marked as not arrived. With 160
    // samples held, a frame of 160 at 320 grows the vectors to 480 but `prefix` stays at 160; once
    // 160 to 319 arrive, it moves on to 480 in one go.
    if (end > samples.size()) {
      samples.resize(end);
      arrived.resize(end);
    }
    for (std::uint64_t i = first; i < end; ++i) {
      const std::size_t at = 2 * (i - first);
      // Low byte first: 0x34 0x12 gives 0x1234, and 0xFF 0xFF gives -1.
      samples[i] = static_cast<std::int16_t>(bytes[at] | (bytes[at + 1] << 8));
      arrived[i] = true;
    }
    while (prefix < arrived.size() && arrived[prefix]) ++prefix;
  }
  std::uint64_t contiguous() const { return prefix; }
};

// "host:port" of the listening socket, an IPv6 host in brackets.
std::string authority(const tcp::endpoint& at) {
  const auto address = at.address();
  return fmt::format(fmt::runtime(address.is_v6() ? "[{}]:{}" : "{}:{}"), address.to_string(), at.port());
}

}  // namespace

// The accept thread and the connection threads each hold a shared pointer to this, so it lives as
// long as the last of them.
struct SpeechStandIn::Impl : std::enable_shared_from_this<SpeechStandIn::Impl> {
  // Never run: the sockets need a context, but the calls on them all block.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::optional<std::uint16_t> http_port;
  std::function<std::unique_ptr<Transcriber>()> make_transcriber;
  std::function<std::string(const std::string&)> clean;
  std::function<bool(std::string_view, std::string_view)> authorize;
  std::function<void(const std::string&)> log;
  bool record = true;
  std::thread accept_thread;

  // Guards the state that connection threads share with the public calls. The options above are
  // set before the accept thread starts and only read afterwards, so they are used without it.
  mutable std::mutex m;
  // Shared by waiters with different conditions (audio, saved results, ended connections, parking,
  // stopping), so changes are announced with `notify_all` and each waiter tests its own condition
  // again.
  mutable std::condition_variable changed;
  std::deque<SpeechScript> scripts;
  std::vector<SpeechConnection> connections;
  std::size_t ended = 0;
  std::map<std::string, TaskAudio> audio;
  std::vector<std::string> results_saved;  // kept with `record`
  std::size_t results_saved_count = 0;
  std::optional<Clock::duration> final_delay;
  std::optional<SpeechStandIn::EndTimes> end_times;
  double server_cpu_ms = 0;
  // Open sockets (served and relayed upstream) by a duplicate of their descriptor, which the
  // destructor shuts down; each leaves when closed. Only the thread that serves a socket touches it:
  // Beast closes its own descriptor after a close handshake, which the duplicate outlives.
  std::map<const tcp::socket*, int> sockets;
  // Connection threads by number; a finished one is joined by the accept loop or the destructor.
  std::map<std::uint64_t, std::thread> workers;
  // A thread cannot join itself, so it leaves its number here as its last act under the lock.
  std::vector<std::uint64_t> finished_workers;
  std::uint64_t next_worker = 0;
  bool stopping = false;
  bool held = false;    // accept nothing more
  bool parked = false;  // the accept loop waits for the end
  std::optional<tcp::socket> plug;

  // The index handed out when nothing is recorded. It must not reach `connections`; `record_frame`
  // returns before using it in that case.
  static constexpr std::size_t kUnrecorded = static_cast<std::size_t>(-1);

  std::size_t record_connection(SpeechConnection c) {
    if (!record) return kUnrecorded;
    std::lock_guard lock(m);
    connections.push_back(std::move(c));
    return connections.size() - 1;
  }
  void record_frame(std::size_t index, bool inbound, bool text, std::string payload) {
    if (!record) return;
    std::lock_guard lock(m);
    // The index stays valid because connections are only ever appended.
    connections[index].frames.push_back({inbound, text, std::move(payload), Clock::now()});
  }
  SpeechScript next_script() {
    std::lock_guard lock(m);
    // With no script queued the connection gets a default one. Scripts are taken in the order in
    // which requests were read, which can differ from the order of the connects.
    if (scripts.empty()) return {};
    SpeechScript s = std::move(scripts.front());
    scripts.pop_front();
    return s;
  }

  bool no_delay = false;

  void accept_loop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io);
      beast::error_code ec;
      acceptor.accept(*socket, ec);
      std::unique_lock lock(m);
      // The destructor's own connection ends up here: it only serves to make `accept` return so
      // that `stopping` is seen.
      if (stopping || ec) return;
      // Checked after the accept, since the loop is blocked in it when the hold begins. The socket
      // just taken is dropped when the loop returns.
      if (held) {
        parked = true;
        changed.notify_all();
        changed.wait(lock, [this] { return stopping; });
        return;
      }
      if (no_delay) socket->set_option(tcp::no_delay(true), ec);
      track(*socket);
      // Threads are moved out under the lock but joined after it is released, so a thread that is
      // slow to exit does not hold up the others.
      std::vector<std::thread> done;
      for (const std::uint64_t id : finished_workers) {
        done.push_back(std::move(workers.at(id)));
        workers.erase(id);
      }
      finished_workers.clear();
      // The map entry is made with the lock held. A connection that ends at once still has to take
      // the lock before it can report its number, so `workers.at` finds each number reported.
      const std::uint64_t id = next_worker++;
      workers.emplace(id, std::thread([self = shared_from_this(), socket, id] { self->serve(socket, id); }));
      lock.unlock();
      for (auto& t : done) t.join();
    }
  }

  // Keeps a duplicate of the socket's descriptor for the destructor's shutdown (the lock held).
  void track(tcp::socket& socket) {
    // Both descriptors refer to the same connection, so a shutdown through the duplicate also
    // wakes a thread blocked on the original. The close-on-exec flag keeps child processes from
    // holding the connection open.
    const int duplicate = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (duplicate >= 0) sockets.emplace(&socket, duplicate);
  }

  // Shuts down and closes a socket this stand-in opened, and forgets it.
  void close_socket(const std::shared_ptr<tcp::socket>& socket) {
    {
      // The entry goes under the same lock as its descriptor. Otherwise the destructor could shut
      // down a number that the system had already given to something else.
      std::lock_guard lock(m);
      if (const auto it = sockets.find(socket.get()); it != sockets.end()) {
        ::close(it->second);
        sockets.erase(it);
      }
    }
    // Beast may have closed the socket already, so errors here mean nothing.
    beast::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
  }

  // Runs on the connection's own thread. An exception is an ordinary way for a connection to end,
  // whether the peer went away, the handshake failed or the script cut it, so it is swallowed and
  // the bookkeeping below still happens.
  void serve(const std::shared_ptr<tcp::socket>& socket, std::uint64_t id) {
    try {
      if (tls) {
        ssl::stream<tcp::socket&> stream(*socket, *tls);
        stream.handshake(ssl::stream_base::server);
        run(stream);
      } else {
        run(*socket);
      }
    } catch (const std::exception&) {
    }
    // Closed before `ended` rises, so a caller back from `wait_for_ended` finds the socket closed
    // and its CPU time counted.
    close_socket(socket);
    // The clock covers this thread alone, which serves one connection, so time spent waiting or
    // sleeping does not count. 1 s and 500,000,000 ns add 1,500 ms.
    timespec cpu{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    std::lock_guard lock(m);
    server_cpu_ms += cpu.tv_sec * 1000.0 + cpu.tv_nsec / 1e6;
    ++ended;
    finished_workers.push_back(id);
    changed.notify_all();
  }

  template <class Stream>
  void run(Stream& stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(stream, buffer, request);
    // Decided before anything is recorded: a relayed request takes no script and does not appear
    // in `connections`.
    if (http_port && !websocket::is_upgrade(request)) return relay(stream, request);
    SpeechConnection record;
    record.target = std::string(request.target());
    for (const auto& field : request)
      record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // Recorded before the checks, so refused and cut connections show up too.
    const std::size_t index = record_connection(std::move(record));
    const SpeechScript script = next_script();
    if (script.accept_delay.count() > 0) std::this_thread::sleep_for(script.accept_delay);

    const std::string_view target = request.target();
    const bool path_ok = target.starts_with(kPathPrefix) && target.ends_with(kPathSuffix);
    // Returning without an answer lets `serve` close the socket, so the client sees the stream end
    // in the middle of its upgrade.
    if (script.cut_in_upgrade) return;
    // The answer stops before the blank line that would end its header, so the client has a
    // started but never finished upgrade.
    if (script.cut_in_upgrade_answer) {
      asio::write(stream, asio::buffer(std::string_view("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n")));
      return;
    }
    // The first reason wins: the script's status, then 404 for a wrong path or a request that is
    // no upgrade, then 401. `authorize` is therefore not asked about a request that is already
    // refused.
    std::optional<std::uint16_t> refusal = script.reject_status;
    if (!refusal && (!path_ok || !websocket::is_upgrade(request))) refusal = 404;
    if (!refusal && authorize) {
      const std::string_view session_id =
          target.substr(kPathPrefix.size(), target.size() - kPathPrefix.size() - kPathSuffix.size());
      const auto credential = request[http::field::authorization];
      if (!authorize(session_id, std::string_view(credential.data(), credential.size()))) refusal = 401;
    }
    if (log)
      log(fmt::format("{} {} {}", std::string(request.method_string()), std::string(target), refusal.value_or(101)));
    if (refusal) {
      http::response<http::string_body> response{static_cast<http::status>(*refusal), 11};
      for (const auto& [name, value] : script.reject_headers) response.set(name, value);
      response.body() = script.reject_body;
      // Sets the length from the body, so it has to follow the body.
      response.prepare_payload();
      response.keep_alive(false);
      http::write(stream, response);
      return;
    }
    // Only borrows the stream, which `serve` owns and closes.
    websocket::stream<Stream&> ws(stream);
    // Adds a header to the 101 answer, so it must be set before `accept` sends that.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set("X-Parlino-Diagnostic-ID", "5b1f0f0e-9d1c-4b43-a2a1-2f1c8a9d0e11"); }));
    // The request was already read off the stream, so it is passed in; a plain accept would wait
    // for another one.
    ws.accept(request);
    // A client that asks for this gets the connection epoch in `ready` and a progress message
    // after each acknowledgement.
    const bool recovery_v2 = request["X-Parlino-Voice-Recovery"] == "2";
    converse(ws, buffer, index, script, recovery_v2);
  }

  // One request to the HTTP server behind this origin and its answer back; the connection closes.
  template <class Stream>
  void relay(Stream& stream, http::request<http::string_body>& request) {
    // Known to the destructor, which ends an answer that is still awaited; closed on every way out.
    auto upstream = std::make_shared<tcp::socket>(io);
    upstream->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *http_port));
    {
      std::lock_guard lock(m);
      // Once stopping, the destructor has already gone through `sockets`, and a socket added now
      // would not be shut down. Check and `track` share one lock so that nothing falls between
      // them.
      if (stopping) return;
      track(*upstream);
    }
    struct Closing {
      Impl& self;
      std::shared_ptr<tcp::socket> socket;
      ~Closing() { self.close_socket(socket); }
    } closing{*this, upstream};
    // Asks the server behind to close after its answer; the answer's own header is changed the
    // same way before it is passed on.
    request.keep_alive(false);
    http::write(*upstream, request);
    // The body is passed on piece by piece as it arrives: streamed answers stay streamed.
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    // Beast limits the body size by default, which would break off a long answer.
    parser.body_limit(boost::none);
    http::read_header(*upstream, buffer, parser);
    parser.get().keep_alive(false);
    http::response_serializer<http::buffer_body> serializer(parser.get());
    http::write_header(stream, serializer);
    char piece[4096];
    while (!serializer.is_done()) {
      beast::error_code ec;
      if (!parser.is_done()) {
        parser.get().body().data = piece;
        parser.get().body().size = sizeof(piece);
        http::read_some(*upstream, buffer, parser, ec);
        // Not a failure: the parser only says that the piece is full.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) throw beast::system_error(ec);
        // Beast leaves the unused room in `size`. If 1,000 bytes arrive in the 4,096 byte piece,
        // `size` comes back as 3,096 and becomes 1,000, the amount to write.
        parser.get().body().size = sizeof(piece) - parser.get().body().size;
        // A read that only parsed framing (a chunk header) carries no body: an empty piece written on
        // would be the terminating chunk.
        if (parser.get().body().size == 0 && !parser.is_done()) continue;
        parser.get().body().data = piece;
        // Tells the serializer whether to expect another piece or to end the body with this one.
        parser.get().body().more = !parser.is_done();
      } else {
        // The answer is fully read but the serializer has not ended yet, as with an empty body: an
        // empty last piece lets it finish.
        parser.get().body().data = nullptr;
        parser.get().body().size = 0;
        parser.get().body().more = false;
      }
      http::write(stream, serializer, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) throw beast::system_error(ec);
    }
  }

  // Waits until the peer has shut down its sending side, unread data or not; false at `limit`.
  static bool client_ended(tcp::socket& socket, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // `POLLRDHUP` reports the peer's end without reading, so data still queued does not hide it. A
    // timeout gives 0 and a failed poll -1, and both count as not ended.
    pollfd p{socket.native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & (POLLRDHUP | POLLHUP));
  }

  template <class Ws>
  void send(Ws& ws, std::size_t index, const json& message) {
    // Recorded only after the write: a message whose write throws is missing from the frames, and
    // the exception ends the connection.
    const std::string text = message.dump();
    ws.text(true);
    ws.write(asio::buffer(text));
    record_frame(index, false, true, text);
  }

  template <class Ws>
  void send_raw(Ws& ws, std::size_t index, const std::string& text) {
    ws.text(true);
    ws.write(asio::buffer(text));
    record_frame(index, false, true, text);
  }

  // The task's progress as the service reports it.
  json progress_of(const std::string& task_id, const std::string& type) {
    std::lock_guard lock(m);
    // An unknown task gets an empty entry here, so a probe for it reports epoch 0 and 0 samples.
    TaskAudio& held = audio[task_id];
    const std::uint64_t received = held.contiguous();
    // The phase changes once a finish has named the length and that much arrived without a gap:
    // with 16,000 named, 15,999 is still receiving.
    const bool all = held.source_samples && received >= *held.source_samples;
    return json{{"type", type},
                {"task_id", task_id},
                {"connection_epoch", held.connection_epoch},
                {"generation", 1},
                {"received_samples", received},
                {"next_sample", received},
                {"source_samples", held.source_samples ? json(*held.source_samples) : json()},
                {"phase", all ? "processing" : "receiving"}};
  }

  // Feeds the task's transcriber the samples that arrived in order since its last feed; the interim
  // text it gives, with the samples it covers.
  std::optional<std::pair<std::string, std::uint64_t>> transcribe(const std::string& task_id) {
    std::shared_ptr<Transcription> t;
    {
      // The shared pointer is copied out, so the transcriber survives if another connection erases
      // the task meanwhile.
      std::lock_guard lock(m);
      auto& held = audio[task_id];
      if (!held.transcription) held.transcription = std::make_shared<Transcription>();
      t = held.transcription;
    }
    // Always taken before `m` and never while holding it, which rules out a deadlock between the
    // two. The transcriber runs under this lock alone, so slow feeding does not stop other tasks.
    std::lock_guard feeding(t->m);
    if (!t->transcriber) t->transcriber = make_transcriber();
    std::vector<std::int16_t> next;
    {
      std::lock_guard lock(m);
      const auto& held = audio[task_id];
      // The range is chosen with the feeding lock held, so two connections cannot feed the same
      // samples. With 1,600 fed and 2,400 contiguous, the next 800 go in and the text covers
      // 2,400.
      if (t->fed < held.contiguous())
        next.assign(held.samples.begin() + static_cast<std::ptrdiff_t>(t->fed),
                    held.samples.begin() + static_cast<std::ptrdiff_t>(held.contiguous()));
    }
    if (next.empty() || t->final_text) return std::nullopt;
    t->fed += next.size();
    auto text = t->transcriber->feed(next);
    if (!text) return std::nullopt;
    return std::pair{std::move(*text), t->fed};
  }

  // The task's final text: the transcriber's once every sample is fed, else the script's.
  std::string final_text_of(const std::string& task_id, const SpeechScript& script) {
    if (!make_transcriber) return script.final_text;
    // Feeds what is left, including audio that came before `ready` and was not fed on arrival. The
    // interim text is dropped.
    transcribe(task_id);
    std::shared_ptr<Transcription> t;
    {
      std::lock_guard lock(m);
      t = audio[task_id].transcription;
    }
    std::lock_guard feeding(t->m);
    // The transcriber finishes once per task; a second connection that finishes the same task gets
    // the stored text.
    if (!t->final_text) t->final_text = t->transcriber->finish();
    return *t->final_text;
  }

  // Whether a start's resume claim matches the task: the connection epoch it holds now, the one
  // generation this service reports, no more audio than it holds, and the same length once known.
  bool claim_holds(const std::string& task_id, const json& start) {
    // A field that is missing, negative or not an integer gives no value, which fails the claim.
    const auto number = [&](const char* key) -> std::optional<std::uint64_t> {
      const auto it = start.find(key);
      if (it == start.end() || !it->is_number_unsigned()) return std::nullopt;
      return it->get<std::uint64_t>();
    };
    const auto epoch = number("expected_connection_epoch");
    const auto generation = number("expected_generation");
    const auto received = number("expected_received_samples");
    const auto source = start.find("expected_source_samples");
    // The source length must be present, but it may be null for a length not yet known.
    if (!epoch || !generation || !received || source == start.end()) return false;
    std::lock_guard lock(m);
    const TaskAudio& held = audio[task_id];
    // A claim may lag behind but not run ahead: with 3,200 samples held, 1,600 passes and 4,800
    // fails.
    if (*epoch != held.connection_epoch || *generation != 1 || *received > held.contiguous()) return false;
    if (source->is_null()) return true;
    // An unset length equals no number, so a claim that names one before any finish fails.
    return source->is_number_unsigned() && held.source_samples == source->get<std::uint64_t>();
  }

  std::uint64_t next_revision(const std::string& task_id) {
    std::lock_guard lock(m);
    // Counted per task, not per connection, so the numbers keep rising after a reconnect: two
    // partials take 1 and 2, `asr_final` 3 and `final` 4.
    return ++audio[task_id].revision;
  }

  template <class Ws>
  void converse(Ws& ws, beast::flat_buffer& buffer, std::size_t index, const SpeechScript& script, bool recovery_v2) {
    // The buffer that read the request now takes messages; anything left in it would end up in
    // front of the first payload.
    buffer.consume(buffer.size());
    std::string task_id;
    std::string client_connection_id;
    json start;
    std::uint32_t generation = 1;
    bool ready_sent = false;
    // The final goes out once a finish arrived and every sample it names is held.
    std::optional<std::uint64_t> awaiting_final;
    // When the last message and the last audio frame came in.
    std::optional<Clock::time_point> last_in;
    std::optional<Clock::time_point> last_audio_in;
    // Called on a finish and again after each audio frame, because a frame that closes a gap can
    // arrive after the finish.
    auto finish_if_complete = [&] {
      if (!awaiting_final) return;
      const std::uint64_t source = *awaiting_final;
      {
        std::lock_guard lock(m);
        if (audio[task_id].contiguous() < source) return;
      }
      // Cleared first, so that later audio does not send a second final.
      awaiting_final.reset();
      if (script.final_delay.count() > 0) std::this_thread::sleep_for(script.final_delay);
      const std::string mode = start.value("output_mode", "raw");
      const std::string text = final_text_of(task_id, script);
      // Modes other than `raw` and `raw_translate` count as cleaning. Without a `clean` function
      // the text stays as it is, while `cleaned` is still true.
      const bool cleaning = mode != "raw" && mode != "raw_translate";
      const std::string output = cleaning && clean ? clean(text) : text;
      send(ws, index,
           {{"type", "asr_final"}, {"task_id", task_id}, {"generation", generation}, {"revision", next_revision(task_id)},
            {"text", text}, {"audio_end_sample", source}});
      if (mode != "raw") send(ws, index, {{"type", "cleaning"}, {"task_id", task_id}, {"generation", generation}});
      // Leaves by exception after `asr_final`, so the client gets no final and no close frame.
      if (script.cut_before_final) throw std::runtime_error("cut before final");
      json final{{"type", "final"},
                 {"task_id", task_id},
                 {"generation", generation},
                 {"revision", next_revision(task_id)},
                 {"text", output},
                 {"raw_text", text},
                 {"cleaned", cleaning},
                 {"output_mode", mode},
                 {"source_samples", source},
                 {"result_id", task_id}};
      if (start.contains("target_language") && start["target_language"].is_string())
        final["target_language"] = start["target_language"];
      send(ws, index, final);
      // Taken right after the write, so that neither logging nor the wait for the client's end
      // counts in the delays.
      const auto final_out = Clock::now();
      // With the service's own time from the client's end of the audio in to the final out.
      if (log)
        log(fmt::format("final of task {} ({} samples, {:.3f} ms after the end): {}", task_id, source,
                        last_in ? std::chrono::duration<double, std::milli>(final_out - *last_in).count() : 0.0,
                        json(output).dump()));
      if (!script.after_final_once_client_ended.empty() && client_ended(beast::get_lowest_layer(ws)))
        for (const auto& t : script.after_final_once_client_ended) send_raw(ws, index, t);
      std::lock_guard lock(m);
      if (last_in) end_times = SpeechStandIn::EndTimes{*last_in, final_out};
      if (last_audio_in) final_delay = final_out - *last_audio_in;
    };
    auto send_ready = [&] {
      std::uint64_t held = 0;
      std::uint64_t epoch = 0;
      {
        std::lock_guard lock(m);
        held = audio[task_id].contiguous();
        epoch = audio[task_id].connection_epoch;
      }
      // Replaces the initial 1 in the messages this connection sends from here on, except for the
      // progress reports, which state 1 themselves.
      generation = script.ready_generation;
      ready_sent = true;
      json ready{{"type", "ready"}, {"task_id", task_id}, {"generation", generation}, {"next_sample", held}};
      if (recovery_v2) ready["connection_epoch"] = epoch;
      send(ws, index, ready);
    };
    std::size_t frames = 0;
    std::uint64_t binary_bytes = 0;
    auto close_now = [&]() {
      // Without a close code nothing is sent: the caller returns and the connection just drops.
      if (script.close_code) {
        ws.close(websocket::close_reason(static_cast<websocket::close_code>(*script.close_code), script.close_reason));
        beast::flat_buffer drain;
        beast::error_code ec;
        while (!ec) ws.read(drain, ec);
      }
    };
    for (;;) {
      beast::error_code ec;
      ws.read(buffer, ec);
      // A normal close by the client also arrives as an error, so this is the usual end of a
      // conversation.
      if (ec) return;
      const bool text = ws.got_text();
      std::string payload = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      last_in = Clock::now();
      if (!text) last_audio_in = last_in;
      record_frame(index, true, text, payload);
      if (!text) {
        // Bytes 4 to 11 hold the index of the first sample and the audio starts at 12. A shorter
        // frame is recorded but neither counted nor acknowledged.
        if (payload.size() < 12) continue;
        ++frames;
        // Keeps the connection open and silent until the destructor. The frame that triggers this
        // is counted, but its samples are not kept.
        if (script.stall_at_frame && frames >= *script.stall_at_frame) {
          std::unique_lock lock(m);
          changed.wait(lock, [&] { return stopping; });
          return;
        }
        binary_bytes += payload.size();
        const auto* b = reinterpret_cast<const unsigned char*>(payload.data());
        std::uint64_t first = 0;
        // Low byte first, so the loop goes from the highest byte down: 0x40 0x01 and six zeros
        // give 320.
        for (int i = 7; i >= 0; --i) first = (first << 8) | b[4 + i];
        std::uint64_t next = 0;
        {
          std::lock_guard lock(m);
          auto& held = audio[task_id];
          held.put(first, std::span(b, payload.size()).subspan(12));
          next = held.contiguous();
          changed.notify_all();
        }
        // The frame's samples are already stored, so a later connection can resume after them.
        if (script.close_after_frames && frames >= *script.close_after_frames) return close_now();
        // Comes before the acknowledgement, so the frame that brings about `ready` is itself
        // acknowledged right after it.
        if (!ready_sent && script.ready_after_frames && frames >= *script.ready_after_frames && !script.ready_after_finish)
          send_ready();
        // `next` is the contiguous length: after a gap it repeats the same number until the
        // missing samples arrive.
        if (ready_sent && script.send_acks) {
          send(ws, index, {{"type", "audio_ack"}, {"task_id", task_id}, {"generation", generation}, {"next_sample", next}});
          if (recovery_v2) send(ws, index, progress_of(task_id, "recovery_progress"));
        }
        if (ready_sent && make_transcriber)
          if (auto partial = transcribe(task_id))
            send(ws, index,
                 {{"type", "partial"}, {"task_id", task_id}, {"generation", generation},
                  {"revision", next_revision(task_id)}, {"text", partial->first}, {"audio_end_sample", partial->second}});
        finish_if_complete();
        continue;
      }
      // Parsing does not throw: text that is not JSON, or not an object, gets an empty type and is
      // passed over.
      json message = json::parse(payload, nullptr, false);
      const std::string type = message.is_object() ? message.value("type", "") : "";
      if (type == "resume_probe") {
        // A probe selects the task but does not count as a start, so the epoch stays as it was.
        task_id = message.value("task_id", "");
        if (script.cut_in_resume) return;
        if (script.resume_answers) {
          for (const auto& t : *script.resume_answers) send_raw(ws, index, t);
          if (script.close_code) return close_now();
          continue;
        }
        send(ws, index, progress_of(task_id, "resume_snapshot"));
      } else if (type == "start") {
        start = message;
        task_id = message.value("task_id", "");
        if (log) log(fmt::format("start of task {}: languages {}", task_id, message.value("languages", json::array()).dump()));
        if (script.cut_in_resume && message.contains("resume_fast")) return;
        // Checked before the epoch rises, because the claim names the epoch of the previous start.
        // After a first start it is 1; a resume that claims 1 passes and makes it 2, and a second
        // claim of 1 is then refused. A start without the field skips the check.
        if (message.contains("expected_connection_epoch") && (script.claim_conflict || !claim_holds(task_id, message))) {
          ws.close(websocket::close_reason(websocket::close_code::policy_error, kResumeConflict));
          beast::flat_buffer drain;
          while (!ec) ws.read(drain, ec);
          return;
        }
        {
          std::lock_guard lock(m);
          ++audio[task_id].connection_epoch;
        }
        client_connection_id = message.value("client_connection_id", "");
        for (const auto& t : script.after_start) send_raw(ws, index, t);
        // Zero means a close right after the start, before any audio; an unset value does not
        // equal 0.
        if (script.close_after_frames == 0u) return close_now();
        if (script.stall) {
          std::unique_lock lock(m);
          changed.wait(lock, [&] { return stopping; });
          return;
        }
        if (script.send_ready && !script.ready_after_frames) send_ready();
      } else if (type == "ping") {
        // These counts cover this connection only, and the bytes include the 12 byte frame
        // headers: two frames with 640 bytes of audio give 1,304.
        send(ws, index,
             {{"type", "pong"},
              {"task_id", task_id},
              {"generation", generation},
              {"audio_progress",
               {{"client_connection_id", client_connection_id},
                {"generation", generation},
                {"raw_binary_frames", frames},
                {"raw_binary_bytes", binary_bytes}}}});
      } else if (type == "finish") {
        {
          std::lock_guard lock(m);
          // Stored before a scripted cut or stall, so a later connection still learns the length.
          audio[task_id].source_samples = message.value("source_samples", std::uint64_t{0});
        }
        if (!ready_sent && script.ready_after_finish && script.ready_after_frames && frames >= *script.ready_after_frames)
          send_ready();
        if (script.cut_after_finish) return;
        if (script.stall_after_finish) {
          std::unique_lock lock(m);
          changed.wait(lock, [&] { return stopping; });
          return;
        }
        if (!script.send_final) continue;
        // A finish that names no length counts as 0 and completes at once.
        awaiting_final = message.value("source_samples", std::uint64_t{0});
        finish_if_complete();
      } else if (type == "result_saved") {
        std::lock_guard lock(m);
        ++results_saved_count;
        // While recording, payloads and audio stay for the test to inspect. Otherwise the saved
        // result frees the task's audio, so that it does not pile up over a long run; the count
        // rises either way.
        if (record) results_saved.push_back(payload);
        else audio.erase(task_id);
        changed.notify_all();
      } else if (type == "cancel" && !record) {
        std::lock_guard lock(m);
        audio.erase(task_id);
      }
    }
  }
};

SpeechStandIn::SpeechStandIn() : SpeechStandIn(Options{}) {}

// The options and the listening socket are set up before the accept thread starts. A bad
// certificate, address or port therefore throws while there is no thread to join.
SpeechStandIn::SpeechStandIn(Options options) : impl_(std::make_shared<Impl>()) {
  if (options.tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(options.tls->certificate_pem));
    impl_->tls->use_private_key(asio::buffer(options.tls->private_key_pem), ssl::context::pem);
  }
  impl_->http_port = options.http_port;
  impl_->make_transcriber = std::move(options.transcriber);
  impl_->clean = std::move(options.clean);
  impl_->authorize = std::move(options.authorize);
  impl_->log = std::move(options.log);
  impl_->record = options.record;
  impl_->no_delay = options.no_delay;
  const tcp::endpoint endpoint(asio::ip::make_address(options.address), options.port);
  impl_->acceptor.open(endpoint.protocol());
  // Lets a fixed port be bound again while old connections on it are still timing out.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->accept_thread = std::thread([impl = impl_] { impl->accept_loop(); });
}

SpeechStandIn::~SpeechStandIn() {
  std::map<std::uint64_t, std::thread> workers;
  bool parked = false;
  {
    // Setting `stopping` and shutting down the sockets happen under one lock, so a tracked socket
    // is shut down here and a later one is refused by the accept loop or `relay`.
    std::lock_guard lock(impl_->m);
    impl_->stopping = true;
    parked = impl_->parked;
    for (const auto& [socket, duplicate] : impl_->sockets) ::shutdown(duplicate, SHUT_RDWR);
    impl_->changed.notify_all();
  }
  // Wakes the blocking accept.
  if (!parked) {
    beast::error_code ignored;
    tcp::socket poke(impl_->io);
    poke.connect(impl_->acceptor.local_endpoint(), ignored);
  }
  // Joined first, as only this thread adds workers.
  impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->m);
    // Taken out under the lock but joined without it, because each worker needs the lock to
    // finish.
    workers.swap(impl_->workers);
  }
  for (auto& [id, w] : workers) w.join();
}

// Asks the socket, so it is right even when port 0 let the system choose.
std::uint16_t SpeechStandIn::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string SpeechStandIn::base_url() const {
  return fmt::format("{}://{}", impl_->tls ? "https" : "http", authority(impl_->acceptor.local_endpoint()));
}

std::string SpeechStandIn::endpoint(const std::string& session_id) const {
  return fmt::format("{}://{}{}{}{}", impl_->tls ? "wss" : "ws", authority(impl_->acceptor.local_endpoint()), kPathPrefix,
                     session_id, kPathSuffix);
}

void SpeechStandIn::enqueue(SpeechScript script) {
  std::lock_guard lock(impl_->m);
  impl_->scripts.push_back(std::move(script));
}

void SpeechStandIn::hold_new_connections() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.m);
    // A second call returns at once, without waiting for a first one still in progress.
    if (s.held) return;
    s.held = true;
  }
  // The accept loop takes this connection, drops it and accepts nothing more.
  {
    beast::error_code ignored;
    tcp::socket poke(s.io);
    poke.connect(s.acceptor.local_endpoint(), ignored);
    std::unique_lock lock(s.m);
    // The backlog below may only be changed once the loop has stopped accepting, or it could take
    // the plug's connection.
    s.changed.wait(lock, [&] { return s.parked; });
  }
  // A backlog of 0 holds one completed connection; the plug takes that place, so the kernel drops
  // further connection requests. The plug does not wait for its connect.
  ::listen(s.acceptor.native_handle(), 0);
  s.plug.emplace(s.io);
  s.plug->open(tcp::v4());
  // The connect returns at once with its state in `pending`, which is not looked at.
  s.plug->non_blocking(true);
  beast::error_code pending;
  s.plug->connect(s.acceptor.local_endpoint(), pending);
}

std::vector<SpeechConnection> SpeechStandIn::connections() const {
  std::lock_guard lock(impl_->m);
  return impl_->connections;
}

std::vector<std::int16_t> SpeechStandIn::audio(const std::string& task_id) const {
  std::lock_guard lock(impl_->m);
  auto it = impl_->audio.find(task_id);
  if (it == impl_->audio.end()) return {};
  const auto& held = it->second;
  // Stops at the first gap, so samples held beyond it are left out.
  return {held.samples.begin(), held.samples.begin() + static_cast<std::ptrdiff_t>(held.contiguous())};
}

std::vector<std::string> SpeechStandIn::results_saved() const {
  std::lock_guard lock(impl_->m);
  return impl_->results_saved;
}

// Counts from construction, not from this call, so connections that ended earlier are included.
// Relayed and failed ones count as well.
bool SpeechStandIn::wait_for_ended(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->m);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->ended >= count; });
}

bool SpeechStandIn::wait_for_audio(const std::string& task_id, std::size_t samples,
                                   std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->m);
  return impl_->changed.wait_for(lock, limit, [&] {
    auto it = impl_->audio.find(task_id);
    // Waiting for 0 samples still needs the task to be known.
    return it != impl_->audio.end() && it->second.contiguous() >= samples;
  });
}

bool SpeechStandIn::wait_for_results_saved(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->m);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->results_saved_count >= count; });
}

// A connection adds its time when it ends, so open ones are not in the sum.
double SpeechStandIn::server_cpu_ms() const {
  std::lock_guard lock(impl_->m);
  return impl_->server_cpu_ms;
}

// From the latest final of any task, measured from the last audio frame on its connection; empty
// until such a final. It is set after the messages that follow the final, so a client can hold the
// final a little earlier.
std::optional<std::chrono::steady_clock::duration> SpeechStandIn::final_delay() const {
  std::lock_guard lock(impl_->m);
  return impl_->final_delay;
}

std::optional<SpeechStandIn::EndTimes> SpeechStandIn::end_times() const {
  std::lock_guard lock(impl_->m);
  return impl_->end_times;
}

}  // namespace parlino::test
