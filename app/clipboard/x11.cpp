// The clipboard on X11: the CLIPBOARD selection, served and read by a thread of its own
// (`tessary-clip`) on its own connection with an unmapped window. The jobs of the clipboard
// module hand it requests and wait, bounded, for the answers. Its sequence number is a counter
// that every XFixes owner change of CLIPBOARD raises.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "app/clipboard/clipboard.h"
#include "app/clipboard/x11_reply.h"
#include "base/log.h"
#include "base/rt/thread.h"
#include "base/utf8.h"

namespace tessary::app::clipboard {
namespace {

constexpr std::string_view kX11Log = "tessary_lib::clipboard";
using Clock = std::chrono::steady_clock;
// Covers a whole read, with its pieces and the Latin-1 attempt. get_text() waits half a second
// longer, so the thread's own verdict normally comes first.
constexpr auto kReadLimit = std::chrono::seconds(1);
constexpr std::size_t kIncrAbove = 256 * 1024;  // larger texts go in pieces
constexpr std::size_t kChunk = 64 * 1024;
// Without this a requestor that stops deleting the property would keep its copy of the text in
// memory for good.
constexpr auto kTransferIdle = std::chrono::seconds(5);

using ReadResult = std::expected<std::string, ClipboardBackend::ReadFailure>;

// Only the promise that matches `write` is answered, and once. Ownership is shared, so a late
// answer still finds its promise after the waiting job has given up.
struct Request {
  bool write = false;
  std::string text;
  std::promise<ReadResult> read_answer;
  std::promise<bool> write_answer;
};

class X11Clipboard final : public ClipboardBackend {
 public:
  X11Clipboard() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    auto first_attempt = connected_.get_future();
    // Started in the body and not in the initializer list: members declared after thread_ need
    // their initial values before run() touches them.
    thread_ = std::thread([this] { run(); });
    // The sequence counts owner changes only once the thread watches them: a provider made
    // before that would miss a copy made right after it. Connecting is quick; this happens
    // once per process.
    first_attempt.wait_for(std::chrono::seconds(1));
  }
  ~X11Clipboard() override {
    // The flag is set before the wake-up, or the thread could wake, find it unset and sleep again.
    // The descriptor is closed after the join because the thread polls it until then.
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) close(wake_);
  }

  std::uint32_t sequence() override { return seq_.load(); }

  // Only the X11 thread answers requests, so a call from that thread itself would wait until the
  // time limit.
  ReadResult get_text() override {
    auto r = std::make_shared<Request>();
    auto f = r->read_answer.get_future();
    push(r);
    if (f.wait_for(kReadLimit + std::chrono::milliseconds(500)) != std::future_status::ready)
      return std::unexpected(ReadFailure::Failed);
    return f.get();
  }

  bool set_text(const std::string& text) override {
    auto r = std::make_shared<Request>();
    r->write = true;
    r->text = text;
    auto f = r->write_answer.get_future();
    push(r);
    if (f.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return false;
    return f.get();
  }

 private:
  // `target` is the format last asked for; it changes to XCB_ATOM_STRING when the owner has no
  // UTF-8 to give.
  struct Read {
    std::shared_ptr<Request> req;
    xcb_atom_t target = 0;
    Clock::time_point deadline;
    IncomingText incoming;
  };
  // One incremental send, found again by requestor and property. It holds its own bytes, so a new
  // clipboard text can't mix into a transfer under way.
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property, type;
    std::string bytes;
    std::size_t offset = 0;
    Clock::time_point last;
  };

  // The request is queued before the wake-up, so the woken thread is sure to find it.
  void push(std::shared_ptr<Request> r) {
    {
      std::lock_guard lock(m_);
      requests_.push_back(std::move(r));
    }
    wake();
  }
  void wake() {
    std::uint64_t one = 1;
    // A counter too full to be raised is still readable and wakes the thread anyway, so the result
    // doesn't matter.
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  // Creates the atom if the server doesn't know it yet. This waits for a reply, and events
  // arriving meanwhile end up in the connection's queue.
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(r);
    return a;
  }

