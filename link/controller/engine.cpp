/*
 * Passes acknowledgements, file messages, clipboard text and recording notices on to callbacks and
 * queues, and takes sessions down. AckRing holds forwarded frames until they are acknowledged;
 * AckState keeps the newest number sent, which run_repeats sends again through repeat. File
 * messages are encoded before the session table is locked and meet in queue_file_msg.
 * Acknowledgement callbacks and aborts run with the locks here released.
 */
#include "link/controller/engine.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"

namespace tessary::link {

namespace {
constexpr const char* kEngineLog = "tessary_link::controller";
}

void forget_request(PendingRequests& pending, std::uint32_t request_id) {
  std::lock_guard lk(pending.mu);
  pending.table.erase(request_id);
}

void AckRing::forwarded(std::uint32_t seq, std::uint64_t arrival_us) {
  std::lock_guard lk(mu_);
  // At 128 frames the oldest makes room, so a late acknowledgement of it finds nothing.
  if (pairs_.size() >= kMax) pairs_.pop_front();
  pairs_.emplace_back(seq, arrival_us);
  last_ = seq;
}

std::uint32_t AckRing::last_forwarded() const {
  std::lock_guard lk(mu_);
  return last_;
}

// With 5, 6 and 7 held, 6 gives its arrival time and leaves 7; a second 6 or an unknown 9 gives
// none and removes nothing.
std::optional<std::uint64_t> AckRing::acknowledge(std::uint32_t seq) {
  std::lock_guard lk(mu_);
  std::optional<std::uint64_t> arrival;
  for (const auto& [s, a] : pairs_)
    if (s == seq) {
      arrival = a;
      break;
    }
  if (!arrival) return std::nullopt;
  // Sequence numbers wrap: "newer" is a positive signed distance.
  std::erase_if(pairs_, [seq](const auto& p) { return static_cast<std::int32_t>(p.first - seq) <= 0; });
  return arrival;
}

void AckState::send_video_ack(std::uint32_t seq, std::uint64_t arrived_us) {
  {
    std::lock_guard lk(mu_);
    // The first number is taken whatever it is. After that the signed distance decides, across the
    // wrap too: 2 after 4294967295 is 3 ahead and goes out, 9 after 10 is -1 and stops here.
    if (last_sent_ && static_cast<std::int32_t>(seq - seq_) <= 0) return;
    last_sent_ = now_();
    arrived_ = arrived_us;
    seq_ = seq;
    repeats_left_ = 3;
  }
  // Signalled once the new state is in place, so a woken run_repeats finds a due time.
  fresh_.signal();
  if (send_) send_(seq, arrived_us);
}

std::optional<AckState::Clock::time_point> AckState::next_repeat(std::chrono::milliseconds gap) {
  std::lock_guard lk(mu_);
  if (!last_sent_ || repeats_left_ == 0) return std::nullopt;
  return *last_sent_ + gap;
}

boost::asio::awaitable<void> AckState::run_repeats(std::chrono::milliseconds gap) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto due = next_repeat(gap);
    if (!due) {
      // A new acknowledgement between the look and the wait has left its signal: none is missed.
      co_await fresh_.wait();
      continue;
    }
    // A newer acknowledgement sent meanwhile moves the due time on: repeat() then finds its
    // gap not yet passed and the loop looks again.
    t.expires_at(*due);
    // Cancelling makes this wait throw, which ends the endless loop.
    co_await t.async_wait(boost::asio::use_awaitable);
    repeat(gap);
  }
}

void AckState::repeat(std::chrono::milliseconds gap) {
  std::uint32_t seq;
  std::uint64_t arrived;
  {
    std::lock_guard lk(mu_);
    auto now = now_();
    // Needed although the timer has fired: with a 30 ms gap, a send at 0 and a newer one at 20,
    // the wake at 30 sees only 10 ms passed and returns; the repeat is due at 50.
    if (!last_sent_ || repeats_left_ == 0 || now - *last_sent_ < gap) return;
    --repeats_left_;
    last_sent_ = now;
    seq = seq_;
    arrived = arrived_;
  }
  if (send_) send_(seq, arrived);
}

void AckState::resend_newest() {
  std::uint32_t seq;
  std::uint64_t arrived;
  {
    std::lock_guard lk(mu_);
    if (!last_sent_) return;
    seq = seq_;
    arrived = arrived_;
  }
  if (send_) send_(seq, arrived);
}

