/*
 * Wraps OpenSSL's EVP calls into the hashes, HMAC, HKDF, X25519 and ChaCha20-Poly1305 that the
 * handshake builds on. Failures take two routes: hashing, HMAC, random bytes and public key
 * derivation abort the process, because their signatures have no room for an error, while HKDF,
 * key agreement and the cipher return one. Hash contexts are kept per thread and the others are
 * made per call, so threads share nothing but the fetched algorithm objects. The cipher functions
 * keep no counter: the caller passes n and must not repeat it under the same key.
 */
#include "link/secure/crypto.h"

#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

namespace tessary::link {

// OPENSSL_cleanse is used because a compiler may drop a plain memset on a buffer that is about to
// die.
void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

namespace crypto {
namespace {

// This deleter and the three after it let unique_ptr release OpenSSL objects on every return path,
// including the early error returns.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Fetched once: implicit fetches by name cost a lock and a lookup on every call.
const EVP_MD* md_blake2s() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}
const EVP_MD* md_sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
const EVP_CIPHER* cipher_chachapoly() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

// Being noreturn, it lets callers go straight on to return their result after the check. Aborting
// keeps a zeroed or half-written digest or key from being used as a real one.
[[noreturn]] void provider_failure(const char* what) {
  // The inputs are always well-formed here; a refusal means the crypto library is broken.
  std::fprintf(stderr, "Tessary: the cryptographic provider failed in %s\n", what);
  std::abort();
}

// Hashes a and b as one stream with no boundary between them: "ab" then "c" gives the same digest
// as "a" then "bc". An empty b adds nothing.
Digest32 digest(const EVP_MD* md, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // One context serves both algorithms, since the init call discards whatever the previous digest
  // left in it.
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Digest32 out{};
  unsigned len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != 32)
    provider_failure("digest");
  return out;
}

// Builds the 12-byte nonce. For n = 258 (0x0102) the bytes are 00 00 00 00 02 01 and then six
// zeros.
void nonce_for(std::uint64_t n, std::uint8_t (&iv)[12]) {
  std::memset(iv, 0, 4);
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

}  // namespace

Digest32 sha256(std::span<const std::uint8_t> data) { return digest(md_sha256(), data, {}); }
Digest32 blake2s(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return digest(md_blake2s(), a, b);
}

Secret32 hmac_blake2s(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> a,
                      std::span<const std::uint8_t> b) {
  // HMAC by hand over the 64-byte block: cheaper than a MAC context per call, and the
  // handshake calls it a few dozen times.
  constexpr std::size_t kBlock = 64;
  // The pads are the key under a fixed XOR and reveal it just as well, so they are held in Secret
  // too.
  Secret<kBlock> ipad, opad;
  for (std::size_t i = 0; i < kBlock; ++i) {
    // The 32-byte key is extended with zeros to the block size, which leaves bytes 32 to 63 as
    // plain 0x36 and 0x5c. It can't exceed the block, so it is never hashed down first.
    std::uint8_t k = i < key.size() ? key[i] : 0;
    ipad.data()[i] = k ^ 0x36;
    opad.data()[i] = k ^ 0x5c;
  }
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Secret32 inner, out;
  unsigned len = 0;
  // Two passes on one context: the inner hash over ipad, a and b must be finished before the
  // second init restarts the context for the hash over opad and the inner result.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md_blake2s(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), ipad.data(), kBlock) != 1 ||
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), inner.data(), &len) != 1 ||
      EVP_DigestInit_ex(ctx.get(), md_blake2s(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), opad.data(), kBlock) != 1 ||
      EVP_DigestUpdate(ctx.get(), inner.data(), 32) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1)
    provider_failure("HMAC-BLAKE2s");
  return out;
}

// Extract and expand run in one derive call. SHA-256 caps the output at 255 * 32 = 8160 bytes;
// asking for more returns an error.
Status hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                   std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return fail("HKDF is not available");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (!ctx) return fail("HKDF failed");
  // An empty salt means HashLen zero bytes (RFC 5869); OpenSSL wants it spelled out.
  static const std::uint8_t zeros[32] = {};
  char digest_name[] = "SHA256";
  // The entries hold pointers and not copies, so digest_name, zeros and the caller's spans must
  // stay alive until the derive call returns.
  OSSL_PARAM params[5];
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0);
  params[1] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                                ikm.size());
  params[2] = salt.empty() ? OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                               const_cast<std::uint8_t*>(zeros), 32)
                           : OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                               const_cast<std::uint8_t*>(salt.data()),
                                                               salt.size());
  params[3] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                                info.size());
  params[4] = OSSL_PARAM_construct_end();
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  // Freed before the result is looked at, so success and failure both release it.
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return fail("HKDF failed");
  return {};
}

void random_bytes(std::span<std::uint8_t> out) {
  if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1) provider_failure("random");
}

// Aborts on failure because any 32 bytes are a usable X25519 private key. len goes in as the
// buffer's capacity and comes back as the length written.
std::array<std::uint8_t, 32> x25519_public(const Secret32& priv) {
  std::unique_ptr<EVP_PKEY, PkeyFree> k(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32));
  std::array<std::uint8_t, 32> pub{};
  std::size_t len = 32;
  if (!k || EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &len) != 1 || len != 32)
    provider_failure("X25519");
  return pub;
}

// The public key comes from the peer, so a bad one is an ordinary error here and must not abort
// the process.
Result<Secret32> x25519(const Secret32& priv, std::span<const std::uint8_t, 32> pub) {
  std::unique_ptr<EVP_PKEY, PkeyFree> mine(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32));
  std::unique_ptr<EVP_PKEY, PkeyFree> theirs(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), 32));
  if (!mine || !theirs) return fail("bad public key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr));
  Secret32 out;
  std::size_t len = 32;
  // OpenSSL refuses an all-zero result, which is what a low-order public key yields.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32)
    return fail("bad public key");
  return out;
}

// `out` must be exactly 16 bytes longer than `plain`: 100 bytes in need 116 out.
Status chachapoly_seal(const Secret32& key, std::uint64_t n, std::span<const std::uint8_t> ad,
                       std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) {
  if (out.size() != plain.size() + 16) return fail("encryption failed");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::uint8_t iv[12];
  nonce_for(n, iv);
  int len = 0;
  // Order matters: key and nonce, then the associated data (a null output marks it as such), then
  // the plaintext. The final call adds no bytes for this cipher, but the tag can't be read before
  // it.
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher_chachapoly(), key.data(), iv, nullptr) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      (!plain.empty() &&
       EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + plain.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size()) != 1)
    return fail("encryption failed");
  return {};
}

Status chachapoly_open(const Secret32& key, std::uint64_t n, std::span<const std::uint8_t> ad,
                       std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  if (sealed.size() < 16 || out.size() != sealed.size() - 16) return fail("decryption failed");
  std::size_t m = sealed.size() - 16;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::uint8_t iv[12];
  nonce_for(n, iv);
  std::uint8_t tag[16];
  std::memcpy(tag, sealed.data() + m, 16);
  int len = 0;
  // The tag is compared only in the final call, after the plaintext has been written to `out`.
  bool ok = ctx && EVP_DecryptInit_ex2(ctx.get(), cipher_chachapoly(), key.data(), iv, nullptr) == 1 &&
            (ad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            (m == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(m)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out.data() + m, &len) == 1;
  // `out` may already hold unauthenticated plaintext, so it is cleared before the caller sees the
  // error.
  if (!ok) {
    wipe(out);
    return fail("decryption failed");
  }
  return {};
}

}  // namespace crypto
}  // namespace tessary::link
