#pragma once
// Control datagrams: the small unreliable messages of a session. The controller pings,
// acknowledges video records and echoes probes; the host answers pings and probes the path.
// Each is a CBOR [variant index, [fields]] with every integer in its shortest form.

#include <cstdint>
#include <variant>

#include "proto/cbor.h"

namespace tessary::proto {

struct ControllerDatagram {
  struct Ping {
    std::uint64_t t = 0;
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  struct Ack {
    std::uint32_t seq = 0;      // the video record's sequence number
    std::uint64_t arrived = 0;  // microseconds on the controller's clock
    friend bool operator==(const Ack&, const Ack&) = default;
  };
  struct Echo {
    std::uint64_t t = 0;  // the answered Probe's t, unchanged
    friend bool operator==(const Echo&, const Echo&) = default;
  };
  std::variant<Ping, Ack, Echo> v;
  friend bool operator==(const ControllerDatagram&, const ControllerDatagram&) = default;
};

struct HostDatagram {
  struct Pong {
    std::uint64_t t = 0;
    friend bool operator==(const Pong&, const Pong&) = default;
  };
  struct Probe {
    std::uint64_t t = 0;  // microseconds on the host's probe clock
    friend bool operator==(const Probe&, const Probe&) = default;
  };
  std::variant<Pong, Probe> v;
  friend bool operator==(const HostDatagram&, const HostDatagram&) = default;
};

void encode_datagram(Bytes& out, const ControllerDatagram& d);
void encode_datagram(Bytes& out, const HostDatagram& d);

// Only the form the encoders write is accepted: a datagram has one spelling, so nothing but
// that spelling is worth reading. An unknown variant index is the unknown-variant error
// (a newer peer's datagram; the receiver ignores it).
DecodeResult<ControllerDatagram> decode_controller_datagram(ByteView bytes);
DecodeResult<HostDatagram> decode_host_datagram(ByteView bytes);

}  // namespace tessary::proto
