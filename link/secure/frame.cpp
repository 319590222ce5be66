/*
 * Seals and opens session units with AES-256-GCM; a unit is the ciphertext, a 16-byte tag and the
 * 8-byte little-endian counter that made its nonce. All sealing goes through seal_unit(), which
 * takes the next counter from the sealer, and the functions around it differ in where the output
 * goes and whether a four-byte length stays in front. Opening reads the counter from the unit,
 * checks it against the opener's replay state, decrypts, and moves that state only once the tag
 * has matched.
 */
#include "link/secure/frame.h"

#include <cstring>

#include <openssl/evp.h>

namespace tessary::link {
namespace detail {
void CipherCtxFree::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
}  // namespace detail

namespace {

const EVP_CIPHER* aes256gcm() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}

// The key is set up once here with no nonce; sealing and opening then change only the nonce for
// each unit.
detail::CipherCtx keyed(const Secret32& key, bool encrypt) {
  detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), aes256gcm(), key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1)
    std::abort();  // a 32-byte key can't be refused; a failure here means a broken provider
  return ctx;
}

void nonce(std::uint64_t c, std::uint8_t (&iv)[12]) {
  std::memset(iv, 0, 4);
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(c >> (8 * i));
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// Needs at least eight bytes, or the index wraps; open_session_frame() checks the length before
// calling it.
std::uint64_t sealed_counter(std::span<const std::uint8_t> unit) {
  std::uint64_t c = 0;
  for (int i = 0; i < 8; ++i) c |= std::uint64_t{unit[unit.size() - 8 + i]} << (8 * i);
  return c;
}

// The starting counter must be one this key hasn't sealed with yet, as a repeated GCM nonce breaks
// both secrecy and authentication.
FrameSealer::FrameSealer(const Secret32& key, std::uint64_t counter) : ctx_(keyed(key, true)), counter_(counter) {}

FrameOpener::FrameOpener(const Secret32& key, ReplayMode mode) : ctx_(keyed(key, false)), mode_(mode) {}

bool FrameOpener::would_accept(std::uint64_t c) const {
  // No sealer ever uses 2^64-1, and the saturating state could not tell a second copy of it
  // from the first: refuse it outright.
  if (c == UINT64_MAX) return false;
  // Strict takes exactly the next counter, so a gap is refused as well as a repeat.
  if (mode_ == ReplayMode::Strict) return c == expected_;
  if (c >= next_) return true;
  // Bit d of the window stands for counter next_ - 1 - d. With next_ = 200, counter 72 gives d =
  // 127 and is accepted if its bit is clear; 71 gives 128 and is too old. The range test comes
  // first because shifting by 128 is undefined.
  std::uint64_t d = next_ - 1 - c;
  return d <= 127 && !((window_ >> d) & 1);
}

namespace {

// Seals n bytes from `in` to `out` (the same place or apart) under the sealer's next counter;
// `tail` gets the tag and the counter.
Status seal_unit(EVP_CIPHER_CTX* ctx, std::uint64_t& counter, const std::uint8_t* in, std::uint8_t* out,
                 std::size_t n, std::uint8_t (&tail)[kSealOverhead]) {
  if (counter == UINT64_MAX) return fail("nonce counter exhausted");
  // Advanced before encrypting, so a failed attempt uses up its counter and the nonce is not tried
  // again.
  const std::uint64_t c = counter++;
  std::uint8_t iv[12];
  nonce(c, iv);
  int len = 0;
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr) != 1 ||
      (n > 0 && EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(n)) != 1) ||
      EVP_EncryptFinal_ex(ctx, tail, &len) != 1 || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tail) != 1)
    return fail("encryption failed");
  for (int i = 0; i < 8; ++i) tail[16 + i] = static_cast<std::uint8_t>(c >> (8 * i));
  return {};
}

}  // namespace

// Encrypts in place from `start`, which must not lie past the end. Bytes before it are neither
// encrypted nor authenticated. The tail is appended last because growing the buffer can move it
// and leave p dangling.
Status seal_session_frame(FrameSealer& s, std::vector<std::uint8_t>& buf, std::size_t start) {
  std::uint8_t tail[kSealOverhead];
  std::uint8_t* p = buf.data() + start;
  if (auto st = seal_unit(s.ctx_.get(), s.counter_, p, p, buf.size() - start, tail); !st) return st;
  buf.insert(buf.end(), tail, tail + kSealOverhead);
  return {};
}

