/*
 * Fuzzes the direct offer decoder, its debug text and the round trip; a lambda wraps the bytes in
 * the Reader which that decoder needs.
 */
#include "proto/addr.h"
#include "proto/fuzz/fuzz_util.h"

using namespace tessary::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decode = [](ByteView b) {
    Reader r(b);
    return decode_direct_offer(r);
  };
  auto o = decode(ByteView(data, size));
  if (o) (void)debug_string(*o);
  fuzz::check_round_trip(ByteView(data, size), decode, [](const DirectOffer& m) {
    Bytes out;
    Writer w(out);
    encode_direct_offer(w, m);
    return out;
  });
  return 0;
}
