#pragma once
// The host's access gate: this computer's end-to-end identity, the pairing code with its
// failure count and lock, the paired controllers, the access and consent policies, and the
// connection requests waiting for the local user. What the user sees goes to HostStatus, what
// must survive a restart to config.toml.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/host_store.h"
#include "app/state/host_shared.h"
#include "base/rt/oneshot.h"
#include "link/host/services.h"
#include "link/secure/gate.h"
#include "link/secure/noise.h"
#include "link/secure/secret.h"
#include "proto/relay.h"

namespace tessary::app::host {

inline constexpr std::string_view kGateLog = "tessary_lib::host::gate";

// Six ASCII digits.
using PairingCode = link::Secret<6>;

// A new code, uniform over 000000..999999 from the system's secure generator.
PairingCode draw_pairing_code();
// `digits` must be six ASCII digits.
PairingCode pairing_code_of(std::string_view digits);
std::string_view code_view(const PairingCode& code);

// Everything the gate starts from (read from config.toml by the host's start).
struct GateSetup {
  link::Secret32 private_key;
  PairingCode pairing;
  std::vector<config::PairedController> paired;  // oldest first
  bool pairing_locked = false;
  link::AccessPolicy access = link::AccessPolicy::Pairing;
  bool unattended = false;
  // Where the gate hands a file write that a handshake's thread sets off (the pairing lock's
  // save): the runtime's blocking pool. None: done at once on the caller's thread.
  std::function<void(std::function<void()>)> run_blocking;
};

class HostGate final : public link::host::HostGateOps, public std::enable_shared_from_this<HostGate> {
 public:
  // Publishes the pairing view once.
  static std::shared_ptr<HostGate> create(GateSetup setup, state::HostShared status);
  HostGate(const HostGate&) = delete;
  HostGate& operator=(const HostGate&) = delete;

  // AccessGate
  link::Secret<64> identity() const override;
  link::AccessPolicy access() const override { return access_; }
  std::unique_ptr<link::PairingAttempt> begin_pairing() override;
  bool find_paired(const link::noise::PublicKey& controller) const override;
  bool needs_consent() const override { return !unattended_; }

  const link::noise::PublicKey& public_key() const { return public_; }
  bool unattended() const { return unattended_; }

  // Puts a connection request in front of the local user. The receiver yields the answer, or
  // nothing when the request is withdrawn or replaced by another one for the same session.
  rt::OneShotReceiver<bool> ask_local_user(std::uint64_t session_id, const proto::Peer& peer,
                                           std::string safety) override;
  // The local user's answer; an id that isn't pending changes nothing.
  void gate_answer(std::uint64_t session_id, bool allow);
  void withdraw_request(std::uint64_t session_id) override;

  // A pairing's save (PairingAttempt::save): writes the paired list as it is now into
  // config.toml, without the gate lock, then publishes the pairing status. Blocking.
  void save_paired();

  // These write config.toml while holding the gate lock: run them off the runtime's workers.
  void forget_all_paired();
  void new_pairing_code();
  // The local user's "new code": forgets every paired controller and draws a new pairing code.
  void reset_pairing();
  // reset_pairing, leaving the saves' failures to the caller to report.
  link::host::PairingReset reset_for_new_code() override;

  void publish_pairing_status();

 private:
  // The answer half of ask_local_user.
  rt::OneShotReceiver<bool> register_approval(std::uint64_t session_id);

  class Attempt;
  struct Pairing {
    PairingCode code;
    std::vector<config::PairedController> paired;
    std::uint64_t generation = 0;
    std::uint32_t failures = 0;
    std::uint32_t in_flight = 0;
    bool locked = false;
  };

  HostGate(GateSetup setup, state::HostShared status);
  bool complete(Attempt& a, const link::noise::PublicKey& controller, std::string_view name);
  void release(Attempt& a);
  void replace_code_locked();
  void save_code_locked();
  // The pairing code and its lock as they are now, without the gate lock. Blocking.
  void save_code();
  static void log_code_save(const Status& st, bool locked);
  void save_paired_locked();

  link::Secret<64> identity_;  // private key, then public key
  link::noise::PublicKey public_;
  const link::AccessPolicy access_;
  const bool unattended_;
  state::HostShared status_;

  std::function<void(std::function<void()>)> run_blocking_;
  // Orders the gate's writes of config.toml; taken before mu_, never under it. The gate lock
  // isn't held while a pairing or the lock is written, so handshakes on the runtime's threads
  // don't wait for the file.
  std::mutex save_mu_;
  mutable std::mutex mu_;  // the gate lock: pairing state and its config.toml writes
  Pairing pairing_;

  std::mutex answers_mu_;  // never held together with mu_
  std::map<std::uint64_t, rt::OneShotSender<bool>> answers_;
};

}  // namespace tessary::app::host
