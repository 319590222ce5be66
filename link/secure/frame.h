#pragma once
// Session frames: AES-256-GCM sealed in place with a 64-bit counter nonce, and the replay
// check that every receiving key applies before it decrypts anything.
//
// Sealed unit: ciphertext (as long as the plaintext), 16-byte tag, counter u64 LE.
// Nonce: four zero bytes, then the counter LE. No additional data.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "link/secure/secret.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace tessary::link {

enum class ReplayMode : std::uint8_t { Strict = 0, Windowed = 1 };

inline constexpr std::size_t kSealOverhead = 24;  // tag + counter

namespace detail {
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const;
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
}  // namespace detail

class FrameSealer {
 public:
  explicit FrameSealer(const Secret32& key, std::uint64_t counter = 0);
  std::uint64_t counter() const { return counter_; }

 private:
  friend Status seal_session_frame(FrameSealer&, std::vector<std::uint8_t>&, std::size_t);
  friend Status seal_frame_into(FrameSealer&, std::span<const std::uint8_t>, std::vector<std::uint8_t>&);
  detail::CipherCtx ctx_;  // keyed once; each unit only sets its nonce
  std::uint64_t counter_;
};

class FrameOpener {
 public:
  FrameOpener(const Secret32& key, ReplayMode mode);
  ReplayMode mode() const { return mode_; }
  std::uint64_t expected() const { return expected_; }  // Strict
  std::uint64_t next() const { return next_; }          // Windowed
  // Bit k set: counter next - 1 - k was accepted.
  unsigned __int128 window() const { return window_; }
  // Whether `counter` would pass the replay check now (no state changes).
  bool would_accept(std::uint64_t counter) const;

 private:
  friend Status open_session_frame(FrameOpener&, std::vector<std::uint8_t>&);
  detail::CipherCtx ctx_;
  ReplayMode mode_;
  std::uint64_t expected_ = 0;
  std::uint64_t next_ = 0;
  unsigned __int128 window_ = 0;
};

// Seals buf[start..] in place and appends tag and counter.
Status seal_session_frame(FrameSealer& sealer, std::vector<std::uint8_t>& buf, std::size_t start);
// Plain frame (u32 length + body) in, SessionFrame (u32 length + sealed unit) out.
Result<std::vector<std::uint8_t>> encode_sealed_frame(std::vector<std::uint8_t> frame, FrameSealer& sealer);
// The same on a shared frame as the message encoders hand it out. Those frames are const
// objects, so the sealed frame goes into a new buffer (the frame itself is read once, by the
// cipher).
Result<std::vector<std::uint8_t>> encode_sealed_frame(const std::shared_ptr<const std::vector<std::uint8_t>>& frame,
                                                      FrameSealer& sealer);
// The same into `out`, whose bytes and capacity are reused: the frame is read once, by the
// cipher, with no copy before it (large video records).
Status seal_frame_into(FrameSealer& sealer, std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& out);
// A bare sealed unit of `bytes` (the host's verdict).
Result<std::vector<std::uint8_t>> host_seal_frame(FrameSealer& sealer, std::span<const std::uint8_t> bytes);
// Seals a plain frame held in `buf` in place (the controller's confirmation): the prefix
// becomes the sealed length.
Status seal_frame(FrameSealer& sealer, std::vector<std::uint8_t>& buf);
// Checks the counter, authenticates and decrypts in place; on success `buf` holds the plaintext.
Status open_session_frame(FrameOpener& opener, std::vector<std::uint8_t>& buf);

// The counter of a sealed unit (its last 8 bytes); the caller checks the length.
std::uint64_t sealed_counter(std::span<const std::uint8_t> unit);

}  // namespace tessary::link
