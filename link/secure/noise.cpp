/*
 * Runs the Noise handshake patterns IK, XX and XXpsk3 over X25519, ChaCha20-Poly1305 and BLAKE2s.
 * A table lists the tokens of each message, and write_message() and read_message() walk the list
 * for the current step. Both sides update the chaining key, the running hash and the cipher in the
 * same token order, which is what keeps them in agreement. The two sides take turns, starting with
 * the initiator; an error while working through a message ends the handshake for good. After the
 * last message split() gives the two transport keys.
 */
#include "link/secure/noise.h"

#include <cstring>

#include "link/secure/crypto.h"

namespace tessary::link::noise {
namespace {

enum class Tok : std::uint8_t { e, s, ee, es, se, ss, psk };

// The index of a message also tells who sends it, even for the initiator and odd for the
// responder, and the number of messages marks the end of the handshake.
struct PatternDef {
  std::string_view name;
  // Messages alternate starting with the initiator; each is a list of tokens.
  std::vector<std::vector<Tok>> messages;
  // Set for patterns with a pre-shared key, where ephemeral keys are mixed into the chaining key
  // as well as the hash.
  bool psk = false;
  bool responder_static_known = false;  // pre-message "<- s"
};

// The definitions are static, so the references and names handed out stay valid.
const PatternDef& def(Pattern p) {
  static const PatternDef ik{"Noise_IK_25519_ChaChaPoly_BLAKE2s",
                             {{Tok::e, Tok::es, Tok::s, Tok::ss}, {Tok::e, Tok::ee, Tok::se}},
                             false,
                             true};
  static const PatternDef xx{"Noise_XX_25519_ChaChaPoly_BLAKE2s",
                             {{Tok::e}, {Tok::e, Tok::ee, Tok::s, Tok::es}, {Tok::s, Tok::se}},
                             false,
                             false};
  static const PatternDef xxpsk3{"Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s",
                                 {{Tok::e}, {Tok::e, Tok::ee, Tok::s, Tok::es}, {Tok::s, Tok::se, Tok::psk}},
                                 true,
                                 false};
  switch (p) {
    case Pattern::IK: return ik;
    case Pattern::XX: return xx;
    case Pattern::XXpsk3: return xxpsk3;
  }
  return xx;
}

// Noise's HKDF over HMAC-BLAKE2s with two or three outputs.
void noise_hkdf(const Secret32& ck, std::span<const std::uint8_t> ikm, Secret32* o1, Secret32* o2, Secret32* o3) {
  // Extract, then expand: the chaining key and the input give a temporary key, and each later
  // output is keyed by it and covers the output before it plus a counter byte. The outputs must
  // therefore be made in order.
  Secret32 temp = crypto::hmac_blake2s(ck.span(), ikm);
  static const std::uint8_t one = 1, two = 2, three = 3;
  *o1 = crypto::hmac_blake2s(temp.span(), {&one, 1});
  *o2 = crypto::hmac_blake2s(temp.span(), o1->span(), {&two, 1});
  if (o3) *o3 = crypto::hmac_blake2s(temp.span(), o2->span(), {&three, 1});
}

}  // namespace

std::string_view protocol_name(Pattern p) { return def(p).name; }

// Appends to out, and restores its length on failure. plain must not point into out, because
// growing the vector can move its storage.
Status CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plain,
                                    std::vector<std::uint8_t>& out) {
  std::size_t at = out.size();
  // Before the first key is mixed in, data passes through unencrypted and the nonce stays put, as
  // with the first XX message.
  if (!has_key_) {
    out.insert(out.end(), plain.begin(), plain.end());
    return {};
  }
  // Noise reserves the largest nonce, so it is refused rather than used or wrapped to 0.
  if (n_ == UINT64_MAX) return fail("nonce exhausted");
  // The extra 16 bytes hold the authentication tag.
  out.resize(at + plain.size() + 16);
  auto st = crypto::chachapoly_seal(k_, n_, ad, plain, std::span(out).subspan(at));
  if (!st) {
    out.resize(at);
    return st;
  }
  ++n_;
  return {};
}

// The nonce advances on success alone, so input that fails to open leaves the cipher as it was.
Status CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> sealed,
                                    std::vector<std::uint8_t>& out) {
  std::size_t at = out.size();
  if (!has_key_) {
    out.insert(out.end(), sealed.begin(), sealed.end());
    return {};
  }
  if (n_ == UINT64_MAX) return fail("nonce exhausted");
  // Without this check the subtraction below would wrap. Exactly 16 bytes is valid and opens to an
  // empty plaintext.
  if (sealed.size() < 16) return fail("decryption failed");
  out.resize(at + sealed.size() - 16);
  auto st = crypto::chachapoly_open(k_, n_, ad, sealed, std::span(out).subspan(at));
  if (!st) {
    out.resize(at);
    return st;
  }
  ++n_;
  return {};
}

