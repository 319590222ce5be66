#pragma once
// A scripted controller for host session tests: the controller's half of a session built from
// the transport's own pieces. It asks the relay for a host by code, runs the end-to-end
// handshake, confirms it, and then sends messages on both lanes, pings, microphone datagrams
// and an acknowledgement per video record, while collecting what the host sends: messages,
// video records and sound packets, each lane merged across the relay and a direct path. When
// asked, it answers the host's direct-path offers with the controller's own attempt and echoes
// the host's probes on the path each came on. Everything runs on the caller's rt::Runtime.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/rt/runtime.h"
#include "base/rt/tasks.h"
#include "base/rt/test_util.h"
#include "link/audio/datagram.h"
#include "link/direct/controller.h"
#include "link/direct/testing.h"
#include "link/secure/handshake.h"
#include "link/secure/test_controller.h"
#include "link/session/lane_table.h"
#include "link/session/merge.h"
#include "link/session/paths.h"
#include "link/session/lanes.h"
#include "link/session/writer.h"
#include "link/transport/relay_connection.h"
#include "link/transport/stream_io.h"
#include "proto/controller_msg.h"
#include "proto/datagram.h"
#include "proto/host_msg.h"
#include "proto/media/media.h"
#include "proto/relay.h"

namespace tessary::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A relay client connected with the real client code, on a runtime.
inline link::RelayConnection relay_client(rt::Runtime& rt, const std::string& address, const link::Fingerprint& fp,
                                          link::Role role, proto::Bytes first = {}, std::string machine = {}) {
  if (machine.empty()) machine = role == link::Role::Host ? "host-machine" : "controller-machine";
  link::RelaySettings s{address, std::move(machine), "Debian 12", link::CertTrust::fixed_to(fp)};
  auto r = rt::testing::run_on(
      rt, link::connect_server(role, s, std::make_shared<std::atomic<bool>>(false), std::move(first)));
  if (!r) throw std::runtime_error(r.error().error.to_string());
  return std::move(*r);
}

class SessionController {
 public:
  struct Options {
    link::testing::Controller::Options handshake;
    bool ack_video = true;
    // Set: the controller answers direct-path offers, its route probes aimed here.
    std::optional<link::ProbeTargets> direct;
    std::chrono::milliseconds direct_connect{8000};
    // Sees each of the host's offers before the attempt does; may change it, or drop it (false).
    std::function<bool(proto::DirectOffer&)> offer_filter;
    // The computer's name the relay announces to the host (empty: "controller-machine").
    std::string machine;
  };

  SessionController(rt::Runtime& rt, const std::string& relay, const link::Fingerprint& fp)
      : SessionController(rt, relay, fp, Options{}) {}
  SessionController(rt::Runtime& rt, const std::string& relay, const link::Fingerprint& fp, Options o)
      : rt_(rt), opt_(std::move(o)), hs_(opt_.handshake), tasks_(std::make_shared<rt::TaskSet>(rt.executor())) {
    rc_ = relay_client(rt, relay, fp, link::Role::Controller, {}, opt_.machine);
    paths_ = std::make_shared<link::PathRegistry>(rc_.connection);
    std::tie(out_tx_, out_rx_) = rt::channel<Out>(rt::kUnbounded);
    std::tie(offers_tx_, offers_rx_) = rt::channel<proto::DirectOffer>(4);
  }
  ~SessionController() {
    tasks_->abort_all();
    rt::testing::run_on(rt_, tasks_->wait());
  }

