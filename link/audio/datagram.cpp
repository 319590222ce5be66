/*
 * Packs audio packets into datagram bodies that repeat recent ones, and takes such bodies apart
 * again. Packing reads the caller's history for packets to repeat and then shifts the new one in,
 * while unpacking checks the whole body's framing before it passes on anything newer than the
 * caller's state. Nothing is kept here between calls, so each stream needs its own history or
 * state, used in stream order.
 */
#include "link/audio/datagram.h"

#include <cstring>

#include "base/log.h"

namespace tessary::link {
namespace {

constexpr std::size_t kHeaderLen = 24;

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint64_t le64(const std::uint8_t* p) { return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32; }
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

AudioPacket AudioPacket::whole(std::shared_ptr<const std::vector<std::uint8_t>> buf) {
  // The view is taken before `buf` is moved; moving the pointer leaves the vector where it is, so
  // the view stays valid.
  std::span<const std::uint8_t> s = buf ? std::span<const std::uint8_t>(*buf) : std::span<const std::uint8_t>();
  return AudioPacket{std::move(buf), s};
}

AudioPacket AudioPacket::after_length_prefix(std::shared_ptr<const std::vector<std::uint8_t>> buf) {
  std::span<const std::uint8_t> s;
  if (buf && buf->size() >= 4) s = std::span<const std::uint8_t>(*buf).subspan(4);
  return AudioPacket{std::move(buf), s};
}

bool is_audio_packet(std::span<const std::uint8_t> p) {
  // The 24-byte minimum also lets unpacking read the fields at 4 and 16 without another check.
  return p.size() >= 4 && p[3] >= kHeaderLen && p[3] <= p.size() && p[0] == 3;
}

std::optional<std::vector<std::uint8_t>> pack_audio_datagram(AudioHistory& history, AudioPacket packet) {
  const auto& pk = packet.bytes;
  // A new stream never carries the end of the one before it.
  if (!is_audio_packet(pk) || (pk[1] & 1) != 0) history.clear();
  if (pk.size() > kMaxAudioPacket) return std::nullopt;

  // Older packets ride along while they fit; the first that doesn't ends the walk.
  std::size_t room = kMaxAudioPacket - pk.size();
  std::size_t taken = 0;
  // With 400 new bytes, room is 563: a 500-byte packet takes 504 and leaves 59, so a 100-byte one
  // before it stays out.
  while (taken < history.count && room >= history.recent[taken].bytes.size() + 4) {
    room -= history.recent[taken].bytes.size() + 4;
    ++taken;
  }

  // Taking the unused room off the largest body gives the exact size: 967 - 59 = 908 there.
  std::vector<std::uint8_t> body(kMaxAudioBody - room);
  std::uint8_t* w = body.data();
  auto put = [&](std::span<const std::uint8_t> p) {
    put32(w, static_cast<std::uint32_t>(p.size()));
    if (!p.empty()) std::memcpy(w + 4, p.data(), p.size());
    w += 4 + p.size();
  };
  for (std::size_t i = taken; i-- > 0;) put(history.recent[i].bytes);
  put(pk);

  for (std::size_t i = kAudioHistory - 1; i > 0; --i) history.recent[i] = std::move(history.recent[i - 1]);
  history.recent[0] = std::move(packet);
  if (history.count < kAudioHistory) ++history.count;
  return body;
}

std::uint32_t unpack_audio_datagram(AudioReceiveState& state, std::span<const std::uint8_t> body,
                                    std::deque<std::vector<std::uint8_t>>& out) {
  // Framing first: a broken datagram gives nothing, not even the entries before the fault.
  std::size_t n = 0;
  bool ok = !body.empty();
  for (std::size_t at = 0; ok && at < body.size(); ++n) {
    std::uint32_t len = body.size() - at >= 4 ? le32(body.data() + at) : 0;
    // The first test guards the last: on a tail of 1 to 3 bytes the unsigned subtraction of 4
    // would wrap.
    ok = body.size() - at >= 4 && len <= kMaxAudioPacket && body.size() - at - 4 >= len;
    at += 4 + len;
  }
  if (!ok) {
    TLOG_DEBUG("tessary_link::audio", "dropped a malformed audio datagram", log::field("len", body.size()));
    return 0;
  }

  std::uint32_t recovered = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto e = body.subspan(at + 4, le32(body.data() + at));
    at += 4 + e.size();
    if (!is_audio_packet(e)) continue;
    std::uint64_t t = le64(e.data() + 16);
    std::uint32_t seq = le32(e.data() + 4);
    if (state.last) {
      // At equal times the signed difference decides across a wrap: 0 after 0xFFFFFFFF gives 1, so
      // it is newer.
      bool newer = t >= state.last->capture_us &&
                   (t != state.last->capture_us || static_cast<std::int32_t>(seq - state.last->seq) > 0);
      if (!newer) continue;
    }
    state.last = AudioReceiveState::Last{t, seq};
    out.emplace_back(e.begin(), e.end());
    // `n` includes entries that aren't audio, so a packet followed by one of those counts as
    // recovered.
    if (i + 1 != n) ++recovered;
  }
  return recovered;
}

}  // namespace tessary::link
