/*
 * Runs the controller's end of the direct path as a loop of rounds, one per offer. A round answers
 * the offer, races handshakes to the host's addresses and yields the first connection that
 * succeeds; that connection is then given a control lane, installed in the path registry and
 * watched until it closes or another offer comes. Offers that arrive during either stage are
 * parked in `pending_`, which the loop empties before it waits on the channel again.
 */
#include "link/direct/controller.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/rt/select.h"
#include "base/rt/tasks.h"
#include "link/direct/common.h"
#include "link/quic/endpoint.h"
#include "link/session/lanes.h"
#include "link/transport/direct.h"
#include "link/transport/relay_connection.h"

namespace tessary::link {

namespace asio = boost::asio;

namespace {

constexpr const char* kControllerLog = "tessary_link::direct::controller";

using Conn = std::shared_ptr<quic::Connection>;
using ConnResult = quic::QResult<Conn>;

// Keeps a reference to the inputs, which must outlive it, and uses one certificate for all its
// rounds.
class Attempt {
 public:
  Attempt(ControllerDirectInputs& in, DirectCert cert) : in_(in), cert_(std::move(cert)) {}

  asio::awaitable<void> run() {
    for (;;) {
      // Taking the parked offer also empties the slot, so it can't start a second round.
      auto offer = std::exchange(pending_, std::nullopt);
      if (!offer) offer = co_await in_.offers.recv();
      if (!offer) co_return;
      auto conn = co_await round(*offer);
      if (!conn) {
        TLOG_DEBUG(kControllerLog, "no direct path this round: {}", conn.error().to_string(), log::field("session_id", in_.session_id));
        continue;
      }
      // A lane that fails to open also returns true, so the loop goes on to the next offer; only a
      // closed offer channel ends it here.
      if (!co_await established(std::move(*conn))) co_return;
    }
  }

 private:
  std::optional<UdpAddr> local() const {
    auto a = in_.endpoint->local_address();
    return a ? std::optional(*a) : std::nullopt;
  }

  // Answers the offer, then connects to every usable address at once; the first handshake wins.
  asio::awaitable<Result<Conn>> round(proto::DirectOffer offer) {
    auto ours = discover_local_addrs(local(), in_.paths->relay()->remote_address(), in_.observed, in_.probes);
    TLOG_DEBUG(kControllerLog, "the host offers a direct path", log::field("session_id", in_.session_id),
               log::field("round", offer.round), log::field("ours", addr_list(ours)),
               log::field("theirs", addr_list(offer.addrs)));
    // Sent before the targets are checked, so an offer without a usable address still gets its
    // answer.
    in_.answer(proto::DirectOffer{offer.round, ours, cert_.fingerprint});
    auto targets = local_candidate_addrs(offer.addrs, local());
    if (targets.empty()) co_return fail("the host has no usable address");

    // A certificate TLS won't take fails every attempt alike: say so once, in our words.
    if (!quic::check_identity(cert_.identity)) co_return fail(bad_direct_cert_error());
    // The config takes a copy and each attempt copies the config, but all copies share one refusal
    // flag, so this object learns of a refusal in any handshake.
    Pinned pinned(offer.cert);
    quic::ClientConfig cc;
    cc.server_name = kDirectCertName;
    cc.alpn = {kDirectAlpn};
    cc.verify = pinned;
    cc.identity = cert_.identity;
    cc.transport = quic_transport_config();

    auto ex = co_await asio::this_coro::executor;
    // One slot per target: each attempt sends a single result, so `try_send` finds room even when
    // the round has stopped reading.
    auto [tx, rx] = rt::channel<ConnResult>(targets.size());
    rt::TaskSet tries(ex);
    for (auto& t : targets)
      tries.spawn(  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): spawn keeps it
          [ep = in_.endpoint, t, cc, tx]() -> asio::awaitable<void> { (void)tx.try_send(co_await ep->connect(t, cc)); },
          "direct connect");
    // With the round's own sender gone, only the attempts keep the channel open.
    tx = {};

