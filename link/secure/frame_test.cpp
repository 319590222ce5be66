#include "link/secure/frame.h"

#include <gtest/gtest.h>

#include "link/secure/crypto.h"
#include "link/secure/test_util.h"

namespace tessary::link {
namespace {

constexpr const char* kReplayed = "a session frame was dropped, reordered or replayed";
constexpr const char* kForged = "a session frame failed authentication";

struct Keys {
  Secret32 key;
  Keys() { crypto::random_bytes(key.span()); }
};

// Seals `plain` at a chosen counter.
std::vector<std::uint8_t> sealed_at(const Secret32& key, std::uint64_t counter, std::string_view plain = "x") {
  FrameSealer s(key, counter);
  auto r = host_seal_frame(s, {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
  EXPECT_TRUE(r);
  return *r;
}

std::string open_text(FrameOpener& o, std::vector<std::uint8_t> unit) {
  auto st = open_session_frame(o, unit);
  return st ? std::string("ok") : st.error().to_string();
}

TEST(SessionFrame, LayoutAndRoundTrip) {
  Keys k;
  FrameSealer s(k.key);
  std::vector<std::uint8_t> frame = {3, 0, 0, 0, 0x82, 0x01, 0x80};
  auto sealed = encode_sealed_frame(frame, s);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 4u + 3 + 24);
  EXPECT_EQ((*sealed)[0], 27);
  EXPECT_EQ(sealed_counter(*sealed), 0u);
  EXPECT_EQ(s.counter(), 1u);

  std::vector<std::uint8_t> unit(sealed->begin() + 4, sealed->end());
  FrameOpener o(k.key, ReplayMode::Strict);
  ASSERT_TRUE(open_session_frame(o, unit));
  EXPECT_EQ(unit, std::vector<std::uint8_t>({0x82, 0x01, 0x80}));

  // The controller's confirmation: one byte A0 gives 29 bytes on the lane.
  FrameSealer c(k.key);
  std::vector<std::uint8_t> confirm = {1, 0, 0, 0, 0xa0};
  ASSERT_TRUE(seal_frame(c, confirm));
  EXPECT_EQ(confirm.size(), 29u);
  EXPECT_EQ(confirm[0], 25);

  std::vector<std::uint8_t> short_frame = {1, 0, 0};
  EXPECT_EQ(encode_sealed_frame(short_frame, s).error().to_string(), "not a frame");
  EXPECT_EQ(s.counter(), 1u);
}

TEST(SessionFrame, SharedFrameStaysIntact) {
  Keys k;
  FrameSealer s(k.key);
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 0, 0, 0, 7});
  auto sealed = encode_sealed_frame(shared, s);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 29u);
  EXPECT_EQ(*shared, std::vector<std::uint8_t>({1, 0, 0, 0, 7}));  // other holders still see the plain frame
  // The same bytes as sealing an owned copy in place, and a peer opens it.
  FrameSealer in_place(k.key);
  EXPECT_EQ(*sealed, *encode_sealed_frame(std::vector<std::uint8_t>(*shared), in_place));
  FrameOpener o(k.key, ReplayMode::Strict);
  std::vector<std::uint8_t> unit(sealed->begin() + 4, sealed->end());
  ASSERT_TRUE(open_session_frame(o, unit));
  EXPECT_EQ(unit, std::vector<std::uint8_t>({7}));
  EXPECT_FALSE(encode_sealed_frame(std::shared_ptr<const std::vector<std::uint8_t>>{}, s));
}

TEST(SessionFrame, SealingIntoAReusedBufferGivesTheSameBytes) {
  Keys k;
  FrameSealer copying(k.key), into(k.key);
  // The buffer comes back from a longer frame, then from a shorter one, then empty.
  std::vector<std::uint8_t> out(5000, 0xee);
  for (std::size_t body : {300u, 4000u, 0u, 70000u}) {
    std::vector<std::uint8_t> frame(4 + body, static_cast<std::uint8_t>(body));
    for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(body >> (8 * i));
    auto expected = encode_sealed_frame(frame, copying);
    ASSERT_TRUE(expected);
    ASSERT_TRUE(seal_frame_into(into, frame, out));
    EXPECT_EQ(out, *expected) << body;
  }
  EXPECT_EQ(seal_frame_into(into, std::vector<std::uint8_t>{1, 0, 0}, out).error().to_string(), "not a frame");
  FrameSealer top(k.key, UINT64_MAX);
  EXPECT_EQ(seal_frame_into(top, std::vector<std::uint8_t>{1, 0, 0, 0, 9}, out).error().to_string(),
            "nonce counter exhausted");
  EXPECT_EQ(into.counter(), 4u);
}

TEST(SessionFrame, EmptyPlaintextAndTooShort) {
  Keys k;
  FrameOpener o(k.key, ReplayMode::Strict);
  auto unit = sealed_at(k.key, 0, "");
  ASSERT_EQ(unit.size(), 24u);
  EXPECT_EQ(open_text(o, unit), "ok");
  EXPECT_EQ(open_text(o, std::vector<std::uint8_t>(23)), "a session frame is too short");
}

