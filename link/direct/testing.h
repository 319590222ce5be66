#pragma once
// What the direct-path tests share: the log lines a test produced, and both ends of a direct path
// wired as a session would wire them. The host's offers and the controller's answers go straight
// across (they'd travel on the control lane), and a stand-in for the controller's receiver
// answers the host's probes on the path each came on.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/log_capture.h"
#include "base/rt/tasks.h"
#include "link/direct/controller.h"
#include "link/direct/host.h"
#include "link/quic/endpoint.h"
#include "link/secure/crypto.h"
#include "proto/datagram.h"

namespace tessary::link::testing {

// The direct-path code's own lines, down to debug.
class LogLines : public tessary::testing::LogCapture {
 public:
  LogLines() : LogCapture("tessary_link=debug") {}
};

// The receiving ends of one side's session channels, and weak senders for a direct acceptor.
struct SessionChannels {
  SessionChannels() {
    auto [c, cr] = rt::channel<LaneArrival>(8);
    auto [v, vr] = rt::channel<LaneArrival>(8);
    auto [b, br] = rt::channel<LaneArrival>(8);
    auto [a, ar] = rt::channel<std::vector<std::uint8_t>>(8);
    auto [d, dr] = rt::channel<ControlDatagramIn>(64);
    strong = SessionLanes{c, v, b, a, d};
    weak = WeakSessionLanes{rt::WeakSender<LaneArrival>(c), rt::WeakSender<LaneArrival>(v), rt::WeakSender<LaneArrival>(b),
                            rt::WeakSender<std::vector<std::uint8_t>>(a), rt::WeakSender<ControlDatagramIn>(d)};
    control = std::move(cr);
    video = std::move(vr);
    bulk = std::move(br);
    audio = std::move(ar);
    datagrams = std::move(dr);
  }
  SessionLanes strong;
  WeakSessionLanes weak;
  rt::Receiver<LaneArrival> control, video, bulk;
  rt::Receiver<std::vector<std::uint8_t>> audio;
  rt::Receiver<ControlDatagramIn> datagrams;
};

// One end: where its tasks run (its sockets' namespace, for route probes), its endpoint, its
// relay connection and how the relay sees it.
struct DirectSide {
  boost::asio::any_io_executor ex;
  std::shared_ptr<quic::Endpoint> endpoint;
  std::shared_ptr<quic::Connection> relay;
  proto::SocketAddr observed;
  ProbeTargets probes;
};

class DirectHarness {
 public:
  DirectHarness(DirectSide host, DirectSide controller, std::uint64_t session, DirectHostTimings timings)
      : host_(std::move(host)), ctl_(std::move(controller)), session_(session), timings_(timings) {
    crypto::random_bytes(key_.span());
    host_paths = std::make_shared<PathRegistry>(host_.relay);
    ctl_paths = std::make_shared<PathRegistry>(ctl_.relay);
    auto cert = generate_direct_cert();
    host_cert = *cert;
    (void)install_direct_server(*host_.endpoint, host_cert);
  }
  ~DirectHarness() { stop(); }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    stop_set(host_tasks_);
    stop_set(ctl_tasks_);
  }

  // The host's acceptor and direct-path task; `announced` stands in for the certificate's own
  // fingerprint in the offers.
  void start_host(std::optional<Fingerprint> announced = std::nullopt) {
    host = std::make_shared<DirectHost>(announced.value_or(host_cert.fingerprint), host_.endpoint,
                                        host_.endpoint->socket(), host_.relay, timings_, host_.probes);
    host_tasks_.spawn(accept_direct(host), "acceptor");
    auto [ans_tx, ans_rx] = rt::channel<proto::DirectOffer>(4);
    auto [echo_tx, echo_rx] = rt::channel<EchoIn>(8);
    {
      std::lock_guard lock(m_);
      answers_ = ans_tx;
      echoes_ = echo_tx;
    }
    HostDirectInputs in;
    in.session_id = session_;
    in.observed = host_.observed;
    in.host = host;
    in.paths = host_paths;
    in.datagrams = std::make_shared<ControlDatagramSender>(FrameSealer(key_), session_, host_paths);
    in.lanes = host_lanes.weak;
    in.send_offer = [this](const proto::DirectOffer& o) {
      std::lock_guard lock(m_);
      offers.push_back(o);
      offered_at.push_back(std::chrono::steady_clock::now());
      if (offers_to_ctl_) (void)offers_to_ctl_.try_send(o);
      return true;
    };
    in.answers = std::move(ans_rx);
    in.echoes = std::move(echo_rx);
    in.switch_media = [this](bool direct, bool changed) {
      host_paths->set_direct_active(direct);
      std::lock_guard lock(m_);
      switches.push_back({direct, changed});
      switched_at.push_back(std::chrono::steady_clock::now());
    };
    in.started = std::make_shared<rt::Watch<bool>>(true);
    host_tasks_.spawn(host_direct_path(std::move(in)), "host direct path");
    echo_probes();
  }

