// Every handshake record decoder; the first byte picks one.
#include "proto/fuzz/fuzz_util.h"
#include "proto/handshake.h"

using namespace tessary::proto;

// The first byte modulo 5 picks the decoder and the remaining bytes are the record. Each case also
// runs the code that consumes the decoded value, then checks the round trip.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte, and size - 1 would wrap around.
  if (size == 0) return 0;
  ByteView body(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      (void)host_read_init(body);
      fuzz::check_round_trip(body, [](ByteView b) { return decode_handshake_init(b); },
                             [](const HandshakeInit& m) { return encode_handshake_init(m); });
      break;
    case 1: {
      auto r = decode_handshake_reply(body);
      if (r && r->failure) (void)handshake_failure_to_problem(*r->failure, NoisePattern::IK, r->patterns);
      // The reply encoder returns a frame but the decoder takes a body, so the four-byte prefix is
      // dropped first.
      fuzz::check_round_trip(body, [](ByteView b) { return decode_handshake_reply(b); },
                             [](const HandshakeReply& m) { return fuzz::unframed(encode_handshake_reply(m)); });
      break;
    }
    case 2:
      fuzz::check_round_trip(body, [](ByteView b) { return decode_handshake_finish(b); },
                             [](const HandshakeFinish& m) { return fuzz::unframed(encode_handshake_finish(m)); });
      break;
    case 3: {
      auto i = decode_controller_intro(body);
      // The top bit of the selector is the pairing flag: 0x80 is 128, remainder 3, so it arrives
      // here with pairing required, while 0x03 arrives without.
      if (i) (void)host_negotiate(*i, data[0] & 0x80);
      fuzz::check_round_trip(body, [](ByteView b) { return decode_controller_intro(b); },
                             [](const ControllerIntro& m) { return encode_controller_intro(m); });
      break;
    }
    case 4: {
      auto v = decode_host_verdict(body);
      if (v) (void)controller_read_verdict(*v);
      fuzz::check_round_trip(body, [](ByteView b) { return decode_host_verdict(b); },
                             [](const HostVerdict& m) { return encode_host_verdict(m); });
      break;
    }
  }
  return 0;
}
