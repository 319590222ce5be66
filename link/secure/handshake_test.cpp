/*
 * Drives the host's handshake logic directly against a test controller, with no lanes, timers or
 * threads. A test passes the controller's init to start(), gives the reply to the controller, and
 * passes its finish message to finish() when the step asks for one. Each step carries the next
 * action, an optional reply frame and the error for the host. The fake gate holds the access
 * policy, pairing code, failure count and paired keys, so tests set it up beforehand and inspect
 * it afterwards. Sharing one gate between handshakes lets failed pairing attempts add up.
 */
#include "link/secure/host_handshake.h"

#include <gtest/gtest.h>

#include "link/secure/test_controller.h"
#include "link/secure/test_util.h"

namespace tessary::link {
namespace {

using proto::HandshakeFailure;
using proto::HandshakeRefusal;
using testing::Controller;
using testing::FakeGate;
using Next = HostHandshake::Step::Next;

// The tests leave the controller's own control code at its default, and pairing succeeds only when
// both sides use the same one. This value therefore has to stay equal to that default.
constexpr std::uint32_t kControlCode = 654321;

// Everything one handshake left behind. host is set only when the last step was Done, so check
// step.next before reading it.
struct Exchange {
  HostHandshake::Step step;
  std::vector<proto::Bytes> replies;  // frames the host wrote, in order
  Controller::Read read;              // what the controller made of the last one
  std::optional<HostHandshakeOutcome> host;
};

// Runs a handshake to its end in one or two rounds. Known finishes with the first reply; First and
// Pairing go on to AwaitFinish. A failure at either step returns with the step's error and the
// controller's reading of the last reply.
Exchange run(FakeGate& gate, Controller& c, std::uint32_t host_code = kControlCode) {
  Exchange r;
  HostHandshake h(gate, host_code);
  r.step = h.start(c.init());
  if (r.step.reply) {
    r.replies.push_back(*r.step.reply);
    r.read = c.on_reply(*r.step.reply);
  }
  if (r.step.next == Next::AwaitFinish) {
    EXPECT_TRUE(r.read.finish) << r.read.error;
    // ASSERT_TRUE can't be used in a function that returns a value, so the missing finish is
    // reported above and the run ends here.
    if (!r.read.finish) return r;
    // The controller produces a whole frame, while finish() takes the body, so the 4-byte length
    // prefix is cut off. The init passed to start() has no prefix to cut.
    r.step = h.finish(proto::ByteView(*r.read.finish).subspan(4));
    if (r.step.reply) {
      r.replies.push_back(*r.step.reply);
      r.read = c.on_reply(*r.step.reply);
    }
  }
  // h goes away when run returns, so the outcome is moved out first, and only after Done.
  if (r.step.next == Next::Done) r.host = h.take_outcome();
  return r;
}

Controller::Options opts(std::uint64_t pattern) {
  Controller::Options o;
  o.pattern = TrustState{pattern};
  return o;
}

// Keys of the reply map in a frame, in order.
std::vector<int> reply_keys(const proto::Bytes& frame) {
  // The result isn't checked before use, so pass only frames that decode. The 4-byte length prefix
  // is skipped first.
  auto r = proto::decode_handshake_reply(proto::ByteView(frame).subspan(4));
  std::vector<int> keys;
  if (r->failure) keys.push_back(0);
  if (r->pairing) keys.push_back(1);
  if (r->noise) keys.push_back(2);
  if (r->verdict) keys.push_back(3);
  if (r->patterns) keys.push_back(4);
  return keys;
}

TEST(HostHandshake, BothSidesDeriveTheSameCodeAndKeys) {
  for (std::uint64_t pattern : {TrustState::Known, TrustState::First, TrustState::Pairing}) {
    SCOPED_TRACE(pattern);
    FakeGate gate;
    auto o = opts(pattern);
    // Known needs the host's key before its first message, because IK encrypts to it. The other
    // patterns learn the key during the handshake, which the host_key check below confirms.
    o.host_key = gate.public_key();
    // Spaces and a dash must not matter: this has to match the gate's code in the Pairing round.
    o.pairing_code = " 123-456 ";
    Controller c(o);
    Exchange r = run(gate, c);
    ASSERT_EQ(r.step.next, Next::Done) << r.step.error.to_string();
    ASSERT_TRUE(r.read.verdict) << r.read.error;
    ASSERT_TRUE(r.host);
    EXPECT_EQ(r.host->safety, c.outcome->safety);
    EXPECT_EQ(r.host->keys.safety, r.host->safety);
    EXPECT_EQ(r.host->controller, c.public_key());
    EXPECT_EQ(c.outcome->host_key, gate.public_key());
    // One side's sending key must be the other's receiving key. Equal send keys on both sides
    // would mean that the directions were mixed up.
    EXPECT_TRUE(r.host->keys.video.send == c.keys->video.recv);
    EXPECT_TRUE(r.host->keys.video.recv == c.keys->video.send);
    EXPECT_TRUE(r.host->keys.control.recv == c.keys->control.send);
    EXPECT_EQ(r.read.verdict->version, std::optional<std::uint16_t>(1));
    EXPECT_EQ(r.read.verdict->features, 3u);
    EXPECT_EQ(r.host->negotiated.version, 1);
    EXPECT_EQ(r.host->negotiated.features, 3u);
    // The verdict used counter 0 of the host's control sealer; the session goes on from 1.
    EXPECT_EQ(r.host->control_sealer.counter(), 1u);

    // The confirmation: 29 bytes, and the host's control opener takes it as the first frame.
    auto confirm = c.confirmation();
    ASSERT_EQ(confirm.size(), 29u);
    FrameOpener opener(r.host->keys.control.recv, r.host->keys.control.mode);
    // The opener takes the sealed unit alone, so the 4-byte length prefix is left out and 25 bytes
    // remain.
    proto::Bytes unit(confirm.begin() + 4, confirm.end());
    ASSERT_TRUE(open_session_frame(opener, unit));
    EXPECT_EQ(unit, proto::Bytes{0xa0});
  }
}

TEST(HostHandshake, RepliesCarryExactlyTheirKeys) {
  FakeGate gate;
  auto known = opts(TrustState::Known);
  known.host_key = gate.public_key();
  Controller k(known);
  Exchange rk = run(gate, k);
  ASSERT_EQ(rk.replies.size(), 1u);
  // IK carries the controller's static key in its first message, so the host can decide at once
  // and needs no second reply.
  EXPECT_EQ(reply_keys(rk.replies[0]), (std::vector<int>{2, 3}));  // noise and verdict together

  Controller f(opts(TrustState::First));
  Exchange rf = run(gate, f);
  ASSERT_EQ(rf.replies.size(), 2u);
  // In XX the controller's static key arrives only with its last message. The first reply
  // therefore can't hold a verdict, and the decision follows in a second frame.
  EXPECT_EQ(reply_keys(rf.replies[0]), (std::vector<int>{2}));
  EXPECT_EQ(reply_keys(rf.replies[1]), (std::vector<int>{3}));

  auto pairing = opts(TrustState::Pairing);
  pairing.pairing_code = "123456";
  Controller p(pairing);
  Exchange rp = run(gate, p);
  ASSERT_EQ(rp.replies.size(), 2u);
  // The host's pairing message travels beside the Noise message, and the verdict still waits for
  // the finish.
  EXPECT_EQ(reply_keys(rp.replies[0]), (std::vector<int>{1, 2}));
  EXPECT_EQ(reply_keys(rp.replies[1]), (std::vector<int>{3}));
}

TEST(HostHandshake, UnsupportedPatternListsThePatterns) {
  FakeGate gate;
  HostHandshake h(gate, kControlCode);
  proto::HandshakeInit init{proto::NoisePattern(3), std::nullopt, proto::Bytes(32, 1)};
  auto step = h.start(proto::encode_handshake_init(init));
  EXPECT_EQ(step.next, Next::Failed);
  EXPECT_EQ(step.error.to_string(), "unsupported end-to-end handshake pattern Unknown(3)");
  ASSERT_TRUE(step.reply);
  // 08000000 is the little-endian body length, 8. a2 opens a map of two pairs: key 0, the failure,
  // is 0, and key 4, the patterns, is the array 83 00 01 02, which lists 0, 1 and 2.
  EXPECT_EQ(testing::hex(*step.reply), "08000000a2000004830001" "02");
}

// Who gets in, and how.
TEST(HostHandshake, Admission) {
  // Exactly one of admission and refusal is set in each row, and the loop picks its checks by
  // admission.
  struct Case {
    const char* what;
    std::uint64_t pattern;
    AccessPolicy policy;
    bool paired_before;
    bool consent;
    std::uint16_t min, max;
    std::optional<Admission> admission;         // admitted
    std::optional<std::uint32_t> refusal;       // refused in the verdict
  };
  const Case cases[] = {
      {"first contact, open", TrustState::First, AccessPolicy::Open, false, false, 1, 1, Admission::Open, {}},
      {"first contact, pairing needed", TrustState::First, AccessPolicy::Pairing, false, false, 1, 1, {},
       HandshakeRefusal::PairingRequired},
      {"paired key over XX", TrustState::First, AccessPolicy::Pairing, true, false, 1, 1, Admission::Known, {}},
      {"paired key over IK", TrustState::Known, AccessPolicy::Pairing, true, false, 1, 1, Admission::Known, {}},
      {"pairing wins over the policy", TrustState::Pairing, AccessPolicy::Pairing, false, false, 1, 1,
       Admission::Paired, {}},
      {"consent asks for everybody", TrustState::First, AccessPolicy::Open, true, true, 1, 1,
       Admission::NeedsApproval, {}},
      {"consent asks after pairing", TrustState::Pairing, AccessPolicy::Open, false, true, 1, 1,
       Admission::NeedsApproval, {}},
      {"version 2 only", TrustState::First, AccessPolicy::Open, false, false, 2, 2, {},
       HandshakeRefusal::Incompatible},
      {"incompatible wins over pairing required", TrustState::First, AccessPolicy::Pairing, false, false, 2, 5, {},
       HandshakeRefusal::Incompatible},
      {"versions 0 to 5", TrustState::First, AccessPolicy::Open, false, false, 0, 5, Admission::Open, {}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    FakeGate gate;
    gate.policy = t.policy;
    gate.consent = t.consent;
    auto o = opts(t.pattern);
    o.host_key = gate.public_key();
    o.pairing_code = gate.code;
    // The host supports version 1 alone, so a range is compatible when it contains 1: 0 to 5 does,
    // 2 to 5 doesn't.
    o.intro.min = t.min;
    o.intro.max = t.max;
    Controller c(o);
    // Has to happen between creating the controller, which supplies the key, and running the
    // handshake, which looks it up.
    if (t.paired_before) gate.paired[c.public_key()] = "old";
    Exchange r = run(gate, c);
    ASSERT_TRUE(r.read.verdict) << r.read.error;
    if (t.admission) {
      ASSERT_EQ(r.step.next, Next::Done) << r.step.error.to_string();
      EXPECT_EQ(r.host->admission, *t.admission);
      EXPECT_EQ(r.read.verdict->version, std::optional<std::uint16_t>(1));
      EXPECT_FALSE(r.read.verdict->refusal);
    } else {
      // A refusal is a failed step for the host, yet the controller still reads a proper verdict
      // with the reason.
      EXPECT_EQ(r.step.next, Next::Failed);
      EXPECT_EQ(r.read.verdict->refusal, std::optional<HandshakeRefusal>(*t.refusal));
      EXPECT_FALSE(r.read.verdict->version);
      EXPECT_EQ(r.step.error.to_string(),
                "refused the controller: " + proto::debug_string(HandshakeRefusal(*t.refusal)));
    }
    // The host's own version range is in the verdict even when it refuses, so the controller can
    // tell what would have been accepted.
    EXPECT_EQ(r.read.verdict->min, 1);
    EXPECT_EQ(r.read.verdict->max, 1);
  }
}

// Walks start() and finish() by hand instead of calling run(), because the revoked case has to
// change the gate between the two.
TEST(HostHandshake, Pairing) {
  struct Case {
    const char* what;
    std::string typed;         // the code the controller's user typed
    std::uint32_t host_code;   // the host's control code
    bool locked;
    bool revoke;               // the gate's pairing code changes during the handshake
    std::uint16_t max;
    std::optional<HandshakeFailure> failure;
    std::string error;
    std::uint32_t failures_after;
    bool paired_after;
  };
  const Case cases[] = {
      {"right code", "123 456", kControlCode, false, false, 1, {}, "", 0, true},
      {"wrong pairing code", "123457", kControlCode, false, false, 1, HandshakeFailure::PairingFailed,
       "a controller entered a wrong pairing code", 1, false},
      {"control code differs", "123456", 111111, false, false, 1, HandshakeFailure::PairingFailed,
       "a controller entered a wrong pairing code", 1, false},
      {"pairing locked", "123456", kControlCode, true, false, 1, HandshakeFailure::PairingUnavailable,
       "a controller tried to pair, but pairing is off", 0, false},
      {"revoked meanwhile", "123456", kControlCode, false, true, 1, HandshakeFailure::PairingUnavailable,
       "pairing was revoked during the handshake", 1, false},
      {"right code, incompatible version", "123456", kControlCode, false, false, 0, {},
       "refused the controller: Incompatible", 1, false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    FakeGate gate;
    gate.policy = AccessPolicy::Pairing;
    gate.locked = t.locked;
    auto o = opts(TrustState::Pairing);
    o.pairing_code = t.typed;
    o.intro.max = t.max;
    // With min at 0, a max of 1 still includes the host's version 1, while a max of 0 leaves
    // nothing in common. That last case has the right code but records no pairing, and it still
    // costs an attempt.
    o.intro.min = 0;
    Controller c(o);
    HostHandshake h(gate, t.host_code);
    auto step = h.start(c.init());
    Controller::Read read;
    // With pairing locked, start() fails at once and its reply is already the last one, so there
    // is no finish to send.
    if (step.next == Next::AwaitFinish) {
      read = c.on_reply(*step.reply);
      ASSERT_TRUE(read.finish) << read.error;
      // A changed generation makes the pairing begun in start() stale. The finish must then fail
      // although the code was right, and it counts as one failure.
      if (t.revoke) ++gate.generation;
      step = h.finish(proto::ByteView(*read.finish).subspan(4));
    }
    ASSERT_TRUE(step.reply);
    read = c.on_reply(*step.reply);
    EXPECT_EQ(read.failure, t.failure);
    if (t.error.empty()) {
      EXPECT_EQ(step.next, Next::Done) << step.error.to_string();
    } else {
      EXPECT_EQ(step.next, Next::Failed);
      EXPECT_EQ(step.error.to_string(), t.error);
    }
    // Only a recorded pairing is handed out for its save, as the handshake on the lanes runs it.
    if (auto recorded = h.take_recorded_pairing()) recorded->save();
    EXPECT_EQ(gate.saves, t.paired_after ? 1 : 0);
    EXPECT_EQ(gate.failures, t.failures_after);
    EXPECT_EQ(gate.in_flight, 0u);
    EXPECT_EQ(gate.paired.contains(c.public_key()), t.paired_after);
    if (t.paired_after) { EXPECT_EQ(gate.paired.at(c.public_key()), "technician"); }
  }
}

TEST(HostHandshake, FiveWrongCodesLockPairing) {
  FakeGate gate;
  for (int i = 0; i < 5; ++i) {
    auto o = opts(TrustState::Pairing);
    o.pairing_code = "000000";
    // A new controller each time, but the same gate: the count belongs to the host and can't be
    // reset by reconnecting.
    Controller c(o);
    Exchange r = run(gate, c);
    EXPECT_EQ(r.read.failure, std::optional<HandshakeFailure>(HandshakeFailure::PairingFailed));
  }
  EXPECT_TRUE(gate.locked);
  auto o = opts(TrustState::Pairing);
  // The right code now has to fail as well, with PairingUnavailable instead of PairingFailed,
  // which shows that the lock is checked rather than the code.
  o.pairing_code = gate.code;
  Controller c(o);
  Exchange r = run(gate, c);
  EXPECT_EQ(r.read.failure, std::optional<HandshakeFailure>(HandshakeFailure::PairingUnavailable));
}

TEST(HostHandshake, InitSizeLimit) {
  // XX's first message is the ephemeral key and a plaintext payload, so any noise field of 32
  // bytes or more reads: only the size decides. {0: 1, 2: bytes(n)} encodes to n + 7 bytes.
  FakeGate gate;
  for (std::size_t total : {std::size_t{16384}, std::size_t{16385}}) {
    // The 7 extra bytes are the map head, key 0, its value 1, key 2 and a 3-byte head for the byte
    // string. For 16384 the noise field has 16377 bytes. The 3-byte head holds for lengths from
    // 256 to 65535.
    auto init = proto::encode_handshake_init({proto::NoisePattern(1), std::nullopt, proto::Bytes(total - 7, 4)});
    ASSERT_EQ(init.size(), total);
    HostHandshake h(gate, kControlCode);
    auto step = h.start(init);
    // The limit is inclusive: 16384 bytes pass and one more fails.
    if (total == 16384) {
      EXPECT_EQ(step.next, Next::AwaitFinish) << step.error.to_string();
    } else {
      EXPECT_EQ(step.next, Next::Failed);
      EXPECT_EQ(step.error.to_string(), "the controller's first handshake message is too large");
    }
  }
}

TEST(HostHandshake, OutdatedHostKeyIsUnknownKeyWithoutVerdict) {
  // Two gates with different keys. The controller encrypts its first IK message to the key of
  // other, so gate can't open it.
  FakeGate gate, other;
  auto o = opts(TrustState::Known);
  o.host_key = other.public_key();
  Controller c(o);
  Exchange r = run(gate, c);
  EXPECT_EQ(r.step.next, Next::Failed);
  // The controller gets UnknownKey here, not Malformed, although the host's error text starts like
  // that of a broken XX message. A stale key is thus distinguishable from bad data.
  EXPECT_EQ(r.read.failure, std::optional<HandshakeFailure>(HandshakeFailure::UnknownKey));
  EXPECT_EQ(reply_keys(r.replies.at(0)), (std::vector<int>{0}));
  EXPECT_TRUE(r.step.error.to_string().starts_with(
      "the controller's first handshake message failed authentication ("));
}

// Bad messages from the controller end the handshake with Malformed, each with its own error text.
TEST(HostHandshake, MalformedMessages) {
  // Shared by all the cases below, so that the failures they cause can be counted together at the
  // end.
  FakeGate gate;
  auto start_with = [&](const proto::Bytes& init) {
    HostHandshake h(gate, kControlCode);
    return h.start(init);
  };
  auto noise_init = [](std::uint32_t pattern, std::optional<proto::Bytes> pairing, proto::Bytes noise) {
    return proto::encode_handshake_init({proto::NoisePattern(pattern), std::move(pairing), std::move(noise)});
  };
  struct Case {
    const char* what;
    proto::Bytes init;
    // An empty prefix matches every text. Those rows rely on the later check that the error isn't
    // empty.
    std::string error;  // a prefix
  };
  // Each row breaks one rule. The third row's noise field alone has 16384 bytes, so its encoding
  // exceeds the limit, and the last row's 31 bytes are one short of an ephemeral key.
  const Case cases[] = {
      {"not CBOR", {0xff, 0x00}, ""},
      {"no noise field", {0xa1, 0x00, 0x01}, ""},
      {"too large", noise_init(1, std::nullopt, proto::Bytes(16384, 0)),
       "the controller's first handshake message is too large"},
      {"pairing without a SPAKE2 message", noise_init(2, std::nullopt, proto::Bytes(32, 9)), "bad pairing message"},
      {"pairing with a short SPAKE2 message", noise_init(2, proto::Bytes(32, 0x41), proto::Bytes(32, 9)),
       "bad pairing message"},
      {"first message too short", noise_init(1, std::nullopt, proto::Bytes(31, 9)),
       "the controller's first handshake message failed authentication ("},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    auto step = start_with(t.init);
    EXPECT_EQ(step.next, Next::Failed);
    ASSERT_TRUE(step.reply);
    EXPECT_EQ(reply_keys(*step.reply), (std::vector<int>{0}));
    EXPECT_EQ(proto::decode_handshake_reply(proto::ByteView(*step.reply).subspan(4))->failure,
              std::optional<HandshakeFailure>(HandshakeFailure::Malformed));
    EXPECT_TRUE(step.error.to_string().starts_with(t.error)) << step.error.to_string();
    EXPECT_FALSE(step.error.to_string().empty());
  }
  EXPECT_EQ(gate.failures, 2u);  // the two bad SPAKE2 messages each cost an attempt

  // The last message: an empty array, a forged message.
  for (proto::Bytes finish : {proto::Bytes{0x80}, proto::Bytes{0x81, 0x01},
                              proto::encode_handshake_finish({proto::Bytes(64, 3)})}) {
    Controller c(opts(TrustState::First));
    HostHandshake h(gate, kControlCode);
    ASSERT_EQ(h.start(c.init()).next, Next::AwaitFinish);
    proto::ByteView body(finish);
    // Only the encoded finish has a length prefix to remove. The two hand-written bodies are one
    // and two bytes long and go in as they are.
    if (finish.size() > 4 && finish[0] != 0x80 && finish[0] != 0x81) body = body.subspan(4);
    auto step = h.finish(body);
    EXPECT_EQ(step.next, Next::Failed);
    EXPECT_EQ(proto::decode_handshake_reply(proto::ByteView(*step.reply).subspan(4))->failure,
              std::optional<HandshakeFailure>(HandshakeFailure::Malformed));
  }
}

}  // namespace
}  // namespace tessary::link
