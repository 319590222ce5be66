/*
 * Turns a shared password into a 32-byte key by exchanging one message each way. Constructing an
 * Exchange fixes its secret scalar, and start() then derives the password scalar and builds the
 * outgoing message. finish() removes the peer's blinding, multiplies by the own scalar and hashes
 * the result with both messages through transcript_key(). It changes no state, so a refused
 * message leaves the exchange usable.
 */
#include "link/secure/spake2.h"

#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "link/secure/crypto.h"

namespace tessary::link::spake2 {
namespace {

// The blinding elements M (side A) and N (side B), derived from the seeds "M" and "N" by the
// construction's hash-to-point; kept as constants and checked against the compatibility vectors.
constexpr std::uint8_t kM[32] = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                                 0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                                 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr std::uint8_t kN[32] = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                                 0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                                 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

// The function-local static makes sodium_init run once, even when several threads construct their
// first Exchange together.
void init_sodium() {
  static const int once = sodium_init();
  (void)once;
}

}  // namespace

Secret32 password_to_scalar(std::span<const std::uint8_t> password) {
  static const char info[] = "SPAKE2 pw";
  // 48 bytes keep the bias of the reduction negligible; the number is read big-endian.
  Secret<48> wide;
  // The info string is passed without its terminating zero, as 9 bytes; counting the zero would
  // change the derived scalar.
  auto st = crypto::hkdf_sha256({}, password,
                                {reinterpret_cast<const std::uint8_t*>(info), sizeof info - 1}, wide.span());
  if (!st) std::abort();
  Secret<64> le;  // little-endian, zero-extended to 64 bytes for libsodium's reduction
  // Reverses the byte order: wide byte 47 becomes le byte 0 and wide byte 0 becomes le byte 47.
  // Bytes 48 to 63 stay zero from the constructor.
  for (std::size_t i = 0; i < 48; ++i) le.data()[i] = wide.data()[47 - i];
  Secret32 out;
  crypto_core_ed25519_scalar_reduce(out.data(), le.data());
  return out;
}

// Hashing the password and identities first makes each field 32 bytes, 192 in total, so the
// boundaries are unambiguous: identities "ab" and "c" cannot give the same input as "a" and "bc".
Secret32 transcript_key(std::span<const std::uint8_t> password, std::span<const std::uint8_t> id_a,
                        std::span<const std::uint8_t> id_b, std::span<const std::uint8_t, 32> x_point,
                        std::span<const std::uint8_t, 32> y_point, std::span<const std::uint8_t, 32> k_point) {
  SecretBytes t;
  auto pw = crypto::sha256(password);
  t.append(pw);
  wipe(pw);
  t.append(crypto::sha256(id_a));
  t.append(crypto::sha256(id_b));
  t.append(x_point);
  t.append(y_point);
  t.append(k_point);
  auto key = crypto::sha256(t.span());
  Secret32 out(key);
  wipe(key);
  return out;
}

Exchange::Exchange(Side side, std::span<const std::uint8_t> password, std::span<const std::uint8_t> id_a,
                   std::span<const std::uint8_t> id_b)
    : side_(side), password_(password), id_a_(id_a.begin(), id_a.end()), id_b_(id_b.begin(), id_b.end()) {
  init_sodium();
  Secret<64> wide;
  crypto::random_bytes(wide.span());
  crypto_core_ed25519_scalar_reduce(scalar_.data(), wide.data());
  start();
}

Exchange::Exchange(Side side, std::span<const std::uint8_t> password, std::span<const std::uint8_t> id_a,
                   std::span<const std::uint8_t> id_b, const Secret32& scalar)
    : side_(side), password_(password), id_a_(id_a.begin(), id_a.end()), id_b_(id_b.begin(), id_b.end()),
      scalar_(scalar) {
  init_sodium();
  start();
}

// Needs password_ and scalar_ to be set already. The point sent is scalar * base + password scalar
// * M for side A, or N for side B. The multiplications are unclamped because clamping would alter
// the reduced scalars.
void Exchange::start() {
  pw_scalar_ = password_to_scalar(password_.span());
  Secret32 gx, blind;
  // A zero scalar has probability 2^-252; the base multiplication would refuse it.
  if (crypto_scalarmult_ed25519_base_noclamp(gx.data(), scalar_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(blind.data(), pw_scalar_.data(), side_ == Side::A ? kM : kN) != 0)
    std::abort();
  msg_[0] = static_cast<std::uint8_t>(side_);
  crypto_core_ed25519_add(msg_.data() + 1, gx.data(), blind.data());
}

Result<Secret32> Exchange::finish(std::span<const std::uint8_t> peer) const {
  const Side peer_side = side_ == Side::A ? Side::B : Side::A;
  if (peer.size() != kMessageLen || peer[0] != static_cast<std::uint8_t>(peer_side))
    return fail("bad pairing message");
  const std::uint8_t* point = peer.data() + 1;
  // Besides being on the curve, the point must be canonical, in the main subgroup and not of small
  // order.
  if (crypto_core_ed25519_is_valid_point(point) != 1) return fail("bad pairing message");
  Secret32 unblind, diff, k;
  // For side A, the peer sent y*base + pw*N; subtracting pw*N leaves y*base, and multiplying by x
  // gives x*y*base, which B reaches too. A wrong password leaves a different point and raises no
  // error here.
  if (crypto_scalarmult_ed25519_noclamp(unblind.data(), pw_scalar_.data(), side_ == Side::A ? kN : kM) != 0 ||
      crypto_core_ed25519_sub(diff.data(), point, unblind.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k.data(), scalar_.data(), diff.data()) != 0)
    return fail("bad pairing message");
  std::span<const std::uint8_t, 32> mine(msg_.data() + 1, 32), theirs(point, 32);
  // A's point goes first on both sides, otherwise the two hashes would differ.
  return side_ == Side::A ? transcript_key(password_.span(), id_a_, id_b_, mine, theirs, k.span())
                          : transcript_key(password_.span(), id_a_, id_b_, theirs, mine, k.span());
}

}  // namespace tessary::link::spake2
