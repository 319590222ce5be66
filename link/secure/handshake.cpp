/*
 * Runs the host's side of the end-to-end handshake, as a state machine without I/O and as a
 * coroutine that drives it over the lanes. start() takes the controller's first message and either
 * concludes at once (the Known pattern) or waits for finish(). Both paths meet in conclude(),
 * which derives the lane keys, decides on admission and seals the verdict. Each Step carries an
 * optional reply to send, even when it failed, and says what comes next. host_handshake() sends
 * those replies, saves a new pairing before the verdict goes out, and hands over the outcome with
 * its lanes.
 */
#include "link/secure/handshake.h"

#include "base/log.h"
#include "base/rt/runtime.h"
#include "base/rt/timeout.h"
#include "link/secure/spake2.h"
#include "link/transport/stream_io.h"
#include "proto/frame.h"

namespace tessary::link {

namespace asio = boost::asio;
using proto::Bytes;
using proto::ByteView;
using proto::HandshakeFailure;

namespace {

constexpr const char* kHandshakeLog = "tessary_link::secure";

std::string key_hex(const noise::PublicKey& k) { return proto::hex(k); }

std::span<const std::uint8_t> code_bytes(const Secret<6>& c) { return c.span(); }

asio::awaitable<void> save_pairing(std::unique_ptr<PairingAttempt> attempt) {
  // A bare io_context (the tests of the lanes) has no pool: the save then runs in place.
  if (!rt::has_blocking_pool(co_await asio::this_coro::executor)) {
    attempt->save();
    co_return;
  }
  // The attempt stays in this frame: a blocking job always runs to its end before the caller
  // resumes, even a cancelled one.
  PairingAttempt* a = attempt.get();
  (void)co_await rt::blocking([a] { a->save(); });
}

}  // namespace

std::string_view admission_text(Admission a) {
  switch (a) {
    case Admission::Paired: return "Paired";
    case Admission::Known: return "Known";
    case Admission::Open: return "Open";
    case Admission::NeedsApproval: return "NeedsApproval";
  }
  // Reached only by a value outside the enum, such as one cast from a raw byte.
  return "Unknown";
}

HostHandshake::HostHandshake(AccessGate& gate, std::uint32_t control_code)
    : gate_(gate), control_code_(control_code) {}

// A handshake dropped midway takes a held attempt_ with it, which the gate counts as a failed
// pairing.
HostHandshake::~HostHandshake() = default;

// Ends the handshake with a failure the controller is told about. Local faults, such as a message
// that can't be written, return a Step without a reply instead.
HostHandshake::Step HostHandshake::failed(HandshakeFailure f, Error e) {
  // A pairing attempt still held counts as failed when it goes.
  attempt_.reset();
  noise_.reset();
  return Step{proto::encode_handshake_reply(proto::failure_reply(f)), Step::Next::Failed, std::move(e)};
}

HostHandshake::Step HostHandshake::start(ByteView init_bytes) {
  auto decoded = proto::decode_handshake_init(init_bytes);
  if (!decoded)
    return failed(HandshakeFailure::Malformed, Error(proto::forbid_unknown_variant(decoded.error()).to_string()));
  if (init_bytes.size() > proto::kHandshakeInitMax)
    return failed(HandshakeFailure::Malformed, Error("the controller's first handshake message is too large"));
  proto::HandshakeInit& init = *decoded;
  // Kept in the object because finish() and conclude() choose their failure texts and the
  // admission by it.
  pattern_ = TrustState{init.pattern.value};
  auto params = noise_params(pattern_);
  if (!params)
    return failed(HandshakeFailure::Unsupported,
                  Error(fmt::format("unsupported end-to-end handshake pattern {}", pattern_.text())));

  Secret<64> identity = gate_.identity();
  noise::Config cfg;
  cfg.pattern = params->pattern;
  cfg.initiator = false;
  std::copy_n(identity.data(), 32, cfg.static_private.data());
  // Covers the pattern and pairing bytes as received. If either was changed on the way, the two
  // sides hash different transcripts and authentication fails.
  cfg.prologue = noise_prologue(pattern_, init.pairing);

  proto::HandshakeReply reply;
  if (pattern_.value == TrustState::Pairing) {
    // From here on attempt_ is held, so an early return through failed() costs the controller one
    // of its pairing tries.
    attempt_ = gate_.begin_pairing();
    if (!attempt_)
      return failed(HandshakeFailure::PairingUnavailable, Error("a controller tried to pair, but pairing is off"));
    SecretBytes password = pairing_password(control_code_, code_bytes(attempt_->code()));
    spake2::Exchange spake(spake2::Side::B, password.span(), as_bytes(labels::kSpakeIdController),
                           as_bytes(labels::kSpakeIdHost));
    // A wrong code goes unnoticed here: SPAKE2 just gives the two sides different keys. The
    // mismatch shows in finish(), where the psk enters the third message and its authentication
    // fails.
    auto key = spake.finish(init.pairing ? ByteView(*init.pairing) : ByteView());
    if (!key) return failed(HandshakeFailure::Malformed, Error("bad pairing message"));
    cfg.psk = *key;
    reply.pairing = Bytes(spake.message().begin(), spake.message().end());
  }
  // The state takes cfg over, so the psk and prologue must be set by now.
  noise_ = std::make_unique<noise::HandshakeState>(std::move(cfg));

  std::vector<std::uint8_t> payload;
  if (auto st = noise_->read_message(init.noise, payload); !st) {
    // The same failure gets a different reason by pattern, since only a Known controller claims to
    // have met this host before.
    return failed(pattern_.value == TrustState::Known ? HandshakeFailure::UnknownKey : HandshakeFailure::Malformed,
                  Error(fmt::format("the controller's first handshake message failed authentication ({})",
                                    st.error().to_string())));
  }
  std::vector<std::uint8_t> msg;
  if (auto st = noise_->write_message({}, msg); !st) {
    attempt_.reset();
    return Step{std::nullopt, Step::Next::Failed, st.error()};
  }
  reply.noise = std::move(msg);
  // In this pattern the first payload already is the controller's intro, and one reply carries
  // both the Noise message and the verdict. In the other patterns this payload is dropped and the
  // intro comes with the last message.
  if (pattern_.value == TrustState::Known) return conclude(std::move(payload), std::move(reply));
  // Set only once the reply is ready, so finish() refuses to run after a failed or concluded
  // start().
  awaiting_finish_ = true;
  return Step{proto::encode_handshake_reply(reply), Step::Next::AwaitFinish, {}};
}

HostHandshake::Step HostHandshake::finish(ByteView body) {
  if (!awaiting_finish_ || !noise_) return Step{std::nullopt, Step::Next::Failed, Error("the handshake didn't finish")};
  // Cleared before decoding, so a second finish() is refused whatever becomes of this one.
  awaiting_finish_ = false;
  auto decoded = proto::decode_handshake_finish(body);
  if (!decoded)
    return failed(HandshakeFailure::Malformed, Error(proto::forbid_unknown_variant(decoded.error()).to_string()));
  std::vector<std::uint8_t> payload;
  if (auto st = noise_->read_message(decoded->noise, payload); !st) {
    // In the pairing pattern a failed authentication here is put down to the code, as the psk
    // derived from it is mixed into this message.
    if (pattern_.value == TrustState::Pairing)
      return failed(HandshakeFailure::PairingFailed, Error("a controller entered a wrong pairing code"));
    return failed(HandshakeFailure::Malformed, Error("the controller's last handshake message failed authentication"));
  }
  // The Noise reply went out after start(), so this second reply holds nothing but the verdict.
  return conclude(std::move(payload), {});
}

// Checks run from the cheapest to the binding: the intro is decoded, keys are derived, admission
// is chosen, and only a controller that negotiation accepts is recorded as paired. The intro comes
// from inside the Noise payload.
HostHandshake::Step HostHandshake::conclude(Bytes intro_bytes, proto::HandshakeReply reply) {
  if (!noise_ || !noise_->is_complete()) {
    attempt_.reset();
    return Step{std::nullopt, Step::Next::Failed, Error("the handshake didn't finish")};
  }
  auto intro = proto::decode_controller_intro(intro_bytes);
  if (!intro) return failed(HandshakeFailure::Malformed, Error(proto::forbid_unknown_variant(intro.error()).to_string()));
  // Must come before noise_ is reset: the safety code, the peer's static key and the input for the
  // lane keys are all taken from the finished state.
  auto outcome = safety_code(Role::Host, *noise_);
  if (!outcome) {
    attempt_.reset();
    return Step{std::nullopt, Step::Next::Failed, outcome.error()};
  }
  noise_.reset();  // the Noise state is not needed any more; its keys go with it
  LaneKeys keys = derive_lane_keys(*outcome);

  Admission admission = Admission::Open;
  bool pairing_required = false;
  // Pairing is tested first because the gate doesn't have this controller's record yet; complete()
  // adds it further down. A controller that is already paired is admitted as Known under either
  // access policy.
  if (pattern_.value == TrustState::Pairing) {
    admission = Admission::Paired;
  } else if (gate_.find_paired(outcome->peer_static)) {
    admission = Admission::Known;
  } else if (gate_.access() == AccessPolicy::Open) {
    admission = Admission::Open;
  } else {
    pairing_required = true;
  }
  proto::HostDecision decision = proto::host_negotiate(*intro, pairing_required);
  decision.verdict.features = kHostFeatures;
  // A refused controller must not end up in the paired list, so the attempt is dropped before
  // complete() can run.
  if (decision.verdict.refusal) {
    attempt_.reset();
  } else if (attempt_) {
    bool recorded = attempt_->complete(outcome->peer_static, intro->name);
    if (!recorded) {
      attempt_.reset();
      return failed(HandshakeFailure::PairingUnavailable, Error("pairing was revoked during the handshake"));
    }
    // Moved out of attempt_ so that later resets don't touch it; the caller fetches it and runs
    // the blocking save().
    recorded_ = std::move(attempt_);
    TLOG_INFO(kHandshakeLog, "a controller paired with this host", log::field("name", intro->name),
              log::field("key", key_hex(outcome->peer_static)));
  }

  // The verdict takes counter 0 on the control lane's send key, and this same sealer, now at
  // counter 1, moves into the outcome. A new sealer made from keys.control.send would start at 0
  // again and reuse a nonce under the same key, which breaks AES-GCM.
  FrameSealer control_sealer(keys.control.send);
  auto sealed = host_seal_frame(control_sealer, proto::encode_host_verdict(decision.verdict));
  if (!sealed) return Step{std::nullopt, Step::Next::Failed, sealed.error()};
  reply.verdict = std::move(*sealed);
  Bytes frame = proto::encode_handshake_reply(reply);

  // The step fails but still carries the frame, so the controller learns the reason. Returning
  // here also keeps the code below from reading decision.negotiated for a refusal.
  if (decision.verdict.refusal)
    return Step{std::move(frame), Step::Next::Failed,
                Error(fmt::format("refused the controller: {}", proto::debug_string(*decision.verdict.refusal)))};
  // Overrides the admission chosen above, so even a paired or known controller waits for the local
  // user when consent is on.
  if (gate_.needs_consent()) admission = Admission::NeedsApproval;

  proto::ControllerIntro clamped = std::move(*intro);
  // The controller picks these values freely, so they are normalized before the session uses them.
  clamped.settings = proto::normalized(clamped.settings);
  outcome_.emplace(HostHandshakeOutcome{pattern_, std::move(keys), std::move(control_sealer), std::move(clamped),
                                        admission, *decision.negotiated, outcome->safety, outcome->peer_static});
  return Step{std::move(frame), Step::Next::Done, {}};
}

// Valid once, after a step with Next::Done: outcome_ is empty before that, and its contents are
// moved out here.
HostHandshakeOutcome HostHandshake::take_outcome() { return std::move(*outcome_); }

// ---- On the lanes -------------------------------------------------------------------------

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the referent
asio::awaitable<Result<Bytes>> read_handshake_msg(quic::RecvStream& s, std::chrono::milliseconds limit) {
  // The result has three layers, checked from the outside in: empty after a timeout, then a read
  // error, then no frame because the stream ended.
  auto r = co_await rt::with_timeout(limit, read_frame(s, proto::kHandshakeFrameMax));
  if (!r) co_return fail("the end-to-end handshake timed out");
  if (!*r) co_return fail(r->error().to_error());
  if (!**r) co_return fail("the session closed during the end-to-end handshake");
  co_return std::move(***r);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the referent
asio::awaitable<Status> write_handshake_frame(quic::SendStream& s, ByteView frame, std::chrono::milliseconds limit,
                                              std::string_view timeout_text) {
  auto r = co_await rt::with_timeout(limit, s.write(frame));
  if (!r) co_return fail(std::string(timeout_text));
  if (!*r) co_return fail(r->error().to_error());
  co_return Status{};
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by callers that own the referent
asio::awaitable<Result<HostHandshakeResult>> host_handshake(HandshakeLanes& lanes, AccessGate& gate,
                                                             std::uint64_t session_id, ByteView init,
                                                             std::uint32_t control_code, HandshakeTimers timers) {
  auto control = co_await lanes.open_control_lane();
  if (!control) co_return fail(control.error());
  HostHandshake hs(gate, control_code);
  HostHandshake::Step step = hs.start(init);
  // Stays null in the Known pattern, which needs no second message; the caller then has to accept
  // the peer's lane itself.
  std::unique_ptr<quic::RecvStream> peer;

  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters): a local awaited in this scope, which outlives every call
  auto send = [&](const HostHandshake::Step& st) -> asio::awaitable<Status> {
    // A local failure has no reply. Reporting success lets the caller go on to return the step's
    // own error.
    if (!st.reply) co_return Status{};
    co_return co_await write_handshake_frame(**control, *st.reply, timers.write);
  };

  if (step.next == HostHandshake::Step::Next::AwaitFinish) {
    if (auto st = co_await send(step); !st) co_return fail(st.error());
    // The controller opens its lane only for its last message, so this wait has its own limit. If
    // it or the read fails, hs is destroyed and a pairing attempt it still holds counts as failed.
    auto lane = co_await rt::with_timeout(timers.peer_lane, lanes.next_control_lane());
    if (!lane) co_return fail("the peer didn't open its lane");
    if (!*lane) co_return fail(lane->error());
    peer = std::move(**lane);
    auto body = co_await read_handshake_msg(*peer, timers.read);
    if (!body) co_return fail(body.error());
    step = hs.finish(*body);
  }
  // A new pairing is written down before the verdict lets the controller go on, and off the
  // runtime's threads: the paired list is a file.
  if (auto recorded = hs.take_recorded_pairing()) co_await save_pairing(std::move(recorded));
  // Sends the concluding reply of either path, including a refusal or failure, before the step's
  // error ends the coroutine.
  if (auto st = co_await send(step); !st) co_return fail(st.error());
  if (step.next != HostHandshake::Step::Next::Done) co_return fail(std::move(step.error));

  HostHandshakeResult result{hs.take_outcome(), std::move(*control), std::move(peer)};
  TLOG_CONNECT_STEP("host_handshake_done");
  const auto& o = result.outcome;
  TLOG_INFO(kHandshakeLog, "end-to-end session established", log::field("session_id", session_id),
            log::field("admission", admission_text(o.admission)), log::field("controller", key_hex(o.controller)),
            log::field("safety", o.safety),
            log::field("negotiated", fmt::format("{{version: {}, features: {}}}", o.negotiated.version,
                                                 o.negotiated.features)));
  co_return std::move(result);
}

}  // namespace tessary::link
