#include "proto/datagram.h"
#include "proto/fuzz/fuzz_util.h"

using namespace tessary::proto;

// A datagram's integers may come in any valid width: the re-encoded form is the fixed point.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_round_trip(ByteView(data, size), decode_controller_datagram, [](const auto& d) {
    Bytes out;
    encode_datagram(out, d);
    return out;
  });
  return 0;
}
