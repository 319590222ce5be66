/*
 * Decides who may control this host, by a pairing code, a list of paired controllers and questions
 * to the local user. A pairing takes a slot in begin_pairing and ends either in complete, which
 * lists the controller, or in release, which counts a failure and may lock the code. Changes
 * happen in memory first and are then saved and copied to the shared status. `mu_` guards the
 * pairing state and `answers_mu_` the open questions; `save_mu_` puts file writes in order and is
 * taken before `mu_`.
 */
#include "app/host/gate.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "app/config/text.h"
#include "base/log.h"
#include "link/secure/crypto.h"
#include "link/trust/trust.h"

namespace tessary::app::host {

namespace {

// Limits failures and running attempts together, not failures alone.
constexpr std::uint32_t kTries = 5;
constexpr std::size_t kNameChars = 64;

std::int64_t now_ms_since_1970() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A system clock set before 1970 gives 0 instead of a negative time.
  return ms < 0 ? 0 : ms;
}

}  // namespace

// Digits are filled in from the last to the first, so small numbers keep their leading zeros: 42
// becomes "000042".
PairingCode draw_pairing_code() {
  // A static initializer runs once per process, even with several threads, and before the first
  // random number is drawn.
  static const int ready = sodium_init();
  (void)ready;
  std::uint32_t n = randombytes_uniform(1'000'000);
  PairingCode code;
  for (int i = 5; i >= 0; --i) {
    code.data()[i] = static_cast<std::uint8_t>('0' + n % 10);
    n /= 10;
  }
  return code;
}

// Digits after the sixth are dropped; with fewer than six, the remaining bytes stay as the
// constructor left them.
PairingCode pairing_code_of(std::string_view digits) {
  PairingCode code;
  std::memcpy(code.data(), digits.data(), std::min<std::size_t>(digits.size(), 6));
  return code;
}

// The view points into `code`, which must outlive it.
std::string_view code_view(const PairingCode& code) {
  return {reinterpret_cast<const char*>(code.data()), code.size()};
}

// Holds one of the limited slots from begin_pairing until it completes or is destroyed. It keeps
// its own copy of the code and generation, so a code replaced meanwhile doesn't change under a
// running handshake, and its shared pointer keeps the gate alive.
class HostGate::Attempt final : public link::PairingAttempt {
 public:
  Attempt(std::shared_ptr<HostGate> gate, const PairingCode& code, std::uint64_t generation)
      : gate_(std::move(gate)), code_(code), generation_(generation) {}
  ~Attempt() override {
    // An attempt dropped for whatever reason before completing counts as a failed try.
    if (!completed_) gate_->release(*this);
  }
  const PairingCode& code() const override { return code_; }
  bool complete(const link::noise::PublicKey& controller, std::string_view name) override {
    if (completed_) return false;
    return gate_->complete(*this, controller, name);
  }
  // complete() changes only memory; the list reaches the file through this separate call.
  void save() override { gate_->save_paired(); }

 private:
  friend class HostGate;
  std::shared_ptr<HostGate> gate_;
  PairingCode code_;
  std::uint64_t generation_;
  bool completed_ = false;  // also set once a failure was counted, so it counts once
};

// The gate has to be owned by a shared_ptr, because attempts and background saves take
// shared_from_this().
std::shared_ptr<HostGate> HostGate::create(GateSetup setup, state::HostShared status) {
  std::shared_ptr<HostGate> gate(new HostGate(std::move(setup), std::move(status)));
  gate->publish_pairing_status();
  return gate;
}

HostGate::HostGate(GateSetup setup, state::HostShared status)
    : access_(setup.access),
      unattended_(setup.unattended),
      status_(std::move(status)),
      run_blocking_(std::move(setup.run_blocking)) {
  public_ = link::crypto::x25519_public(setup.private_key);
  // The identity is the private key in bytes 0 to 31, followed by the public key derived from it.
  std::memcpy(identity_.data(), setup.private_key.data(), 32);
  std::memcpy(identity_.data() + 32, public_.data(), 32);
  pairing_.code = setup.pairing;
  pairing_.paired = std::move(setup.paired);
  pairing_.locked = setup.pairing_locked;
}

link::Secret<64> HostGate::identity() const { return identity_; }

std::unique_ptr<link::PairingAttempt> HostGate::begin_pairing() {
  std::lock_guard lock(mu_);
  // Every running attempt is treated as a failure to come: with 3 failures and 2 attempts in
  // flight a sixth guess is refused, so parallel handshakes can't get more tries than the limit.
  if (pairing_.locked || pairing_.failures + pairing_.in_flight >= kTries) return nullptr;
  ++pairing_.in_flight;
  return std::make_unique<Attempt>(shared_from_this(), pairing_.code, pairing_.generation);
}

bool HostGate::find_paired(const link::noise::PublicKey& controller) const {
  // The list stores keys as hex fingerprints, so the key is converted first, outside the lock.
  std::string key = link::fingerprint_hex(controller);
  std::lock_guard lock(mu_);
  return std::any_of(pairing_.paired.begin(), pairing_.paired.end(),
                     [&](const config::PairedController& p) { return p.key == key; });
}

