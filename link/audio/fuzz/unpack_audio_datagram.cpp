// Any datagram body: unpacking never reads past it, passes on only well-formed packets in order,
// and whatever packing makes unpacks to the packets that went in.
#include <cstdlib>
#include <cstring>

#include "link/audio/datagram.h"

using namespace tessary::link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  AudioReceiveState st;
  std::deque<std::vector<std::uint8_t>> out;
  std::uint32_t recovered = unpack_audio_datagram(st, in, out);
  if (recovered > out.size() || (out.empty() && recovered != 0)) std::abort();
  for (const auto& p : out)
    if (!is_audio_packet(p)) std::abort();

  // The input again, cut into packets by its first bytes, through the packer and back.
  AudioHistory h;
  AudioReceiveState rx;
  std::uint64_t t = 0;
  for (std::size_t at = 0; at + 1 < size;) {
    std::size_t len = std::min<std::size_t>(size - at - 1, data[at] * 5u);
    ++at;
    auto buf = std::make_shared<std::vector<std::uint8_t>>(data + at, data + at + len);
    at += len;
    bool audio = buf->size() >= 24;
    if (audio) {
      (*buf)[0] = 3;
      (*buf)[3] = 24;
      ++t;
      std::memcpy(buf->data() + 16, &t, 8);
    }
    auto copy = *buf;
    auto body = pack_audio_datagram(h, AudioPacket::whole(buf));
    if (!body) {
      if (copy.size() <= kMaxAudioPacket) std::abort();
      continue;
    }
    if (body->size() > kMaxAudioBody) std::abort();
    std::deque<std::vector<std::uint8_t>> got;
    unpack_audio_datagram(rx, *body, got);
    // A well-formed packet newer than everything before always comes out, and last.
    if (audio && (got.empty() || got.back() != copy)) std::abort();
  }
  return 0;
}