HandshakeState::HandshakeState(Config cfg) : cfg_(std::move(cfg)) {
  const PatternDef& d = def(cfg_.pattern);
  std::span<const std::uint8_t> name(reinterpret_cast<const std::uint8_t*>(d.name.data()), d.name.size());
  // Noise uses a name of up to 32 bytes directly and hashes a longer one. The IK and XX names have
  // 33 characters and XXpsk3 has 37, so all three are hashed.
  if (name.size() <= 32) {
    std::memcpy(h_.data(), name.data(), name.size());
  } else {
    h_ = crypto::blake2s(name);
  }
  std::memcpy(ck_.data(), h_.data(), 32);
  mix_hash(cfg_.prologue);
  s_pub_ = crypto::x25519_public(cfg_.static_private);
  // IK assumes that the initiator already knows the responder's static key. Each side mixes in
  // that same key, one from its configuration and the other from its own key pair, after the
  // prologue.
  if (d.responder_static_known) {
    if (cfg_.initiator) {
      rs_ = cfg_.remote_static;
      if (rs_) mix_hash(*rs_);
      else failed_ = true;  // IK without the host's key can't start
    } else {
      mix_hash(s_pub_);
    }
  }
}

HandshakeState::~HandshakeState() = default;

bool HandshakeState::is_complete() const { return !failed_ && step_ == def(cfg_.pattern).messages.size(); }

// With three messages the initiator acts at steps 0 and 2 and the responder at step 1.
bool HandshakeState::is_my_turn() const {
  if (failed_ || is_complete()) return false;
  return (step_ % 2 == 0) == cfg_.initiator;
}

// Each call hashes the new data onto the previous hash, so the result depends on the order of the
// calls as well as on the bytes.
void HandshakeState::mix_hash(std::span<const std::uint8_t> data) { h_ = crypto::blake2s(h_, data); }

void HandshakeState::mix_key(std::span<const std::uint8_t> ikm) {
  Secret32 ck, k;
  noise_hkdf(ck_, ikm, &ck, &k, nullptr);
  ck_ = ck;
  cs_.set_key(k);
}

// The middle output goes into the hash, which binds later ciphertexts to the pre-shared key; the
// third becomes the cipher key.
void HandshakeState::mix_key_and_hash(std::span<const std::uint8_t> ikm) {
  Secret32 ck, th, k;
  noise_hkdf(ck_, ikm, &ck, &th, &k);
  ck_ = ck;
  mix_hash(th.span());
  cs_.set_key(k);
}

Status HandshakeState::dh_mix(const Secret32& priv, const std::optional<PublicKey>& pub) {
  if (!pub) return fail("missing public key");
  auto shared = crypto::x25519(priv, *pub);
  if (!shared) return fail(shared.error());
  mix_key(shared->span());
  return {};
}

// The tokens that read and write alike: the four DH mixes and the pre-shared key.
Status HandshakeState::mix_shared(int token) {
  // The first letter of a token names the initiator's key and the second the responder's. For es
  // the initiator combines its ephemeral private key with the peer's static key, and the responder
  // its static private key with the peer's ephemeral key; both get the same secret.
  const bool ini = cfg_.initiator;
  switch (static_cast<Tok>(token)) {
    case Tok::ee: return dh_mix(e_, re_);
    case Tok::es: return ini ? dh_mix(e_, rs_) : dh_mix(cfg_.static_private, re_);
    case Tok::se: return ini ? dh_mix(cfg_.static_private, re_) : dh_mix(e_, rs_);
    case Tok::ss: return dh_mix(cfg_.static_private, rs_);
    case Tok::psk:
      if (!cfg_.psk) return fail("missing pre-shared key");
      mix_key_and_hash(cfg_.psk->span());
      return {};
    // The tokens e and s don't belong here, since they put bytes on the wire and differ between
    // writing and reading.
    default: return fail("bad handshake token");
  }
}

Status HandshakeState::encrypt_and_hash(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out) {
  std::size_t at = out.size();
  auto st = cs_.encrypt_with_ad(h_, plain, out);
  if (!st) return st;
  // The hash takes the bytes as sent, tag included, so that the reader can mix in the same bytes
  // from what it received.
  mix_hash(std::span(out).subspan(at));
  return {};
}

