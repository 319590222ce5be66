#pragma once
// Shared checks of the decoder fuzz targets: a decoded message must encode and decode back
// to the same bytes (floats compared by their bytes, so NaN holds too).

#include <algorithm>
#include <cstdlib>

#include "proto/cbor.h"

namespace tessary::proto::fuzz {

inline void require(bool ok) {
  if (!ok) __builtin_trap();
}

inline Bytes unframed(const Bytes& frame) { return Bytes(frame.begin() + 4, frame.end()); }

// encode(decode(x)) is a fixed point of decode-then-encode.
template <class Decode, class Encode>
void check_round_trip(ByteView body, Decode&& decode, Encode&& encode) {
  auto m = decode(body);
  if (!m) return;
  Bytes once = encode(*m);
  auto again = decode(ByteView(once));
  require(again.has_value());
  require(encode(*again) == once);
}

// For formats with one spelling: whatever decodes encodes back to exactly the input.
template <class Decode, class Encode>
void check_exact_round_trip(ByteView in, Decode&& decode, Encode&& encode) {
  auto m = decode(in);
  if (!m) return;
  Bytes out = encode(*m);
  require(out.size() == in.size() && std::equal(out.begin(), out.end(), in.begin()));
}

}  // namespace tessary::proto::fuzz
