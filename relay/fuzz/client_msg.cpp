// The relay reads client messages from anyone who completes a QUIC handshake: a host and a
// controller with a session between them, then the fuzzed frames from either of them or from a
// third client.
#include <cstddef>
#include <cstdint>

#include "relay/dispatch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessary;
  std::uint64_t state = 0;
  relay::Dispatcher d([&state](std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {  // splitmix64: no short cycles
      std::uint64_t z = (state += 0x9e3779b97f4a7c15);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
      z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
      out[i] = static_cast<std::uint8_t>(z ^ (z >> 31));
    }
  });
  proto::SocketAddr a{proto::IpAddr::v4(127, 0, 0, 1), 4000};
  d.hello(1, {0, "host", "os", a});
  d.hello(2, {1, "controller", "os", a});
  d.hello(3, {1, "stranger", "os", a});
  auto reg = proto::encode_client_msg({proto::ClientMsg::Register{std::nullopt, false, false}});
  d.frame(1, {reg.data() + 4, reg.size() - 4}, 0);

  // Input: [sender selector][u16 length][body]...
  std::size_t i = 0;
  std::uint64_t now = 0;
  while (i + 3 <= size) {
    relay::ConnId from = 1 + data[i] % 3;
    std::size_t len = data[i + 1] | std::size_t{data[i + 2]} << 8;
    i += 3;
    if (len > size - i) len = size - i;
    d.frame(from, {data + i, len}, now += 1000);
    i += len;
  }
  for (relay::ConnId c = 1; c <= 3; ++c) d.closed(c);
  if (d.registry().session_count() != 0) __builtin_trap();
  return 0;
}
