/*
 * Gives the fuzz targets a gate with the same identity, policy and pairing code on each run, and
 * no outside state.
 */
#pragma once
// A fixed gate for the fuzz targets: open access, pairing offered, nothing paired.

#include <cstring>

#include "link/secure/gate.h"

namespace tessary::link::fuzzing {

class Gate : public AccessGate {
 public:
  Gate() {
    for (std::size_t i = 0; i < 64; ++i) identity_.data()[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  Secret<64> identity() const override { return identity_; }
  AccessPolicy access() const override { return AccessPolicy::Pairing; }
  // A key that starts with 0x5a counts as paired; for any other key outside the pairing pattern,
  // the handshake negotiates with pairing_required set.
  bool find_paired(const noise::PublicKey& k) const override { return k[0] == 0x5a; }
  bool needs_consent() const override { return false; }
  std::unique_ptr<PairingAttempt> begin_pairing() override { return std::make_unique<Attempt>(); }

 private:
  struct Attempt : PairingAttempt {
    Attempt() { std::memcpy(code_.data(), "123456", 6); }
    const Secret<6>& code() const override { return code_; }
    // Succeeds without recording anything, so find_paired() answers the same afterwards.
    bool complete(const noise::PublicKey&, std::string_view) override { return true; }
    void save() override {}
    Secret<6> code_;
  };
  Secret<64> identity_;
};

}  // namespace tessary::link::fuzzing