    // Declared before `sel`, whose timeout lambda refers to it, so it is destroyed after it.
    asio::steady_timer deadline(ex, in_.connect_deadline);
    rt::Select sel;
    auto done = sel.add_receiver(rx);
    auto offers = sel.add_receiver(in_.offers);
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): `sel` keeps the lambda
    auto timeout = sel.add<bool>([&]() -> asio::awaitable<bool> {
      co_await deadline.async_wait(asio::use_awaitable);
      co_return true;
    });
    std::optional<quic::QuicError> last;
    std::size_t failed = 0;
    Result<Conn> out = fail("timed out connecting the direct path");
    // Ends on the first success, the last failure or the deadline. If the offer channel closes
    // meanwhile, only that source is switched off and the round still runs to its end.
    for (bool going = true; going;) {
      auto i = co_await sel.next();
      if (i == timeout) {
        going = false;
      } else if (i == offers) {
        // A newer offer waits for the end of this round; one older than it is dropped.
        if (auto o = sel.take<std::optional<proto::DirectOffer>>(offers)) pending_ = std::move(*o);
        else sel.set_active(offers, false);
      } else if (i == done) {
        auto r = sel.take<std::optional<ConnResult>>(done);
        if (!r) sel.set_active(done, false);
        if (r && *r) {
          out = std::move(**r);
          going = false;
        } else if (r) {
          last = r->error();
          // With three targets, two failures are only counted and the third ends the round with
          // its own error. The pinning message replaces it only if a certificate was refused and
          // this last error is a certificate error too.
          if (++failed == targets.size()) {
            out = fail(pinned.refused() && last->kind == quic::ErrorKind::certificate ? Error(kNotThisHost)
                                                                                         : last->to_error());
            going = false;
          }
        }
      }
    }
    co_await tries.shutdown();  // the losers' handshakes are abandoned
    co_return out;
  }

  // Opens the lane, installs the path and keeps it until it closes or the host offers again.
  // False when the offer channel has closed.
  asio::awaitable<bool> established(Conn conn) {
    // Nothing is installed until the lane is open, so a failure here leaves the registry
    // untouched.
    auto lane = co_await open_lane(*conn, in_.session_id, LaneKind::Control, in_.lane_timeout);
    if (!lane) {
      TLOG_DEBUG(kControllerLog, "can't open the direct lanes: {}", lane.error().to_string(), log::field("session_id", in_.session_id));
      co_return true;
    }
    rt::TaskSet tasks(co_await asio::this_coro::executor);
    tasks.spawn(path_writer(in_.paths->set_direct_path(conn, std::move(*lane))), "direct writer");
    // The lanes are held weakly; if their owner is gone, the path runs without accepting the
    // host's lanes.
    if (auto lanes = in_.lanes.lock())
      tasks.spawn(controller_accept_lanes(conn, in_.session_id, std::move(*lanes)), "direct lanes");
    TLOG_INFO(kControllerLog, "direct path established", log::field("session_id", in_.session_id),
              log::field("peer", conn->remote_address().to_string()));

    bool offers_open = true;
    rt::Select sel;
    auto closed = sel.add<quic::QuicError>([&] { return conn->closed(); });
    auto offers = sel.add_receiver(in_.offers);
    // Waits for one event only, since either of them ends this path.
    auto i = co_await sel.next();
    if (i == closed) {
      TLOG_INFO(kControllerLog, "direct path closed: {}", sel.take<quic::QuicError>(closed).to_string(),
                log::field("session_id", in_.session_id));
    } else if (auto o = sel.take<std::optional<proto::DirectOffer>>(offers)) {
      // Parked for `run()`, which starts the next round with it once this path is down.
      pending_ = std::move(*o);
    } else {
      offers_open = false;
    }
    // The registry lets go of the path before the connection is closed, and the writer and lane
    // tasks are shut down before the next round can begin.
    in_.paths->clear_direct_path();
    conn->close(0, "closed");
    co_await tasks.shutdown();
    co_return offers_open;
  }

  ControllerDirectInputs& in_;
  DirectCert cert_;
  std::optional<proto::DirectOffer> pending_;
};

}  // namespace

asio::awaitable<void> attempt_direct_path(ControllerDirectInputs in) {
  // Made before any offer is read, so a failure ends the attempt without answering one.
  auto cert = in.certificate();
  if (!cert) {
    TLOG_WARN(kControllerLog, "direct paths are unavailable: {}", cert.error().to_string(), log::field("session_id", in.session_id));
    co_return;  // the offer channel closes with `in`, so the receiver drops later offers
  }
  // `in` lives in this coroutine's frame, which stays alive until `run()` finishes, so the
  // reference held by `a` remains valid.
  Attempt a(in, std::move(*cert));
  co_await a.run();
}

}  // namespace tessary::link