bool HostGate::complete(Attempt& a, const link::noise::PublicKey& controller, std::string_view name) {
  {
    std::unique_lock lock(mu_);
    // The code was replaced, the list was cleared or the code got locked since this attempt began,
    // so it must not add a controller.
    if (a.generation_ != pairing_.generation || pairing_.locked) {
      // release() takes `mu_` itself, so it has to be free by now.
      lock.unlock();
      release(a);
      // Keeps the destructor from releasing the same attempt a second time.
      a.completed_ = true;
      return false;
    }
    --pairing_.in_flight;
    a.completed_ = true;
    std::string key = link::fingerprint_hex(controller);
    auto& list = pairing_.paired;
    // Pairing again moves a controller to the end with its new name and time, so a key is listed
    // once and the oldest pairing comes first.
    std::erase_if(list, [&](const config::PairedController& p) { return p.key == key; });
    list.push_back({key, config::first_chars(name, kNameChars), now_ms_since_1970()});
    // Cuts from the front: one entry over the limit drops the controller that paired longest ago.
    if (list.size() > config::kMaxPaired) list.erase(list.begin(), list.end() - config::kMaxPaired);
    // A success gives the code its full number of tries back.
    pairing_.failures = 0;
  }
  return true;
}

void HostGate::save_paired() {
  {
    // The file gets the list as it is when its turn comes: a save that waited behind another
    // one never writes an older list over a newer one.
    std::lock_guard saving(save_mu_);
    std::vector<config::PairedController> list;
    {
      // Held only for the copy, so pairing goes on during the file write.
      std::lock_guard lock(mu_);
      list = pairing_.paired;
    }
    if (auto st = config::store_paired_controllers(list); !st)
      TLOG_WARN(kGateLog, "can't save the paired controllers: {}", st.error());
  }
  publish_pairing_status();
}

void HostGate::release(Attempt& a) {
  bool locked_now = false;
  {
    std::lock_guard lock(mu_);
    // Replacing the code or clearing the list has already set `in_flight` to 0; counting a stale
    // attempt here would take a slot off the new count and charge the new generation with an old
    // failure.
    if (a.generation_ != pairing_.generation) return;
    // The slot turns from running into failed, so the sum that begin_pairing checks stays the
    // same.
    ++pairing_.failures;
    --pairing_.in_flight;
    TLOG_WARN(kGateLog, "a pairing attempt did not complete", log::field("failures", pairing_.failures));
    if (pairing_.failures >= kTries && !pairing_.locked) {
      pairing_.locked = true;
      // Set only by the failure that locks the code, so the lock is saved once.
      locked_now = true;
    }
  }
  publish_pairing_status();
  // The lock holds at once; its save is a file write, and a handshake's thread drops the attempt.
  if (!locked_now) return;
  if (!run_blocking_) {
    save_code();
    return;
  }
  // The task owns a reference, so the gate lives until the save has run.
  run_blocking_([self = shared_from_this()] { self->save_code(); });
}

void HostGate::save_code() {
  // The code's state as it is when this save's turn comes: a late save never writes a lock
  // over a newer code.
  std::lock_guard saving(save_mu_);
  PairingCode code;
  bool locked;
  {
    // Only the snapshot is taken under `mu_`; the write below holds `save_mu_` alone.
    std::lock_guard lock(mu_);
    code = pairing_.code;
    locked = pairing_.locked;
  }
  log_code_save(config::store_pairing_code(code_view(code), locked), locked);
}

void HostGate::log_code_save(const Status& st, bool locked) {
  if (st) return;
  // Only the lock saves a locked code; every new code is saved unlocked.
  if (locked) TLOG_WARN(kGateLog, "can't save the pairing state: {}", st.error());
  else TLOG_WARN(kGateLog, "can't save the pairing code: {}", st.error());
}

// The caller holds `save_mu_` and `mu_`, so the list can't change during the write.
void HostGate::save_paired_locked() {
  if (auto st = config::store_paired_controllers(pairing_.paired); !st)
    TLOG_WARN(kGateLog, "can't save the paired controllers: {}", st.error());
}

void HostGate::save_code_locked() {
  log_code_save(config::store_pairing_code(code_view(pairing_.code), pairing_.locked), pairing_.locked);
}

// The caller holds `mu_`. The new generation makes every running attempt stale, which is why
// `in_flight` can restart at 0: their release no longer counts.
void HostGate::replace_code_locked() {
  pairing_.code = draw_pairing_code();
  pairing_.locked = false;
  pairing_.failures = 0;
  pairing_.in_flight = 0;
  ++pairing_.generation;
}

// The code, its failures and its lock stay as they are. The generation still moves on, so a
// handshake begun earlier can't put its controller back on the cleared list.
void HostGate::forget_all_paired() {
  {
    std::lock_guard saving(save_mu_);
    std::lock_guard lock(mu_);
    pairing_.paired.clear();
    ++pairing_.generation;
    pairing_.in_flight = 0;
    save_paired_locked();
  }
  TLOG_INFO(kGateLog, "forgot all paired controllers");
  publish_pairing_status();
}

