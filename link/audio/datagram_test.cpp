/*
 * Checks the packing and unpacking of audio datagrams against bodies built by hand. Packets are
 * made with chosen lengths and order fields, and bodies are compared whole or by their entry
 * lengths. History and receive state carry over from call to call, so the order of calls within a
 * test is part of what it checks; the table-driven cases start each time from fresh ones.
 */
#include "link/audio/datagram.h"

#include <cstring>

#include <gtest/gtest.h>

namespace tessary::link {
namespace {

using Buf = std::vector<std::uint8_t>;

// An audio media record of `len` bytes (header included) with the given order fields.
AudioPacket packet(std::size_t len, std::uint64_t t = 0, std::uint32_t seq = 0, bool first = false, std::uint8_t kind = 3) {
  // Below 24 bytes no header is written and the filling stays, so `is_audio_packet` refuses the
  // packet: it is under 4 bytes, or its header length reads as 0xAB = 171, past its size.
  auto b = std::make_shared<Buf>(len, 0xAB);
  if (len >= 24) {
    (*b)[0] = kind;
    (*b)[1] = first ? 1 : 0;
    (*b)[3] = 24;
    std::memcpy(b->data() + 4, &seq, 4);
    std::memcpy(b->data() + 16, &t, 8);
  }
  return AudioPacket::whole(std::move(b));
}

// The entry lengths of a body, in order.
std::vector<std::size_t> entry_sizes(const Buf& body) {
  std::vector<std::size_t> out;
  // Lengths are taken as they stand, so this is for well-framed bodies.
  for (std::size_t at = 0; at + 4 <= body.size();) {
    std::uint32_t l;
    std::memcpy(&l, body.data() + at, 4);
    out.push_back(l);
    at += 4 + l;
  }
  return out;
}

// Applies no limit on size or kind, so tests can also build bodies that packing would not make.
Buf body_of(std::initializer_list<AudioPacket> ps) {
  Buf b;
  for (const auto& p : ps) {
    std::uint32_t l = static_cast<std::uint32_t>(p.bytes.size());
    b.insert(b.end(), reinterpret_cast<std::uint8_t*>(&l), reinterpret_cast<std::uint8_t*>(&l) + 4);
    b.insert(b.end(), p.bytes.begin(), p.bytes.end());
  }
  return b;
}

TEST(PackAudioDatagram, CarriesRecentPacketsOldestFirst) {
  AudioHistory h;
  auto a = packet(264, 1), b = packet(264, 2), c = packet(264, 3);
  // Each entry costs its 4-byte length too: 264 + 4 = 268, and two make 536.
  EXPECT_EQ(pack_audio_datagram(h, a)->size(), 268u);
  EXPECT_EQ(pack_audio_datagram(h, b)->size(), 536u);
  Buf third = *pack_audio_datagram(h, c);
  EXPECT_EQ(third, body_of({a, b, c}));
  // The history keeps two packets, so the fourth datagram drops the first.
  EXPECT_EQ(*pack_audio_datagram(h, packet(264, 4)), body_of({b, c, packet(264, 4)}));
  // The history shares the caller's buffers.
  EXPECT_EQ(h.recent[1].bytes.data(), c.bytes.data());
}

// A next packet of 400 bytes leaves room for 563. The 500-byte one fits with its length and leaves
// 59, too little for 100; the 600-byte one needs 604, which ends the walk although the 100-byte
// one behind it would fit.
TEST(PackAudioDatagram, RoomAndLimits) {
  struct Case {
    const char* what;
    std::vector<std::size_t> history;  // packed first, oldest first
    std::size_t next;
    bool first;
    std::optional<std::vector<std::size_t>> entries;  // nothing: not packed
  } cases[] = {
      {"largest packet alone", {}, 963, false, std::vector<std::size_t>{963}},
      {"one byte too many", {}, 964, false, std::nullopt},
      {"skips the one that doesn't fit", {100, 500}, 400, false, std::vector<std::size_t>{500, 400}},
      {"stops at the first that doesn't fit", {100, 600}, 400, false, std::vector<std::size_t>{400}},
      {"a new stream goes alone", {100, 100}, 100, true, std::vector<std::size_t>{100}},
      {"a malformed packet goes alone", {100, 100}, 3, false, std::vector<std::size_t>{3}},
  };
  for (const auto& c : cases) {
    AudioHistory h;
    std::uint64_t t = 0;
    // A refused packet would leave the history shorter than the case says, so the test stops here.
    for (auto len : c.history) ASSERT_TRUE(pack_audio_datagram(h, packet(len, ++t)));
    auto body = pack_audio_datagram(h, packet(c.next, ++t, 0, c.first));
    ASSERT_EQ(body.has_value(), c.entries.has_value()) << c.what;
    if (body) { EXPECT_EQ(entry_sizes(*body), *c.entries) << c.what; }
  }
  // 500 + 400: a 908-byte body.
  AudioHistory h;
  pack_audio_datagram(h, packet(100));
  pack_audio_datagram(h, packet(500));
  EXPECT_EQ(pack_audio_datagram(h, packet(400))->size(), 908u);
}

// The size check comes after the clearing: an ordinary packet of 964 bytes leaves the history
// alone, while one that starts a stream empties it and is still refused.
TEST(PackAudioDatagram, TooLargeKeepsHistoryUnlessItStartsAStream) {
  AudioHistory h;
  pack_audio_datagram(h, packet(100, 1));
  EXPECT_FALSE(pack_audio_datagram(h, packet(964, 2)));
  EXPECT_EQ(h.count, 1u);
  EXPECT_EQ(entry_sizes(*pack_audio_datagram(h, packet(100, 3))), (std::vector<std::size_t>{100, 100}));
  EXPECT_FALSE(pack_audio_datagram(h, packet(964, 4, 0, true)));
  EXPECT_EQ(h.count, 0u);
}

TEST(UnpackAudioDatagram, PassesEachPacketOnceInOrder) {
  AudioReceiveState st;
  std::deque<Buf> out;
  Buf body = body_of({packet(30, 1), packet(30, 2), packet(30, 3)});
  // Three packets pass, but the third is the body's last entry, so two count as recovered.
  EXPECT_EQ(unpack_audio_datagram(st, body, out), 2u);
  ASSERT_EQ(out.size(), 3u);
  auto third = packet(30, 3);
  EXPECT_EQ(out[2], Buf(third.bytes.begin(), third.bytes.end()));
  // The same body again gives nothing: its last packet ties on time and number, and a tie isn't
  // newer.
  EXPECT_EQ(unpack_audio_datagram(st, body, out), 0u);
  EXPECT_EQ(out.size(), 3u);
  // Only the new last entry of an overlapping datagram is passed on, and it doesn't count.
  EXPECT_EQ(unpack_audio_datagram(st, body_of({packet(30, 2), packet(30, 3), packet(30, 4)}), out), 0u);
  EXPECT_EQ(out.size(), 4u);
  // A lost datagram's packet comes back from the next one's copies.
  EXPECT_EQ(unpack_audio_datagram(st, body_of({packet(30, 5), packet(30, 6)}), out), 1u);
  EXPECT_EQ(out.size(), 6u);
}

// At the same capture time the number decides by signed difference from 0xFFFFFFFF: 0 gives 1 and
// is newer, while 0x7FFFFFFF gives 0x80000000, which is negative and so older.
TEST(UnpackAudioDatagram, OrderWrapsSequenceNumbersOnly) {
  struct Case {
    std::uint64_t t;
    std::uint32_t seq;
    bool newer;
  } cases[] = {
      {1000, 0, true},           // sequence numbers wrap
      {1000, 0xFFFFFFFF, false},  // the same packet
      {999, 5, false},           // earlier capture time, whatever the number
      {1001, 0x80000000, true},  // a later capture time decides
      {1000, 0x7FFFFFFF, false},  // half the circle back
  };
  for (const auto& c : cases) {
    AudioReceiveState st{AudioReceiveState::Last{1000, 0xFFFFFFFF}};
    std::deque<Buf> out;
    // 24 bytes, a header with no sound after it, is the shortest packet that is accepted.
    unpack_audio_datagram(st, body_of({packet(24, c.t, c.seq)}), out);
    EXPECT_EQ(out.size(), c.newer ? 1u : 0u) << c.t << " " << c.seq;
  }
}

TEST(UnpackAudioDatagram, MalformedBodiesPassNothing) {
  Buf good = body_of({packet(30, 1)});
  // All 964 bytes are present, so only the size limit can refuse this body.
  Buf big(4 + 964, 0);
  big[0] = 0xC4, big[1] = 0x03;  // 964
  Buf beyond = good;
  // The entry claims 40 bytes where 30 follow.
  beyond[0] = 40;
  std::vector<Buf> bad = {{}, big, beyond};
  // One to three bytes can't hold a length, and the good packet before them must not pass either.
  // Four zero bytes would be a well-framed empty entry.
  for (std::size_t tail = 1; tail <= 3; ++tail) {
    Buf b = good;
    b.resize(b.size() + tail, 0);
    bad.push_back(b);
  }
  for (const auto& b : bad) {
    AudioReceiveState st;
    std::deque<Buf> out;
    EXPECT_EQ(unpack_audio_datagram(st, b, out), 0u);
    EXPECT_TRUE(out.empty()) << b.size();
    EXPECT_FALSE(st.last);
  }
}

TEST(UnpackAudioDatagram, SkipsEntriesThatArentAudio) {
  AudioReceiveState st;
  std::deque<Buf> out;
  Buf body = body_of({packet(30, 1), packet(0), packet(30, 2, 0, false, 1), packet(30, 3)});
  // The empty entry and the one of kind 1 are stepped over without touching the state. Packets 1
  // and 3 pass, and only the first counts as recovered.
  EXPECT_EQ(unpack_audio_datagram(st, body, out), 1u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(st.last->capture_us, 3u);
}

TEST(AudioPacket, LengthPrefixIsSkippedNotCopied) {
  // The prefix says 30 though 4 bytes follow: it is skipped without being compared with the
  // buffer's size.
  auto rec = std::make_shared<Buf>(Buf{30, 0, 0, 0, 3, 0, 0, 24});
  auto p = AudioPacket::after_length_prefix(rec);
  EXPECT_EQ(p.bytes.data(), rec->data() + 4);
  EXPECT_EQ(p.bytes.size(), 4u);
  EXPECT_TRUE(AudioPacket::after_length_prefix(std::make_shared<Buf>(2)).bytes.empty());
}

}  // namespace
}  // namespace tessary::link
