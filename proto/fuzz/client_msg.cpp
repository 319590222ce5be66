/*
 * Fuzzes the client message decoder, its debug text and the round trip; the encoder's output is
 * unframed because the decoder takes a bare body.
 */
#include "proto/fuzz/fuzz_util.h"
#include "proto/relay.h"

using namespace tessary::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView body(data, size);
  auto m = decode_client_msg(body);
  if (m) (void)debug_string(*m);
  fuzz::check_round_trip(
      body, [](ByteView b) { return decode_client_msg(b); }, [](const ClientMsg& x) { return fuzz::unframed(encode_client_msg(x)); });
  return 0;
}
