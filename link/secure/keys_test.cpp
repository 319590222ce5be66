/*
 * Pins the byte layouts, label lengths and texts that both ends rely on, then checks that two real
 * handshake states agree. The layout tests compare against literal bytes, so a change made alike
 * on both ends still shows up. finished_pair() runs a handshake in memory and hands the outcome of
 * each end to the last test, which derives lane keys from both and passes a sealed frame between
 * them.
 */
#include "link/secure/keys.h"

#include <gtest/gtest.h>

#include "link/secure/crypto.h"
#include "link/secure/test_util.h"

namespace tessary::link {
namespace {

using testing::hex;

// Placement new puts the object in a local buffer, so its bytes can still be looked at after the
// explicit destructor call.
TEST(Keys, SecretsAreWipedWhenDropped) {
  alignas(Secret32) std::uint8_t storage[sizeof(Secret32)];
  auto* s = new (storage) Secret32();
  std::fill_n(s->data(), 32, 0xab);
  s->~Secret32();
  // The whole object is checked, not just the 32 key bytes, so a member added to Secret32 that
  // isn't zeroed would fail here.
  for (auto b : storage) EXPECT_EQ(b, 0);

  alignas(SecretBytes) std::uint8_t sb_storage[sizeof(SecretBytes)];
  auto* sb = new (sb_storage) SecretBytes();
  sb->append(as_bytes("first part"));
  const std::uint8_t* old = sb->data();
  std::vector<std::uint8_t> more(64, 0xcd);
  sb->append(more);  // grows: the first allocation is wiped before it is freed
  EXPECT_NE(sb->data(), old);
  // "first part" is 10 bytes and the vector 64, which makes 74; the changed address above shows
  // that the append really moved the data.
  EXPECT_EQ(sb->size(), 74u);
  sb->~SecretBytes();
}

// The labels enter the prologue, the password and the key derivation as raw bytes, so changing one
// changes the results and breaks agreement with a peer that has the old text.
TEST(Keys, LabelsHaveTheirFixedLengthsAndDiffer) {
  using namespace labels;
  EXPECT_EQ(kPrologueTag.size(), 13u);
  EXPECT_EQ(kSpakeIdController.size(), 18u);
  EXPECT_EQ(kSpakeIdHost.size(), 12u);
  EXPECT_EQ(kPairingTag.size(), 17u);
  EXPECT_EQ(kVideo.size(), 13u);
  EXPECT_EQ(kBulk.size(), 12u);
  EXPECT_EQ(kAudio.size(), 13u);
  EXPECT_EQ(kControlDatagram.size(), 24u);
  EXPECT_EQ(kControl.size(), 15u);
  EXPECT_EQ(kSafety.size(), 19u);
  // These six are the labels used for derivation from a finished handshake. If two were equal, two
  // lanes would get the same keys.
  std::vector<std::string_view> all = {kVideo, kBulk, kAudio, kControlDatagram, kControl, kSafety};
  for (std::size_t i = 0; i < all.size(); ++i)
    for (std::size_t j = i + 1; j < all.size(); ++j) EXPECT_NE(all[i], all[j]);
}

TEST(Keys, NormalizeCode) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"  123-456  ", "123456"},
      {"123\u00a0456", "123456"},
      {"123\t456", "123456"},
      {"\u3000123\u2028456\u0085", "123456"},
      {"", ""},
      {"12a456", std::nullopt},
      {"123\u2013456", std::nullopt},          // en dash stays, so it is not a digit
      {"\u0661\u0662\u0663", std::nullopt},    // Arabic-Indic digits
      {"\uff11\uff12\uff13", std::nullopt},    // full-width digits
      {"12\xff", std::nullopt},                // not UTF-8
      {"\xC0\xB1\xC0\xB2" "3456", std::nullopt},  // over-long forms of "1" and "2"
      {"\xE0\x80\xB1" "23456", std::nullopt},      // a three-byte over-long "1"
      {"\xED\xA0\x80" "123456", std::nullopt},     // a surrogate
      {"123456\xE3\x80", std::nullopt},            // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_code(c.in), c.out) << c.in;
}

TEST(Keys, PrologueAndPassword) {
  auto first = noise_prologue(TrustState{TrustState::First}, std::nullopt);
  // 13 bytes of tag and 4 of pattern number, with no length field since there is no pairing
  // message.
  ASSERT_EQ(first.size(), 17u);
  EXPECT_EQ(hex(std::span(first).subspan(13)), "01000000");
  EXPECT_TRUE(std::equal(labels::kPrologueTag.begin(), labels::kPrologueTag.end(), first.begin()));

  std::vector<std::uint8_t> spake(33, 0x42);
  auto pairing = noise_prologue(TrustState{TrustState::Pairing}, spake);
  // 13 for the tag, 4 for the pattern, 4 for the length and 33 for the message make 54. The length
  // 33 shows up as 21 in hex.
  ASSERT_EQ(pairing.size(), 54u);
  EXPECT_EQ(hex(std::span(pairing).subspan(13, 8)), "0200000021000000");
  EXPECT_TRUE(std::equal(spake.begin(), spake.end(), pairing.begin() + 21));

  auto pw = pairing_password(654321, as_bytes("012345"));
  ASSERT_EQ(pw.size(), 27u);
  // 654321 is 0x0009fbf1, stored low byte first after the 17-byte tag. With the 6 digits behind it
  // the password has 17 + 4 + 6 = 27 bytes.
  EXPECT_EQ(hex(pw.span().subspan(17, 4)), "f1fb0900");
  EXPECT_EQ(std::string(pw.span().begin() + 21, pw.span().end()), "012345");

  EXPECT_EQ(hex(length_prefixed(as_bytes("ab"))), "020000006162");
}

