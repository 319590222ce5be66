/*
 * Feeds one body to the controller message reader as each of two lanes, compares the outcomes,
 * then checks the decode and encode round trip.
 */
#include "proto/controller_msg.h"
#include "proto/fuzz/fuzz_util.h"

using namespace tessary::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView body(data, size);
  // The readers of both lanes, each keeping one message as the host's streams task does.
  static ControllerMsg control, bulk;
  auto c = read_controller_body(body, LaneKind::Control, control);
  auto b = read_controller_body(body, LaneKind::Bulk, bulk);
  // When both lanes refuse a body, their errors must agree unless one is the wrong-lane error,
  // whose text repeats kWrongLane.
  fuzz::require(c.has_value() || b.has_value() || c.error().to_string() == b.error().to_string() ||
                c.error().to_string() == "a message on the wrong lane" ||
                b.error().to_string() == "a message on the wrong lane");
  if (c && *c) (void)debug_string(control);
  fuzz::check_round_trip(
      body, [](ByteView b) { return decode_controller_msg(b); }, [](const ControllerMsg& x) { return fuzz::unframed(encode_controller_msg(x)); });
  return 0;
}