TEST(SessionFrame, StrictAcceptsOnlyTheNextCounter) {
  Keys k;
  FrameOpener o(k.key, ReplayMode::Strict);
  EXPECT_EQ(open_text(o, sealed_at(k.key, 1)), kReplayed);  // the first must be 0
  EXPECT_EQ(open_text(o, sealed_at(k.key, 0)), "ok");
  EXPECT_EQ(open_text(o, sealed_at(k.key, 0)), kReplayed);  // repeated
  EXPECT_EQ(open_text(o, sealed_at(k.key, 2)), kReplayed);  // skipped
  EXPECT_EQ(o.expected(), 1u);
  EXPECT_EQ(open_text(o, sealed_at(k.key, 1)), "ok");
}

TEST(SessionFrame, WindowEdges) {
  Keys k;
  FrameOpener o(k.key, ReplayMode::Windowed);
  EXPECT_EQ(open_text(o, sealed_at(k.key, 5)), "ok");  // any first counter
  EXPECT_EQ(o.next(), 6u);
  EXPECT_EQ(o.window(), 1u);
  EXPECT_EQ(open_text(o, sealed_at(k.key, 300)), "ok");
  struct Case {
    std::uint64_t counter;
    const char* result;
  };
  const Case cases[] = {
      {200, "ok"},      // d = 99
      {200, kReplayed}, // second copy
      {173, "ok"},      // d = 127, the oldest in the window
      {173, kReplayed},
      {172, kReplayed}, // d = 128, too old
      {300, kReplayed},
      {299, "ok"},
      {5, kReplayed},
  };
  for (const auto& c : cases) EXPECT_EQ(open_text(o, sealed_at(k.key, c.counter)), c.result) << c.counter;
  EXPECT_EQ(o.next(), 301u);

  // A jump of 128 or more clears everything but the new highest counter.
  EXPECT_EQ(open_text(o, sealed_at(k.key, 428)), "ok");
  EXPECT_EQ(o.window(), 1u);
  EXPECT_EQ(open_text(o, sealed_at(k.key, 301)), "ok");  // d = 127 and unseen
  EXPECT_EQ(open_text(o, sealed_at(k.key, 300)), kReplayed);
}

TEST(SessionFrame, ForgedUnitsLeaveTheOpenerUnchanged) {
  Keys k;
  for (ReplayMode mode : {ReplayMode::Strict, ReplayMode::Windowed}) {
    FrameOpener o(k.key, mode);
    auto good = sealed_at(k.key, 0, "payload");
    for (std::size_t at : {std::size_t{0}, good.size() - 24, good.size() - 9}) {  // ciphertext, tag
      auto bad = good;
      bad[at] ^= 0x40;
      EXPECT_EQ(open_text(o, bad), kForged) << at;
      EXPECT_EQ(o.expected(), 0u);
      EXPECT_EQ(o.next(), 0u);
    }
    // A flipped counter byte: the replay check or, when the counter passes, authentication.
    auto moved = good;
    moved[good.size() - 8] ^= 1;
    EXPECT_EQ(open_text(o, moved), mode == ReplayMode::Strict ? kReplayed : kForged);
    // A unit under another key must not move the state, even at a far counter.
    Keys other;
    EXPECT_EQ(open_text(o, sealed_at(other.key, mode == ReplayMode::Strict ? 0 : 1000)), kForged);
    EXPECT_EQ(o.next(), 0u);
    EXPECT_EQ(open_text(o, good), "ok");
  }
}

TEST(SessionFrame, FailedAuthenticationWipesTheBuffer) {
  Keys k;
  FrameOpener o(k.key, ReplayMode::Windowed);
  auto bad = sealed_at(k.key, 3, "secret text");
  bad[20] ^= 1;  // in the tag
  ASSERT_FALSE(open_session_frame(o, bad));
  for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(bad[i], 0) << i;
}

TEST(SessionFrame, CountersNearTheTop) {
  Keys k;
  FrameSealer s(k.key, UINT64_MAX - 1);
  std::vector<std::uint8_t> buf = {1, 2, 3};
  ASSERT_TRUE(seal_session_frame(s, buf, 0));
  EXPECT_EQ(sealed_counter(buf), UINT64_MAX - 1);
  std::vector<std::uint8_t> more = {1};
  auto st = seal_session_frame(s, more, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "nonce counter exhausted");
  EXPECT_EQ(more.size(), 1u);

  FrameOpener w(k.key, ReplayMode::Windowed);
  EXPECT_EQ(open_text(w, buf), "ok");
  EXPECT_EQ(open_text(w, buf), kReplayed);
  // 2^64-1 is never sealed by a correct peer; taking it would saturate the state and let it
  // repeat, so it is refused before decryption.
  auto top = sealed_at(k.key, UINT64_MAX - 1);
  top[top.size() - 8] = 0xff;
  EXPECT_EQ(open_text(w, top), kReplayed);
  FrameOpener strict(k.key, ReplayMode::Strict);
  EXPECT_EQ(open_text(strict, top), kReplayed);
}

}  // namespace
}  // namespace tessary::link
