/*
 * Reads and serves the X11 CLIPBOARD and PRIMARY selections from one background thread with its
 * own display connection. Calls through X11Pasteboard and X11Secondary are queued by Thread::run()
 * and block until loop() has run them, so the held content is touched by that thread alone and
 * needs no lock. X itself stores no clipboard data: the owner answers each request, hence
 * wait_for() goes on serving other clients while it waits for an answer. Large data travels in
 * pieces by the INCR protocol, in both directions. When the thread stops, it offers content it
 * still owns to a clipboard manager.
 */
#include "platform/linux/x11_clipboard.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>

#include "core/log.h"
#include "core/named_thread.h"
#include "platform/linux/x11_connection.h"

namespace parlino::platform::linux_desktop {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kConvertWait = 1s;       // per conversion step without progress
constexpr auto kTransferIdle = 5s;      // an outgoing INCR transfer without progress is dropped
constexpr std::string_view kClipboardLogTarget = "parlino_client::platform::clipboard";
constexpr auto kManagerWait = 2s;       // the clipboard manager's SAVE_TARGETS answer
constexpr std::size_t kIncrChunk = 64 * 1024;
constexpr std::size_t kSecondaryReps = 20;
constexpr std::size_t kSecondaryRepBytes = 5 * 1024 * 1024;
constexpr std::size_t kSecondaryBytes = 30 * 1024 * 1024;
constexpr int kPropertySlots = 4;

// One outgoing INCR transfer, keyed in transfers_ by window and property. `data` is a copy, so a
// transfer under way finishes with the old content even if the selection is overwritten or lost.
struct Transfer {
  Atom type = None;
  std::string data;
  std::size_t offset = 0;
  Clock::time_point touched;
};

}  // namespace

// Owns the connection, the window that holds the selections, and the thread. Pasteboards and kept
// selections share it, so it can outlive the X11Clipboard that started it.
class X11Clipboard::Thread {
 public:
  static std::shared_ptr<Thread> start() {
    Display* d = x11::open_connection();
    if (!d) return nullptr;
    int event_base = 0, error_base = 0;
    if (!XFixesQueryExtension(d, &event_base, &error_base)) {
      x11::close_connection(d);
      return nullptr;
    }
    auto thread = std::shared_ptr<Thread>(new Thread(d, event_base));
    // The loop gets a plain pointer. A shared_ptr held by the thread would keep the object alive
    // for ever, and the destructor that stops the loop would never run.
    thread->thread_ = rt::spawn_named_thread("parlino-clipboard", [t = thread.get()] { t->loop(); });
    return thread;
  }