  bool connect() {
    last_attempt_ = Clock::now();
    c_ = xcb_connect(nullptr, nullptr);
    // xcb_connect() returns an object even when it fails, so the error has to be asked for, and
    // the object still has to be released.
    if (xcb_connection_has_error(c_)) {
      xcb_disconnect(c_);
      c_ = nullptr;
      // Attempts repeat about once a second; the flag keeps this to one message until a connection
      // succeeds again.
      if (!warned_) TLOG_WARN(kX11Log, "the clipboard is unavailable: can't connect to the X display");
      warned_ = true;
      return false;
    }
    // This data belongs to the connection and must not be freed, unlike the replies elsewhere in
    // this class.
    const xcb_query_extension_reply_t* fx = xcb_get_extension_data(c_, &xcb_xfixes_id);
    if (!fx || !fx->present) {
      TLOG_WARN(kX11Log, "the clipboard is unavailable: the X server has no XFIXES extension");
      xcb_disconnect(c_);
      c_ = nullptr;
      warned_ = true;
      return false;
    }
    warned_ = false;
    // XFIXES expects a client to negotiate the version before it uses the extension. The answer
    // itself isn't needed.
    free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr));
    fixes_event_ = fx->first_event;
    clipboard_ = atom("CLIPBOARD");
    utf8_ = atom("UTF8_STRING");
    targets_ = atom("TARGETS");
    incr_ = atom("INCR");
    property_ = atom("TESSARY_CLIPBOARD");
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    // Property events on our own window tell when an incremental owner has stored the next piece.
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    // The loss of an owner counts too, by its window or its client going away, so a clipboard that
    // falls empty also raises the sequence number.
    xcb_xfixes_select_selection_input(c_, window_, clipboard_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    xcb_flush(c_);
    return true;
  }

  void disconnect() {
    if (!c_) return;
    xcb_disconnect(c_);
    c_ = nullptr;
    // Ownership and half-sent transfers end with the connection and aren't carried into the next
    // one.
    owned_.reset();
    transfers_.clear();
    if (read_) finish(ReadResult(std::unexpected(ReadFailure::Failed)));
  }

  void run() {
    rt::set_current_thread_name("tessary-clip");
    connect();
    // Signals that the attempt is over, not that it succeeded: without a display the constructor
    // goes on as well.
    connected_.set_value();
    while (!stop_) {
      // Events that a reply's wait already read sit in the connection's queue, where the socket
      // no longer shows them, and a connection that failed meanwhile shows nothing: both are
      // dealt with before sleeping again.
      xcb_generic_event_t* queued = c_ ? xcb_poll_for_queued_event(c_) : nullptr;
      const bool now = queued || (c_ && xcb_connection_has_error(c_));
      pollfd fds[2] = {{wake_, POLLIN, 0}, {c_ ? xcb_get_file_descriptor(c_) : -1, POLLIN, 0}};
      ::poll(fds, c_ ? 2 : 1, now ? 0 : poll_timeout());
      std::uint64_t n;
      // Empties the counter, or the next poll() would return at once. The descriptor doesn't
      // block, so the loop ends when nothing is left. Several wake-ups may merge into one, since
      // take_requests() works through the queue and not through a count.
      while (::read(wake_, &n, sizeof n) > 0) {
      }
      if (c_) {
        // Begins with the event already taken off the queue above; it would be lost otherwise.
        for (xcb_generic_event_t* ev = queued ? queued : xcb_poll_for_event(c_); ev; ev = xcb_poll_for_event(c_)) {
          handle(ev);
          free(ev);
        }
        if (xcb_connection_has_error(c_)) {
          TLOG_WARN(kX11Log, "lost the X connection of the clipboard, reconnecting");
          disconnect();
        }
      }
      if (!c_ && Clock::now() - last_attempt_ > std::chrono::seconds(1)) connect();
      // Comes after the events, so that a read they finished makes room for the next request in
      // the same round.
      take_requests();
      if (read_ && Clock::now() > read_->deadline) finish(ReadResult(std::unexpected(ReadFailure::Failed)));
      std::erase_if(transfers_, [](const Transfer& t) { return Clock::now() - t.last > kTransferIdle; });
      // XCB buffers requests; unflushed ones could sit there while the thread sleeps in poll().
      if (c_) xcb_flush(c_);
    }
    disconnect();
    std::lock_guard lock(m_);
    // Jobs still waiting get a failure now instead of running into their time limits.
    for (auto& r : requests_) answer_failed(*r);
  }

  // Sleeps until the next deadline of the thread's own: a read's limit, an idle incremental
  // transfer, a reconnection. With none of them it waits for the X server or a request only, so
  // an unused clipboard costs nothing.
  int poll_timeout() const {
    std::optional<Clock::time_point> next;
    auto consider = [&next](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    if (!c_) consider(last_attempt_ + std::chrono::seconds(1));
    if (read_) consider(read_->deadline);
    for (const Transfer& t : transfers_) consider(t.last + kTransferIdle);
    // -1 makes poll() wait without a limit.
    if (!next) return -1;
    // Rounded up, because 0.4 ms rounded down to 0 would make the loop spin until the deadline. A
    // deadline already passed comes out negative and is clamped to 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, 60'000));
  }

  void answer_failed(Request& r) {
    if (r.write)
      r.write_answer.set_value(false);
    else
      r.read_answer.set_value(std::unexpected(ReadFailure::Failed));
  }

  // Works in order of arrival until the queue is empty or a read is under way. The lock is dropped
  // before any X call, so push() never waits for the server. Without a connection requests fail at
  // once rather than pile up.
  void take_requests() {
    for (;;) {
      std::shared_ptr<Request> r;
      {
        std::lock_guard lock(m_);
        if (requests_.empty()) return;
        // One read at a time; writes wait behind it so that the read sees a consistent owner.
        if (read_) return;
        r = std::move(requests_.front());
        requests_.pop_front();
      }
      if (!c_) {
        answer_failed(*r);
        continue;
      }
      if (r->write)
        write(std::move(r));
      else
        start_read(std::move(r));
    }
  }

  // Costs a round trip to the server. A missing reply looks the same as having no owner.
  xcb_window_t owner() {
    auto* r = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr);
    xcb_window_t w = r ? r->owner : xcb_window_t{XCB_WINDOW_NONE};
    free(r);
    return w;
  }

  void write(std::shared_ptr<Request> r) {
    // This request has no reply of its own, so asking for the owner afterwards shows whether it
    // took effect. The text is kept for serve() only if it did.
    xcb_set_selection_owner(c_, window_, clipboard_, XCB_CURRENT_TIME);
    bool ok = owner() == window_;
    if (ok) owned_ = std::move(r->text);
    r->write_answer.set_value(ok);
  }

  void start_read(std::shared_ptr<Request> r) {
    // Our own text is answered from memory, without a conversion. The server is asked as well,
    // because owned_ stays set until the event that reports a new owner has been handled.
    if (owned_ && owner() == window_) {
      r->read_answer.set_value(*owned_);
      return;
    }
    if (owner() == XCB_WINDOW_NONE) {
      r->read_answer.set_value(std::unexpected(ReadFailure::NoText));
      return;
    }
    read_ = Read{std::move(r), utf8_, Clock::now() + kReadLimit, {}};
    // Removes leftovers of an earlier read, so they can't pass for this answer. The conversion is
    // answered later by an event that handle() receives.
    xcb_delete_property(c_, window_, property_);
    xcb_convert_selection(c_, window_, clipboard_, utf8_, property_, XCB_CURRENT_TIME);
  }

  // A read has to be in progress. Resetting read_ is what lets take_requests() go on with the
  // queue.
  void finish(ReadResult result) {
    read_->req->read_answer.set_value(std::move(result));
    read_.reset();
    xcb_delete_property(c_, window_, property_);
  }

  // Reads and deletes our property; deleting it asks an incremental owner for the next piece.
  std::optional<PropertyPiece> take_property() {
    // The length counts four-byte units, so this asks for almost 4 GiB and thus the whole
    // property. The server deletes a property only when the request leaves nothing of it unread.
    auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 1, window_, property_, XCB_ATOM_ANY, 0, UINT32_MAX / 4),
                                     nullptr);
    if (!r) return std::nullopt;
    PropertyPiece p{r->type, r->format,
                    std::string(static_cast<const char*>(xcb_get_property_value(r)),
                                std::size_t(xcb_get_property_value_length(r)))};
    free(r);
    return p;
  }

  void on_read_step(const ReadStep& step) {
    switch (step.kind) {
      case ReadStep::Done: finish(step.text); break;
      case ReadStep::TryLatin1:
        // With the new target a second refusal ends the read as NoText instead of asking again.
        // The deadline isn't extended.
        read_->target = XCB_ATOM_STRING;
        read_->incoming = {};
        xcb_convert_selection(c_, window_, clipboard_, XCB_ATOM_STRING, property_, XCB_CURRENT_TIME);
        break;
      case ReadStep::Wait: break;
    }
  }

  void handle(xcb_generic_event_t* ev) {
    // The top bit marks events that another client sent, as selection owners do with their
    // notifications, so it is masked off before comparing.
    const std::uint8_t type = ev->response_type & 0x7F;
    if (type == fixes_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
      auto* e = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(ev);
      // Our own writes raise it too. The provider then reads once more, and its hash recognises
      // the text.
      if (e->selection == clipboard_) ++seq_;
      return;
    }
    switch (type) {
      case XCB_SELECTION_NOTIFY: {
        auto* e = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
        // An answer that arrives when no read is running, for instance after its deadline, is
        // ignored.
        if (!read_ || e->requestor != window_ || e->selection != clipboard_) return;
        std::optional<PropertyPiece> piece;
        if (e->property != XCB_ATOM_NONE) piece = take_property();
        on_read_step(read_->incoming.on_notify(e->property != XCB_ATOM_NONE, piece, read_->target, utf8_, incr_));
        return;
      }
      case XCB_PROPERTY_NOTIFY: {
        auto* e = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        // Before the owner has announced pieces, a new value is left alone: an ordinary answer is
        // stored first and notified after, and taking it here would delete it too early.
        if (read_ && e->window == window_ && e->atom == property_ && e->state == XCB_PROPERTY_NEW_VALUE &&
            read_->incoming.incremental()) {
          on_read_step(read_->incoming.on_piece(take_property(), read_->target, utf8_));
          return;
        }
        // Deletions on our own window arrive here as well; send_next_piece() passes over whatever
        // matches no transfer.
        if (e->state == XCB_PROPERTY_DELETE) send_next_piece(e->window, e->atom);
        return;
      }
      case XCB_SELECTION_REQUEST: serve(*reinterpret_cast<xcb_selection_request_event_t*>(ev)); return;
      // Another client has taken the clipboard. Transfers under way continue from their own
      // copies.
      case XCB_SELECTION_CLEAR:
        if (reinterpret_cast<xcb_selection_clear_event_t*>(ev)->selection == clipboard_) owned_.reset();
        return;
      default: return;
    }
  }

  // Has to follow the property's change, since the requestor reads the property on receiving this.
  // XCB_ATOM_NONE as the property means a refusal; the other fields repeat the request so that the
  // requestor can match them.
  void notify(const xcb_selection_request_event_t& req, xcb_atom_t property) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req.time;
    n.requestor = req.requestor;
    n.selection = req.selection;
    n.target = req.target;
    n.property = property;
    xcb_send_event(c_, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
  }

  void serve(const xcb_selection_request_event_t& req) {
    // Old clients leave the property out and mean the target's name.
    xcb_atom_t prop = req.property == XCB_ATOM_NONE ? req.target : req.property;
    if (req.selection != clipboard_ || !owned_) return notify(req, XCB_ATOM_NONE);
    if (req.target == targets_) {
      // Has to agree with the targets accepted below, since requestors choose from this list.
      xcb_atom_t list[] = {targets_, utf8_, XCB_ATOM_STRING};
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, prop, XCB_ATOM_ATOM, 32, 3, list);
      return notify(req, prop);
    }
    if (req.target != utf8_ && req.target != XCB_ATOM_STRING) return notify(req, XCB_ATOM_NONE);
    std::string bytes = req.target == utf8_ ? *owned_ : utf8_to_latin1(*owned_);
    if (bytes.size() > kIncrAbove) {
      // Selecting property events on the requestor's window brings the deletions that drive the
      // transfer. It comes before the announcement, or the first deletion could be missed.
      std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_change_window_attributes(c_, req.requestor, XCB_CW_EVENT_MASK, &mask);
      std::uint32_t size = std::uint32_t(bytes.size());
      // An INCR property carries the size instead of text; the first piece follows once the
      // requestor deletes it.
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, prop, incr_, 32, 1, &size);
      // A repeated request replaces its unfinished predecessor; with two entries send_next_piece()
      // would find the old one first.
      std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == req.requestor && t.property == prop; });
      transfers_.push_back(Transfer{req.requestor, prop, req.target, std::move(bytes), 0, Clock::now()});
      return notify(req, prop);
    }
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, prop, req.target, 8, std::uint32_t(bytes.size()),
                        bytes.data());
    notify(req, prop);
  }

  // The requestor deleted the property: the next piece, or the empty one that ends it.
  void send_next_piece(xcb_window_t w, xcb_atom_t prop) {
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != w || it->property != prop) continue;
      // A text of 307,200 bytes goes as four pieces of 65,536, one of 45,056 and a last one of 0
      // bytes. The entry stays until that empty piece is stored, because it is what tells the
      // requestor that the text is complete.
      std::size_t n = std::min(kChunk, it->bytes.size() - it->offset);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, prop, it->type, 8, std::uint32_t(n), it->bytes.data() + it->offset);
      it->offset += n;
      it->last = Clock::now();
      if (n == 0) {
        std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(c_, w, XCB_CW_EVENT_MASK, &none);
        transfers_.erase(it);
      }
      return;
    }
  }

  std::mutex m_;
  std::deque<std::shared_ptr<Request>> requests_;
  int wake_;
  std::atomic<bool> stop_{false};
  // Raised by the thread and read by others, hence atomic. Callers compare it for equality only,
  // so wrapping round does no harm in itself.
  std::atomic<std::uint32_t> seq_{0};
  std::promise<void> connected_;
  std::thread thread_;

  // Owned by the thread.
  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
  std::uint8_t fixes_event_ = 0;
  xcb_atom_t clipboard_ = 0, utf8_ = 0, targets_ = 0, incr_ = 0, property_ = 0;
  // Without a value there is nothing to serve, which differs from owning an empty text.
  std::optional<std::string> owned_;
  // Set exactly while a read is under way, so there is at most one.
  std::optional<Read> read_;
  std::list<Transfer> transfers_;
  bool warned_ = false;
  Clock::time_point last_attempt_{};
};

}  // namespace

std::shared_ptr<ClipboardBackend> make_x11_backend() { return std::make_shared<X11Clipboard>(); }

}  // namespace tessary::app::clipboard
