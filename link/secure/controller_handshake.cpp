/*
 * Runs the controller's side of the handshake with a host, one message at a time. start() checks
 * the typed input, picks the pattern and builds the first message; on_reply() takes each answer
 * and returns the finish message to send, a failure or, through conclude(), the end of the
 * exchange. With a known host key one reply is enough, while the other patterns need a second one
 * after the finish message. noise_ exists only while the exchange runs, so a reply after its end
 * fails. confirmation() needs the sealer that conclude() sets, so it may be called only after
 * Done.
 */
#include "link/secure/controller_handshake.h"

#include <cctype>

#include "base/log.h"

namespace tessary::link {

namespace {

using proto::Problem;
using proto::ProblemKind;

// The result points into the caller's text. The cast matters because isspace() is undefined for a
// negative char.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Pair by pair, each digit checked: no lenient parser gets to accept a sign or a space.
std::optional<noise::PublicKey> parse_host_key(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  noise::PublicKey key{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "a3" gives 10 << 4 | 3, which is 163.
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

// The number is passed on unchanged, so both enumerations must give the same pattern the same
// value.
proto::NoisePattern wire_pattern(TrustState t) { return proto::NoisePattern(static_cast<std::uint32_t>(t.value)); }

}  // namespace

std::optional<std::uint32_t> parse_control_code(std::string_view typed) {
  auto digits = normalize_code(typed);
  if (!digits || digits->size() != 6) return std::nullopt;
  std::uint32_t v = static_cast<std::uint32_t>(std::stoul(*digits));
  // A leading zero would vanish in the number: 012345 would become 12345. Such codes are refused.
  if (v < 100000) return std::nullopt;
  return v;
}

std::expected<std::unique_ptr<ControllerHandshake>, Problem> ControllerHandshake::start(
    const ControllerHandshakeInput& in) {
  std::unique_ptr<ControllerHandshake> hs(new ControllerHandshake());
  auto code = parse_control_code(in.code);
  if (!code) return std::unexpected(Problem::of(ProblemKind::InvalidCode));
  hs->code_ = *code;

  std::optional<std::string> pairing;
  // A blank field counts as no pairing. Anything else that doesn't give six characters is an
  // error, so a mistyped code never falls back to a handshake without pairing.
  if (in.pairing && !trim(*in.pairing).empty()) {
    pairing = normalize_code(trim(*in.pairing));
    if (!pairing || pairing->size() != 6) return std::unexpected(Problem::of(ProblemKind::PairingFailed));
  }
  std::optional<noise::PublicKey> host_key;
  if (in.host_key && !trim(*in.host_key).empty()) {
    host_key = parse_host_key(trim(*in.host_key));
    if (!host_key) return std::unexpected(Problem::failed("invalid saved host key"));
  }
  // Pairing wins over a saved host key. The key must still parse, but it isn't used then.
  hs->pattern_ = pairing ? TrustState{TrustState::Pairing} : host_key ? TrustState{TrustState::Known}
                                                                     : TrustState{TrustState::First};
  hs->intro_.name = in.name;
  hs->intro_.os = in.os;
  hs->intro_.settings = proto::normalized(in.settings);
  hs->intro_.audio = in.audio;
  hs->intro_.min = in.min_version;
  hs->intro_.max = in.max_version;
  hs->intro_.features = in.features;

  proto::HandshakeInit init;
  init.pattern = wire_pattern(hs->pattern_);
  if (pairing) {
    // The password is derived from the control code and the pairing code together.
    SecretBytes pw = pairing_password(hs->code_, as_bytes(*pairing));
    hs->spake_ = std::make_unique<spake2::Exchange>(spake2::Side::A, pw.span(), as_bytes(labels::kSpakeIdController),
                                                    as_bytes(labels::kSpakeIdHost));
    init.pairing = proto::Bytes(hs->spake_->message().begin(), hs->spake_->message().end());
  }
  auto params = noise_params(hs->pattern_);
  if (!params) return std::unexpected(Problem::failed(params.error().to_string()));
  noise::Config cfg;
  cfg.pattern = params->pattern;
  cfg.initiator = true;
  cfg.static_private = in.identity;
  // Only here is the host's key fixed in advance; in the other patterns it comes out of the
  // handshake and is reported in the outcome.
  if (hs->pattern_.value == TrustState::Known) cfg.remote_static = host_key;
  // Takes the pairing message as input, so init.pairing must be filled before this. Noise needs
  // the same prologue on both sides, or the handshake fails.
  cfg.prologue = noise_prologue(hs->pattern_, init.pairing);
  hs->noise_ = std::make_unique<noise::HandshakeState>(std::move(cfg));
  proto::Bytes payload;
  // The introduction can go out at once only when the host's key is already known. Otherwise this
  // payload stays empty and on_reply() sends intro_ with the finish message.
  if (hs->pattern_.value == TrustState::Known) payload = proto::encode_controller_intro(hs->intro_);
  if (auto st = hs->noise_->write_message(payload, init.noise); !st)
    return std::unexpected(Problem::failed(st.error().to_string()));
  hs->init_ = proto::encode_handshake_init(init);
  if (hs->init_.size() > kMaxHandshakeInit) return std::unexpected(Problem::failed("the handshake message is too large"));
  return hs;
}

ControllerHandshake::~ControllerHandshake() = default;

ControllerHandshake::Step ControllerHandshake::fail(Problem p) {
  // Nothing of a failed exchange is kept.
  noise_.reset();
  spake_.reset();
  Step s;
  s.next = Step::Next::Failed;
  s.problem = std::move(p);
  return s;
}

ControllerHandshake::Step ControllerHandshake::on_reply(proto::ByteView body) {
  if (!noise_) return fail(Problem::failed("the handshake didn't finish"));
  auto reply = proto::decode_handshake_reply(body);
  if (!reply) return fail(Problem::failed(reply.error().to_string()));
  // Looked at before the stage of the exchange, so a refusal by the host is reported the same way
  // in the first and the second reply.
  if (reply->failure)
    return fail(proto::handshake_failure_to_problem(*reply->failure, wire_pattern(pattern_), reply->patterns));
  if (finish_sent_) return conclude(*reply);

  if (spake_) {
    if (!reply->pairing) return fail(Problem::failed("the host didn't answer the pairing"));
    auto key = spake_->finish(*reply->pairing);
    if (!key) return fail(Problem::failed("bad pairing message from the host"));
    // The key must be in place before read_message() handles the host's answer.
    noise_->set_psk(*key);
    spake_.reset();
  }
  if (!reply->noise) return fail(Problem::failed("the host sent no handshake message"));
  proto::Bytes payload;
  if (!noise_->read_message(*reply->noise, payload)) {
    // The handshake was tied to the saved key, so a message that doesn't authenticate is reported
    // as a changed host key. The other patterns have no saved key to compare with.
    if (pattern_.value == TrustState::Known) return fail(Problem::of(ProblemKind::HostKeyChanged));
    return fail(Problem::failed("the host's handshake message failed authentication"));
  }
  if (pattern_.value == TrustState::Known) return conclude(*reply);

  proto::HandshakeFinish fin;
  if (auto st = noise_->write_message(proto::encode_controller_intro(intro_), fin.noise); !st)
    return fail(Problem::failed(st.error().to_string()));
  // Set only once the finish message is written; it sends the next reply straight to conclude().
  finish_sent_ = true;
  Step s;
  s.next = Step::Next::SendFinish;
  s.finish = proto::encode_handshake_finish(fin);
  return s;
}

// The order is fixed: the completed handshake gives the safety code result, that gives the lane
// keys, and only those open the host's verdict.
ControllerHandshake::Step ControllerHandshake::conclude(const proto::HandshakeReply& reply) {
  if (!noise_->is_complete()) return fail(Problem::failed("the handshake didn't finish"));
  auto o = safety_code(Role::Controller, *noise_);
  if (!o) return fail(Problem::failed(o.error().to_string()));
  if (!reply.verdict) return fail(Problem::failed("the host sent no verdict"));
  LaneKeys keys = derive_lane_keys(*o);
  FrameOpener opener(keys.control.recv, keys.control.mode);
  // The frame is opened in place, so it needs a copy of the constant reply.
  proto::Bytes sealed = *reply.verdict;
  if (auto st = open_session_frame(opener, sealed); !st) return fail(Problem::failed(st.error().to_string()));
  auto verdict = proto::decode_host_verdict(sealed);
  if (!verdict) return fail(Problem::failed(verdict.error().to_string()));
  // Stored before it is interpreted, so the verdict is kept even when it ends the exchange.
  verdict_ = *verdict;
  auto negotiated = proto::controller_read_verdict(*verdict);
  if (!negotiated) {
    return std::visit(
        [&](auto& stop) {
          if constexpr (std::is_same_v<std::decay_t<decltype(stop)>, Problem>)
            return fail(stop);
          else
            return fail(Problem::failed(stop));
        },
        negotiated.error());
  }
  control_sealer_.emplace(keys.control.send);
  // The opener that read the verdict carries on with its state after that frame, instead of a new
  // one made from the same key.
  control_opener_.emplace(std::move(opener));
  // Moves the keys away, so the sealer above has to take its key first.
  outcome_ = ControllerHandshakeOutcome{pattern_, o->safety, o->peer_static, std::move(keys), *negotiated};
  noise_.reset();
  Step s;
  s.next = Step::Next::Done;
  return s;
}

std::expected<proto::Bytes, Problem> ControllerHandshake::confirmation() {
  proto::Bytes f = {1, 0, 0, 0, 0xa0};
  // Seals the frame in its own buffer, which is then what the caller gets.
  if (auto st = seal_frame(*control_sealer_, f); !st) return std::unexpected(Problem::failed(st.error().to_string()));
  return f;
}

}  // namespace tessary::link
