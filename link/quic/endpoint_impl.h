#pragma once
// The endpoint's shared state: the socket, the connection tables, the server role's bounds and the
// send path. One mutex (`mu`) guards all of it and every connection of the endpoint. Internal to
// link/quic.

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <ngtcp2/ngtcp2.h>

#include "base/rt/wait.h"
#include "link/quic/door.h"
#include "link/quic/endpoint.h"
#include "link/quic/tls.h"
#include "link/quic/udp_io.h"

namespace tessary::link::quic {

struct ConnImpl;

struct Endpoint::Impl : std::enable_shared_from_this<Endpoint::Impl> {
  boost::asio::any_io_executor ex;
  std::shared_ptr<UdpSocket> socket;
  std::unique_ptr<DatagramOut> out;      // sends on `socket`
  boost::asio::ip::udp::socket watch;  // a duplicate of the socket's descriptor, for readiness
  bool v6 = false;
  sockaddr_storage local{};
  socklen_t local_len = 0;

  rt::WakeMutex mu;
  bool closed = false;
  bool gso = true;
  std::shared_ptr<ServerState> server;
  std::unordered_map<std::string, std::shared_ptr<ConnImpl>> by_cid;
  std::set<std::shared_ptr<ConnImpl>> conns;
  Door door;                         // the server role's slots, by address
  std::size_t handshaking_peak = 0;  // since memory was last given back
  ServerLimits limits;  // of the last listen(); kept for connections accepted before stop_listening()
  std::array<std::uint8_t, 32> token_secret{};
  std::size_t retries_sent = 0, refused = 0, refused_full = 0, given_up = 0, put_off = 0;
  // Clients put off once, by the destination connection ID of their Initial (which its repeats
  // keep): the next time they find no slot they are refused, so that a client at a door that
  // stays full learns it a second later, not at its handshake limit. The oldest are forgotten.
  std::deque<std::string> put_off_order;
  std::set<std::string> put_off_ids;
  std::deque<std::shared_ptr<ConnImpl>> accepted;
  rt::WaitList accept_waiters;
  // Attempts held for judging: their first Initial, until taken. `undecided` has the client's
  // first destination connection ID of every attempt not yet refused or accepted, so that
  // repeated Initials don't count as new attempts.
  struct HeldAttempt {
    Bytes initial;
    sockaddr_storage from{};
    socklen_t fromlen = 0;
    std::string key;
  };
  std::deque<HeldAttempt> held;
  std::set<std::string> undecided;
  rt::WaitList attempt_waiters;
  std::set<std::shared_ptr<ConnImpl>> touched;  // to flush after a receive batch
  bool waiting_writable = false;
  std::set<std::shared_ptr<ConnImpl>> blocked;  // waiting for the socket to take packets
  Bytes tx_buf;  // packets being written; shared, as every write holds the mutex
  // watch_received(): stream bytes still to come before `received_alarm` is called.
  std::uint64_t received_left = 0;
  std::function<void()> received_alarm;

  void note_received(std::size_t len) {
    if (received_left == 0) return;
    received_left -= std::min<std::uint64_t>(received_left, len);
    if (received_left == 0 && received_alarm) received_alarm();
  }

  explicit Impl(boost::asio::any_io_executor e) : ex(e), watch(e) {}

  void start_receiving();
  boost::asio::awaitable<void> receive_loop(std::shared_ptr<Impl> self);
  void handle_packet(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from, socklen_t fromlen);
  // A client's first Initial: refused, retried, held, or a new server connection (returned).
  // `judged`: a held attempt that was accepted, so it is not held again.
  std::shared_ptr<ConnImpl> admit(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from,
                                  socklen_t fromlen, bool judged);
  void hold(const ngtcp2_pkt_hd& hd, const std::uint8_t* data, std::size_t len, const sockaddr_storage& from,
            socklen_t fromlen);
  void flush_touched();
  // Sends `len` bytes of packets of `seg` bytes each (the last may be shorter) to `to`. False when
  // the socket is full (EAGAIN): the caller keeps the packets.
  bool send_packets(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len, std::size_t seg);
  void wait_writable();
  void send_version_negotiation(const ngtcp2_version_cid& vc, const sockaddr_storage& to, socklen_t tolen);
  void send_retry(const ngtcp2_pkt_hd& hd, const sockaddr_storage& to, socklen_t tolen);
  void refuse_initial(const ngtcp2_pkt_hd& hd, const sockaddr_storage& to, socklen_t tolen, std::string_view why);

  void handshake_ended();
  // Forgets a handshake in progress without a word, its slot given to a newcomer.
  void give_up(ConnImpl& c);
  // Retires the oldest closing server connections beyond the bound.
  void bound_closing();
  // True the first time the client of `dcid` is put off.
  bool first_put_off(const ngtcp2_cid& dcid);
  void close_all(std::uint64_t code, std::string_view reason);
};

}  // namespace tessary::link::quic
