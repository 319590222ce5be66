#pragma once
// The few primitives the handshake and the key schedule need, on OpenSSL 3. Everything here
// is synchronous and allocation-light; failures of the provider come back as errors.

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "link/secure/secret.h"

namespace tessary::link::crypto {

using Digest32 = std::array<std::uint8_t, 32>;

Digest32 sha256(std::span<const std::uint8_t> data);
Digest32 blake2s(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {});
// HMAC-BLAKE2s with a 32-byte key over the concatenation a || b.
Secret32 hmac_blake2s(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> a,
                      std::span<const std::uint8_t> b = {});
// RFC 5869 HKDF with SHA-256; `out` receives exactly out.size() bytes.
Status hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                   std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

void random_bytes(std::span<std::uint8_t> out);

// X25519.
std::array<std::uint8_t, 32> x25519_public(const Secret32& priv);
// Fails when the peer's key gives an all-zero shared secret (a low-order point).
Result<Secret32> x25519(const Secret32& priv, std::span<const std::uint8_t, 32> pub);

// ChaCha20-Poly1305 as Noise uses it: 96-bit nonce of four zero bytes and the counter
// little-endian. seal appends the 16-byte tag to `out`; open writes the plaintext to `out`.
Status chachapoly_seal(const Secret32& key, std::uint64_t n, std::span<const std::uint8_t> ad,
                       std::span<const std::uint8_t> plain, std::span<std::uint8_t> out);
Status chachapoly_open(const Secret32& key, std::uint64_t n, std::span<const std::uint8_t> ad,
                       std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

}  // namespace tessary::link::crypto