// Leaves the source frame unchanged. `frame` must not view `out`, since the resize may move that
// storage.
Status seal_frame_into(FrameSealer& s, std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& out) {
  if (frame.size() < 4) return fail("not a frame");
  const std::size_t n = frame.size() - 4;
  // Only bytes beyond the buffer's old length are zeroed; all of them are overwritten below.
  out.resize(frame.size() + kSealOverhead);
  std::uint8_t tail[kSealOverhead];
  if (auto st = seal_unit(s.ctx_.get(), s.counter_, frame.data() + 4, out.data() + 4, n, tail); !st) return st;
  std::memcpy(out.data() + 4 + n, tail, kSealOverhead);
  put_u32(out.data(), static_cast<std::uint32_t>(n + kSealOverhead));
  return {};
}

Status open_session_frame(FrameOpener& o, std::vector<std::uint8_t>& buf) {
  const std::size_t n = buf.size();
  if (n < kSealOverhead) return fail("a session frame is too short");
  const std::uint64_t c = sealed_counter(buf);
  // Order and replay first: a stale or repeated unit costs no decryption.
  if (!o.would_accept(c)) return fail("a session frame was dropped, reordered or replayed");
  const std::size_t m = n - kSealOverhead;
  std::uint8_t iv[12];
  nonce(c, iv);
  int len = 0;
  std::uint8_t tag[16];
  std::memcpy(tag, buf.data() + m, 16);
  std::uint8_t scratch[16];
  bool ok = EVP_DecryptInit_ex2(o.ctx_.get(), nullptr, nullptr, iv, nullptr) == 1 &&
            (m == 0 || EVP_DecryptUpdate(o.ctx_.get(), buf.data(), &len, buf.data(), static_cast<int>(m)) == 1) &&
            EVP_CIPHER_CTX_ctrl(o.ctx_.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
            EVP_DecryptFinal_ex(o.ctx_.get(), scratch, &len) == 1;  // compares the tag in constant time
  if (!ok) {
    wipe(std::span(buf.data(), m));
    return fail("a session frame failed authentication");
  }
  buf.resize(m);
  // Moving the state only now matters: a damaged unit with a high counter would otherwise push the
  // window forward and get genuine units refused.
  if (o.mode_ == ReplayMode::Strict) {
    o.expected_ = c == UINT64_MAX ? c : c + 1;
  } else if (c < o.next_) {
    o.window_ |= static_cast<unsigned __int128>(1) << (o.next_ - 1 - c);
  } else {
    // With next_ = 10 and c = 12 the shift is 3: counter 9 moves from bit 0 to bit 3, bits 1 and 2
    // stay clear for 11 and 10, bit 0 marks 12, and next_ becomes 13.
    const std::uint64_t shift = c - o.next_ + 1;
    o.window_ = (shift >= 128 ? 0 : o.window_ << shift) | 1;
    o.next_ = c == UINT64_MAX ? c : c + 1;
  }
  return {};
}

Result<std::vector<std::uint8_t>> encode_sealed_frame(std::vector<std::uint8_t> frame, FrameSealer& sealer) {
  // Room for the tail is reserved up front, so appending it doesn't reallocate.
  if (frame.capacity() < frame.size() + kSealOverhead) frame.reserve(frame.size() + kSealOverhead);
  if (auto st = seal_frame(sealer, frame); !st) return fail(st.error());
  return frame;
}

Result<std::vector<std::uint8_t>> encode_sealed_frame(const std::shared_ptr<const std::vector<std::uint8_t>>& frame,
                                                      FrameSealer& sealer) {
  if (!frame) return fail("not a frame");
  // The cipher reads the shared frame and writes the new buffer: no copy of the frame first.
  std::vector<std::uint8_t> out;
  if (auto st = seal_frame_into(sealer, *frame, out); !st) return fail(st.error());
  return out;
}

// Seals the bytes from offset 0 and returns the bare unit, with no length in front.
Result<std::vector<std::uint8_t>> host_seal_frame(FrameSealer& sealer, std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> buf;
  buf.reserve(bytes.size() + kSealOverhead);
  buf.assign(bytes.begin(), bytes.end());
  if (auto st = seal_session_frame(sealer, buf, 0); !st) return fail(st.error());
  return buf;
}

Status seal_frame(FrameSealer& sealer, std::vector<std::uint8_t>& buf) {
  if (buf.size() < 4) return fail("not a frame");
  if (auto st = seal_session_frame(sealer, buf, 4); !st) return st;
  // Written after sealing, because the length must count the tag and counter: a 5-byte frame grows
  // to 29 bytes and its prefix becomes 25.
  put_u32(buf.data(), static_cast<std::uint32_t>(buf.size() - 4));
  return {};
}

}  // namespace tessary::link
