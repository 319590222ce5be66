/*
 * Feeds raw bytes to the host message readers: a body read for the control lane must encode to row
 * 0, and a decoded message must round-trip.
 */
#include "proto/fuzz/fuzz_util.h"
#include "proto/host_msg.h"

using namespace tessary::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView body(data, size);
  auto m = read_host_body(body, LaneKind::Control);
  if (m && *m) {
    (void)debug_string(**m);
    EncodedHostFrame f = encode_frame(**m);
    fuzz::require(f.row == 0);
  }
  fuzz::check_round_trip(
      body, [](ByteView b) { return decode_host_msg(b); }, [](const HostMsg& x) { return fuzz::unframed(encode_host_msg(x)); });
  return 0;
}
