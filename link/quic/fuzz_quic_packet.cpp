// Any bytes, fed to a listening endpoint as one received UDP packet, are refused or handled:
// never a crash, a leak or a reply that loops.

#include <cstddef>
#include <cstdint>

#include <boost/asio/io_context.hpp>

#include "link/quic/endpoint.h"

using namespace tessary::link::quic;

namespace {

struct Fixture {
  boost::asio::io_context io;
  std::shared_ptr<Endpoint> server;
  Address from{tessary::proto::IpAddr::v4(127, 0, 0, 1), 9};  // the discard port: replies go nowhere
  Fixture() {
    auto cert = generate_self_signed("tessary");
    server = *Endpoint::create(io.get_executor(),
                               *UdpSocket::bind(Address{tessary::proto::IpAddr::v4(127, 0, 0, 1), 0}));
    ServerConfig sc;
    sc.identity = cert->identity;
    sc.alpn = {"tessary/1"};
    (void)server->listen(sc);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  f.server->inject_packet({data, size}, f.from);
  f.io.poll();
  return 0;
}