  // The controller's attempt, answering through to the host.
  void start_controller(std::optional<DirectCert> cert = std::nullopt) {
    auto [tx, rx] = rt::channel<proto::DirectOffer>(4);
    {
      std::lock_guard lock(m_);
      offers_to_ctl_ = tx;
    }
    ControllerDirectInputs in;
    in.session_id = session_;
    in.endpoint = ctl_.endpoint;
    in.observed = ctl_.observed;
    in.paths = ctl_paths;
    in.offers = std::move(rx);
    in.answer = [this](const proto::DirectOffer& o) {
      std::lock_guard lock(m_);
      answers.push_back(o);
      if (answers_) (void)answers_.try_send(o);
    };
    in.lanes = ctl_lanes.weak;
    in.probes = ctl_.probes;
    in.connect_deadline = timings_.connect_window;
    if (cert) in.certificate = [c = *cert]() -> Result<DirectCert> { return c; };
    ctl_tasks_.spawn(attempt_direct_path(std::move(in)), "controller attempt");
  }

  // An offer the controller gets as though the host had sent it.
  bool offer_to_controller(proto::DirectOffer o) {
    std::lock_guard lock(m_);
    return offers_to_ctl_.try_send(std::move(o)) == rt::SendResult::Ok;
  }
  // A copy of what the lists hold now.
  template <class T>
  T locked(const T& v) {
    std::lock_guard lock(m_);
    return v;
  }

  std::shared_ptr<DirectHost> host;
  DirectCert host_cert;
  std::shared_ptr<PathRegistry> host_paths, ctl_paths;
  SessionChannels host_lanes, ctl_lanes;
  std::vector<proto::DirectOffer> offers, answers;  // under the harness's lock: use locked()
  std::vector<std::chrono::steady_clock::time_point> offered_at;
  std::vector<std::pair<bool, bool>> switches;  // {to direct, lost}
  std::vector<std::chrono::steady_clock::time_point> switched_at;

 private:
  void stop_set(rt::TaskSet& set) {
    set.abort_all();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (set.size() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  void echo(const std::vector<std::uint8_t>& d, MediaPath path, FrameOpener& opener) {
    if (d.size() < kDatagramPrefix) return;
    std::vector<std::uint8_t> unit(d.begin() + kDatagramPrefix, d.end());
    if (!open_session_frame(opener, unit)) return;
    auto m = proto::decode_host_datagram(unit);
    if (!m) return;
    if (auto* p = std::get_if<proto::HostDatagram::Probe>(&m->v)) {
      std::lock_guard lock(m_);
      (void)echoes_.try_send(EchoIn{path, p->t});
    }
  }
  void echo_probes() {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the lambda until its task ends, and stop() ends the tasks before the harness goes
    ctl_tasks_.spawn([this]() -> boost::asio::awaitable<void> {
      FrameOpener opener(key_, ReplayMode::Windowed);
      for (;;) {
        auto d = co_await ctl_.relay->read_datagram();
        if (!d) co_return;
        echo(*d, MediaPath::Relay, opener);
      }
    });
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the lambda until its task ends, and stop() ends the tasks before the harness goes
    ctl_tasks_.spawn([this]() -> boost::asio::awaitable<void> {
      FrameOpener opener(key_, ReplayMode::Windowed);
      while (auto d = co_await ctl_lanes.datagrams.recv()) echo(d->bytes, MediaPath::Direct, opener);
    });
  }

  DirectSide host_, ctl_;
  std::uint64_t session_;
  DirectHostTimings timings_;
  Secret32 key_;
  rt::TaskSet host_tasks_{host_.ex}, ctl_tasks_{ctl_.ex};
  std::mutex m_;
  rt::Sender<proto::DirectOffer> answers_, offers_to_ctl_;
  rt::Sender<EchoIn> echoes_;
  bool stopped_ = false;
};

}  // namespace tessary::link::testing