TEST(Keys, NoiseParamsAndPatternText) {
  EXPECT_EQ(noise_params(TrustState{0})->name, "Noise_IK_25519_ChaChaPoly_BLAKE2s");
  EXPECT_EQ(noise_params(TrustState{1})->name, "Noise_XX_25519_ChaChaPoly_BLAKE2s");
  EXPECT_EQ(noise_params(TrustState{2})->name, "Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s");
  // 3 is the first number past the known patterns, and the error text must carry the number
  // itself.
  auto r = noise_params(TrustState{3});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "unsupported handshake pattern Unknown(3)");
}

// Small values check that both halves keep their leading zeros, and 999999 is the largest value
// that safety_code() passes in.
TEST(Keys, SafetyTextIsAlwaysSevenCharacters) {
  EXPECT_EQ(safety_text(5), "000-005");
  EXPECT_EQ(safety_text(999999), "999-999");
  EXPECT_EQ(safety_text(0), "000-000");
  EXPECT_EQ(safety_text(120034), "120-034");
}

// A finished XX handshake between two fresh keys.
std::pair<HandshakeOutcome, HandshakeOutcome> finished_pair() {
  noise::Config ic, rc;
  ic.initiator = true;
  crypto::random_bytes(ic.static_private.span());
  crypto::random_bytes(rc.static_private.span());
  ic.prologue = rc.prologue = noise_prologue(TrustState{TrustState::First}, std::nullopt);
  noise::HandshakeState ini(std::move(ic)), resp(std::move(rc));
  std::vector<std::uint8_t> m, p;
  // Even rounds have the initiator write and odd rounds the responder. XX has three messages, so
  // the initiator writes the last one, and the responder has read it before the loop condition is
  // tested again.
  for (int i = 0; !ini.is_complete(); ++i) {
    // write_message() appends, so the previous message has to be cleared. p can stay as it is
    // because the payloads are empty.
    m.clear();
    EXPECT_TRUE((i % 2 ? resp : ini).write_message({}, m));
    EXPECT_TRUE((i % 2 ? ini : resp).read_message(m, p));
  }
  // The host is the responder and comes first in the pair.
  return {*safety_code(Role::Host, resp), *safety_code(Role::Controller, ini)};
}

// Checks that each lane's sending key on one end is the receiving key on the other. Blanking the
// second split key must leave the controller's sending key unchanged, which proves that it comes
// from the first.
TEST(Keys, BothEndsAgreeAndDirectionsPair) {
  auto [host, ctl] = finished_pair();
  EXPECT_EQ(host.safety, ctl.safety);
  EXPECT_EQ(host.safety.size(), 7u);
  auto hk = derive_lane_keys(host), ck = derive_lane_keys(ctl);
  EXPECT_EQ(hk.safety, ck.safety);
  const std::pair<KeyPair*, KeyPair*> pairs[] = {{&hk.video, &ck.video}, {&hk.bulk, &ck.bulk},
                                                 {&hk.audio, &ck.audio}, {&hk.control_datagram, &ck.control_datagram},
                                                 {&hk.control, &ck.control}};
  for (auto [h, c] : pairs) {
    EXPECT_TRUE(h->send == c->recv);
    EXPECT_TRUE(h->recv == c->send);
    EXPECT_FALSE(h->send == h->recv);
    EXPECT_EQ(h->mode, c->mode);
  }
  // Both keys come from the same split key, so just the label can make them differ.
  EXPECT_FALSE(hk.video.send == hk.bulk.send);
  // The controller's sending direction takes the first split key, the host's the second.
  EXPECT_TRUE(derive_lane_key(ctl, Direction::Sending, labels::kVideo) ==
              derive_lane_key(HandshakeOutcome{ctl.safety, Role::Controller, ctl.split1, Secret32(), ctl.hash, {}},
                              Direction::Sending, labels::kVideo));
  EXPECT_EQ(hk.video.mode, ReplayMode::Windowed);
  EXPECT_EQ(hk.audio.mode, ReplayMode::Windowed);
  EXPECT_EQ(hk.control_datagram.mode, ReplayMode::Windowed);
  EXPECT_EQ(hk.bulk.mode, ReplayMode::Strict);
  EXPECT_EQ(hk.control.mode, ReplayMode::Strict);

  // A frame sealed by the host opens on the controller; a controller that derived its keys in
  // the host's role can't open it.
  FrameSealer s(hk.video.send);
  FrameOpener o(ck.video.recv, ck.video.mode);
  auto sealed = host_seal_frame(s, as_bytes("frame"));
  ASSERT_TRUE(sealed);
  // Each attempt gets its own copy, so the second one starts from the sealed bytes as the host
  // made them.
  auto copy = *sealed;
  ASSERT_TRUE(open_session_frame(o, copy));
  // In the host's role the receiving key comes from the first split key, while the host sealed
  // with one from the second, so opening must fail.
  HandshakeOutcome swapped = ctl;
  swapped.role = Role::Host;
  FrameOpener wrong(derive_lane_keys(swapped).video.recv, ReplayMode::Windowed);
  copy = *sealed;
  EXPECT_FALSE(open_session_frame(wrong, copy));
}

}  // namespace
}  // namespace tessary::link
