/*
 * Pins the handshake records to exact bytes and checks the decisions built on them. The record
 * tests encode values, compare them with hex strings and decode them back, then feed hand-written
 * bytes for unusual but accepted forms, missing keys and the size limit. The negotiation tests
 * pass verdicts from the host side to the controller side and compare the resulting problems or
 * texts. Each test builds its own values, so their order doesn't matter.
 */
#include "proto/handshake.h"

#include <gtest/gtest.h>

#include "proto/testing/memory_stream.h"

namespace tessary::proto {
namespace {

using testing::hex_bytes;

TEST(HandshakeRecords, RoundTripsAndKeyOrder) {
  // A length of 33 is over the 23 that fits in a CBOR head byte, so the pairing needs the 58 head
  // checked below.
  HandshakeInit init{NoisePattern::XXpsk3, Bytes(33, 7), Bytes{1, 2, 3}};
  Bytes ib = encode_handshake_init(init);
  EXPECT_EQ(Bytes(ib.begin(), ib.begin() + 5), hex_bytes("A3 00 02 01 58"));
  EXPECT_EQ(*decode_handshake_init(ib), init);
  EXPECT_EQ(encode_handshake_init(HandshakeInit{NoisePattern::IK, std::nullopt, {9}}), hex_bytes("A2 00 00 02 41 09"));

  HandshakeReply reply{std::nullopt, Bytes(33, 2), Bytes{5}, Bytes{6, 6}, std::nullopt};
  Bytes rf = encode_handshake_reply(reply);
  // The encoder returns a frame, so the four-byte length prefix is skipped before decoding.
  EXPECT_EQ(*decode_handshake_reply(ByteView(rf).subspan(4)), reply);
  // The prefix is little-endian and counts the eight body bytes; 83 00 01 02 is the pattern list
  // under key 4.
  EXPECT_EQ(encode_handshake_reply(failure_reply(HandshakeFailure::Unsupported)),
            hex_bytes("08 00 00 00 A2 00 00 04 83 00 01 02"));
  EXPECT_EQ(encode_handshake_reply(failure_reply(HandshakeFailure::Malformed)), hex_bytes("03 00 00 00 A1 00 04"));

  Bytes ff = encode_handshake_finish(HandshakeFinish{{1, 2}});
  EXPECT_EQ(ff, hex_bytes("04 00 00 00 81 42 01 02"));
  // The array has a second element, a map, which the decoder must pass over.
  EXPECT_EQ(decode_handshake_finish(hex_bytes("82 42 01 02 A1 00 00"))->noise, (Bytes{1, 2}));

  // Normalising raises fps from 0 to 1 and the bitrate from 50 to 100, seen in the encoded
  // settings as 01 and 18 64.
  ControllerIntro intro{1, 1, 3, "tech", "Linux", normalized(QualitySettings{0, 50, 0, true, Codec(9), VideoPriority(4)}), true};
  EXPECT_EQ(intro.settings.fps, 1);
  EXPECT_EQ(intro.settings.bitrate_kbps, 100u);
  Bytes cb = encode_controller_intro(intro);
  EXPECT_EQ(cb, hex_bytes("A7 00 01 01 01 02 03 03 64 74 65 63 68 04 65 4C 69 6E 75 78 05 85 01 18 64 00 F5 00 06 F5"));
  EXPECT_EQ(*decode_controller_intro(cb), intro);

  HostVerdict ok{1, 3, std::nullopt, 1, 1};
  EXPECT_EQ(encode_host_verdict(ok), hex_bytes("A4 00 01 01 03 03 01 04 01"));
  EXPECT_EQ(*decode_host_verdict(encode_host_verdict(ok)), ok);
  // Key 0 goes and key 2 comes, so the map still has four entries.
  HostVerdict refused{std::nullopt, 3, HandshakeRefusal::PairingRequired, 1, 1};
  EXPECT_EQ(encode_host_verdict(refused), hex_bytes("A4 01 03 02 01 03 01 04 01"));
}

TEST(HandshakeRecords, KeyedReadersAcceptAnyOrderUnknownKeysAndIndefiniteMaps) {
  // Keys reversed, an unknown key holding a map, an indefinite outer map.
  auto v = decode_host_verdict(hex_bytes("BF 04 01 03 01 09 A1 01 82 01 02 01 03 00 01 FF"));
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(*v, (HostVerdict{1, 3, std::nullopt, 1, 1}));
  // Noise comes before the pattern, key 7 is unknown and skipped, and the null under key 1 reads
  // as no pairing.
  auto i = decode_handshake_init(hex_bytes("A4 02 41 09 07 F5 01 F6 00 01"));
  ASSERT_TRUE(i) << i.error().to_string();
  EXPECT_EQ(*i, (HandshakeInit{NoisePattern::XX, std::nullopt, {9}}));
}

TEST(HandshakeRecords, MissingKeysInTheirOrder) {
  // Where several keys are absent the lowest is named: A1 00 01 lacks keys 1, 3 and 4 of a verdict
  // and reports features.
  struct Case {
    DecodeError err;
    std::string text;
  } cases[] = {
      {decode_host_verdict(hex_bytes("A3 00 01 01 03 04 01")).error(), "missing value: HostVerdict::min"},
      {decode_host_verdict(hex_bytes("A1 00 01")).error(), "missing value: HostVerdict::features"},
      {decode_host_verdict(hex_bytes("A2 01 03 03 01")).error(), "missing value: HostVerdict::max"},
      {decode_handshake_init(hex_bytes("A1 00 00")).error(), "missing value: HandshakeInit::noise"},
      {decode_handshake_finish(hex_bytes("80")).error(), "missing value: HandshakeFinish::noise"},
      {decode_controller_intro(hex_bytes("A1 00 01")).error(), "missing value: ControllerIntro::max"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.to_string(), c.text);
}

TEST(HandshakeRecords, HostJudgesTheInitBeforeAnyCryptography) {
  // An init of exactly 16,384 encoded bytes is accepted; one byte more is Malformed.
  auto sized = [](std::size_t total) {
    HandshakeInit m{NoisePattern::IK, std::nullopt, {}};
    // The seven bytes around the noise hold only while its length needs two bytes, from 256 to
    // 65,535; here it is 16,377 or 16,378. The size check below guards this sum.
    std::size_t noise = total - 7;  // A2 00 00 02 59 hh ll
    m.noise.assign(noise, 1);
    Bytes b = encode_handshake_init(m);
    EXPECT_EQ(b.size(), total);
    return b;
  };
  EXPECT_TRUE(host_read_init(sized(16384)));
  EXPECT_EQ(host_read_init(sized(16385)).error(), HandshakeFailure::Malformed);
  // Noise is missing, so decoding itself fails.
  EXPECT_EQ(host_read_init(hex_bytes("A1 00 00")).error(), HandshakeFailure::Malformed);
  // Pattern 5 and an empty noise both decode, so the refusal comes from the pattern check.
  EXPECT_EQ(host_read_init(hex_bytes("A2 00 05 02 40")).error(), HandshakeFailure::Unsupported);
}

TEST(HandshakeNegotiation, HostVerdicts) {
  // The range 2 to 5 misses version 1, and pairing is required too, which shows that Incompatible
  // wins.
  auto d = host_negotiate(ControllerIntro{2, 5, 3}, true);
  EXPECT_EQ(d.verdict, (HostVerdict{std::nullopt, 3, HandshakeRefusal::Incompatible, 1, 1}));
  EXPECT_FALSE(d.negotiated);
  auto c = controller_read_verdict(d.verdict);
  ASSERT_FALSE(c);
  // The host's maximum of 1 isn't below ours, so its minimum of 1 is reported as the peer version.
  EXPECT_EQ(std::get<Problem>(c.error()), Problem::peer_incompatible(1, 1));

  auto p = host_negotiate(ControllerIntro{1, 1, 3}, true);
  EXPECT_EQ(p.verdict.refusal, HandshakeRefusal::PairingRequired);
  // Version 1 lies inside 0 to 4, and masking 0xFF with 3 leaves features 3.
  auto admitted = host_negotiate(ControllerIntro{0, 4, 0xFF}, false);
  EXPECT_EQ(admitted.verdict, (HostVerdict{1, 3, std::nullopt, 1, 1}));
  EXPECT_EQ(admitted.negotiated, (Negotiated{1, 3}));
}

TEST(HandshakeNegotiation, ControllerOutcomes) {
  // Flattens the three outcomes into one string, so texts and problems can be compared alike.
  auto text = [](const std::expected<Negotiated, HandshakeStop>& r) {
    if (r) return std::string("ok");
    if (auto* s = std::get_if<std::string>(&r.error())) return *s;
    return std::get<Problem>(r.error()).to_string();
  };
  // The host offers only bit 0, so the agreed features are 1 although the controller knows both.
  EXPECT_EQ(*controller_read_verdict(HostVerdict{1, 1, std::nullopt, 1, 1}), (Negotiated{1, 1}));
  EXPECT_EQ(text(controller_read_verdict(HostVerdict{2, 3, std::nullopt, 1, 2})),
            "the host chose session version 2, which we can't speak");
  // The maximum of 0 is below version 1, so it is reported even though the minimum is 2.
  EXPECT_EQ(std::get<Problem>(controller_read_verdict(HostVerdict{std::nullopt, 3, HandshakeRefusal::Incompatible, 2, 0})
                                  .error()),
            Problem::peer_incompatible(0, 1));
  EXPECT_EQ(std::get<Problem>(controller_read_verdict(HostVerdict{std::nullopt, 3, HandshakeRefusal::PairingRequired, 1, 1})
                                  .error())
                .kind(),
            ProblemKind::PairingRequired);
  // A verdict with neither version nor refusal must still stop the session.
  EXPECT_EQ(text(controller_read_verdict(HostVerdict{std::nullopt, 3, std::nullopt, 1, 1})),
            "the host refused the connection (None)");
  EXPECT_EQ(text(controller_read_verdict(HostVerdict{std::nullopt, 3, HandshakeRefusal(7), 1, 1})),
            "the host refused the connection (Some(Unknown(7)))");
}

TEST(HandshakeNegotiation, FailuresBecomeProblems) {
  using P = std::vector<NoisePattern>;
  // The Unsupported rows cover each branch of the peer number: a highest offer below ours is kept,
  // a higher one is kept, an absent list gives ours plus one, and numbers over 65,535 are clamped
  // on either side.
  struct Case {
    HandshakeFailure f;
    NoisePattern used;
    std::optional<P> patterns;
    Problem want;
  } cases[] = {
      {HandshakeFailure::UnknownKey, NoisePattern::IK, {}, Problem::of(ProblemKind::HostKeyChanged)},
      {HandshakeFailure::UnknownKey, NoisePattern::XX, {}, Problem::failed("end-to-end handshake failed: UnknownKey")},
      {HandshakeFailure(9), NoisePattern::XX, {}, Problem::failed("end-to-end handshake failed: Unknown(9)")},
      {HandshakeFailure::Malformed, NoisePattern::IK, {}, Problem::failed("end-to-end handshake failed: Malformed")},
      {HandshakeFailure::PairingFailed, NoisePattern::XXpsk3, {}, Problem::of(ProblemKind::PairingFailed)},
      {HandshakeFailure::PairingUnavailable, NoisePattern::XXpsk3, {}, Problem::of(ProblemKind::PairingUnavailable)},
      {HandshakeFailure::Unsupported, NoisePattern::XXpsk3, P{0, 1}, Problem::peer_incompatible(1, 2)},
      {HandshakeFailure::Unsupported, NoisePattern::XX, P{0, 1, 2, 5}, Problem::peer_incompatible(5, 1)},
      {HandshakeFailure::Unsupported, NoisePattern::IK, std::nullopt, Problem::peer_incompatible(1, 0)},
      {HandshakeFailure::Unsupported, NoisePattern(70000), P{}, Problem::peer_incompatible(0, 65535)},
      {HandshakeFailure::Unsupported, NoisePattern::IK, P{NoisePattern(4000000)}, Problem::peer_incompatible(65535, 0)},
  };
  for (const auto& c : cases) {
    Problem got = handshake_failure_to_problem(c.f, c.used, c.patterns);
    // The problem's text is added to a failure message so the failing row can be told apart.
    EXPECT_EQ(got, c.want) << got.to_string();
  }
}

TEST(HandshakeRecords, DebugFormsShowOnlyLengths) {
  // The fill bytes 0xAB and 0xCD must not show up in the text, only the two lengths.
  std::string s = debug_string(HandshakeInit{NoisePattern::XXpsk3, Bytes(33, 0xAB), Bytes(48, 0xCD)});
  EXPECT_EQ(s, "HandshakeInit { pattern: XXpsk3, pairing: Some(<33 bytes>), noise: <48 bytes> }");
}

}  // namespace
}  // namespace tessary::proto