  ~Thread() {
    {
      // loop() reads stop_ under the same lock, and wake() then ends its poll. The pipe is closed
      // after the join because the loop uses it until it ends.
      std::lock_guard lock(m_);
      stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  // Runs `f` on the backend thread and answers its result.
  template <class F>
  auto run(F f) -> decltype(f()) {
    using R = decltype(f());
    // A call made on the backend thread runs at once; queued, it would wait for the very thread it
    // blocks.
    if (std::this_thread::get_id() == thread_.get_id()) return f();
    std::packaged_task<R()> task(std::move(f));
    auto future = task.get_future();
    {
      std::lock_guard lock(m_);
      // The reference to the local task holds because run() does not return before the job has
      // delivered its result. An exception thrown by `f` reaches the caller through the future as
      // well.
      jobs_.emplace_back([&task] { task(); });
    }
    wake();
    return future.get();
  }

  bool usable() const { return !x11::connection_lost(d_); }

  // Any thread: the reads of the clipboard content served so far.
  std::uint64_t content_reads() {
    std::lock_guard lock(reads_m_);
    return reads_;
  }
  // `seen` is an earlier content_reads(). With 4 seen, this returns true once the count reaches 5,
  // at once if that has already happened, and false if `until` passes first.
  bool await_content_read(std::uint64_t seen, std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(reads_m_);
    return reads_cv_.wait_until(lock, until, [&] { return reads_ > seen; });
  }
  Atom clipboard_atom() const { return a_.clipboard; }

  // ---- on the backend thread ----
  std::int64_t change_count() {
    if (!usable()) return -1;
    // The round trip brings in the events the server has already sent, and drain() counts them, so
    // the number covers changes made before this call. A lost connection gives -1.
    XSync(d_, False);
    drain();
    return usable() ? changes_ : -1;
  }
  std::size_t item_count(Atom selection) {
    if (!usable()) return 0;
    Window owner = XGetSelectionOwner(d_, selection);
    if (owner == None) return 0;
    if (owner == w_) {
      // Our own item may be empty after clear() and then counts as none. Another owner counts as
      // one item without being asked what it offers.
      const auto& item = selection == a_.clipboard ? clipboard_ : primary_;
      return item && !item->empty() ? 1 : 0;
    }
    return 1;
  }
  std::optional<std::vector<std::optional<std::string>>> item_types(Atom selection) {
    if (!usable()) return std::nullopt;
    std::vector<std::optional<std::string>> names;
    if (XGetSelectionOwner(d_, selection) == w_) {
      const auto& item = selection == a_.clipboard ? clipboard_ : primary_;
      if (!item) return std::nullopt;
      // Plain text appears under two names, one for each atom that atoms_for() gives it; another
      // type appears once.
      for (const auto& rep : *item)
        for (Atom atom : atoms_for(rep.type)) names.emplace_back(atom_name(atom));
      return names;
    }
    auto targets = convert_atoms(selection, a_.targets);
    if (!targets) return std::nullopt;
    for (Atom atom : *targets) {
      // These targets are services of the selection protocol, not formats of the content.
      if (atom == a_.targets || atom == a_.multiple || atom == a_.timestamp || atom == a_.save_targets ||
          atom == a_.delete_ || atom == None)
        continue;
      names.emplace_back(atom_name(atom));
    }
    return names;
  }
  ClipboardBytes data(Atom selection, std::string_view type, std::size_t limit) {
    if (!usable()) return {};
    Atom target = type == kPlainTextType ? a_.utf8_string : intern(type);
    // While we own the selection a conversion would only fetch our own item through the server.
    if (target != a_.targets && target != a_.timestamp && XGetSelectionOwner(d_, selection) == w_)
      return held_data(selection == a_.clipboard ? clipboard_ : primary_, target, limit);
    return convert(selection, target, limit);
  }
  std::int64_t clear() {
    // An empty item still makes us the owner. write() requires that ownership, so clear() has to
    // come first, and write() refuses if another client has taken the clipboard since.
    if (!usable() || !take(a_.clipboard, ClipboardItem{})) return -1;
    return change_count();
  }
  bool write(std::span<const ClipboardItem> items) {
    if (!usable() || items.size() > 1 || XGetSelectionOwner(d_, a_.clipboard) != w_) return false;
    return take(a_.clipboard, items.empty() ? ClipboardItem{} : items.front());
  }
  // The PRIMARY selection as one item; none when it is empty or cannot be taken within the limits.
  std::optional<ClipboardItem> snapshot_primary() {
    if (!usable()) return std::nullopt;
    Window owner = XGetSelectionOwner(d_, a_.primary);
    if (owner == None) return std::nullopt;
    if (owner == w_) return primary_;
    auto types = item_types(a_.primary);
    if (!types || types->empty() || types->size() > kSecondaryReps) return std::nullopt;
    ClipboardItem item;
    std::size_t bytes = 0;
    for (const auto& type : *types) {
      if (!type || type->empty()) return std::nullopt;
      // The room shrinks with each read: after six of 5 MiB the 30 MiB are used up, and a further
      // non-empty one is TooLarge. `bytes` cannot pass the total, so the subtraction does not
      // wrap. One failed read drops the whole snapshot, so no partial selection is kept.
      auto read = convert(a_.primary, intern(*type), std::min(kSecondaryRepBytes, kSecondaryBytes - bytes));
      if (read.status != ClipboardBytes::Outcome::Ok) return std::nullopt;
      bytes += read.bytes.size();
      item.push_back({*type, std::move(read.bytes)});
    }
    return item;
  }
  bool restore_primary(const ClipboardItem& item) {
    // A selection that has an owner, this window included, is left alone.
    if (!usable() || XGetSelectionOwner(d_, a_.primary) != None) return false;
    return take(a_.primary, item);
  }

 private:
  struct Atoms {
    Atom clipboard, primary, targets, multiple, timestamp, save_targets, delete_, incr, utf8_string, text_plain,
        clipboard_manager, time_property, atom_pair;
    Atom slots[kPropertySlots];
  };

  Thread(Display* d, int xfixes_event) : d_(d), xfixes_event_(xfixes_event) {
    // Both ends are non-blocking: loop() reads until the pipe is empty, and wake() must not hang
    // on a full one. Without a pipe the loop still finds new jobs when its poll times out after a
    // second.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    auto in = [&](const char* name) { return XInternAtom(d_, name, False); };
    a_.clipboard = in("CLIPBOARD");
    a_.primary = XA_PRIMARY;
    a_.targets = in("TARGETS");
    a_.multiple = in("MULTIPLE");
    a_.timestamp = in("TIMESTAMP");
    a_.save_targets = in("SAVE_TARGETS");
    a_.delete_ = in("DELETE");
    a_.incr = in("INCR");
    a_.utf8_string = in("UTF8_STRING");
    a_.text_plain = in("text/plain;charset=utf-8");
    a_.clipboard_manager = in("CLIPBOARD_MANAGER");
    a_.time_property = in("_PARLINO_TIME");
    a_.atom_pair = in("ATOM_PAIR");
    for (int i = 0; i < kPropertySlots; ++i) a_.slots[i] = in(("_PARLINO_SELECTION_" + std::to_string(i)).c_str());
    XSetWindowAttributes attributes{};
    // Property events on this window drive server_time() and incoming INCR transfers, so they are
    // selected from the start.
    attributes.event_mask = PropertyChangeMask;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                       CWEventMask, &attributes);
    // Reports a new CLIPBOARD owner whoever it is, as well as the loss of one. PRIMARY is not
    // watched, so it does not affect change_count().
    XFixesSelectSelectionInput(d_, DefaultRootWindow(d_), a_.clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(d_, False);
  }

  void wake() {
    // A write to a full pipe fails without loss, since the unread bytes already wake the poll.
    if (wake_[1] >= 0) {
      char c = 1;
      (void)!::write(wake_[1], &c, 1);
    }
  }

  // Each round runs the queued jobs, handles X events, drops stale transfers and then sleeps. Jobs
  // run without the lock, so other threads can go on queueing. drain() must come before the sleep,
  // because events that Xlib has already read into its own queue no longer make the socket
  // readable.
  void loop() {
    for (;;) {
      for (;;) {
        std::move_only_function<void()> job;
        {
          std::lock_guard lock(m_);
          if (jobs_.empty()) break;
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
      drain();
      expire_transfers();
      {
        std::lock_guard lock(m_);
        // Jobs queued before the stop are still run, so no caller is left waiting for a result.
        if (stop_ && jobs_.empty()) break;
      }
      // poll() skips a negative descriptor, so with a lost connection the loop still answers jobs.
      // The one-second limit also makes sure that expire_transfers() runs when nothing happens.
      pollfd fds[2] = {{usable() ? ConnectionNumber(d_) : -1, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(fds, 2, 1000);
      char buf[64];
      while (wake_[0] >= 0 && ::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    if (usable()) {
      // Destroying the window ends its ownership, so the content has to be handed over first.
      hand_over();
      XDestroyWindow(d_, w_);
      XSync(d_, False);
    }
    x11::close_connection(d_);
  }

  void drain() {
    while (usable() && XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      handle(ev);
    }
  }

  template <class Pred>
  std::optional<XEvent> wait_for(Pred pred, Clock::duration timeout) {
    // One deadline covers the whole wait, however many other events arrive. The event that fits
    // `pred` is returned without passing through handle(); the others are handled as usual. The
    // result is empty on a time-out or a lost connection.
    auto deadline = Clock::now() + timeout;
    XFlush(d_);
    while (usable()) {
      while (usable() && XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (pred(ev)) return ev;
        handle(ev);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd pfd{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(left));
    }
    return std::nullopt;
  }

  void handle(XEvent& ev) {
    // The number of this event depends on the base the server gave the extension, so it cannot be
    // a case label below.
    if (ev.type == xfixes_event_ + XFixesSelectionNotify) {
      if (reinterpret_cast<XFixesSelectionNotifyEvent&>(ev).selection == a_.clipboard) ++changes_;
      return;
    }
    switch (ev.type) {
      case SelectionRequest: serve(ev.xselectionrequest); break;
      case SelectionClear:
        // Another client has taken over, so the held content is dropped and no longer served.
        if (ev.xselectionclear.selection == a_.clipboard) clipboard_.reset();
        if (ev.xselectionclear.selection == a_.primary) primary_.reset();
        break;
      case PropertyNotify:
        // A requestor deletes the property when it has read a piece, which asks for the next one.
        if (ev.xproperty.state == PropertyDelete) continue_transfer(ev.xproperty.window, ev.xproperty.atom);
        break;
      default: break;
    }
  }

  std::vector<Atom> atoms_for(const std::string& type) {
    if (type == kPlainTextType) return {a_.utf8_string, a_.text_plain};
    return {intern(type)};
  }
  Atom intern(std::string_view name) { return XInternAtom(d_, std::string(name).c_str(), False); }
  std::optional<std::string> atom_name(Atom atom) {
    char* name = XGetAtomName(d_, atom);
    if (!name) return std::nullopt;
    std::string out(name);
    XFree(name);
    return out;
  }

  void serve(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d_;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    // None means refusal. It stays for a selection we do not hold and for a target that no
    // representation matches.
    reply.property = None;
    reply.time = req.time;
    const std::optional<ClipboardItem>* held = req.selection == a_.clipboard ? &clipboard_
                                               : req.selection == a_.primary ? &primary_
                                                                             : nullptr;
    // Older clients may name no property; the target atom then serves as the property name, as
    // ICCCM lays down.
    Atom property = req.property != None ? req.property : req.target;
    if (held && *held && req.owner == w_) {
      const auto& item = **held;
      if (req.target == a_.targets) {
        // Xlib takes format-32 data as an array of long, which matches the size of Atom, even
        // though the server stores 4 bytes for each.
        std::vector<Atom> atoms{a_.targets, a_.timestamp};
        for (const auto& rep : item)
          for (Atom atom : atoms_for(rep.type)) atoms.push_back(atom);
        XChangeProperty(d_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        reply.property = property;
      } else if (req.target == a_.timestamp) {
        long time = static_cast<long>(req.selection == a_.clipboard ? clipboard_time_ : primary_time_);
        XChangeProperty(d_, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&time), 1);
        reply.property = property;
      } else {
        for (const auto& rep : item) {
          auto atoms = atoms_for(rep.type);
          if (std::find(atoms.begin(), atoms.end(), req.target) == atoms.end()) continue;
          send(req.requestor, property, req.target, rep.data);
          reply.property = property;
          // Counts requests for content, not for TARGETS or TIMESTAMP, and not our own. A transfer
          // in pieces counts when it starts.
          if (req.selection == a_.clipboard && req.requestor != w_) {
            std::lock_guard lock(reads_m_);
            ++reads_;
            reads_cv_.notify_all();
          }
          break;
        }
      }
    }
    // Sent after the property has been written, as the requestor reads the property when this
    // event arrives.
    XSendEvent(d_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d_);
  }

  std::size_t incr_threshold() const {
    // The sizes are in units of 4 bytes, and the extended one is 0 where the server lacks big
    // requests. 65535 units are 262140 bytes, which gives a threshold of 261116; a larger request
    // size is capped at 262144.
    long units = XExtendedMaxRequestSize(d_);
    if (units == 0) units = XMaxRequestSize(d_);
    auto bytes = static_cast<std::size_t>(units) * 4;
    return std::min<std::size_t>(256 * 1024, bytes > 1024 ? bytes - 1024 : bytes);
  }

  void send(Window requestor, Atom property, Atom type, const std::string& data) {
    if (data.size() <= incr_threshold()) {
      XChangeProperty(d_, requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
      return;
    }
    // The deletions must be watched before the INCR property is written, or a quick requestor's
    // first deletion could be missed and the transfer would stall. Our own window already selects
    // these events.
    if (requestor != w_) XSelectInput(d_, requestor, PropertyChangeMask);
    long size = static_cast<long>(data.size());
    transfers_[{requestor, property}] = Transfer{type, data, 0, Clock::now()};
    XChangeProperty(d_, requestor, property, a_.incr, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&size),
                    1);
  }

  void continue_transfer(Window window, Atom property) {
    auto it = transfers_.find({window, property});
    if (it == transfers_.end()) return;
    auto& t = it->second;
    // For 300000 bytes, four deletions fetch 65536 bytes each, the fifth fetches the last 37856,
    // and the sixth gets a piece of length zero, which marks the end. The entry is then removed,
    // so the deletion of that empty piece finds nothing.
    auto chunk = std::min(kIncrChunk, t.data.size() - t.offset);
    XChangeProperty(d_, window, property, t.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(t.data.data() + t.offset), static_cast<int>(chunk));
    XFlush(d_);
    t.offset += chunk;
    t.touched = Clock::now();
    if (chunk == 0) finish_transfer(it);
  }

  void finish_transfer(std::map<std::pair<Window, Atom>, Transfer>::iterator it) {
    Window window = it->first.first;
    transfers_.erase(it);
    if (window == w_) return;
    // The window may be receiving another transfer, which still needs its property events.
    for (const auto& [key, _] : transfers_)
      if (key.first == window) return;
    XSelectInput(d_, window, NoEventMask);
  }

  void expire_transfers() {
    auto now = Clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      // finish_transfer() erases the entry, so the following iterator is taken before the call.
      auto next = std::next(it);
      if (now - it->second.touched > kTransferIdle) finish_transfer(it);
      it = next;
    }
  }

  Time server_time() {
    // Appending nothing leaves the value alone but still raises a PropertyNotify that carries the
    // server's time. ICCCM wants such a time for claiming a selection; CurrentTime stands in when
    // no event comes in time.
    XChangeProperty(d_, w_, a_.time_property, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    auto ev = wait_for(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == w_ && e.xproperty.atom == a_.time_property;
        },
        kConvertWait);
    return ev ? ev->xproperty.time : CurrentTime;
  }

  bool take(Atom selection, ClipboardItem item) {
    Time time = server_time();
    if (!usable()) return false;
    XSetSelectionOwner(d_, selection, w_, time);
    // The server ignores a claim whose time is out of date without reporting an error, so the
    // owner is asked for again. The item is stored after that check, so a refused claim leaves the
    // held content as it was.
    if (XGetSelectionOwner(d_, selection) != w_) return false;
    if (selection == a_.clipboard) {
      clipboard_ = std::move(item);
      clipboard_time_ = time;
    } else {
      primary_ = std::move(item);
      primary_time_ = time;
    }
    return true;
  }

  struct Raw {
    Atom type = None;
    int format = 0;
    std::string bytes;
    bool too_large = false;
  };

  // Reads and deletes our property; `limit` bounds the bytes of format-8 data.
  std::optional<Raw> read_property(Atom property, std::size_t limit) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Reading zero units tells the type and, in `after`, the full length in bytes. A value that is
    // too large can thus be deleted without being fetched.
    if (XGetWindowProperty(d_, w_, property, 0, 0, False, AnyPropertyType, &type, &format, &count, &after, &data) !=
        Success)
      return std::nullopt;
    if (data) XFree(data);
    Raw raw{type, format, {}, false};
    if (after > limit) {
      XDeleteProperty(d_, w_, property);
      raw.too_large = true;
      return raw;
    }
    // The length is in 4-byte units, rounded up: 10 bytes need (10 + 3) / 4 = 3. True deletes the
    // property once it has been read to the end, and in an INCR transfer that deletion asks the
    // sender for the next piece.
    if (XGetWindowProperty(d_, w_, property, 0, static_cast<long>((after + 3) / 4), True, AnyPropertyType, &type,
                           &format, &count, &after, &data) != Success)
      return std::nullopt;
    if (data) {
      // Xlib returns format-32 values as long, so three atoms are 12 bytes in `after` but 24 bytes
      // here where a long has 8.
      std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
      raw.bytes.assign(reinterpret_cast<const char*>(data), count * unit);
      XFree(data);
    }
    raw.type = type;
    raw.format = format;
    return raw;
  }

  // The slots are used in turn, so a late answer to an abandoned request lands in a different
  // property from the next request's.
  Atom next_slot() { return a_.slots[slot_++ % kPropertySlots]; }

  // Asks the owner for `target`; none when it refuses or does not answer in time.
  std::optional<Atom> request(Atom selection, Atom target) {
    Atom property = next_slot();
    // Removes what an earlier answer may have left, so that it cannot be read as the new one.
    XDeleteProperty(d_, w_, property);
    XConvertSelection(d_, selection, target, property, w_, CurrentTime);
    auto ev = wait_for(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == w_ && e.xselection.selection == selection &&
                 e.xselection.target == target;
        },
        kConvertWait);
    if (!ev || ev->xselection.property == None) return std::nullopt;
    return ev->xselection.property;
  }

  ClipboardBytes convert(Atom selection, Atom target, std::size_t limit) {
    using S = ClipboardBytes::Outcome;
    auto property = request(selection, target);
    if (!property) return {S::Missing, {}};
    auto raw = read_property(*property, limit);
    if (!raw) return {S::Missing, {}};
    if (raw->too_large) return {S::TooLarge, {}};
    // Other data is complete at this point. For INCR, read_property() has already deleted the
    // announcement, and that is what makes the owner send the first piece.
    if (raw->type != a_.incr) {
      if (raw->format != 8) return {S::Missing, {}};
      return {S::Ok, std::move(raw->bytes)};
    }
    std::string out;
    for (;;) {
      auto ev = wait_for(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == w_ && e.xproperty.atom == *property &&
                   e.xproperty.state == PropertyNewValue;
          },
          kConvertWait);
      if (!ev) return {S::Missing, {}};
      // Each piece is limited to the room that is left, so `out` never grows past `limit`. An
      // empty piece ends the transfer and is tested before the format, which does not matter
      // without data.
      auto chunk = read_property(*property, limit - out.size());
      if (!chunk) return {S::Missing, {}};
      if (chunk->too_large) return {S::TooLarge, {}};
      if (chunk->bytes.empty()) return {S::Ok, std::move(out)};
      if (chunk->format != 8) return {S::Missing, {}};
      out += chunk->bytes;
    }
  }

  // The representation of `item` that a request for `target` is served.
  ClipboardBytes held_data(const std::optional<ClipboardItem>& item, Atom target, std::size_t limit) {
    using S = ClipboardBytes::Outcome;
    if (!item) return {S::Missing, {}};
    for (const auto& rep : *item) {
      auto atoms = atoms_for(rep.type);
      if (std::find(atoms.begin(), atoms.end(), target) == atoms.end()) continue;
      if (rep.data.size() > limit) return {S::TooLarge, {}};
      return {S::Ok, rep.data};
    }
    return {S::Missing, {}};
  }

  std::optional<std::vector<Atom>> convert_atoms(Atom selection, Atom target) {
    auto property = request(selection, target);
    if (!property) return std::nullopt;
    auto raw = read_property(*property, 4096 * sizeof(long));
    // Some owners label the list TARGETS instead of ATOM, so both types are accepted.
    if (!raw || raw->too_large || raw->format != 32 || (raw->type != XA_ATOM && raw->type != a_.targets))
      return std::nullopt;
    std::vector<Atom> atoms(raw->bytes.size() / sizeof(long));
    std::memcpy(atoms.data(), raw->bytes.data(), atoms.size() * sizeof(long));
    return atoms;
  }

  // Content we still own goes to a running clipboard manager, which keeps it after we exit;
  // without one it ends with us, which is logged.
  void hand_over() {
    // An empty item is not worth saving, and after a change of owner the content is no longer ours
    // to pass on.
    if (!clipboard_ || clipboard_->empty() || XGetSelectionOwner(d_, a_.clipboard) != w_) return;
    if (XGetSelectionOwner(d_, a_.clipboard_manager) == None) {
      log::warn(kClipboardLogTarget, "no clipboard manager runs; the clipboard content ends with the application");
      return;
    }
    Atom property = next_slot();
    XConvertSelection(d_, a_.clipboard_manager, a_.save_targets, property, w_, clipboard_time_);
    // The manager fetches the content with ordinary requests during this wait, and wait_for()
    // serves them through handle(). A wait that did not do so would leave it nothing to store.
    auto answer = wait_for(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.selection == a_.clipboard_manager;
        },
        kManagerWait);
    if (!answer || answer->xselection.property == None)
      log::warn(kClipboardLogTarget, "the clipboard manager did not keep the clipboard content",
                {{"answered", answer.has_value()}});
    else
      log::info(kClipboardLogTarget, "clipboard content handed to the clipboard manager");
  }

  Display* d_;
  int xfixes_event_;
  Window w_ = None;
  Atoms a_{};
  int wake_[2] = {-1, -1};
  // Guards jobs_ and stop_.
  std::mutex m_;
  std::mutex reads_m_;  // guards reads_
  std::condition_variable reads_cv_;
  std::uint64_t reads_ = 0;
  std::deque<std::move_only_function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
  std::int64_t changes_ = 0;
  // A value means that we took the selection and have not yet seen it lost; an empty item is a
  // cleared selection, not a missing one.
  std::optional<ClipboardItem> clipboard_, primary_;
  Time clipboard_time_ = CurrentTime, primary_time_ = CurrentTime;
  std::map<std::pair<Window, Atom>, Transfer> transfers_;
  unsigned slot_ = 0;
};

namespace {

// Shows CLIPBOARD as at most one item, so 0 is the one valid index. The shared_ptr keeps the
// backend thread alive as long as the pasteboard exists.
class X11Pasteboard final : public Pasteboard {
 public:
  explicit X11Pasteboard(std::shared_ptr<X11Clipboard::Thread> t) : t_(std::move(t)) {}
  std::int64_t change_count() override {
    return t_->run([t = t_.get()] { return t->change_count(); });
  }
  std::size_t item_count() override {
    return t_->run([this] { return t_->item_count(clipboard()); });
  }
  bool lists_types() override { return item_count() > 0; }
  std::optional<std::vector<std::optional<std::string>>> item_types(std::size_t item) override {
    if (item != 0) return std::nullopt;
    return t_->run([this] { return t_->item_types(clipboard()); });
  }
  ClipboardBytes data(std::size_t item, std::string_view type, std::size_t limit) override {
    if (item != 0) return {};
    return t_->run([&] { return t_->data(clipboard(), type, limit); });
  }
  std::int64_t clear() override {
    return t_->run([this] { return t_->clear(); });
  }
  Result<void> prepare(std::span<const ClipboardItem> items) override {
    // Checks the items without touching the X server, so bad input can be refused before clear()
    // gives up the present content.
    if (items.size() > 1) return fail("failed to prepare a clipboard representation");
    for (const auto& item : items)
      for (const auto& rep : item)
        if (rep.type.empty()) return fail("failed to prepare a clipboard representation");
    return {};
  }
  bool write(std::span<const ClipboardItem> items) override {
    return t_->run([&] { return t_->write(items); });
  }

 private:
  Atom clipboard() { return t_->clipboard_atom(); }
  std::shared_ptr<X11Clipboard::Thread> t_;
};

// Holds a copy of an earlier PRIMARY selection, which can be put back when nobody owns it.
class X11Secondary final : public SecondarySelection {
 public:
  X11Secondary(std::shared_ptr<X11Clipboard::Thread> t, ClipboardItem item) : t_(std::move(t)), item_(std::move(item)) {}
  bool restore_if_unowned() override {
    return t_->run([this] { return t_->restore_primary(item_); });
  }

 private:
  std::shared_ptr<X11Clipboard::Thread> t_;
  ClipboardItem item_;
};

}  // namespace

X11Clipboard::X11Clipboard() : thread_(Thread::start()) {}

std::uint64_t X11Clipboard::content_reads() { return thread_ ? thread_->content_reads() : 0; }

bool X11Clipboard::await_content_read(std::uint64_t seen, std::chrono::steady_clock::time_point until) {
  if (!thread_) {
    // Without a backend no read can come. Sleeping the time out keeps a caller that waits in a
    // loop from spinning.
    std::this_thread::sleep_until(until);
    return false;
  }
  return thread_->await_content_read(seen, until);
}
X11Clipboard::~X11Clipboard() = default;

Result<std::unique_ptr<Pasteboard>> X11Clipboard::open() {
  if (!thread_ || !thread_->usable()) return fail(kClipboardUnavailable);
  return std::unique_ptr<Pasteboard>(std::make_unique<X11Pasteboard>(thread_));
}

std::unique_ptr<SecondarySelection> X11Clipboard::keep_secondary() {
  if (!thread_ || !thread_->usable()) return nullptr;
  // The result is null when PRIMARY has no owner, exceeds the snapshot limits or could not be read
  // in full.
  auto item = thread_->run([t = thread_.get()] { return t->snapshot_primary(); });
  if (!item) return nullptr;
  return std::make_unique<X11Secondary>(thread_, std::move(*item));
}

}  // namespace parlino::platform::linux_desktop
