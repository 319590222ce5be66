/*
 * Encodes and decodes the handshake records and makes the decisions that rest on them. A host
 * passes the first record through host_read_init, answers with replies, and judges the
 * controller's introduction in host_negotiate; the controller reads the outcome through
 * controller_read_verdict or handshake_failure_to_problem. All records but the finish are maps
 * with small integer keys, written in ascending order and read in any order. Replies and finishes
 * are encoded as whole frames, yet their decoders take the body without the length prefix. The
 * functions share no mutable state.
 */
#include "proto/handshake.h"

#include "proto/addr.h"

#include <algorithm>

namespace tessary::proto {

// The names are looked up by value, so their order must follow the enum: 2 prints XXpsk3. A value
// past the list prints as Unknown(n).
std::string debug_string(NoisePattern p) { return open_enum_debug(p.value, {"IK", "XX", "XXpsk3"}); }
std::string debug_string(HandshakeFailure f) {
  return open_enum_debug(f.value, {"Unsupported", "UnknownKey", "PairingFailed", "PairingUnavailable", "Malformed"});
}
std::string debug_string(HandshakeRefusal r) { return open_enum_debug(r.value, {"Incompatible", "PairingRequired"}); }

namespace {

// Keyed-record decoding with every error passed through forbid_unknown_variant: nothing
// inside a handshake record is ever skipped as coming from a newer peer.
template <class T, class F>
DecodeResult<T> keyed(ByteView body, F&& body_fn) {
  // The reader lives only for this call, so body_fn must return a value that owns its data.
  Reader r(body);
  auto res = body_fn(r);
  if (!res) return std::unexpected(forbid_unknown_variant(std::move(res.error())));
  return res;
}

// Writes nothing for an absent value, so the caller must leave that entry out of the map count it
// has already written. A present but empty value is still written.
void put_bytes_entry(Writer& w, std::uint64_t key, const std::optional<Bytes>& b) {
  if (!b) return;
  w.uint(key);
  w.bytes(*b);
}

}  // namespace

// ---------------------------------------------------------------------------------------

Bytes encode_handshake_init(const HandshakeInit& m) {
  Bytes out;
  // The 16 spare bytes cover the map head, keys, pattern and length heads; this only avoids
  // reallocation and doesn't limit the size.
  out.reserve(m.noise.size() + (m.pairing ? m.pairing->size() : 0) + 16);
  Writer w(out);
  // The count comes before the entries and must equal the number written below: pattern and noise,
  // plus pairing when present.
  w.map(m.pairing ? 3 : 2);
  w.uint(0);
  w.uint(m.pattern.value);
  put_bytes_entry(w, 1, m.pairing);
  w.uint(2);
  w.bytes(m.noise);
  return out;
}

// Keys may come in any order, and returning false for an unknown key lets for_each_key skip its
// value. A null pairing reads as absent.
DecodeResult<HandshakeInit> decode_handshake_init(ByteView body) {
  return keyed<HandshakeInit>(body, [](Reader& r) -> DecodeResult<HandshakeInit> {
    HandshakeInit m;
    // Flags are needed because a default pattern or an empty noise looks the same as one that was
    // never sent.
    bool pattern = false, noise = false;
    PROTO_CHECK(for_each_key(r, [&](std::uint64_t key) -> DecodeResult<bool> {
      switch (key) {
        case 0: { PROTO_CHECK(decode_into(r, m.pattern)); pattern = true; return true; }
        case 1: { PROTO_CHECK(decode_into(r, m.pairing)); return true; }
        case 2: { PROTO_CHECK(decode_into(r, m.noise)); noise = true; return true; }
        default: return false;
      }
    }));
    // Checked in key order, so a record lacking both reports the pattern.
    if (!pattern) return missing(r.pos(), 0, "HandshakeInit::pattern");
    if (!noise) return missing(r.pos(), 2, "HandshakeInit::noise");
    return m;
  });
}

Bytes encode_handshake_reply(const HandshakeReply& m) {
  FrameBuilder f(64);
  Writer w = f.writer();
  // Each !! turns presence into 0 or 1. An Unsupported reply with its patterns gives 2, so the map
  // starts with A2; a new optional field must be added to this sum as well as written below.
  int n = !!m.failure + !!m.pairing + !!m.noise + !!m.verdict + !!m.patterns;
  w.map(n);
  if (m.failure) {
    w.uint(0);
    w.uint(m.failure->value);
  }
  put_bytes_entry(w, 1, m.pairing);
  put_bytes_entry(w, 2, m.noise);
  put_bytes_entry(w, 3, m.verdict);
  if (m.patterns) {
    w.uint(4);
    w.array(m.patterns->size());
    for (auto p : *m.patterns) w.uint(p.value);
  }
  return std::move(f).finish();
}

// No key is required here: an empty map decodes to a reply with every field absent, and the caller
// must check which fields it got.
DecodeResult<HandshakeReply> decode_handshake_reply(ByteView body) {
  return keyed<HandshakeReply>(body, [](Reader& r) -> DecodeResult<HandshakeReply> {
    HandshakeReply m;
    PROTO_CHECK(for_each_key(r, [&](std::uint64_t key) -> DecodeResult<bool> {
      switch (key) {
        case 0: { PROTO_CHECK(decode_into(r, m.failure)); return true; }
        case 1: { PROTO_CHECK(decode_into(r, m.pairing)); return true; }
        case 2: { PROTO_CHECK(decode_into(r, m.noise)); return true; }
        case 3: { PROTO_CHECK(decode_into(r, m.verdict)); return true; }
        case 4: { PROTO_CHECK(decode_into(r, m.patterns)); return true; }
        default: return false;
      }
    }));
    return m;
  });
}

// Only Unsupported carries the pattern list, from which handshake_failure_to_problem works out the
// peer number to show.
HandshakeReply failure_reply(HandshakeFailure f) {
  HandshakeReply r;
  r.failure = f;
  if (f == HandshakeFailure::Unsupported)
    r.patterns = std::vector<NoisePattern>{NoisePattern::IK, NoisePattern::XX, NoisePattern::XXpsk3};
  return r;
}

Bytes encode_handshake_finish(const HandshakeFinish& m) {
  FrameBuilder f(m.noise.size() + 16);
  Writer w = f.writer();
  // This record is an array of one element rather than a map, so the noise is found by position
  // and has no key.
  w.array(1);
  w.bytes(m.noise);
  return std::move(f).finish();
}

DecodeResult<HandshakeFinish> decode_handshake_finish(ByteView body) {
  return keyed<HandshakeFinish>(body, [](Reader& r) -> DecodeResult<HandshakeFinish> {
    HandshakeFinish m;
    // A missing element is an error, while elements after the first are passed over: an array
    // holding the noise and then a map still yields the noise.
    PROTO_TRY(rec, Positional::open(r));
    PROTO_CHECK(field(rec, "HandshakeFinish::noise", m.noise));
    PROTO_CHECK(rec.finish());
    return m;
  });
}

Bytes encode_controller_intro(const ControllerIntro& m) {
  Bytes out;
  out.reserve(64 + m.name.size() + m.os.size());
  Writer w(out);
  // All seven entries are written even when they hold defaults, because the decoder requires each
  // of them.
  w.map(7);
  w.uint(0);
  w.uint(m.min);
  w.uint(1);
  w.uint(m.max);
  w.uint(2);
  w.uint(m.features);
  w.uint(3);
  w.text(m.name);
  w.uint(4);
  w.text(m.os);
  w.uint(5);
  encode_quality_settings(w, m.settings);
  w.uint(6);
  w.boolean(m.audio);
  return out;
}

DecodeResult<ControllerIntro> decode_controller_intro(ByteView body) {
  return keyed<ControllerIntro>(body, [](Reader& r) -> DecodeResult<ControllerIntro> {
    ControllerIntro m;
    // Indexed by key, so the keys of this record must stay a run from 0 to 6.
    bool seen[7] = {};
    PROTO_CHECK(for_each_key(r, [&](std::uint64_t key) -> DecodeResult<bool> {
      switch (key) {
        case 0: { PROTO_CHECK(decode_into(r, m.min)); break; }
        case 1: { PROTO_CHECK(decode_into(r, m.max)); break; }
        case 2: { PROTO_CHECK(decode_into(r, m.features)); break; }
        case 3: { PROTO_CHECK(decode_into(r, m.name)); break; }
        case 4: { PROTO_CHECK(decode_into(r, m.os)); break; }
        case 5: { PROTO_CHECK(decode_into(r, m.settings)); break; }
        case 6: { PROTO_CHECK(decode_into(r, m.audio)); break; }
        default: return false;
      }
      // Unknown keys have already returned above, so the index is within the array.
      seen[key] = true;
      return true;
    }));
    static constexpr std::string_view kNames[] = {
        "ControllerIntro::min",  "ControllerIntro::max",      "ControllerIntro::features", "ControllerIntro::name",
        "ControllerIntro::os",   "ControllerIntro::settings", "ControllerIntro::audio"};
    // Names the lowest absent key: a record holding only key 0 reports ControllerIntro::max.
    for (std::uint32_t i = 0; i < 7; ++i)
      if (!seen[i]) return missing(r.pos(), i, kNames[i]);
    return m;
  });
}

Bytes encode_host_verdict(const HostVerdict& m) {
  Bytes out;
  out.reserve(24);
  Writer w(out);
  // Features, min and max are always written. An admission adds the version and a refusal adds its
  // reason, so both come to four entries.
  w.map(3 + !!m.version + !!m.refusal);
  if (m.version) {
    w.uint(0);
    w.uint(*m.version);
  }
  w.uint(1);
  w.uint(m.features);
  if (m.refusal) {
    w.uint(2);
    w.uint(m.refusal->value);
  }
  w.uint(3);
  w.uint(m.min);
  w.uint(4);
  w.uint(m.max);
  return out;
}

// Version and refusal may both be absent, or both present, without an error here;
// controller_read_verdict settles what such a verdict means.
DecodeResult<HostVerdict> decode_host_verdict(ByteView body) {
  return keyed<HostVerdict>(body, [](Reader& r) -> DecodeResult<HostVerdict> {
    HostVerdict m;
    bool features = false, min = false, max = false;
    PROTO_CHECK(for_each_key(r, [&](std::uint64_t key) -> DecodeResult<bool> {
      switch (key) {
        case 0: { PROTO_CHECK(decode_into(r, m.version)); return true; }
        case 1: { PROTO_CHECK(decode_into(r, m.features)); features = true; return true; }
        case 2: { PROTO_CHECK(decode_into(r, m.refusal)); return true; }
        case 3: { PROTO_CHECK(decode_into(r, m.min)); min = true; return true; }
        case 4: { PROTO_CHECK(decode_into(r, m.max)); max = true; return true; }
        default: return false;
      }
    }));
    if (!features) return missing(r.pos(), 1, "HostVerdict::features");
    if (!min) return missing(r.pos(), 3, "HostVerdict::min");
    if (!max) return missing(r.pos(), 4, "HostVerdict::max");
    return m;
  });
}

// ---------------------------------------------------------------------------------------

static std::string opt_bytes(const std::optional<Bytes>& b) {
  // Prints the length and leaves the bytes out, which keeps handshake payloads out of debug text.
  return b ? "Some(" + byte_count(b->size()) + ")" : std::string("None");
}

std::string debug_string(const HandshakeInit& m) {
  return fmt::format("HandshakeInit {{ pattern: {}, pairing: {}, noise: {} }}", debug_string(m.pattern),
                     opt_bytes(m.pairing), byte_count(m.noise.size()));
}

std::string debug_string(const HandshakeReply& m) {
  std::string patterns = "None";
  if (m.patterns) {
    patterns = "Some([";
    for (std::size_t i = 0; i < m.patterns->size(); ++i)
      patterns += (i ? ", " : "") + debug_string((*m.patterns)[i]);
    patterns += "])";
  }
  return fmt::format("HandshakeReply {{ failure: {}, pairing: {}, noise: {}, verdict: {}, patterns: {} }}",
                     m.failure ? "Some(" + debug_string(*m.failure) + ")" : std::string("None"), opt_bytes(m.pairing),
                     opt_bytes(m.noise), opt_bytes(m.verdict), patterns);
}

std::string debug_string(const ControllerIntro& m) {
  return fmt::format("ControllerIntro {{ min: {}, max: {}, features: {}, name: {}, os: {}, settings: {}, audio: {} }}",
                     m.min, m.max, m.features, quote_text(m.name), quote_text(m.os), write_quality_json(m.settings), m.audio);
}

static std::string opt_refusal(const std::optional<HandshakeRefusal>& r) {
  return r ? "Some(" + debug_string(*r) + ")" : std::string("None");
}

std::string debug_string(const HostVerdict& m) {
  return fmt::format("HostVerdict {{ version: {}, features: {}, refusal: {}, min: {}, max: {} }}",
                     m.version ? fmt::format("Some({})", *m.version) : std::string("None"), m.features,
                     opt_refusal(m.refusal), m.min, m.max);
}

// ---------------------------------------------------------------------------------------

std::expected<HandshakeInit, HandshakeFailure> host_read_init(ByteView body) {
  // The size is judged before any decoding; exactly kHandshakeInitMax bytes still pass.
  if (body.size() > kHandshakeInitMax) return std::unexpected(HandshakeFailure(HandshakeFailure::Malformed));
  auto m = decode_handshake_init(body);
  if (!m) return std::unexpected(HandshakeFailure(HandshakeFailure::Malformed));
  // An unknown pattern number decodes without error, so it is caught here and answered as
  // Unsupported instead of Malformed.
  if (!m->pattern.known()) return std::unexpected(HandshakeFailure(HandshakeFailure::Unsupported));
  return std::move(*m);
}

HostDecision host_negotiate(const ControllerIntro& intro, bool pairing_required) {
  // Intersects the controller's range with the host's single version. A range of 0 to 4 gives low
  // 1 and high 1, so version 1 is chosen; 2 to 5 gives low 2 and high 1, which is empty.
  std::uint16_t low = std::max<std::uint16_t>(intro.min, kSessionVersion);
  std::uint16_t high = std::min<std::uint16_t>(intro.max, kSessionVersion);
  HostDecision d;
  // The verdict carries the host's full set, not the intersection. The controller masks it with
  // its own set in controller_read_verdict.
  d.verdict.features = kOurFeatures;
  d.verdict.min = kSessionVersion;
  d.verdict.max = kSessionVersion;
  // Incompatibility is tested before pairing, since pairing could not help a controller that
  // shares no version.
  if (low > high) {
    d.verdict.refusal = HandshakeRefusal::Incompatible;
  } else if (pairing_required) {
    d.verdict.refusal = HandshakeRefusal::PairingRequired;
  } else {
    d.verdict.version = high;
    // Feature bits the host doesn't know are dropped: 0xFF and 3 leave 3.
    d.negotiated = Negotiated{high, intro.features & kOurFeatures};
  }
  return d;
}

Problem handshake_failure_to_problem(HandshakeFailure failure, NoisePattern used,
                                     const std::optional<std::vector<NoisePattern>>& patterns) {
  auto failed = [&] { return Problem::failed(fmt::format("end-to-end handshake failed: {}", debug_string(failure))); };
  switch (failure.value) {
    case HandshakeFailure::Unsupported: {
      // Held in 64 bits so that ours + 1 can't wrap for the largest 32-bit pattern.
      std::uint64_t ours = used.value;
      std::uint64_t d = 0;
      if (patterns)
        for (auto p : *patterns) d = std::max<std::uint64_t>(d, p.value);
      // Pattern numbers stand in for versions, and before the clamp peer always differs from ours.
      // With ours 2 and a highest offer of 1, peer is 1; with ours 1 and a highest of 5, it is 5;
      // with ours 0 and no list, it is 1, just above ours.
      std::uint64_t peer = d < ours ? d : std::max(ours + 1, d);
      // Clamping comes before the narrowing cast, which would otherwise turn 70000 into 4464.
      return Problem::peer_incompatible(static_cast<std::uint16_t>(std::min<std::uint64_t>(peer, 65535)),
                                        static_cast<std::uint16_t>(std::min<std::uint64_t>(ours, 65535)));
    }
    case HandshakeFailure::UnknownKey:
      // Only IK relies on a host key known beforehand, so only there does an unknown key mean that
      // the key changed.
      return used == NoisePattern::IK ? Problem::of(ProblemKind::HostKeyChanged) : failed();
    case HandshakeFailure::PairingFailed: return Problem::of(ProblemKind::PairingFailed);
    case HandshakeFailure::PairingUnavailable: return Problem::of(ProblemKind::PairingUnavailable);
    // Malformed and failure numbers this side doesn't know end here, with their debug name in the
    // text.
    default: return failed();
  }
}

// A version is looked at first, so a verdict holding both a version and a refusal is judged by its
// version.
std::expected<Negotiated, HandshakeStop> controller_read_verdict(const HostVerdict& v) {
  if (v.version) {
    if (*v.version != kSessionVersion)
      return std::unexpected(HandshakeStop(
          fmt::format("the host chose session version {}, which we can't speak", *v.version)));
    return Negotiated{kSessionVersion, v.features & kOurFeatures};
  }
  if (v.refusal == HandshakeRefusal::Incompatible) {
    // Picks the end of the host's range that shows the mismatch: a maximum of 0 lies below our 1
    // and is reported, otherwise the minimum is.
    std::uint16_t peer = v.max < kSessionVersion ? v.max : v.min;
    return std::unexpected(HandshakeStop(Problem::peer_incompatible(peer, kSessionVersion)));
  }
  if (v.refusal == HandshakeRefusal::PairingRequired)
    return std::unexpected(HandshakeStop(Problem::of(ProblemKind::PairingRequired)));
  // Reached when there is neither version nor refusal, printed as None, or when the refusal number
  // is unknown.
  return std::unexpected(
      HandshakeStop(Problem::failed(fmt::format("the host refused the connection ({})", opt_refusal(v.refusal)))));
}

}  // namespace tessary::proto