ControllerCore::ControllerCore(boost::asio::any_io_executor ex, RelaySettings relay, ControllerIdentity identity,
                               ConsoleHooks hooks, EngineTimers timers)
    : ex_(std::move(ex)),
      relay_(std::move(relay)),
      identity_(std::move(identity)),
      hooks_(std::move(hooks)),
      timers_(timers) {
  account.account_hook = hooks_.on_account_hook;
}

std::optional<ServerLink> ControllerCore::current_link() {
  std::lock_guard lk(link_mu);
  return link;
}

void ControllerHandle::close_controller() {
  std::map<std::uint32_t, std::shared_ptr<ControllerSession>> sessions;
  {
    std::lock_guard lk(core->table_mu);
    // Emptying the table first makes later lookups find no session, and abort_all then runs
    // without table_mu.
    sessions.swap(core->sessions);
  }
  for (auto& [sid, s] : sessions)
    if (s->task) s->task->abort_all();
  if (link_task) link_task->abort_all();
}

namespace {
Outcome queue_file_msg(ControllerCore& core, std::uint32_t sid, FileLaneMsg m) {
  std::lock_guard lk(core.table_mu);
  auto it = core.sessions.find(sid);
  if (it == core.sessions.end() || !it->second->files ||
      it->second->files.try_send(std::move(m)) != rt::SendResult::Ok)
    return std::unexpected(proto::Problem::of(proto::ProblemKind::NoSession));
  return {};
}
}  // namespace

Outcome queue_session_msg(ControllerCore& core, std::uint32_t sid, const proto::ControllerMsg& m) {
  FileLaneMsg f;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Compile-time branches, so only these types need an id; other messages keep file 0 and no
        // chunk.
        if constexpr (std::is_same_v<T, proto::FileOpenMsg> || std::is_same_v<T, proto::FileCloseMsg>) f.file = x.id;
        if constexpr (std::is_same_v<T, proto::FileDataMsg>) {
          f.file = x.id;
          // The payload's size, not the frame's; an empty FileData gives 0, which differs from no
          // chunk.
          f.chunk = x.data.size();
        }
        f.closes = std::is_same_v<T, proto::FileCloseMsg>;
      },
      m.v);
  f.frame = proto::encode_controller_msg(m);
  return queue_file_msg(core, sid, std::move(f));
}

Outcome queue_file_chunk(ControllerCore& core, std::uint32_t sid, std::uint32_t file, std::span<const std::uint8_t> chunk) {
  return queue_file_msg(core, sid, FileLaneMsg{proto::encode_file_data(file, chunk), file, chunk.size(), false});
}

void send_clipboard_update(const rt::Sender<proto::Bytes>& clipboard, const std::string& text) {
  // The limit counts bytes and is inclusive: 1048576 pass, one more doesn't.
  if (text.empty() || text.size() > kMaxClipboardText || !clipboard) return;
  auto frame = proto::encode_controller_msg(proto::ControllerMsg{proto::ControllerMsg::Clipboard{text}});
  if (clipboard.try_send(std::move(frame)) == rt::SendResult::Full)
    TLOG_WARN(kEngineLog, "the clipboard lane is busy (slow network), dropped this clipboard update");
}

void notify_recording(ControllerCore& core, std::uint32_t sid) {
  std::uint64_t relay_id = 0;
  {
    std::lock_guard lk(core.table_mu);
    auto it = core.sessions.find(sid);
    if (it == core.sessions.end()) return;
    relay_id = it->second->relay_session_id;
  }
  // Taken only after table_mu is released, as the lock order demands; the session may be gone by
  // now, so the copied id is used.
  std::lock_guard lk(core.link_mu);
  if (core.link && core.link->outgoing)
    (void)core.link->outgoing.try_send(proto::ClientMsg{proto::ClientMsg::RecordingNotice{relay_id}});
}

void abort_after_delay(const boost::asio::any_io_executor& ex, std::shared_ptr<rt::TaskSet> task,
                       std::chrono::milliseconds delay) {
  if (!task) return;
  // The closure's own share keeps the TaskSet alive through the delay, even when the session has
  // left the table.
  boost::asio::co_spawn(
      ex,
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): co_spawn keeps the closure until the coroutine ends
      [task = std::move(task), delay]() mutable -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
        boost::system::error_code ec;
        // A failed wait lands in ec instead of throwing, so the abort still follows.
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        task->abort_all();
      },
      boost::asio::detached);
}

}  // namespace tessary::link
