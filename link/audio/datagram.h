#pragma once
// Audio datagrams: sound travels as Opus packets in unreliable datagrams that are never sent
// again. Each datagram repeats the packets sent just before its newest one, as far as they fit,
// so that a lost datagram's packet usually arrives in the next. The body is a run of entries,
// each a u32 little-endian length and one packet (a media record without its length prefix).
// The same code packs the host's system sound and the controller's microphone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tessary::link {

// The largest packet a datagram carries, and the largest body that packing makes.
inline constexpr std::size_t kMaxAudioPacket = 963;
inline constexpr std::size_t kMaxAudioBody = kMaxAudioPacket + 4;
inline constexpr std::size_t kAudioHistory = 2;

// One packet, shared with whoever made it: the history keeps a reference, never a copy.
struct AudioPacket {
  std::shared_ptr<const std::vector<std::uint8_t>> owner;
  std::span<const std::uint8_t> bytes;

  static AudioPacket whole(std::shared_ptr<const std::vector<std::uint8_t>> buf);
  // A media record as the audio queue holds it: the u32 length prefix is skipped, not copied.
  // A buffer shorter than the prefix gives an empty packet.
  static AudioPacket after_length_prefix(std::shared_ptr<const std::vector<std::uint8_t>> buf);
};

// The sender's recent packets, newest first. One per stream; used by one task only.
struct AudioHistory {
  std::array<AudioPacket, kAudioHistory> recent{};
  std::size_t count = 0;
  void clear() { count = 0, recent = {}; }
};

// The last packet the receiver passed on; empty until the first.
struct AudioReceiveState {
  struct Last {
    std::uint64_t capture_us = 0;
    std::uint32_t seq = 0;
  };
  std::optional<Last> last;
};

// At least 4 bytes, header length within 24..size, kind 3.
bool is_audio_packet(std::span<const std::uint8_t> p);

// The datagram body for `packet`, with as many of the packets before it as fit; nothing when
// the packet passes kMaxAudioPacket (it is then dropped and not remembered). A malformed packet
// or one that starts a new stream is packed alone.
std::optional<std::vector<std::uint8_t>> pack_audio_datagram(AudioHistory& history, AudioPacket packet);

// Appends to `out`, in order, every packet of `body` newer than the last one passed on, each in
// a buffer of its own. Returns how many of those were not the body's last entry (recovered from
// the redundant copies). A body whose framing is broken passes on nothing.
std::uint32_t unpack_audio_datagram(AudioReceiveState& state, std::span<const std::uint8_t> body,
                                    std::deque<std::vector<std::uint8_t>>& out);

}  // namespace tessary::link