// Controllers already paired stay paired; only the code, its lock and its counts start afresh.
void HostGate::new_pairing_code() {
  {
    std::lock_guard saving(save_mu_);
    std::lock_guard lock(mu_);
    replace_code_locked();
    save_code_locked();
  }
  TLOG_INFO(kGateLog, "new pairing code");
  publish_pairing_status();
}

// Clears the list and replaces the code under one hold of the locks, so no one can pair in
// between. Both saves are tried even if the first fails, and their results go back separately for
// the caller to report.
link::host::PairingReset HostGate::reset_for_new_code() {
  link::host::PairingReset r;
  {
    std::lock_guard saving(save_mu_);
    std::lock_guard lock(mu_);
    pairing_.paired.clear();
    replace_code_locked();
    r.paired = config::store_paired_controllers(pairing_.paired);
    r.code = config::store_pairing_code(code_view(pairing_.code), false);
  }
  publish_pairing_status();
  return r;
}

void HostGate::reset_pairing() {
  auto r = reset_for_new_code();
  if (!r.paired) TLOG_WARN(kGateLog, "can't save the paired controllers: {}", r.paired.error());
  if (!r.code) TLOG_WARN(kGateLog, "can't save the pairing code: {}", r.code.error());
}

void HostGate::publish_pairing_status() {
  std::optional<std::string> code;
  bool locked;
  std::uint32_t paired;
  {
    std::lock_guard lock(mu_);
    // The code is shown only where controllers need it to pair.
    if (access_ == link::AccessPolicy::Pairing) code.emplace(code_view(pairing_.code));
    locked = pairing_.locked;
    paired = static_cast<std::uint32_t>(pairing_.paired.size());
  }
  // `mu_` is free again before the status is changed, so the two locks are never nested here.
  status_.modify([&](state::StatusView& v) {
    auto& h = v.host;
    // Compared before `code` is moved away; the result tells modify() whether anything changed.
    bool changed = h.pairing != code || h.pairing_locked != locked || h.paired != paired;
    h.pairing = std::move(code);
    h.pairing_locked = locked;
    h.paired = paired;
    return changed;
  });
}

rt::OneShotReceiver<bool> HostGate::register_approval(std::uint64_t session_id) {
  rt::OneShot<bool> ch;
  // Declared outside the locked block, so the old sender is destroyed, and its waiter woken, only
  // after `answers_mu_` is released.
  std::optional<rt::OneShotSender<bool>> replaced;
  {
    std::lock_guard lock(answers_mu_);
    // A second request for the same session replaces the first, whose receiver sees "closed".
    if (auto it = answers_.find(session_id); it != answers_.end()) replaced.emplace(std::move(it->second));
    answers_.insert_or_assign(session_id, std::move(ch.sender));
  }
  return std::move(ch.receiver);
}

rt::OneShotReceiver<bool> HostGate::ask_local_user(std::uint64_t session_id, const proto::Peer& peer,
                                                   std::string safety) {
  // Registered before the request is shown, so even an immediate answer finds its sender.
  auto receiver = register_approval(session_id);
  std::string ip = peer.ip.to_string();
  TLOG_INFO(kGateLog, "asking the local user to allow a connection", log::field("session_id", session_id),
            log::field("name", peer.name), log::field("ip", ip));
  state::Controller entry{session_id, {config::first_chars(peer.name, kNameChars), peer.ip}, std::move(safety)};
  status_.modify_and_notify([&](state::StatusView& v) {
    // A repeated request replaces the shown one, leaving a single entry per session.
    std::erase_if(v.host.requests, [&](const state::Controller& c) { return c.session_id == session_id; });
    v.host.requests.push_back(std::move(entry));
  });
  return receiver;
}

// The sender is taken out of the map under the lock, so a request gets at most one answer; a
// second call finds nothing to send.
void HostGate::gate_answer(std::uint64_t session_id, bool allow) {
  std::optional<rt::OneShotSender<bool>> sender;
  {
    std::lock_guard lock(answers_mu_);
    if (auto it = answers_.find(session_id); it != answers_.end()) {
      sender.emplace(std::move(it->second));
      answers_.erase(it);
    }
  }
  TLOG_INFO(kGateLog, "the local user answered a connection request", log::field("session_id", session_id),
            log::field("allow", allow));
  if (sender) sender->send(allow);
  // The sender is already gone from the map, so this only removes the request from the status.
  withdraw_request(session_id);
}

// Ends a question without an answer. An unknown or already withdrawn session is fine: nothing is
// dropped and the status reports no change.
void HostGate::withdraw_request(std::uint64_t session_id) {
  std::optional<rt::OneShotSender<bool>> dropped;
  {
    std::lock_guard lock(answers_mu_);
    if (auto it = answers_.find(session_id); it != answers_.end()) {
      dropped.emplace(std::move(it->second));
      answers_.erase(it);
    }
  }
  dropped.reset();  // outside the lock: the waiter wakes with "closed"
  status_.modify([&](state::StatusView& v) {
    return std::erase_if(v.host.requests, [&](const state::Controller& c) { return c.session_id == session_id; }) > 0;
  });
}

}  // namespace tessary::app::host
