#pragma once
// The host's access gate as the end-to-end handshake sees it: the identity key, the access
// policy, pairing attempts, the paired controllers and whether the local user must approve.
// The gate itself (pairing code, paired list, failure counts, consent) lives with the host's
// media and control; this is the view it hands to each session's handshake.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "link/secure/noise.h"
#include "link/secure/secret.h"

namespace tessary::link {

enum class AccessPolicy : std::uint8_t { Open, Pairing };

// One pairing in progress. Dropping it without a successful complete() counts one failed
// attempt in the gate (and at five failures the gate locks pairing).
class PairingAttempt {
 public:
  virtual ~PairingAttempt() = default;
  // The six ASCII digits of the pairing code, copied when the attempt began.
  virtual const Secret<6>& code() const = 0;
  // Records the controller as paired when the gate's pairing generation is still this
  // attempt's and pairing isn't locked; otherwise counts a failed attempt and returns false.
  // The record is in force at once; writing it down is save()'s.
  virtual bool complete(const noise::PublicKey& controller, std::string_view name) = 0;
  // Blocking (a file write): saves the paired list as a successful complete() left it and
  // publishes it. The handshake runs it on the blocking pool, before its verdict lets the
  // controller go on.
  virtual void save() = 0;
};

class AccessGate {
 public:
  virtual ~AccessGate() = default;
  // 64 bytes; the first 32 are the X25519 static private key of the handshake.
  virtual Secret<64> identity() const = 0;
  virtual AccessPolicy access() const = 0;
  // None when pairing is locked, or when attempts in flight plus failed attempts reach five.
  virtual std::unique_ptr<PairingAttempt> begin_pairing() = 0;
  virtual bool find_paired(const noise::PublicKey& controller) const = 0;
  virtual bool needs_consent() const = 0;
};

// How an admitted controller got in.
enum class Admission : std::uint8_t { Paired = 0, Known = 1, Open = 2, NeedsApproval = 3 };
std::string_view admission_text(Admission a);

}  // namespace tessary::link
