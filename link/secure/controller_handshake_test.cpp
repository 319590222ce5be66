// The controller's handshake against the host's, both real: codes and keys as typed, the
// patterns they choose, the introduction's bytes, and how every refusal reaches the console.
#include "link/secure/controller_handshake.h"

#include <gtest/gtest.h>

#include "link/secure/crypto.h"
#include "link/secure/handshake.h"
#include "link/secure/test_controller.h"
#include "link/secure/test_util.h"
#include "link/trust/trust.h"

namespace tessary::link {
namespace {

using proto::Problem;
using proto::ProblemKind;
using testing::FakeGate;
using ControllerNext = ControllerHandshake::Step::Next;

// run() gives the host this code and input() types the same number with a space in it, so the two
// sides agree by default.
constexpr std::uint32_t kCode = 654321;

// Each call draws a new private key for the controller. Pairing code and saved key stay unset,
// which selects TrustState::First until a test fills one in.
ControllerHandshakeInput input(std::string code = "654 321") {
  ControllerHandshakeInput in;
  in.code = std::move(code);
  crypto::random_bytes(in.identity.span());
  in.name = "technician";
  in.os = "Linux";
  return in;
}

// Runs both sides to the end; the controller's last step and the host's outcome.
struct Ran {
  ControllerHandshake::Step last;
  std::optional<HostHandshakeOutcome> host;
};
// Carries messages between the two sides until the controller stops asking for a finish to be
// sent. With XX and XXpsk3 the host answers twice, to the init and to the finish; a refusal in the
// first reply ends the loop after one pass.
Ran run(FakeGate& gate, ControllerHandshake& c) {
  Ran r;
  HostHandshake h(gate, kCode);
  auto hs = h.start(c.init());
  for (;;) {
    if (!hs.reply) {
      r.last.problem = Problem::failed("no reply: " + hs.error.to_string());
      return r;
    }
    // on_reply() and finish() take message bodies, while both sides produce framed bytes, so the
    // four-byte length in front is skipped in each direction.
    r.last = c.on_reply(proto::ByteView(*hs.reply).subspan(4));
    if (r.last.next != ControllerNext::SendFinish) break;
    hs = h.finish(proto::ByteView(r.last.finish).subspan(4));
  }
  // The host's own step decides: a host that refuses also sends a reply, so having one doesn't
  // mean there is an outcome to take.
  if (hs.next == HostHandshake::Step::Next::Done) r.host = h.take_outcome();
  return r;
}

TEST(ControllerHandshake, TypedCodesAndKeys) {
  const std::string key(64, 'a');
  struct Case {
    std::string code;
    std::optional<std::string> pairing, host_key;
    std::optional<Problem> refused;
    std::uint64_t pattern = TrustState::First;
  };
  // A pairing code may begin with zero (012 345 passes) where a control code may not. When both a
  // pairing code and a saved key are given, pairing picks the pattern, yet a malformed key is
  // still refused. The last two rows are 64 characters long, so they fail on content: 'g' and '+'
  // are not hex digits.
  const std::vector<Case> cases{
      {"123 456", {}, {}, {}},
      {"123-456", {}, {}, {}},
      {"  123456 ", {}, {}, {}},
      {"012345", {}, {}, Problem::of(ProblemKind::InvalidCode)},
      {"12345", {}, {}, Problem::of(ProblemKind::InvalidCode)},
      {"1234567", {}, {}, Problem::of(ProblemKind::InvalidCode)},
      {"12a456", {}, {}, Problem::of(ProblemKind::InvalidCode)},
      {"123456", "   ", {}, {}},
      {"123456", "012 345", {}, {}, TrustState::Pairing},
      {"123456", "01234", {}, Problem::of(ProblemKind::PairingFailed)},
      {"123456", {}, key, {}, TrustState::Known},
      {"123456", {}, " " + std::string(64, 'F') + " ", {}, TrustState::Known},
      {"123456", {}, "", {}},
      {"123456", "123456", key, {}, TrustState::Pairing},
      {"123456", "123456", std::string(63, 'a'), Problem::failed("invalid saved host key")},
      {"123456", {}, std::string(65, 'a'), Problem::failed("invalid saved host key")},
      {"123456", {}, std::string(63, 'a') + "g", Problem::failed("invalid saved host key")},
      {"123456", {}, "+" + std::string(63, 'a'), Problem::failed("invalid saved host key")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " / " + c.pairing.value_or("-") + " / " + c.host_key.value_or("-"));
    auto in = input(c.code);
    in.pairing = c.pairing;
    in.host_key = c.host_key;
    auto hs = ControllerHandshake::start(in);
    if (c.refused) {
      ASSERT_FALSE(hs.has_value());
      EXPECT_EQ(hs.error(), *c.refused);
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, which is the one case where
    // error() may be read.
    ASSERT_TRUE(hs.has_value()) << hs.error().to_string();
    EXPECT_EQ((*hs)->control_code(), 123456u);
    EXPECT_EQ((*hs)->pattern().value, c.pattern);
  }
}

TEST(ControllerHandshake, IntroductionBytesAfterClamping) {
  auto in = input();
  in.name = "ab";
  in.os = "L";
  in.audio = true;
  // Out-of-range numbers are pulled to a limit and not refused: fps 0 becomes 1 and 50 kbps
  // becomes 100. Codec 7 goes out as 0, while 1080 is kept as it is.
  in.settings = {.fps = 0, .bitrate_kbps = 50, .max_short = 1080, .adaptive = false, .codec = proto::Codec(7)};
  auto hs = ControllerHandshake::start(in);
  ASSERT_TRUE(hs.has_value());
  // {0: 1, 1: 1, 2: 3, 3: "ab", 4: "L", 5: [1, 100, 1080, false, 0], 6: true}
  EXPECT_EQ(testing::hex(proto::encode_controller_intro((*hs)->intro())),
            "a7" "0001" "0101" "0203" "03626162" "04614c" "05" "8501" "1864" "190438" "f4" "00" "06f5");
  // The upper limits: fps 200 becomes 120 (18 78) and 250000 kbps becomes 100000 (1a 000186a0).
  // Asking for Clarity also lengthens the settings array from five elements (85) to six (86), with
  // the priority last.
  in.settings = {.fps = 200, .bitrate_kbps = 250000, .priority = proto::VideoPriority::Clarity};
  hs = ControllerHandshake::start(in);
  ASSERT_TRUE(hs.has_value());
  EXPECT_EQ(testing::hex(proto::encode_controller_intro((*hs)->intro())),
            "a7" "0001" "0101" "0203" "03626162" "04614c" "05" "86" "1878" "1a000186a0" "00" "f5" "00" "01" "06f5");
}

TEST(ControllerHandshake, AgainstTheHost) {
  struct Case {
    const char* what;
    std::uint64_t pattern;
    bool right_key = true;     // Known
    std::string pairing = "123456";
    AccessPolicy policy = AccessPolicy::Open;
    std::optional<Problem> problem;  // none: the session is admitted
  };
  const std::vector<Case> cases{
      {"first contact", TrustState::First},
      {"known key", TrustState::Known},
      {"pairing", TrustState::Pairing},
      {"the host's key changed", TrustState::Known, false, "", AccessPolicy::Open, Problem::of(ProblemKind::HostKeyChanged)},
      {"wrong pairing code", TrustState::Pairing, true, "654321", AccessPolicy::Open, Problem::of(ProblemKind::PairingFailed)},
      {"pairing required", TrustState::First, true, "", AccessPolicy::Pairing, Problem::of(ProblemKind::PairingRequired)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeGate gate;
    gate.policy = c.policy;
    auto in = input();
    if (c.pattern == TrustState::Known) {
      noise::PublicKey k = gate.public_key();
      // One flipped bit keeps the key well-formed, so start() accepts it and the mismatch shows
      // only in the host's reply.
      if (!c.right_key) k[0] ^= 1;
      in.host_key = fingerprint_hex(k);
    }
    // A non-blank pairing code would select Pairing by itself, so the default 123456 in Case is
    // passed on only for the rows that mean it.
    if (c.pattern == TrustState::Pairing) in.pairing = c.pairing;
    auto hs = ControllerHandshake::start(in);
    ASSERT_TRUE(hs.has_value());
    Ran r = run(gate, **hs);
    if (c.problem) {
      EXPECT_EQ(r.last.next, ControllerNext::Failed);
      EXPECT_EQ(r.last.problem, c.problem);
      continue;
    }
    ASSERT_EQ(r.last.next, ControllerNext::Done) << (r.last.problem ? r.last.problem->to_string() : "");
    ASSERT_TRUE(r.host);
    const auto& o = (*hs)->outcome();
    EXPECT_EQ(o.safety, r.host->safety);
    EXPECT_EQ(o.host_key, gate.public_key());
    EXPECT_EQ(o.negotiated, r.host->negotiated);
    // Lane keys are named from each side's own view: what the controller receives with is what the
    // host sends with.
    EXPECT_TRUE(o.keys.video.recv == r.host->keys.video.send);
    // The confirmation is the host's first control frame.
    auto confirm = (*hs)->confirmation();
    ASSERT_TRUE(confirm.has_value());
    FrameOpener opener(r.host->keys.control.recv, r.host->keys.control.mode);
    // open_session_frame() wants the unit without its length prefix and shrinks it to the
    // plaintext, here from 25 bytes to one.
    proto::Bytes unit(confirm->begin() + 4, confirm->end());
    ASSERT_TRUE(open_session_frame(opener, unit));
    EXPECT_EQ(unit, proto::Bytes{0xa0});
  }
}

TEST(ControllerHandshake, HostRepliesThatEndIt) {
  struct Case {
    std::uint64_t pattern;
    proto::HandshakeReply reply;
    Problem problem;
  };
  using F = proto::HandshakeFailure;
  // The same failure code can mean different things: F(1) is HostKeyChanged when a saved key was
  // used and a plain failure on first contact. With F(0) the expected problem carries the highest
  // pattern the host listed, 5 out of {0, 1, 2, 5}. An empty reply under Pairing is reported as
  // the missing pairing answer, ahead of the missing handshake message.
  const std::vector<Case> cases{
      {TrustState::Known, {F(1), {}, {}, {}, {}}, Problem::of(ProblemKind::HostKeyChanged)},
      {TrustState::First, {F(1), {}, {}, {}, {}}, Problem::failed("end-to-end handshake failed: UnknownKey")},
      {TrustState::First, {F(2), {}, {}, {}, {}}, Problem::of(ProblemKind::PairingFailed)},
      {TrustState::First, {F(3), {}, {}, {}, {}}, Problem::of(ProblemKind::PairingUnavailable)},
      {TrustState::First, {F(9), {}, {}, {}, {}}, Problem::failed("end-to-end handshake failed: Unknown(9)")},
      {TrustState::First, {F(0), {}, {}, {}, std::vector<proto::NoisePattern>{0}}, Problem::peer_incompatible(0, 1)},
      {TrustState::First, {F(0), {}, {}, {}, std::vector<proto::NoisePattern>{0, 1, 2, 5}}, Problem::peer_incompatible(5, 1)},
      {TrustState::First, {}, Problem::failed("the host sent no handshake message")},
      {TrustState::Pairing, {}, Problem::failed("the host didn't answer the pairing")},
      {TrustState::Pairing, {{}, proto::Bytes(33, 'A'), {}, {}, {}}, Problem::failed("bad pairing message from the host")},
      {TrustState::First, {{}, {}, proto::Bytes(48, 1), {}, {}}, Problem::failed("the host's handshake message failed authentication")},
  };
  for (const auto& c : cases) {
    auto in = input();
    if (c.pattern == TrustState::Known) in.host_key = std::string(64, 'a');
    if (c.pattern == TrustState::Pairing) in.pairing = "123456";
    auto hs = ControllerHandshake::start(in);
    ASSERT_TRUE(hs.has_value());
    auto frame = proto::encode_handshake_reply(c.reply);
    auto step = (*hs)->on_reply(proto::ByteView(frame).subspan(4));
    EXPECT_EQ(step.next, ControllerNext::Failed);
    EXPECT_EQ(step.problem, c.problem) << step.problem->to_string();
  }
}

}  // namespace
}  // namespace tessary::link