  // Asks the relay for the host with `code`; false when the relay refuses.
  bool connect(std::uint32_t code) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run_on waits for the coroutine while the lambda lives
    return rt::testing::run_on(rt_, [&]() -> asio::awaitable<bool> {
      proto::ClientMsg::Connect req;
      req.req_id = 1;
      req.code = code;
      req.init = hs_.init();
      auto f = proto::encode_client_msg(req);
      if (!co_await rc_.send->write(f)) co_return false;
      for (;;) {
        auto r = co_await link::read_frame(*rc_.recv, proto::kRelayFrameMax);
        if (!r || !*r) co_return false;
        auto m = proto::decode_server_msg(**r);
        if (!m) co_return false;
        if (auto* cr = std::get_if<proto::ServerMsg::ConnectResult>(&m->v)) {
          if (!cr->grant) co_return false;
          session_ = cr->grant->session_id;
          observed_ = cr->grant->observed;
          co_return true;
        }
      }
    }());
  }

  // Runs the handshake through to the verdict and, when admitted, sends the confirmation (or
  // `confirmation` instead, a first frame of the test's choosing, sealed like any other). The
  // verdict, or what stopped it.
  link::testing::Controller::Read handshake(std::optional<proto::Bytes> confirmation = std::nullopt) {
    spawn_lane_acceptor();
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run_on waits for the coroutine while the lambda lives
    return rt::testing::run_on(rt_, [&, confirmation]() -> asio::awaitable<link::testing::Controller::Read> {
      link::testing::Controller::Read out;
      auto host_lane = co_await lanes_.control.recv();
      if (!host_lane) {
        out.error = "no control lane from the host";
        co_return out;
      }
      host_control_ = std::move(host_lane->stream);
      for (;;) {
        auto reply = co_await link::read_handshake_msg(*host_control_, 10s);
        if (!reply) {
          out.error = reply.error().to_string();
          co_return out;
        }
        // Sized once from a local copy of the length: after the prefix's store GCC may read the
        // size again, and growing or copying with that reading looked like writes past the end.
        const std::size_t len = reply->size();
        proto::Bytes framed(4 + len);
        const auto n = static_cast<std::uint32_t>(len);
        std::memcpy(framed.data(), &n, 4);
        if (len > 0) std::memcpy(framed.data() + 4, reply->data(), len);
        out = hs_.on_reply(framed);
        if (!out.finish) break;
        if (!co_await open_control()) co_return out;
        if (!co_await link::write_handshake_frame(*control_, *out.finish, 5s)) co_return out;
      }
      if (!out.verdict || out.verdict->refusal) co_return out;
      keys_ = *hs_.keys;
      control_sealer_.emplace(keys_->control.send);
      bulk_sealer_.emplace(keys_->bulk.send);
      dgram_sealer_.emplace(keys_->control_datagram.send);
      audio_sealer_.emplace(keys_->audio.send);
      if (!control_ && !co_await open_control()) co_return out;
      proto::Bytes first = confirmation.value_or(proto::Bytes{1, 0, 0, 0, 0xa0});  // an empty map
      (void)link::seal_frame(*control_sealer_, first);
      (void)co_await control_->write(first);
      start_readers();
      co_return out;
    }());
  }

  // One message on the lane it belongs on, in the order of the calls (written by one task).
  bool send(const proto::ControllerMsg& m) {
    return out_tx_.try_send(Out{m.lane() == proto::LaneKind::Bulk, proto::encode_controller_msg(m), false}) ==
           rt::SendResult::Ok;
  }
  void ping(std::uint64_t t) { datagram(link::kControlDatagram, proto::ControllerDatagram{proto::ControllerDatagram::Ping{t}}); }
  void ack(std::uint32_t seq) {
    datagram(link::kControlDatagram,
             proto::ControllerDatagram{proto::ControllerDatagram::Ack{seq, link::link_clock_us()}});
  }
  // One microphone packet (a media record without its length) in an audio datagram.
  void mic(std::shared_ptr<const std::vector<std::uint8_t>> packet) {
    std::lock_guard lock(m_);
    auto body = link::pack_audio_datagram(mic_history_, link::AudioPacket::whole(std::move(packet)));
    if (!body) return;
    auto d = link::seal_datagram(*audio_sealer_, session_, link::kAudioDatagram, *body);
    if (d) (void)rc_.connection->send_datagram(*d);
  }
  // Closes the control lane (the controller leaves) after what was sent before.
  void leave() { (void)out_tx_.try_send(Out{false, {}, true}); }

  // What the host sent, so far.
  std::vector<proto::HostMsg> messages() {
    std::lock_guard lock(m_);
    return msgs_;
  }
  template <class T>
  std::vector<T> messages_of() {
    std::vector<T> out;
    for (auto& m : messages())
      if (auto* x = std::get_if<T>(&m.v)) out.push_back(*x);
    return out;
  }
  template <class T>
  bool wait_for(std::size_t n = 1) {
    return rt::testing::eventually([&] { return messages_of<T>().size() >= n; });
  }
  std::size_t video_records() const { return video_count_.load(); }
  std::size_t direct_video_records() const { return direct_video_count_.load(); }
  // Records delivered twice, and deliveries flagged as having skipped missing frames.
  std::size_t repeated_video_records() const { return video_repeats_.load(); }
  std::size_t video_gaps() const { return video_gaps_.load(); }
  // This side's registry: its direct connection once the attempt installed one.
  link::PathRegistry& paths() { return *paths_; }
  // Stops echoing the host's probes on the given path.
  void mute_echoes(link::MediaPath path, bool muted) {
    (path == link::MediaPath::Direct ? mute_direct_ : mute_relay_) = muted;
  }
  // Hands the direct-path attempt an offer as if the host had sent it now.
  bool offer(proto::DirectOffer o) { return offers_tx_.try_send(std::move(o)) == rt::SendResult::Ok; }
  // When each echo went back over the direct path, in order.
  std::vector<std::chrono::steady_clock::time_point> direct_echoes() {
    std::lock_guard lock(m_);
    return direct_echoes_;
  }
  std::size_t sound_packets() const { return sound_count_.load(); }
  std::size_t pongs() const { return pong_count_.load(); }
  bool host_lanes_ended() const { return control_ended_.load(); }
  std::uint64_t session_id() const { return session_; }
  link::quic::Connection& connection() { return *rc_.connection; }

 private:
  template <class D>
  void datagram(std::uint8_t kind, const D& d) {
    std::lock_guard lock(m_);
    proto::Bytes payload;
    proto::encode_datagram(payload, d);
    auto sealed = link::seal_datagram(*dgram_sealer_, session_, kind, payload);
    if (sealed) (void)rc_.connection->send_datagram(*sealed);
  }

  asio::awaitable<bool> open_control() {
    auto l = co_await link::open_lane(*rc_.connection, session_, proto::LaneKind::Control);
    if (!l) co_return false;
    control_ = std::move(*l);
    co_return true;
  }

  // What the writer task puts on a lane: a message frame, or the end of the control lane.
  struct Out {
    bool bulk = false;
    proto::Bytes frame;
    bool finish = false;
  };

  // The host's lanes on the relay, into the same channels its direct lanes reach.
  void spawn_lane_acceptor() {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the lambda until its task ends, and the destructor waits for the tasks
    tasks_->spawn([this]() -> asio::awaitable<void> {
      for (;;) {
        auto s = co_await rc_.connection->accept_uni();
        if (!s) co_return;
        auto lane = co_await link::read_lane_header(std::move(*s));
        if (!lane || lane->header.session_id != session_) continue;
        link::route_lane(lanes_.strong, lane->header.kind, std::move(lane->stream), false);
      }
    });
  }

  // One lane's messages, merged across the paths, until it ends.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited in place by a task of this controller, which owns the merger
  asio::awaitable<void> read_messages(link::LaneMerger& lane) {
    for (;;) {
      auto m = co_await link::receive_host_frame(lane);
      if (!m || !*m) break;
      if (auto* d = std::get_if<proto::HostMsg::Direct>(&(*m)->v)) {
        auto offer = d->offer;
        if (!opt_.offer_filter || opt_.offer_filter(offer)) (void)offers_tx_.try_send(std::move(offer));
      }
      std::lock_guard lock(m_);
      msgs_.push_back(std::move(**m));
    }
  }

  // A datagram from the host on either path: sound, pongs, and probes echoed where they came.
  void on_datagram(const std::vector<std::uint8_t>& d, bool direct) {
    if (d.size() < link::kDatagramPrefix) return;
    proto::Bytes unit(d.begin() + link::kDatagramPrefix, d.end());
    std::lock_guard lock(m_);
    if (d[8] == link::kAudioDatagram) {
      if (!link::open_session_frame(*audio_opener_, unit)) return;
      std::deque<std::vector<std::uint8_t>> packets;
      link::unpack_audio_datagram(sound_, unit, packets);
      sound_count_ += packets.size();
      return;
    }
    if (!link::open_session_frame(*dgram_opener_, unit)) return;
    auto m = proto::decode_host_datagram(unit);
    if (!m) return;
    if (std::holds_alternative<proto::HostDatagram::Pong>(m->v)) ++pong_count_;
    auto* probe = std::get_if<proto::HostDatagram::Probe>(&m->v);
    if (!probe || (direct ? mute_direct_.load() : mute_relay_.load())) return;
    proto::Bytes payload;
    proto::encode_datagram(payload, proto::ControllerDatagram{proto::ControllerDatagram::Echo{probe->t}});
    auto sealed = link::seal_datagram(*dgram_sealer_, session_, link::kControlDatagram, payload);
    auto conn = direct ? paths_->current_path() : rc_.connection;
    if (sealed && conn && conn->send_datagram(*sealed) && direct)
      direct_echoes_.push_back(std::chrono::steady_clock::now());
  }

  // Every lane write, in order: control frames also go to the direct path when there is one.
  asio::awaitable<void> write_lanes() {
    while (auto o = co_await out_rx_.recv()) {
      if (o->finish) {
        if (control_) (void)control_->finish();
        continue;
      }
      if (o->bulk && !bulk_) {
        auto l = co_await link::open_lane(*rc_.connection, session_, proto::LaneKind::Bulk);
        if (!l) co_return;
        bulk_ = std::move(*l);
      }
      if (!link::seal_frame(o->bulk ? *bulk_sealer_ : *control_sealer_, o->frame)) co_return;
      auto frame = std::make_shared<const proto::Bytes>(std::move(o->frame));
      if (!o->bulk) paths_->send_on_direct(frame);
      if (!co_await (o->bulk ? bulk_ : control_)->write(*frame)) co_return;
    }
  }

  void start_readers() {
    auto keys = *keys_;
    dgram_opener_.emplace(keys.control_datagram.recv, keys.control_datagram.mode);
    audio_opener_.emplace(keys.audio.recv, keys.audio.mode);
    // The host's control lane: its counter 0 sealed the verdict, so messages start at 1.
    link::FrameOpener opener(keys.control.recv, keys.control.mode);
    proto::Bytes verdict = *hs_.last_reply.verdict;
    (void)link::open_session_frame(opener, verdict);
    control_m_ = std::make_unique<link::LaneMerger>(proto::LaneKind::Control, false, std::move(opener),
                                                    std::move(lanes_.control), tasks_);
    (void)link::spawn_merge(*control_m_, std::move(host_control_), false);
    bulk_m_ = std::make_unique<link::LaneMerger>(proto::LaneKind::Bulk, false,
                                                 link::FrameOpener(keys.bulk.recv, keys.bulk.mode),
                                                 std::move(lanes_.bulk), tasks_);
    video_m_ = std::make_unique<link::LaneMerger>(proto::LaneKind::Video, true,
                                                  link::FrameOpener(keys.video.recv, keys.video.mode),
                                                  std::move(lanes_.video), tasks_);
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the lambda until its task ends, and the destructor waits for the tasks
    tasks_->spawn([this]() -> asio::awaitable<void> {
      co_await read_messages(*control_m_);
      control_ended_ = true;
    });
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the lambda until its task ends, and the destructor waits for the tasks
    tasks_->spawn([this]() -> asio::awaitable<void> { co_await read_messages(*bulk_m_); });
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the lambda until its task ends, and the destructor waits for the tasks
    tasks_->spawn([this]() -> asio::awaitable<void> {
      for (;;) {
        auto f = co_await link::merge_paths(*video_m_);
        if (!f || !*f) co_return;
        auto h = proto::read_media_header((*f)->body);
        if (!h) continue;
        ++video_count_;
        if ((*f)->direct) ++direct_video_count_;
        if ((*f)->gap) ++video_gaps_;
        {
          std::lock_guard lock(m_);
          if (!video_seqs_.insert(h->seq).second) ++video_repeats_;
        }
        if (opt_.ack_video) ack(h->seq);
      }
    });
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the lambda until its task ends, and the destructor waits for the tasks
    tasks_->spawn([this]() -> asio::awaitable<void> {
      for (;;) {
        auto d = co_await rc_.connection->read_datagram();
        if (!d) co_return;
        on_datagram(*d, false);
      }
    });
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the lambda until its task ends, and the destructor waits for the tasks
    tasks_->spawn([this]() -> asio::awaitable<void> {
      while (auto d = co_await lanes_.datagrams.recv()) on_datagram(d->bytes, true);
    });
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the lambda until its task ends, and the destructor waits for the tasks
    tasks_->spawn([this]() -> asio::awaitable<void> {
      while (auto d = co_await lanes_.audio.recv()) on_datagram(*d, true);
    });
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the task set keeps the lambda until its task ends, and the destructor waits for the tasks
    tasks_->spawn([this]() -> asio::awaitable<void> { co_await write_lanes(); });
    if (opt_.direct) {
      link::ControllerDirectInputs in;
      in.session_id = session_;
      in.endpoint = rc_.endpoint;
      in.observed = observed_;
      in.paths = paths_;
      in.offers = std::move(offers_rx_);
      in.answer = [tx = out_tx_](const proto::DirectOffer& o) {
        (void)tx.try_send(Out{false, proto::encode_controller_msg(proto::ControllerMsg::Direct{o}), false});
      };
      in.lanes = lanes_.weak;
      in.probes = *opt_.direct;
      in.connect_deadline = opt_.direct_connect;
      tasks_->spawn(link::attempt_direct_path(std::move(in)), "controller direct path");
    }
  }

  rt::Runtime& rt_;
  Options opt_;
  link::testing::Controller hs_;
  std::shared_ptr<rt::TaskSet> tasks_;
  link::RelayConnection rc_;
  std::uint64_t session_ = 0;
  proto::SocketAddr observed_;
  link::testing::SessionChannels lanes_;
  std::shared_ptr<link::PathRegistry> paths_;
  std::unique_ptr<link::LaneMerger> control_m_, bulk_m_, video_m_;
  std::unique_ptr<link::quic::RecvStream> host_control_;
  std::unique_ptr<link::quic::SendStream> control_, bulk_;
  std::optional<link::LaneKeys> keys_;
  std::optional<link::FrameSealer> control_sealer_, bulk_sealer_, dgram_sealer_, audio_sealer_;
  std::optional<link::FrameOpener> dgram_opener_, audio_opener_;
  link::AudioReceiveState sound_;
  link::AudioHistory mic_history_;
  rt::Sender<Out> out_tx_;
  rt::Receiver<Out> out_rx_;
  rt::Sender<proto::DirectOffer> offers_tx_;
  rt::Receiver<proto::DirectOffer> offers_rx_;
  std::mutex m_;
  std::vector<proto::HostMsg> msgs_;
  std::vector<std::chrono::steady_clock::time_point> direct_echoes_;
  std::set<std::uint32_t> video_seqs_;
  std::atomic<std::size_t> video_count_{0}, direct_video_count_{0}, video_repeats_{0}, video_gaps_{0};
  std::atomic<std::size_t> sound_count_{0}, pong_count_{0};
  std::atomic<bool> control_ended_{false}, mute_direct_{false}, mute_relay_{false};
};

}  // namespace tessary::testing
