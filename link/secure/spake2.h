#pragma once
// SPAKE2 over the Ed25519 group with 33-byte messages (a side byte, 'A' or 'B', then the
// compressed point) and a 32-byte key: SHA-256 over the hashed password and identities, both
// messages' points and the shared point. The password becomes a scalar through HKDF-SHA256
// read big-endian modulo the group order.

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "link/secure/secret.h"

namespace tessary::link::spake2 {

enum class Side : std::uint8_t { A = 0x41, B = 0x42 };

inline constexpr std::size_t kMessageLen = 33;
using Message = std::array<std::uint8_t, kMessageLen>;

// The password scalar, 32 bytes little-endian, reduced modulo the group order.
Secret32 password_to_scalar(std::span<const std::uint8_t> password);
// The transcript hash that becomes the key (exposed for the compatibility vectors).
Secret32 transcript_key(std::span<const std::uint8_t> password, std::span<const std::uint8_t> id_a,
                        std::span<const std::uint8_t> id_b, std::span<const std::uint8_t, 32> x_point,
                        std::span<const std::uint8_t, 32> y_point, std::span<const std::uint8_t, 32> k_point);

class Exchange {
 public:
  // Draws the secret scalar from 64 bytes of system randomness.
  Exchange(Side side, std::span<const std::uint8_t> password, std::span<const std::uint8_t> id_a,
           std::span<const std::uint8_t> id_b);
  // Same, with a given secret scalar (32 bytes little-endian, already reduced): for vectors.
  Exchange(Side side, std::span<const std::uint8_t> password, std::span<const std::uint8_t> id_a,
           std::span<const std::uint8_t> id_b, const Secret32& scalar);

  const Message& message() const { return msg_; }
  // Takes the peer's message; fails on a wrong length, a wrong side byte or a bad point.
  Result<Secret32> finish(std::span<const std::uint8_t> peer) const;

 private:
  void start();

  Side side_;
  SecretBytes password_;
  std::vector<std::uint8_t> id_a_, id_b_;
  Secret32 scalar_, pw_scalar_;
  Message msg_{};
};

}  // namespace tessary::link::spake2
