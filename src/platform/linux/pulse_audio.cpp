/*
 * Captures, mutes and plays sound through PulseAudio, with the factories at the end as the way in.
 * A caller takes the lock of a Connection's main loop, starts an operation and sleeps until a
 * callback on the loop thread has filled a result on the caller's stack and signalled.
 * ConnectionHolder replaces a connection that is no longer ready, while existing streams keep the
 * old one alive. The change watches run on connections of their own. Callbacks run on the loop
 * thread with its lock held, so they must not take Connection::Lock or wait on that connection.
 */
#include "platform/linux/pulse_audio.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace parlino::platform::pulse {
namespace {

namespace pa = audio;

// With "source query" and PA_ERR_NOENTITY the text reads "PulseAudio source query failed: No such
// entity".
pa::AudioError pulse_error(pa::ErrorKind kind, std::string_view what, int code) {
  return pa::AudioError{kind, fmt::format("PulseAudio {} failed: {}", what, ::pa_strerror(code))};
}

constexpr std::string_view kUnreachable = "the audio server is not reachable";

pa::AudioError unreachable() { return pa::AudioError{pa::ErrorKind::HostUnavailable, std::string(kUnreachable)}; }

// Sorts a PulseAudio code into the caller's error kinds: a missing or killed entity counts as a
// lost device, a refused or ended connection as a lost server. Codes not listed become
// BackendError.
pa::ErrorKind kind_of(int code) {
  switch (code) {
    case PA_ERR_ACCESS: return pa::ErrorKind::PermissionDenied;
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED: return pa::ErrorKind::DeviceUnavailable;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED: return pa::ErrorKind::HostUnavailable;
    default: return pa::ErrorKind::BackendError;
  }
}

// One context on one threaded main loop.
class Connection {
 public:
  // Everything up to the start of the loop runs without the lock, since no loop thread exists yet.
  // An early return releases the shared_ptr, whose destructor frees whatever was made so far.
  static Result<std::shared_ptr<Connection>> open() {
    auto c = std::shared_ptr<Connection>(new Connection());
    c->loop_ = ::pa_threaded_mainloop_new();
    if (!c->loop_) return fail(pa::AudioError{pa::ErrorKind::ResourceExhausted, "PulseAudio main loop unavailable"});
    c->ctx_ = ::pa_context_new(::pa_threaded_mainloop_get_api(c->loop_), "parlino");
    if (!c->ctx_) return fail(pa::AudioError{pa::ErrorKind::ResourceExhausted, "PulseAudio context unavailable"});
    ::pa_context_set_state_callback(c->ctx_, &Connection::on_context_state, c.get());
    // PA_CONTEXT_NOAUTOSPAWN makes a missing server a failure instead of starting one.
    if (::pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail(unreachable());
    if (::pa_threaded_mainloop_start(c->loop_) < 0)
      return fail(pa::AudioError{pa::ErrorKind::ResourceExhausted, "PulseAudio main loop did not start"});
    // The destructor reads this to know whether there is a running loop thread to lock out and
    // stop.
    c->started_ = true;
    // Declared after c, so on a failing return the lock is released before the connection is
    // destroyed.
    Lock lock(*c);
    bool failed = false;
    const bool ready = c->wait_until([&] {
      auto state = ::pa_context_get_state(c->ctx_);
      // A refused connection ends the wait at once through this flag instead of using up the whole
      // call bound.
      failed = !PA_CONTEXT_IS_GOOD(state);
      return state == PA_CONTEXT_READY || failed;
    });
    if (!ready || failed) return fail(unreachable());
    return c;
  }

  // The callbacks are cleared first, so that the disconnect does not call into an object being
  // destroyed. Stopping the loop joins its thread, so it comes after the unlock, and the last
  // reference must not be dropped on the loop thread.
  ~Connection() {
    if (ctx_) {
      if (started_) ::pa_threaded_mainloop_lock(loop_);
      ::pa_context_set_state_callback(ctx_, nullptr, nullptr);
      ::pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
      ::pa_context_disconnect(ctx_);
      ::pa_context_unref(ctx_);
      if (started_) ::pa_threaded_mainloop_unlock(loop_);
    }
    if (loop_) {
      if (started_) ::pa_threaded_mainloop_stop(loop_);
      ::pa_threaded_mainloop_free(loop_);
    }
  }

  // Guards the context, its streams and the fields that callbacks touch. The lock is recursive,
  // but a wait gives up one level only, so a thread that waits must hold it exactly once; that is
  // why the helpers here take it themselves and are called without it.
  struct Lock {
    // Keeps the loop pointer and not the Connection, so the guard still unlocks after the caller
    // has moved its shared_ptr elsewhere. The connection itself must outlive the guard.
    explicit Lock(Connection& c) : loop(c.loop_) { ::pa_threaded_mainloop_lock(loop); }
    ~Lock() { ::pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  // Ready, and no call has outlived its bound on it.
  bool ready() {
    Lock lock(*this);
    return !stalled_ && ::pa_context_get_state(ctx_) == PA_CONTEXT_READY;
  }
  // Waits, with the lock held, until `done()` holds or the call bound passes; false at the bound,
  // after which the connection counts as stalled and the holder opens a new one.
  template <class Done>
  bool wait_until(Done done) {
    // The condition may hold already, and then no timer is made.
    if (done()) return true;
    // The timer points at this local, so it is freed below before the function returns; with the
    // lock held, on_bound cannot run between the last test and the freeing.
    Bound bound{loop_};
    pa_time_event* timer =
        ::pa_context_rttime_new(ctx_, ::pa_rtclock_now() + std::chrono::microseconds(kCallBound).count(),
                                &Connection::on_bound, &bound);
    while (!done() && !bound.expired) ::pa_threaded_mainloop_wait(loop_);
    if (timer) ::pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    // An answer that arrives together with the expiry still counts as an answer.
    if (done()) return true;
    // Never cleared again: ready() now stays false, and the next ConnectionHolder::get opens a new
    // connection.
    stalled_ = true;
    return false;
  }
  // Waits, with the lock held, until the operation is over; a late one is cancelled. False when no
  // operation could be started or it outlived the bound.
  bool wait(pa_operation* op) {
    // PulseAudio returns no operation when a call cannot be started, so callers can pass its
    // result straight in.
    if (!op) return false;
    // Over also covers an operation cancelled because the context went away. True therefore means
    // finished, not successful, and callers look at the flag in their own result struct.
    const bool over = wait_until([op] { return ::pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    // The operation's callback holds a pointer into the caller's stack frame. Cancelling it keeps
    // a late answer from writing there after the caller has returned.
    if (!over) ::pa_operation_cancel(op);
    ::pa_operation_unref(op);
    return over;
  }
  bool stalled() const { return stalled_; }
  // Called on the loop thread whenever the context's state moves.
  void on_state(std::function<void(pa_context_state_t)> listener) { state_listener_ = std::move(listener); }
  // The context's last error, so read it under the lock and before further calls on the context
  // can replace it.
  int error() { return ::pa_context_errno(ctx_); }
  // Usable from a callback: the waiter wakes but needs the lock to go on, which it gets after the
  // callback has returned and the loop has moved on.
  void signal() { ::pa_threaded_mainloop_signal(loop_, 0); }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;

 private:
  Connection() = default;
  static void on_context_state(pa_context* ctx, void* u) {
    auto* c = static_cast<Connection*>(u);
    // Runs under the loop's lock, before waiters are woken, so a listener must neither wait nor
    // drop the last reference to this connection.
    if (c->state_listener_) c->state_listener_(::pa_context_get_state(ctx));
    ::pa_threaded_mainloop_signal(c->loop_, 0);
  }
  struct Bound {
    pa_threaded_mainloop* loop;
    bool expired = false;
  };
  static void on_bound(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* u) {
    auto* bound = static_cast<Bound*>(u);
    bound->expired = true;
    ::pa_threaded_mainloop_signal(bound->loop, 0);
  }
  bool started_ = false;
  bool stalled_ = false;
  // Read on the loop thread, so on_state must be called with the lock held, as the callers here
  // do.
  std::function<void(pa_context_state_t)> state_listener_;
};

// The connection of one backend, opened again after the server went away.
class ConnectionHolder {
 public:
  // The mutex stays held while a connection opens, so callers arriving together share one new
  // connection. If opening fails the pointer stays null and the next call tries again.
  Result<std::shared_ptr<Connection>> get() {
    std::lock_guard lock(mutex_);
    if (connection_ && connection_->ready()) return connection_;
    connection_.reset();
    connection_ = PARLINO_TRY(Connection::open());
    return connection_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
};

// ---- sources ----

struct SourceInfo {
  std::string name;         // the source name: the device identifier
  std::string description;  // the device name
  pa_sample_spec spec{};
  bool monitor = false;
};

// Copies the strings because PulseAudio's info is valid only during the callback; a null name
// becomes an empty string. A source that monitors no sink has PA_INVALID_INDEX here.
SourceInfo source_info(const pa_source_info* i) {
  return SourceInfo{i->name ? i->name : "", i->description ? i->description : "", i->sample_spec,
                    i->monitor_of_sink != PA_INVALID_INDEX};
}

// Lives on the waiting caller's stack. The loop thread fills it while the caller sleeps, and c is
// there so that the callback can wake it.
struct SourceQuery {
  Connection* c;
  std::vector<SourceInfo> sources;
  bool failed = false;
};

// Called once for each source with eol 0, then a last time without a source, with eol positive at
// the end or negative on an error. Two sources thus make three calls, and just the last one wakes
// the caller.
void on_source(pa_context*, const pa_source_info* i, int eol, void* u) {
  auto* q = static_cast<SourceQuery*>(u);
  if (eol < 0) q->failed = true;
  if (i) q->sources.push_back(source_info(i));
  if (eol != 0) q->c->signal();
}

Result<std::vector<SourceInfo>> list_sources(Connection& c) {
  SourceQuery q{&c, {}, false};
  Connection::Lock lock(c);
  if (!c.wait(::pa_context_get_source_info_list(c.ctx_, &on_source, &q))) return fail(unreachable());
  if (q.failed) return fail(pulse_error(kind_of(c.error()), "source listing", c.error()));
  // A member is not moved implicitly on return, so without std::move the list would be copied.
  return std::move(q.sources);
}

// A name the server does not know is an empty optional, not an error, so callers can tell a device
// that is gone from a server that fails.
Result<std::optional<SourceInfo>> source_by_name(Connection& c, const std::string& name) {
  SourceQuery q{&c, {}, false};
  Connection::Lock lock(c);
  if (!c.wait(::pa_context_get_source_info_by_name(c.ctx_, name.c_str(), &on_source, &q))) return fail(unreachable());
  if (q.failed) {
    if (c.error() == PA_ERR_NOENTITY) return std::optional<SourceInfo>();
    return fail(pulse_error(kind_of(c.error()), "source query", c.error()));
  }
  if (q.sources.empty()) return std::optional<SourceInfo>();
  return std::optional<SourceInfo>(std::move(q.sources.front()));
}

struct ServerQuery {
  Connection* c;
  std::string default_source;
  std::string default_sink;
  // Tells a server without defaults, where both names are empty, from a query that brought no
  // information.
  bool done = false;
};

void on_server(pa_context*, const pa_server_info* i, void* u) {
  auto* q = static_cast<ServerQuery*>(u);
  if (i) {
    q->default_source = i->default_source_name ? i->default_source_name : "";
    q->default_sink = i->default_sink_name ? i->default_sink_name : "";
    q->done = true;
  }
  q->c->signal();
}

Result<ServerQuery> server_info(Connection& c) {
  ServerQuery q{&c, {}, {}, false};
  Connection::Lock lock(c);
  if (!c.wait(::pa_context_get_server_info(c.ctx_, &on_server, &q))) return fail(unreachable());
  if (!q.done) return fail(pulse_error(kind_of(c.error()), "server query", c.error()));
  return q;
}

// Offers the source's own rate and channels. A 48000 Hz stereo source in 24-bit samples gives
// 48000, 2 and F32.
pa::InputConfig config_of(const pa_sample_spec& spec) {
  pa::InputConfig config;
  config.channels = spec.channels;
  config.sample_rate = spec.rate;
  switch (spec.format) {
    case PA_SAMPLE_U8: config.format = pa::SampleFormat::U8; break;
    case PA_SAMPLE_S16NE: config.format = pa::SampleFormat::I16; break;
    case PA_SAMPLE_S32NE: config.format = pa::SampleFormat::I32; break;
    default: config.format = pa::SampleFormat::F32; break;  // the server converts the rest
  }
  return config;
}

// The way back from config_of. A format without an entry gives none, which build_input_stream
// turns into UnsupportedConfig.
std::optional<pa_sample_format_t> pulse_format(pa::SampleFormat format) {
  switch (format) {
    case pa::SampleFormat::U8: return PA_SAMPLE_U8;
    case pa::SampleFormat::I16: return PA_SAMPLE_S16NE;
    case pa::SampleFormat::I32: return PA_SAMPLE_S32NE;
    case pa::SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    default: return std::nullopt;
  }
}

// ---- record streams ----

struct StreamContext {
  Connection* c;
  pa::DataCallback data;
  pa::ErrorCallback error;
  // Bytes of one sample of one channel, not of a frame.
  std::size_t sample_size = 4;
  // Set once the stream has connected. A failure before that is the return value of
  // build_input_stream, so the error callback hears of later ones only.
  bool ready = false;
  bool failure_reported = false;
  // Room for data that arrives unaligned, kept between reads to reuse its memory; the 64-bit
  // elements give the alignment.
  std::vector<std::uint64_t> aligned;
};

void on_stream_state(pa_stream* s, void* u) {
  auto* ctx = static_cast<StreamContext*>(u);
  auto state = ::pa_stream_get_state(s);
  if (state == PA_STREAM_READY) ctx->ready = true;
  // Reports the end of a running stream once, even if further bad states follow. A terminated
  // stream counts as a lost device; for a failed one the context's error decides.
  if (!PA_STREAM_IS_GOOD(state) && ctx->ready && !ctx->failure_reported && ctx->error) {
    ctx->failure_reported = true;
    int code = ctx->c->error();
    ctx->error(pulse_error(state == PA_STREAM_TERMINATED ? pa::ErrorKind::DeviceUnavailable : kind_of(code), "capture",
                           code));
  }
  ctx->c->signal();
}

// Empties the stream's buffer: each fragment peeked at is handed on and then dropped, which moves
// the stream to the next one. The data pointer is valid only during the data callback.
void on_stream_read(pa_stream* s, std::size_t, void* u) {
  auto* ctx = static_cast<StreamContext*>(u);
  while (::pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    // With nothing to read, peek gives zero bytes, and a drop without a fragment is not allowed.
    if (::pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
    // Bytes without data are a hole in the recording: nothing is passed on, but the drop below is
    // still needed to get past it.
    if (data && ctx->data) {
      if (reinterpret_cast<std::uintptr_t>(data) % alignof(std::uint64_t) != 0) {
        // Rounds up to whole 64-bit words: 12 bytes take 2 words, 16 bytes also 2.
        ctx->aligned.resize((bytes + 7) / 8);
        std::memcpy(ctx->aligned.data(), data, bytes);
        data = ctx->aligned.data();
      }
      // The count is samples over all channels: 1920 bytes of 16-bit stereo are 960 samples, or
      // 480 frames.
      ctx->data(data, bytes / ctx->sample_size);
    }
    ::pa_stream_drop(s);
  }
}

// The stream goes on after an overflow, so this is told every time and leaves failure_reported
// alone.
void on_stream_overflow(pa_stream*, void* u) {
  auto* ctx = static_cast<StreamContext*>(u);
  if (ctx->error) ctx->error(pa::AudioError{pa::ErrorKind::BufferDiscontinuity, "the capture buffer overflowed"});
}

// The answer to a request on a stream: corking, flushing and new buffer attributes share this
// struct and on_cork.
struct CorkResult {
  Connection* c;
  bool success = false;
};

void on_cork(pa_stream*, int success, void* u) {
  auto* r = static_cast<CorkResult*>(u);
  r->success = success != 0;
  r->c->signal();
}

// Asks a ready stream for other buffer attributes and waits for the server's answer.
Result<void> set_buffer_attributes(Connection& c, pa_stream* s, const pa_buffer_attr& attr, std::string_view what) {
  Connection::Lock lock(c);
  // Tested under the same lock as the request, so the stream cannot change state in between.
  if (::pa_stream_get_state(s) != PA_STREAM_READY)
    return fail(pulse_error(pa::ErrorKind::DeviceUnavailable, what, PA_ERR_BADSTATE));
  CorkResult r{&c};
  if (!c.wait(::pa_stream_set_buffer_attr(s, &attr, &on_cork, &r))) return fail(unreachable());
  if (!r.success) return fail(pulse_error(kind_of(c.error()), what, c.error()));
  return {};
}

// Drops what a ready stream has queued, lets its writes go on (`paused` cleared under the same
// lock, so every later write follows the flush) and waits for the server's answer; the server then
// asks for a whole buffer again.
Result<void> flush_stream(Connection& c, pa_stream* s, bool& paused, std::string_view what) {
  Connection::Lock lock(c);
  if (::pa_stream_get_state(s) != PA_STREAM_READY)
    return fail(pulse_error(pa::ErrorKind::DeviceUnavailable, what, PA_ERR_BADSTATE));
  paused = false;
  CorkResult r{&c};
  if (!c.wait(::pa_stream_flush(s, &on_cork, &r))) return fail(unreachable());
  if (!r.success) return fail(pulse_error(kind_of(c.error()), what, c.error()));
  return {};
}

// Pauses (corked) or resumes a ready stream and waits for the server's answer.
Result<void> cork_stream(Connection& c, pa_stream* s, bool corked, std::string_view what) {
  Connection::Lock lock(c);
  if (::pa_stream_get_state(s) != PA_STREAM_READY)
    return fail(pulse_error(pa::ErrorKind::DeviceUnavailable, what, PA_ERR_BADSTATE));
  CorkResult r{&c};
  if (!c.wait(::pa_stream_cork(s, corked ? 1 : 0, &on_cork, &r))) return fail(unreachable());
  if (!r.success) return fail(pulse_error(kind_of(c.error()), what, c.error()));
  return {};
}

// The stream arrives here connected but corked, so no data flows until play().
class PulseStream final : public pa::InputStream {
 public:
  PulseStream(std::shared_ptr<Connection> c, pa_stream* s, std::unique_ptr<StreamContext> ctx)
      : c_(std::move(c)), s_(s), ctx_(std::move(ctx)) {}
  // With the callbacks cleared under the lock, the loop thread no longer uses ctx_ when it is
  // freed. The guard ends before the members are destroyed, which matters because releasing c_ may
  // stop the loop.
  ~PulseStream() override {
    Connection::Lock lock(*c_);
    ::pa_stream_set_state_callback(s_, nullptr, nullptr);
    ::pa_stream_set_read_callback(s_, nullptr, nullptr);
    ::pa_stream_set_overflow_callback(s_, nullptr, nullptr);
    ::pa_stream_disconnect(s_);
    ::pa_stream_unref(s_);
  }
  Result<void> play() override { return cork_stream(*c_, s_, false, "resume"); }
  Result<void> pause() override { return cork_stream(*c_, s_, true, "pause"); }

 private:

  // Keeps this stream's connection alive even after the holder has replaced it.
  std::shared_ptr<Connection> c_;
  pa_stream* s_;
  std::unique_ptr<StreamContext> ctx_;
};

class PulseHost;

// Holds a source as it was when listed. Monitors are listed as well, but say through
// supports_input that they are no input.
class PulseDevice final : public pa::InputDevice {
 public:
  PulseDevice(std::shared_ptr<ConnectionHolder> holder, SourceInfo info) : holder_(std::move(holder)), info_(std::move(info)) {}
  bool supports_input() const override { return !info_.monitor; }
  Result<std::string> name() const override { return info_.description; }
  Result<std::string> id() const override { return info_.name; }
  Result<pa::InputConfig> default_input_config() const override {
    auto c = PARLINO_TRY(holder_->get());
    // Asks again instead of using info_, since the source may have a new format or be gone since
    // it was listed.
    auto now = PARLINO_TRY(source_by_name(*c, info_.name));
    if (!now) return fail(pulse_error(pa::ErrorKind::DeviceUnavailable, "source query", PA_ERR_NOENTITY));
    return config_of(now->spec);
  }

  // Checks the format, connects a corked record stream to this source by name and waits until it
  // is ready or has failed. The callbacks can run as soon as that wait releases the lock, so the
  // context is filled in completely beforehand.
  Result<std::unique_ptr<pa::InputStream>> build_input_stream(const pa::InputConfig& config, pa::DataCallback data,
                                                               pa::ErrorCallback error) const override {
    auto format = pulse_format(config.format);
    if (!format) return fail(pa::AudioError{pa::ErrorKind::UnsupportedConfig, std::nullopt});
    auto c = PARLINO_TRY(holder_->get());
    pa_sample_spec spec{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (!::pa_sample_spec_valid(&spec)) return fail(pa::AudioError{pa::ErrorKind::UnsupportedConfig, std::nullopt});
    auto ctx = std::make_unique<StreamContext>();
    ctx->c = c.get();
    ctx->data = std::move(data);
    ctx->error = std::move(error);
    ctx->sample_size = ::pa_sample_size(&spec);

    Connection::Lock lock(*c);
    pa_stream* s = ::pa_stream_new(c->ctx_, "parlino capture", &spec, nullptr);
    if (!s) return fail(pulse_error(kind_of(c->error()), "stream creation", c->error()));
    ::pa_stream_set_state_callback(s, &on_stream_state, ctx.get());
    ::pa_stream_set_read_callback(s, &on_stream_read, ctx.get());
    ::pa_stream_set_overflow_callback(s, &on_stream_overflow, ctx.get());
    pa_buffer_attr attr;
    // The value -1 leaves a field to the server. For recording just maxlength and fragsize count;
    // the other three concern playback.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    // Asks for fragments of 10 ms: at 48000 Hz in 16-bit stereo that is 480 frames of 4 bytes,
    // 1920 bytes.
    attr.fragsize = static_cast<std::uint32_t>(::pa_usec_to_bytes(10'000, &spec));
    // Bound to its source: when the source goes (a microphone unplugged) the stream fails instead of
    // moving on to another one, so the recording never takes audio from a device nobody chose.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    // Reads the error before the clean-up calls can change it, and detaches the callbacks because
    // ctx is freed when the function returns. The lock must be held.
    auto fail_stream = [&](std::string_view what) {
      int code = c->error();
      ::pa_stream_set_state_callback(s, nullptr, nullptr);
      ::pa_stream_set_read_callback(s, nullptr, nullptr);
      ::pa_stream_set_overflow_callback(s, nullptr, nullptr);
      ::pa_stream_disconnect(s);
      ::pa_stream_unref(s);
      return fail(pulse_error(kind_of(code), what, code));
    };
    if (::pa_stream_connect_record(s, info_.name.c_str(), &attr, flags) < 0) return fail_stream("record connect");
    if (!c->wait_until([s] { return ::pa_stream_get_state(s) != PA_STREAM_CREATING; })) {
      (void)fail_stream("record connect");
      // The wait ran out, so the context's error code says nothing about it; fail_stream was
      // called just for its clean-up.
      return fail(unreachable());
    }
    if (::pa_stream_get_state(s) != PA_STREAM_READY) return fail_stream("record connect");
    // Moving ctx hands over ownership but not the object's address, so the pointers given to the
    // callbacks stay valid.
    return std::unique_ptr<pa::InputStream>(std::make_unique<PulseStream>(c, s, std::move(ctx)));
  }

 private:
  std::shared_ptr<ConnectionHolder> holder_;
  SourceInfo info_;
};

// The same as CorkResult, for requests on the context instead of a stream.
struct SuccessResult {
  Connection* c;
  bool success = false;
};

void on_success(pa_context*, int success, void* u) {
  auto* r = static_cast<SuccessResult*>(u);
  r->success = success != 0;
  r->c->signal();
}

// The change watch: its own connection, subscribed to sources and the server. When the server goes
// away the watch is down, every listener is told once (what was cached is no longer known), and a
// thread of its own opens a new subscription with back-off; once it is up the listeners are told
// again, since the defaults may have moved meanwhile.
class PulseWatch {
 public:
  using Notify = std::function<void(pa::ChangeProperty)>;
  explicit PulseWatch(Notify notify) : notify_(std::move(notify)) {}
  // The flag is set under the mutex so that the thread cannot miss the wake-up. The join comes
  // before the connection is taken, because the thread may store a new one until it ends.
  ~PulseWatch() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    drop(take_connection());
  }

  // Subscribes now; on success keeps the subscription alive for the life of the watch.
  bool start() {
    // The first subscription is made on the caller's thread, so a missing server is reported at
    // once and no thread is started for it.
    auto c = subscribe();
    if (!c) return false;
    {
      std::lock_guard lock(mutex_);
      connection_ = std::move(c);
    }
    live_ = true;
    thread_ = std::thread([this] { reconnect_loop(); });
    return true;
  }
  bool live() const { return live_; }

 private:
  // The waits before successive attempts are 250, 500, 1000, 2000, 4000 and then 5000 ms, starting
  // over after each loss.
  static constexpr std::chrono::milliseconds kFirstRetry{250};
  static constexpr std::chrono::milliseconds kLastRetry{5000};

  // Null on failure. The state listener is installed last, so that a connection that never got its
  // subscription does not count as a loss.
  std::shared_ptr<Connection> subscribe() {
    auto opened = Connection::open();
    if (!opened) return nullptr;
    auto c = *opened;
    Connection::Lock lock(*c);
    ::pa_context_set_subscribe_callback(c->ctx_, &PulseWatch::on_event, this);
    SuccessResult r{c.get()};
    if (!c->wait(::pa_context_subscribe(
            c->ctx_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
            &on_success, &r)) ||
        !r.success) {
      ::pa_context_set_subscribe_callback(c->ctx_, nullptr, nullptr);
      return nullptr;
    }
    // Runs on the loop thread with the loop's lock held and then takes mutex_. Other code must
    // keep to that order and not take the loop's lock while holding mutex_; hence connections are
    // moved out under mutex_ and dropped after it is released.
    c->on_state([this](pa_context_state_t state) {
      if (PA_CONTEXT_IS_GOOD(state)) return;
      // The exchange lets one state change through per loss; later bad states find false and stop
      // here.
      if (!live_.exchange(false)) return;
      { std::lock_guard lock(mutex_); }  // the reconnecting thread is waiting, not between test and wait
      wake_.notify_all();
      notify_(pa::ChangeProperty::Devices);
      notify_(pa::ChangeProperty::DefaultInput);
    });
    return c;
  }

  std::shared_ptr<Connection> take_connection() {
    std::lock_guard lock(mutex_);
    return std::move(connection_);
  }
  // Detaches the callbacks, so that tearing the connection down is not taken for a loss. The
  // parameter is destroyed after the guard, so if it is the last reference the loop stops with its
  // lock free.
  static void drop(std::shared_ptr<Connection> c) {
    if (!c) return;
    Connection::Lock lock(*c);
    c->on_state(nullptr);
    ::pa_context_set_subscribe_callback(c->ctx_, nullptr, nullptr);
  }

  // Runs while the watch lives: after each loss, a new subscription with back-off.
  void reconnect_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !live_; });
      if (stop_) return;
      auto old = std::move(connection_);
      lock.unlock();
      drop(std::move(old));  // the dead connection's loop thread is stopped here, never from itself
      lock.lock();
      for (auto delay = kFirstRetry; !stop_;) {
        // The delay also comes before the first attempt. The predicate ignores stray wake-ups, so
        // this returns early only when the watch is being destroyed.
        if (wake_.wait_for(lock, delay, [this] { return stop_; })) return;
        // subscribe may block for a whole call bound; with the mutex free the destructor can set
        // stop_ meanwhile.
        lock.unlock();
        auto c = subscribe();
        lock.lock();
        // Stored even if stop_ was set during the attempt: the loop then ends at its next test,
        // and the destructor takes the connection after the join.
        if (c) {
          connection_ = std::move(c);
          live_ = true;
          // Listeners run without mutex_, so they do not hold up the state listener if the server
          // is lost again.
          lock.unlock();
          notify_(pa::ChangeProperty::Devices);
          notify_(pa::ChangeProperty::DefaultInput);
          lock.lock();
          break;
        }
        delay = std::min(delay * 2, kLastRetry);
      }
    }
  }

  // A source added or removed moves the device list; a server change may move the default.
  static void on_event(pa_context*, pa_subscription_event_type_t t, std::uint32_t, void* u) {
    auto* self = static_cast<PulseWatch*>(u);
    // The event packs both parts into one number: a removed source is 0x21, facility 0x01 and type
    // 0x20. Plain changes of a source, such as its volume, are left out because the list stays the
    // same.
    auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && type != PA_SUBSCRIPTION_EVENT_CHANGE)
      self->notify_(pa::ChangeProperty::Devices);
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) self->notify_(pa::ChangeProperty::DefaultInput);
  }

  Notify notify_;
  // Atomic because live() and the state listener use it without mutex_.
  std::atomic<bool> live_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::shared_ptr<Connection> connection_;
  std::thread thread_;
};

class PulseHost final : public pa::AudioHost {
 public:
  PulseHost() : holder_(std::make_shared<ConnectionHolder>()) {}
  // The watch goes first, while the listeners still exist. Left to the members' own order,
  // listeners_ would be destroyed before the threads that call notify have stopped.
  ~PulseHost() override {
    std::lock_guard lock(mutex_);
    watch_.reset();
  }

  Result<std::vector<std::shared_ptr<pa::InputDevice>>> devices() override {
    auto c = PARLINO_TRY(holder_->get());
    auto sources = PARLINO_TRY(list_sources(*c));
    std::vector<std::shared_ptr<pa::InputDevice>> out;
    for (auto& s : sources) out.push_back(std::make_shared<PulseDevice>(holder_, std::move(s)));
    return out;
  }

  // The server's default source, unless it is a sink's monitor (what the computer plays, which
  // the server makes the default when it has no real source): then the first real source; none
  // when there is no real source.
  Result<std::shared_ptr<pa::InputDevice>> default_input_device() override {
    auto c = PARLINO_TRY(holder_->get());
    auto server = PARLINO_TRY(server_info(*c));
    if (!server.default_source.empty()) {
      // The source may vanish between the two queries; the empty result then leads to the search
      // below, as a monitor does.
      auto source = PARLINO_TRY(source_by_name(*c, server.default_source));
      if (source && !source->monitor)
        return std::shared_ptr<pa::InputDevice>(std::make_shared<PulseDevice>(holder_, std::move(*source)));
    }
    auto sources = PARLINO_TRY(list_sources(*c));
    for (auto& s : sources)
      if (!s.monitor) return std::shared_ptr<pa::InputDevice>(std::make_shared<PulseDevice>(holder_, std::move(s)));
    // A null pointer inside a success means there is no real source, as opposed to a failed query.
    return std::shared_ptr<pa::InputDevice>();
  }

  // The first listener starts the watch. If that fails the listener is not kept, and a later call
  // tries again. Listeners may be called on a PulseAudio loop thread or on the watch's own thread.
  bool add_change_listener(pa::ChangeProperty property, std::function<void()> listener) override {
    std::lock_guard lock(mutex_);
    if (!watch_) {
      auto watch = std::make_unique<PulseWatch>([this](pa::ChangeProperty changed) { notify(changed); });
      if (!watch->start()) return false;
      watch_ = std::move(watch);
    }
    std::lock_guard listeners(listeners_mutex_);
    listeners_.emplace(property, std::move(listener));
    return true;
  }

  // False before the first listener and also while a lost subscription is being renewed.
  bool watching() const override {
    std::lock_guard lock(mutex_);
    return watch_ && watch_->live();
  }

 private:
  void notify(pa::ChangeProperty property) {
    // Held while the listeners run, so a listener must not add another one from inside its call.
    std::lock_guard lock(listeners_mutex_);
    auto [first, last] = listeners_.equal_range(property);
    for (auto it = first; it != last; ++it) it->second();
  }

  std::shared_ptr<ConnectionHolder> holder_;
  mutable std::mutex mutex_;
  std::unique_ptr<PulseWatch> watch_;
  // Separate from mutex_ because the destructor holds that one while it joins the watch's threads,
  // which may be inside notify.
  std::mutex listeners_mutex_;
  std::multimap<pa::ChangeProperty, std::function<void()>> listeners_;
};

// ---- the default sink's mute ----

struct SinkQuery {
  Connection* c = nullptr;
  bool found = false;
  bool failed = false;
  std::uint32_t index = 0;
  std::string name;
  bool muted = false;
};

// Takes the first sink and ignores further ones. A failed lookup also wakes the caller, with found
// still false.
void on_sink(pa_context*, const pa_sink_info* i, int eol, void* u) {
  auto* q = static_cast<SinkQuery*>(u);
  if (eol < 0) q->failed = true;
  if (i && !q->found) {
    q->found = true;
    q->index = i->index;
    q->name = i->name ? i->name : "";
    q->muted = i->mute != 0;
  }
  if (eol != 0) q->c->signal();
}

// Device ids are sink indexes + 1, since 0 means no device.
class PulseOutputMute final : public pa::OutputMute {
 public:
  // A sink with index 0 becomes device 1. Without a default, or if the sink vanishes between the
  // two queries, the result is 0.
  Result<std::uint32_t> default_output() override {
    auto c = PARLINO_TRY(holder_.get());
    auto server = PARLINO_TRY(server_info(*c));
    if (server.default_sink.empty()) return 0u;
    auto sink = PARLINO_TRY(query(*c, [&](SinkQuery& q) {
      return ::pa_context_get_sink_info_by_name(c->ctx_, server.default_sink.c_str(), &on_sink, &q);
    }));
    return sink.found ? sink.index + 1 : 0u;
  }
  // Turns the id back into an index, device 1 into sink 0, so the id must not be 0. The uid is the
  // sink's name, which device_with_uid takes to find the current id again.
  Result<std::optional<std::string>> device_uid(std::uint32_t device) override {
    auto c = PARLINO_TRY(holder_.get());
    auto sink = PARLINO_TRY(
        query(*c, [&](SinkQuery& q) { return ::pa_context_get_sink_info_by_index(c->ctx_, device - 1, &on_sink, &q); }));
    if (!sink.found) return std::optional<std::string>();
    return std::optional<std::string>(sink.name);
  }
  Result<std::optional<std::uint32_t>> device_with_uid(const std::string& uid) override {
    auto c = PARLINO_TRY(holder_.get());
    auto sink = PARLINO_TRY(
        query(*c, [&](SinkQuery& q) { return ::pa_context_get_sink_info_by_name(c->ctx_, uid.c_str(), &on_sink, &q); }));
    if (!sink.found) return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>(sink.index + 1);
  }
  Result<bool> muted(std::uint32_t device) override {
    auto c = PARLINO_TRY(holder_.get());
    auto sink = PARLINO_TRY(
        query(*c, [&](SinkQuery& q) { return ::pa_context_get_sink_info_by_index(c->ctx_, device - 1, &on_sink, &q); }));
    // Unlike the uid lookups, a missing sink is an error here, since there is no mute state to
    // give.
    if (!sink.found) return fail(pulse_error(pa::ErrorKind::DeviceUnavailable, "sink query", PA_ERR_NOENTITY));
    return sink.muted;
  }
  Result<void> set_muted(std::uint32_t device, bool muted) override {
    auto c = PARLINO_TRY(holder_.get());
    Connection::Lock lock(*c);
    SuccessResult r{c.get()};
    if (!c->wait(::pa_context_set_sink_mute_by_index(c->ctx_, device - 1, muted ? 1 : 0, &on_success, &r)))
      return fail(unreachable());
    if (!r.success) return fail(pulse_error(kind_of(c->error()), "sink mute", c->error()));
    return {};
  }
  Result<void> watch_default_output(std::function<void()> listener) override {
    auto c = PARLINO_TRY(Connection::open());
    {
      // The block ends before the loop's lock is taken: on_event takes mutex_ while the loop's
      // lock is held, and the opposite order here could deadlock.
      std::lock_guard lock(mutex_);
      listener_ = std::move(listener);
    }
    Connection::Lock l(*c);
    ::pa_context_set_subscribe_callback(c->ctx_, &PulseOutputMute::on_event, this);
    SuccessResult r{c.get()};
    if (!c->wait(::pa_context_subscribe(c->ctx_, PA_SUBSCRIPTION_MASK_SERVER, &on_success, &r)) || !r.success) {
      ::pa_context_set_subscribe_callback(c->ctx_, nullptr, nullptr);
      return fail(pulse_error(kind_of(c->error()), "subscription", c->error()));
    }
    // The guard l still works after this move, as it holds the loop and watch_ now keeps the
    // connection alive.
    watch_ = std::move(c);
    return {};
  }
  // Once the callback is cleared under the lock, no event is running or will follow. The reset
  // comes after the unlock because it joins the loop thread, so this must not be called from the
  // listener. Calling it without a watch does no harm.
  void unwatch_default_output() override {
    if (watch_) {
      {
        Connection::Lock l(*watch_);
        ::pa_context_set_subscribe_callback(watch_->ctx_, nullptr, nullptr);
      }
      watch_.reset();
    }
    std::lock_guard lock(mutex_);
    listener_ = nullptr;
  }
  ~PulseOutputMute() override { unwatch_default_output(); }

 private:
  // start begins the request with the lock held and the result struct as its target. A sink the
  // server does not know is a success with found false, so each caller decides what a missing sink
  // means.
  template <class Start>
  Result<SinkQuery> query(Connection& c, Start start) {
    SinkQuery q;
    q.c = &c;
    Connection::Lock lock(c);
    if (!c.wait(start(q))) return fail(unreachable());
    if (q.failed && c.error() != PA_ERR_NOENTITY) return fail(pulse_error(kind_of(c.error()), "sink query", c.error()));
    return q;
  }
  static void on_event(pa_context*, pa_subscription_event_type_t t, std::uint32_t, void* u) {
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
    auto* self = static_cast<PulseOutputMute*>(u);
    std::lock_guard lock(self->mutex_);
    if (self->listener_) self->listener_();
  }

  // Used for the queries and for muting; the subscription in watch_ has its own connection.
  ConnectionHolder holder_;
  std::shared_ptr<Connection> watch_;
  std::mutex mutex_;
  std::function<void()> listener_;
};

// ---- playback on the default sink ----

struct PlaybackSink {
  std::string name;
  std::string description;
  pa_sample_spec spec{};
};

struct PlaybackSinkQuery {
  Connection* c;
  std::optional<PlaybackSink> sink;
  bool failed = false;
};

void on_playback_sink(pa_context*, const pa_sink_info* i, int eol, void* u) {
  auto* q = static_cast<PlaybackSinkQuery*>(u);
  if (eol < 0) q->failed = true;
  if (i && !q->sink) q->sink = PlaybackSink{i->name ? i->name : "", i->description ? i->description : "", i->sample_spec};
  if (eol != 0) q->c->signal();
}

// The default sink; none when the server has none.
Result<std::optional<PlaybackSink>> default_sink(Connection& c) {
  // server_info takes and releases the lock itself, so it comes before the lock taken here for the
  // second wait.
  auto server = PARLINO_TRY(server_info(c));
  if (server.default_sink.empty()) return std::optional<PlaybackSink>();
  PlaybackSinkQuery q{&c, std::nullopt, false};
  Connection::Lock lock(c);
  if (!c.wait(::pa_context_get_sink_info_by_name(c.ctx_, server.default_sink.c_str(), &on_playback_sink, &q)))
    return fail(unreachable());
  if (q.failed && c.error() != PA_ERR_NOENTITY) return fail(pulse_error(kind_of(c.error()), "sink query", c.error()));
  return std::move(q.sink);
}

// Other sample formats leave config.format at its default, while format_name tells what the sink
// really uses, such as "s32le".
pa::OutputConfig output_config_of(const pa_sample_spec& spec) {
  pa::OutputConfig config;
  config.channels = spec.channels;
  config.sample_rate = spec.rate;
  if (spec.format == PA_SAMPLE_FLOAT32LE) config.format = pa::SampleFormat::F32;
  if (spec.format == PA_SAMPLE_S16LE) config.format = pa::SampleFormat::I16;
  const char* name = ::pa_sample_format_to_string(spec.format);
  config.format_name = name ? name : "invalid";
  return config;
}

// The playback counterpart of StreamContext, with the same rule: on the heap, owned by the stream
// object, and alive as long as the callbacks are registered.
struct PlaybackContext {
  Connection* c;
  pa::OutputCallback data;
  pa::ErrorCallback error;
  std::size_t sample_size = 4;
  // One sample for every channel: 8 bytes for stereo F32.
  std::size_t frame_size = 4;
  bool ready = false;
  bool failure_reported = false;
  // Paused: the write callback writes nothing, so no silence queues ahead of the next sound while
  // the buffer is the server's long default one (under the connection's lock).
  bool paused = false;
};

void on_playback_state(pa_stream* s, void* u) {
  auto* ctx = static_cast<PlaybackContext*>(u);
  auto state = ::pa_stream_get_state(s);
  if (state == PA_STREAM_READY) ctx->ready = true;
  if (!PA_STREAM_IS_GOOD(state) && ctx->ready && !ctx->failure_reported && ctx->error) {
    ctx->failure_reported = true;
    int code = ctx->c->error();
    ctx->error(pulse_error(state == PA_STREAM_TERMINATED ? pa::ErrorKind::DeviceUnavailable : kind_of(code), "playback",
                           code));
  }
  ctx->c->signal();
}

// Fills what the server asks for, whole frames only, in the server's own buffer.
void on_playback_write(pa_stream* s, std::size_t nbytes, void* u) {
  auto* ctx = static_cast<PlaybackContext*>(u);
  if (ctx->paused) return;
  // One request may take several rounds, since begin_write can offer less than asked. A rest
  // smaller than a frame is left.
  while (nbytes >= ctx->frame_size) {
    void* data = nullptr;
    std::size_t bytes = nbytes;
    if (::pa_stream_begin_write(s, &data, &bytes) < 0 || !data) return;
    // An offer of 4100 bytes with 8-byte frames is cut to 4096, which is 512 frames or 1024 F32
    // samples in stereo.
    bytes -= bytes % ctx->frame_size;
    // A buffer obtained by begin_write must be written or cancelled.
    if (bytes == 0) {
      ::pa_stream_cancel_write(s);
      return;
    }
    // The callback has to fill all the samples it is given, as the whole block is queued right
    // after.
    ctx->data(data, bytes / ctx->sample_size);
    if (::pa_stream_write(s, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    // The minimum keeps the unsigned count from wrapping when more was written than was left.
    nbytes -= std::min(nbytes, bytes);
  }
}

void clear_playback_callbacks(pa_stream* s) {
  ::pa_stream_set_state_callback(s, nullptr, nullptr);
  ::pa_stream_set_write_callback(s, nullptr, nullptr);
}

class PulsePlayback final : public pa::OutputStream {
 public:
  PulsePlayback(std::shared_ptr<Connection> c, pa_stream* s, std::unique_ptr<PlaybackContext> ctx,
                std::optional<pa_buffer_attr> fixed)
      : c_(std::move(c)), s_(s), ctx_(std::move(ctx)), fixed_(fixed) {}
  // As with the record stream: callbacks off under the lock, then the members, with c_ perhaps
  // stopping the loop once the guard is gone.
  ~PulsePlayback() override {
    Connection::Lock lock(*c_);
    clear_playback_callbacks(s_);
    ::pa_stream_disconnect(s_);
    ::pa_stream_unref(s_);
  }
  // A corked stream still holds its sink at the latency it asked for (a null sink then wakes about
  // every millisecond): a paused stream of a fixed buffer also asks for the server's default one,
  // and asks for its own again before it resumes. Nothing is written while paused, and what was
  // queued before the pause is dropped on resume, so the next sound starts at once (a pending cue
  // is taken by the first write after the resume, made by the resume itself).
  Result<void> play() override {
    if (relaxed_) {
      PARLINO_TRY(set_buffer_attributes(*c_, s_, *fixed_, "resume"));
      // Cleared after the server has agreed, so a failed resume asks for the fixed buffer again
      // next time.
      relaxed_ = false;
    }
    PARLINO_TRY(flush_stream(*c_, s_, ctx_->paused, "resume"));
    {
      // What the server asked for while paused stays asked: it sends no new request for it, so
      // the buffer is filled here rather than left silent until a request that may never come.
      Connection::Lock lock(*c_);
      const std::size_t writable = ::pa_stream_writable_size(s_);
      // The size -1 is how writable_size reports an error. The write callback is called directly
      // here, which the lock makes possible off the loop thread.
      if (writable != static_cast<std::size_t>(-1) && writable > 0) on_playback_write(s_, writable, ctx_.get());
    }
    // Uncorked last, when the buffer already holds the new sound.
    return cork_stream(*c_, s_, false, "resume");
  }
  Result<void> pause() override {
    {
      // The write callback reads the flag on the loop thread. The block ends here because
      // cork_stream takes the lock itself.
      Connection::Lock lock(*c_);
      ctx_->paused = true;
    }
    PARLINO_TRY(cork_stream(*c_, s_, true, "pause"));
    // A stream on the server's default buffer has nothing to relax, and a second pause finds it
    // done.
    if (!fixed_ || relaxed_) return {};
    pa_buffer_attr relaxed = *fixed_;
    relaxed.tlength = relaxed.minreq = relaxed.prebuf = static_cast<std::uint32_t>(-1);
    PARLINO_TRY(set_buffer_attributes(*c_, s_, relaxed, "pause"));
    relaxed_ = true;
    return {};
  }

 private:
  std::shared_ptr<Connection> c_;
  pa_stream* s_;
  std::unique_ptr<PlaybackContext> ctx_;
  std::optional<pa_buffer_attr> fixed_;  // the attributes of a fixed buffer, none for the server's
  bool relaxed_ = false;                 // paused with the server's default buffer
};

class PulseOutputDevice final : public pa::OutputDevice {
 public:
  PulseOutputDevice(std::shared_ptr<ConnectionHolder> holder, PlaybackSink sink)
      : holder_(std::move(holder)), sink_(std::move(sink)) {}
  Result<std::string> name() const override { return sink_.description; }
  Result<std::string> id() const override { return sink_.name; }
  // Answers from the sink as it was when looked up, without asking the server again as the input
  // device does.
  Result<pa::OutputConfig> default_output_config() const override { return output_config_of(sink_.spec); }

  Result<std::unique_ptr<pa::OutputStream>> build_output_stream(const pa::OutputConfig& config, pa::SampleFormat format,
                                                                std::optional<std::uint32_t> buffer_frames,
                                                                pa::OutputCallback data,
                                                                pa::ErrorCallback error) const override {
    pa_sample_format_t pulse;
    switch (format) {
      case pa::SampleFormat::F32: pulse = PA_SAMPLE_FLOAT32LE; break;
      case pa::SampleFormat::I16: pulse = PA_SAMPLE_S16LE; break;
      default: return fail(pa::AudioError{pa::ErrorKind::UnsupportedConfig, std::nullopt});
    }
    pa_sample_spec spec{pulse, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (!::pa_sample_spec_valid(&spec)) return fail(pa::AudioError{pa::ErrorKind::UnsupportedConfig, std::nullopt});
    auto c = PARLINO_TRY(holder_->get());
    auto ctx = std::make_unique<PlaybackContext>();
    ctx->c = c.get();
    ctx->data = std::move(data);
    ctx->error = std::move(error);
    ctx->sample_size = ::pa_sample_size(&spec);
    ctx->frame_size = ::pa_frame_size(&spec);

    Connection::Lock lock(*c);
    pa_stream* s = ::pa_stream_new(c->ctx_, "parlino cues", &spec, nullptr);
    if (!s) return fail(pulse_error(kind_of(c->error()), "stream creation", c->error()));
    ::pa_stream_set_state_callback(s, &on_playback_state, ctx.get());
    ::pa_stream_set_write_callback(s, &on_playback_write, ctx.get());
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // Turns frames into bytes: 480 frames of stereo F32 are 3840 bytes, 10 ms at 48000 Hz.
    attr.tlength = buffer_frames ? static_cast<std::uint32_t>(*buffer_frames * ctx->frame_size)
                                 : static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    auto flags = PA_STREAM_START_CORKED;
    // With a fixed buffer the target length is to cover the whole latency, the sink's own
    // included, and not just this stream's queue.
    if (buffer_frames) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_ADJUST_LATENCY);
    auto fail_stream = [&] {
      int code = c->error();
      clear_playback_callbacks(s);
      ::pa_stream_disconnect(s);
      ::pa_stream_unref(s);
      return fail(pulse_error(kind_of(code), "playback connect", code));
    };
    // Unlike the record stream, this one is not pinned with PA_STREAM_DONT_MOVE, so the server may
    // move it to another sink.
    if (::pa_stream_connect_playback(s, sink_.name.c_str(), &attr, flags, nullptr, nullptr) < 0) return fail_stream();
    if (!c->wait_until([s] { return ::pa_stream_get_state(s) != PA_STREAM_CREATING; })) {
      (void)fail_stream();
      return fail(unreachable());
    }
    if (::pa_stream_get_state(s) != PA_STREAM_READY) return fail_stream();
    return std::unique_ptr<pa::OutputStream>(std::make_unique<PulsePlayback>(
        c, s, std::move(ctx), buffer_frames ? std::optional<pa_buffer_attr>(attr) : std::nullopt));
  }

 private:
  std::shared_ptr<ConnectionHolder> holder_;
  PlaybackSink sink_;
};

class PulseOutputHost final : public pa::OutputHost {
 public:
  // Null stands both for a server that cannot be asked and for one without a default sink.
  std::shared_ptr<pa::OutputDevice> default_output_device() override {
    auto c = holder_->get();
    if (!c) return nullptr;
    auto sink = default_sink(**c);
    if (!sink || !*sink) return nullptr;
    return std::make_shared<PulseOutputDevice>(holder_, std::move(**sink));
  }

  // A connection of its own subscribed to the server's changes (the default sink) and the sinks'
  // arrivals and removals.
  Result<void> watch_default_output(std::function<void(bool lost)> changed) override {
    // The old watch is gone from here on, even if the new one fails.
    unwatch_default_output();
    auto c = PARLINO_TRY(Connection::open());
    {
      std::lock_guard lock(listener_mutex_);
      listener_ = std::move(changed);
    }
    Connection::Lock l(*c);
    ::pa_context_set_subscribe_callback(c->ctx_, &PulseOutputHost::on_event, this);
    SuccessResult r{c.get()};
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK);
    if (!c->wait(::pa_context_subscribe(c->ctx_, mask, &on_success, &r)) || !r.success) {
      ::pa_context_set_subscribe_callback(c->ctx_, nullptr, nullptr);
      return fail(pulse_error(kind_of(c->error()), "subscription", c->error()));
    }
    // Installed after the subscription stands. A lost server is told as lost = true, and this
    // class does not subscribe again by itself.
    c->on_state([this](pa_context_state_t state) {
      if (!PA_CONTEXT_IS_GOOD(state)) tell(true);
    });
    watch_ = std::move(c);
    return {};
  }
  void unwatch_default_output() override {
    if (watch_) {
      {
        Connection::Lock l(*watch_);
        // Cleared first, so that closing the connection on purpose is not told as a loss.
        watch_->on_state(nullptr);
        ::pa_context_set_subscribe_callback(watch_->ctx_, nullptr, nullptr);
      }
      watch_.reset();
    }
    std::lock_guard lock(listener_mutex_);
    listener_ = nullptr;
  }
  ~PulseOutputHost() override { unwatch_default_output(); }

 private:
  static void on_event(pa_context*, pa_subscription_event_type_t t, std::uint32_t, void* u) {
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // Server changes and sinks that come or go are told; a plain change of a sink, such as its
    // volume, is not.
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER ||
        (facility == PA_SUBSCRIPTION_EVENT_SINK && type != PA_SUBSCRIPTION_EVENT_CHANGE))
      static_cast<PulseOutputHost*>(u)->tell(false);
  }
  // Runs on the watch's loop thread and holds listener_mutex_ during the call, so the listener
  // must not start or stop the watch from inside it.
  void tell(bool lost) {
    std::lock_guard lock(listener_mutex_);
    if (listener_) listener_(lost);
  }

  std::shared_ptr<ConnectionHolder> holder_ = std::make_shared<ConnectionHolder>();
  std::shared_ptr<Connection> watch_;
  std::mutex listener_mutex_;
  std::function<void(bool lost)> listener_;
};

// Gives fixed answers without asking the system, and runs the completion on the caller's thread
// before request_access returns.
class LinuxAuthorizer final : public pa::MicrophoneAuthorizer {
 public:
  std::optional<int> raw_status() override { return 3; }
  bool media_type_available() override { return true; }
  std::optional<std::string> usage_description() override { return "Parlino turns your speech into text."; }
  void request_access(std::move_only_function<void()> completion) override { completion(); }
};

}  // namespace

// The first three factories do not contact the server: each object has its own holder and connects
// when it is first used.
std::shared_ptr<pa::AudioHost> make_audio_host() { return std::make_shared<PulseHost>(); }
std::shared_ptr<pa::OutputMute> make_output_mute() { return std::make_shared<PulseOutputMute>(); }
std::shared_ptr<pa::OutputHost> make_output_host() { return std::make_shared<PulseOutputHost>(); }
std::shared_ptr<pa::MicrophoneAuthorizer> make_microphone_authorizer() { return std::make_shared<LinuxAuthorizer>(); }

}  // namespace parlino::platform::pulse