Status HandshakeState::decrypt_and_hash(std::span<const std::uint8_t> sealed, std::vector<std::uint8_t>& out) {
  auto st = cs_.decrypt_with_ad(h_, sealed, out);
  if (!st) return st;
  mix_hash(sealed);
  return {};
}

// A call out of turn is refused without harm. Any later failure cuts out back to its old length
// and sets failed_, because the keys and hash may already have moved on and a retry would no
// longer match the peer.
Status HandshakeState::write_message(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  if (!is_my_turn()) return fail("not our turn in the handshake");
  const PatternDef& d = def(cfg_.pattern);
  std::size_t start = out.size();
  auto failed = [&](Error e) {
    failed_ = true;
    out.resize(start);
    return fail(std::move(e));
  };
  for (Tok t : d.messages[step_]) {
    Status st;
    switch (t) {
      case Tok::e:
        if (cfg_.fixed_ephemeral) e_ = *cfg_.fixed_ephemeral;
        else crypto::random_bytes(e_.span());
        e_pub_ = crypto::x25519_public(e_);
        out.insert(out.end(), e_pub_.begin(), e_pub_.end());
        mix_hash(e_pub_);
        // This sets a cipher key from the start, so even the first XXpsk3 message has a tag: with
        // an empty payload it takes 32 + 16 = 48 bytes, against 32 for XX.
        if (d.psk) mix_key(e_pub_);
        break;
      case Tok::s: st = encrypt_and_hash(s_pub_, out); break;
      default: st = mix_shared(static_cast<int>(t)); break;
    }
    if (!st) return failed(st.error());
  }
  // The payload step runs even when the payload is empty; once a key is set it adds a tag that
  // covers the hash so far. The second XX message is then 32 + 48 + 16 = 96 bytes.
  if (auto st = encrypt_and_hash(payload, out); !st) return failed(st.error());
  // Measured from start, so bytes that were in out beforehand don't count towards the limit.
  if (out.size() - start > kMaxMessage) return failed(Error("handshake message too large"));
  ++step_;
  return {};
}

Status HandshakeState::read_message(std::span<const std::uint8_t> msg, std::vector<std::uint8_t>& payload) {
  if (failed_ || is_complete() || is_my_turn()) return fail("not the peer's turn in the handshake");
  if (msg.size() > kMaxMessage) {
    failed_ = true;
    return fail("handshake message too large");
  }
  const PatternDef& d = def(cfg_.pattern);
  std::size_t at = 0;
  std::vector<std::uint8_t> scratch;
  auto failed = [&](Error e) {
    failed_ = true;
    return fail(std::move(e));
  };
  for (Tok t : d.messages[step_]) {
    Status st;
    switch (t) {
      case Tok::e: {
        // at never passes msg.size(), since it moves on only after such a check, so the
        // subtraction can't wrap.
        if (msg.size() - at < 32) return failed(Error("handshake message too short"));
        PublicKey re;
        std::memcpy(re.data(), msg.data() + at, 32);
        at += 32;
        re_ = re;
        mix_hash(re);
        if (d.psk) mix_key(re);
        break;
      }
      case Tok::s: {
        // An encrypted static key is 32 bytes plus a 16-byte tag. Either way a successful open
        // leaves 32 bytes in scratch for the copy below.
        std::size_t len = cs_.has_key() ? 48 : 32;
        if (msg.size() - at < len) return failed(Error("handshake message too short"));
        scratch.clear();
        st = decrypt_and_hash(msg.subspan(at, len), scratch);
        if (st) {
          PublicKey rs;
          std::memcpy(rs.data(), scratch.data(), 32);
          rs_ = rs;
        }
        at += len;
        break;
      }
      default: st = mix_shared(static_cast<int>(t)); break;
    }
    if (!st) return failed(st.error());
  }
  std::size_t before = payload.size();
  // Whatever follows the tokens is the payload. Once a key is set it must hold at least a tag, so
  // a message cut off right after its tokens fails.
  if (auto st = decrypt_and_hash(msg.subspan(at), payload); !st) {
    payload.resize(before);
    return failed(st.error());
  }
  ++step_;
  return {};
}

// Both ends get the two keys in the same order, and the role decides which one is for sending. The
// handshake state is left unchanged, so repeated calls give the same keys.
std::pair<Secret32, Secret32> HandshakeState::split() const {
  Secret32 k1, k2;
  noise_hkdf(ck_, {}, &k1, &k2, nullptr);
  return {k1, k2};
}

}  // namespace tessary::link::noise
