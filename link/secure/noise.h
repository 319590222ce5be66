#pragma once
// Noise handshakes IK, XX and XXpsk3 over 25519, ChaChaPoly and BLAKE2s: just the handshake
// state machine and the final Split outputs; sessions use their own AES-GCM keys afterwards.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "link/secure/secret.h"

namespace tessary::link::noise {

enum class Pattern : std::uint8_t { IK, XX, XXpsk3 };

// The full protocol name, e.g. "Noise_XX_25519_ChaChaPoly_BLAKE2s".
std::string_view protocol_name(Pattern p);

inline constexpr std::size_t kMaxMessage = 65535;

using PublicKey = std::array<std::uint8_t, 32>;

struct Config {
  Pattern pattern = Pattern::XX;
  bool initiator = false;
  Secret32 static_private;
  std::vector<std::uint8_t> prologue;
  std::optional<PublicKey> remote_static;  // IK initiator: the responder's known key
  std::optional<Secret32> psk;             // XXpsk3 only
  // Tests pin the ephemeral key to reproduce published vectors; sessions draw a fresh one.
  std::optional<Secret32> fixed_ephemeral;
};

class CipherState {
 public:
  bool has_key() const { return has_key_; }
  void set_key(const Secret32& k) {
    k_ = k;
    n_ = 0;
    has_key_ = true;
  }
  // Without a key, both pass the bytes through unchanged.
  Status encrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plain,
                         std::vector<std::uint8_t>& out);
  Status decrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> sealed,
                         std::vector<std::uint8_t>& out);

 private:
  Secret32 k_;
  std::uint64_t n_ = 0;
  bool has_key_ = false;
};

class HandshakeState {
 public:
  explicit HandshakeState(Config cfg);
  HandshakeState(const HandshakeState&) = delete;
  HandshakeState& operator=(const HandshakeState&) = delete;
  ~HandshakeState();

  // Appends the next handshake message, carrying `payload`, to `out`.
  Status write_message(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);
  // Processes the peer's next message and appends its payload to `payload`. A failure leaves
  // the handshake unusable.
  Status read_message(std::span<const std::uint8_t> message, std::vector<std::uint8_t>& payload);

  // The pre-shared key, for an initiator that learns it after its first message (pairing).
  void set_psk(const Secret32& psk) { cfg_.psk = psk; }

  bool is_complete() const;
  bool is_my_turn() const;
  // The hash h after the last message.
  const std::array<std::uint8_t, 32>& handshake_hash() const { return h_; }
  std::optional<PublicKey> remote_static() const { return rs_; }
  PublicKey local_static_public() const { return s_pub_; }
  // Noise's Split outputs: first the initiator-to-responder key, then the other direction.
  std::pair<Secret32, Secret32> split() const;

 private:
  void mix_hash(std::span<const std::uint8_t> data);
  void mix_key(std::span<const std::uint8_t> ikm);
  void mix_key_and_hash(std::span<const std::uint8_t> ikm);
  Status mix_shared(int token);
  Status dh_mix(const Secret32& priv, const std::optional<PublicKey>& pub);
  Status encrypt_and_hash(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out);
  Status decrypt_and_hash(std::span<const std::uint8_t> sealed, std::vector<std::uint8_t>& out);

  Config cfg_;
  Secret32 ck_;
  std::array<std::uint8_t, 32> h_{};
  CipherState cs_;
  Secret32 e_;
  PublicKey e_pub_{}, s_pub_{};
  std::optional<PublicKey> re_, rs_;
  std::size_t step_ = 0;  // messages processed so far
  bool failed_ = false;
};

}  // namespace tessary::link::noise
