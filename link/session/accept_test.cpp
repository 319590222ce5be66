/*
 * Checks frame admission on lanes built around a fresh random key. A fixture seals real records
 * under chosen counters, so the tests can feed frames that are out of order, malformed or forged,
 * and read the outcome from the status text and the lane's buffer. They cover the checks made on
 * opening, the drops that come before decryption, and the lanes that hold frames sealed.
 */
#include "link/session/accept.h"

#include <gtest/gtest.h>

#include "link/secure/crypto.h"
#include "proto/media/media.h"

namespace tessary::link {
namespace {

struct Fixture {
  Secret32 key;
  Fixture() { crypto::random_bytes(key.span()); }

  std::vector<std::uint8_t> sealed(std::uint64_t counter, std::vector<std::uint8_t> plain) const {
    // A new sealer starts at the wanted counter each time, so frames can be made in any order.
    FrameSealer s(key, counter);
    auto r = host_seal_frame(s, plain);
    return *r;
  }
  std::vector<std::uint8_t> video(std::uint64_t counter, bool keyframe = false, std::uint8_t kind = 1,
                                  std::uint8_t hlen = 24) const {
    proto::MediaHeader h;
    h.flags = keyframe ? 1 : 0;
    auto f = proto::build_media_frame(h, std::vector<std::uint8_t>(10, 0x55));
    // The record starts after the four-byte prefix. Kind and header length are overwritten after
    // building, to get records that the checks refuse.
    std::vector<std::uint8_t> rec(f.begin() + 4, f.end());
    rec[0] = kind;
    rec[3] = hlen;
    return sealed(counter, rec);
  }
  LaneMergeState video_lane() const { return LaneMergeState(FrameOpener(key, ReplayMode::Windowed), true); }
  LaneMergeState held_lane() const { return LaneMergeState(FrameOpener(key, ReplayMode::Strict), false); }
};

std::string result(const Status& s) { return s ? "ok" : s.error().to_string(); }

TEST(AcceptVideo, OpensAndChecksTheRecord) {
  Fixture f;
  auto lane = f.video_lane();
  EXPECT_EQ(result(accept_video_packet(lane, 0, f.video(0, true), 11)), "ok");
  ASSERT_EQ(lane.held.size(), 1u);
  const auto& p = lane.held.at(0);
  EXPECT_TRUE(p.keyframe);
  EXPECT_EQ(p.arrival, 11u);
  EXPECT_EQ(p.bytes.size(), 34u);  // opened: header and payload
  EXPECT_EQ(lane.held_bytes, 34u);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> frame;
    const char* result;
  };
  // Each frame has its own counter, since one already held would be dropped as a duplicate and
  // report ok. The record is 34 bytes long, so a header length of 32 fits and 35 doesn't.
  const Case cases[] = {
      {"23 bytes", std::vector<std::uint8_t>(23), "a session frame is too short"},
      {"header length 32", f.video(1, false, 1, 32), "ok"},
      {"header length 20", f.video(2, false, 1, 20), "unexpected packet on the video stream"},
      {"header beyond the record", f.video(3, false, 1, 35), "unexpected packet on the video stream"},
      {"cursor record", f.video(4, false, 2), "unexpected packet on the video stream"},
      {"audio record", f.video(5, false, 3), "unexpected packet on the video stream"},
      {"forged", [&] { auto v = f.video(6); v[3] ^= 1; return v; }(), "a session frame failed authentication"},
  };
  for (const auto& c : cases) EXPECT_EQ(result(accept_video_packet(lane, 0, c.frame, 0)), c.result) << c.what;
}

TEST(AcceptVideo, StaleDuplicateAndReplayedFramesAreDroppedBeforeDecryption) {
  Fixture f;
  auto lane = f.video_lane();
  ASSERT_TRUE(accept_video_packet(lane, 0, f.video(999), 0));
  EXPECT_EQ(lane.opener.next(), 1000u);
  ASSERT_TRUE(accept_video_packet(lane, 1, f.video(872), 0));  // d = 127: still in the window
  EXPECT_EQ(lane.held.size(), 2u);

  // Garbage under a counter that fails the order or replay checks is dropped without being
  // decrypted: it would fail authentication otherwise.
  auto garbage = [](std::uint64_t c) {
    std::vector<std::uint8_t> g(40, 0xee);
    // The counter sits in the last eight bytes, low byte first.
    for (int i = 0; i < 8; ++i) g[32 + i] = static_cast<std::uint8_t>(c >> (8 * i));
    return g;
  };
  // 871 is 128 behind 999, one too far for the window; 999 and 872 are already held.
  for (std::uint64_t c : {std::uint64_t{871}, std::uint64_t{999}, std::uint64_t{872}}) {
    EXPECT_EQ(result(accept_video_packet(lane, 0, garbage(c), 0)), "ok") << c;
  }
  EXPECT_EQ(lane.held.size(), 2u);
  lane.held.erase(999);  // delivered: the window still remembers it
  lane.next = 1000;
  // With next at 1000 the order check alone drops 999, while 1000 passes both checks and so
  // reaches decryption.
  EXPECT_EQ(result(accept_video_packet(lane, 0, garbage(999), 0)), "ok");
  EXPECT_EQ(result(accept_video_packet(lane, 0, garbage(1000), 0)), "a session frame failed authentication");
}

TEST(AcceptVideo, HeldLanesKeepOrderOnTheRelay) {
  Fixture f;
  std::vector<std::uint8_t> body = {0x82, 0x01, 0x80};
  auto lane = f.held_lane();
  EXPECT_EQ(result(accept_video_packet(lane, 0, f.sealed(1, body), 0)), "a session frame was dropped or reordered");
  EXPECT_EQ(result(accept_video_packet(lane, 1, f.sealed(1, body), 0)), "ok");  // direct path: held
  ASSERT_TRUE(lane.held.contains(1));
  EXPECT_FALSE(lane.held.at(1).keyframe);
  // Three body bytes plus 24 of sealing overhead.
  EXPECT_EQ(lane.held_bytes, 27u);
  EXPECT_EQ(result(accept_video_packet(lane, 0, f.sealed(0, body), 0)), "ok");
  EXPECT_EQ(lane.held.size(), 2u);
  // Held lanes don't open on arrival: the bytes stay sealed.
  EXPECT_EQ(lane.held.at(0).bytes, f.sealed(0, body));

  // The hold limit applies to frames ahead of their turn on the direct path.
  lane.held_bytes = kMaxHeldBytes - 26;
  // 27 more bytes on top of the limit minus 26 is one too many; on top of the limit minus 27 they
  // land exactly on it and are kept.
  EXPECT_EQ(result(accept_video_packet(lane, 1, f.sealed(5, body), 0)), "ok");
  EXPECT_FALSE(lane.held.contains(5));
  lane.held_bytes = kMaxHeldBytes - 27;
  EXPECT_EQ(result(accept_video_packet(lane, 1, f.sealed(5, body), 0)), "ok");
  EXPECT_TRUE(lane.held.contains(5));
}

}  // namespace
}  // namespace tessary::link
