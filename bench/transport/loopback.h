#pragma once
// A QUIC connection over loopback between two endpoints of one runtime, for benchmarks that
// measure on the real transport.

#include <memory>
#include <utility>

#include "bench/transport/bench_util.h"
#include "link/quic/endpoint.h"

namespace tessary::link::bench {

struct LoopbackPair {
  std::shared_ptr<quic::Endpoint> server, client;  // outlive the connections below
  std::shared_ptr<quic::Connection> sender, receiver;
};

// `queue_bytes`: both datagram queues, so that a receiver that doesn't read yet loses nothing.
inline LoopbackPair connect_loopback(rt::Runtime& runtime, std::size_t queue_bytes = 0) {
  const quic::Address loopback(proto::IpAddr::v4(127, 0, 0, 1), 0);
  auto cert = quic::generate_self_signed("tessary");
  LoopbackPair p;
  p.server = *quic::Endpoint::create(runtime.executor(), *quic::UdpSocket::bind(loopback));
  p.client = *quic::Endpoint::create(runtime.executor(), *quic::UdpSocket::bind(loopback));
  quic::ServerConfig sc{cert->identity, {"tessary/1"}, {}, {}, {}};
  quic::ClientConfig cc;
  cc.server_name = "tessary";
  cc.alpn = {"tessary/1"};
  cc.verify = [](const quic::PeerCertificate&) { return true; };
  if (queue_bytes != 0) {
    sc.transport.datagram_recv_buffer = queue_bytes;
    cc.transport.datagram_send_buffer = queue_bytes;
  }
  (void)p.server->listen(sc);
  auto to = *p.server->local_address();
  std::tie(p.sender, p.receiver) =
      on_strand(runtime, [](auto s, auto c, quic::Address to, quic::ClientConfig cc)
                             -> boost::asio::awaitable<
                                 std::pair<std::shared_ptr<quic::Connection>, std::shared_ptr<quic::Connection>>> {
                               auto mine = co_await c->connect(to, cc);
                               auto theirs = co_await s->accept();
                               co_return std::pair{*mine, *theirs};
                             }(p.server, p.client, to, cc));
  return p;
}

}  // namespace tessary::link::bench
