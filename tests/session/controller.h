#pragma once
// A scripted controller for host session tests: the controller's half of a session built from
// the transport's own pieces. It asks the relay for a host by code, runs the end-to-end
// handshake, confirms it, and then sends messages on both lanes, pings, microphone datagrams
// and an acknowledgement per video record, while collecting what the host sends: messages,
// video records and sound packets. Everything runs on the caller's rt::Runtime.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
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
#include "link/secure/handshake.h"
#include "link/secure/test_controller.h"
#include "link/session/lane_table.h"
#include "link/session/merge.h"
#include "link/session/paths.h"
#include "link/session/lanes.h"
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
                                          link::Role role, proto::Bytes first = {}) {
  link::RelaySettings s{address, role == link::Role::Host ? "host-machine" : "controller-machine", "Debian 12",
                        link::CertTrust::fixed_to(fp)};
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
  };

  SessionController(rt::Runtime& rt, const std::string& relay, const link::Fingerprint& fp)
      : SessionController(rt, relay, fp, Options{}) {}
  SessionController(rt::Runtime& rt, const std::string& relay, const link::Fingerprint& fp, Options o)
      : rt_(rt), opt_(std::move(o)), hs_(opt_.handshake), tasks_(std::make_shared<rt::TaskSet>(rt.executor())) {
    rc_ = relay_client(rt, relay, fp, link::Role::Controller);
  }
  ~SessionController() {
    tasks_->abort_all();
    rt::testing::run_on(rt_, tasks_->wait());
  }

  // Asks the relay for the host with `code`; false when the relay refuses.
  bool connect(std::uint32_t code) {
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
    return rt::testing::run_on(rt_, [&, confirmation]() -> asio::awaitable<link::testing::Controller::Read> {
      link::testing::Controller::Read out;
      auto host_lane = co_await lanes_.control.recv();
      if (!host_lane) {
        out.error = "no control lane from the host";
        co_return out;
      }
      host_control_ = std::move(*host_lane);
      for (;;) {
        auto reply = co_await link::read_handshake_msg(*host_control_, 10s);
        if (!reply) {
          out.error = reply.error().to_string();
          co_return out;
        }
        proto::Bytes framed(4);
        std::uint32_t n = static_cast<std::uint32_t>(reply->size());
        std::memcpy(framed.data(), &n, 4);
        framed.insert(framed.end(), reply->begin(), reply->end());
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

  // One message on the lane it belongs on.
  bool send(const proto::ControllerMsg& m) {
    return rt::testing::run_on(rt_, [&]() -> asio::awaitable<bool> {
      bool bulk = m.lane() == proto::LaneKind::Bulk;
      if (bulk && !bulk_) {
        auto l = co_await link::open_lane(*rc_.connection, session_, proto::LaneKind::Bulk);
        if (!l) co_return false;
        bulk_ = std::move(*l);
      }
      auto frame = proto::encode_controller_msg(m);
      if (!link::seal_frame(bulk ? *bulk_sealer_ : *control_sealer_, frame)) co_return false;
      co_return static_cast<bool>(co_await (bulk ? bulk_ : control_)->write(frame));
    }());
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
  // Closes the control lane (the controller leaves).
  void leave() {
    rt::testing::run_on(rt_, [&]() -> asio::awaitable<void> {
      if (control_) (void)control_->finish();
      co_return;
    }());
  }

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

  struct HostLanes {
    rt::Channel<std::unique_ptr<link::quic::RecvStream>> control{4}, bulk{4}, video{4};
  };

  void spawn_lane_acceptor() {
    tasks_->spawn([this]() -> asio::awaitable<void> {
      for (;;) {
        auto s = co_await rc_.connection->accept_uni();
        if (!s) co_return;
        auto lane = co_await link::read_lane_header(std::move(*s));
        if (!lane || lane->header.session_id != session_) continue;
        auto& ch = lane->header.kind == 0 ? lanes_.control : lane->header.kind == 2 ? lanes_.bulk : lanes_.video;
        ch.try_send(std::move(lane->stream));
      }
    });
  }

  // Reads a host lane's messages until it ends.
  asio::awaitable<void> read_messages(link::quic::RecvStream& s, link::FrameOpener opener) {
    for (;;) {
      auto f = co_await link::read_frame(s, 1u << 22);
      if (!f || !*f) break;
      proto::Bytes body = std::move(**f);
      if (!link::open_session_frame(opener, body)) break;
      auto m = proto::decode_host_msg(body);
      if (!m) continue;
      std::lock_guard lock(m_);
      msgs_.push_back(std::move(*m));
    }
  }

  void start_readers() {
    auto keys = *keys_;
    tasks_->spawn([this, keys]() -> asio::awaitable<void> {
      // The host's control lane: its counter 0 sealed the verdict, so messages start at 1.
      link::FrameOpener opener(keys.control.recv, keys.control.mode);
      proto::Bytes verdict = *hs_.last_reply.verdict;
      (void)link::open_session_frame(opener, verdict);
      co_await read_messages(*host_control_, std::move(opener));
      control_ended_ = true;
    });
    tasks_->spawn([this, keys]() -> asio::awaitable<void> {
      auto s = co_await lanes_.bulk.recv();
      if (s) co_await read_messages(**s, link::FrameOpener(keys.bulk.recv, keys.bulk.mode));
    });
    tasks_->spawn([this, keys]() -> asio::awaitable<void> {
      auto s = co_await lanes_.video.recv();
      if (!s) co_return;
      link::FrameOpener opener(keys.video.recv, keys.video.mode);
      for (;;) {
        auto f = co_await link::read_frame(**s, 1u << 26);
        if (!f || !*f) break;
        proto::Bytes rec = std::move(**f);
        if (!link::open_session_frame(opener, rec)) break;
        auto h = proto::read_media_header(rec);
        if (!h) continue;
        ++video_count_;
        if (opt_.ack_video) ack(h->seq);
      }
    });
    tasks_->spawn([this, keys]() -> asio::awaitable<void> {
      link::FrameOpener dgram(keys.control_datagram.recv, keys.control_datagram.mode);
      link::FrameOpener audio(keys.audio.recv, keys.audio.mode);
      link::AudioReceiveState sound;
      std::deque<std::vector<std::uint8_t>> packets;
      for (;;) {
        auto d = co_await rc_.connection->read_datagram();
        if (!d) co_return;
        if (d->size() < link::kDatagramPrefix) continue;
        proto::Bytes unit(d->begin() + link::kDatagramPrefix, d->end());
        if ((*d)[8] == link::kAudioDatagram) {
          if (!link::open_session_frame(audio, unit)) continue;
          link::unpack_audio_datagram(sound, unit, packets);
          sound_count_ += packets.size();
          packets.clear();
        } else if (link::open_session_frame(dgram, unit)) {
          auto m = proto::decode_host_datagram(unit);
          if (m && std::holds_alternative<proto::HostDatagram::Pong>(m->v)) ++pong_count_;
        }
      }
    });
  }

  rt::Runtime& rt_;
  Options opt_;
  link::testing::Controller hs_;
  std::shared_ptr<rt::TaskSet> tasks_;
  link::RelayConnection rc_;
  std::uint64_t session_ = 0;
  HostLanes lanes_;
  std::unique_ptr<link::quic::RecvStream> host_control_;
  std::unique_ptr<link::quic::SendStream> control_, bulk_;
  std::optional<link::LaneKeys> keys_;
  std::optional<link::FrameSealer> control_sealer_, bulk_sealer_, dgram_sealer_, audio_sealer_;
  link::AudioHistory mic_history_;
  std::mutex m_;
  std::vector<proto::HostMsg> msgs_;
  std::atomic<std::size_t> video_count_{0}, sound_count_{0}, pong_count_{0};
  std::atomic<bool> control_ended_{false};
};

}  // namespace tessary::testing
