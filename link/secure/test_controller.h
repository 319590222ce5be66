#pragma once
// Test doubles for the handshake: an access gate that keeps the pairing rules, and the
// controller's half of the handshake on the engine's own ControllerHandshake, so that both
// sides' real code meets.

#include <array>
#include <atomic>
#include <functional>
#include <cstring>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/host/services.h"
#include "link/secure/controller_handshake.h"
#include "link/secure/crypto.h"
#include "link/secure/frame.h"
#include "link/secure/gate.h"
#include "link/secure/keys.h"
#include "link/secure/noise.h"
#include "link/secure/spake2.h"
#include "link/trust/trust.h"
#include "proto/handshake.h"

namespace tessary::link::testing {

// The host's gate as the session link uses it: the pairing rules, the answer map of approval
// requests (answered by the test as the local user) and the reset of a new code.
class FakeGate : public host::HostGateOps {
 public:
  FakeGate() { crypto::random_bytes(identity_.span()); }

  Secret<64> identity() const override { return identity_; }
  AccessPolicy access() const override { return policy; }
  bool needs_consent() const override { return consent; }
  bool find_paired(const noise::PublicKey& k) const override { return paired.contains(k); }
  std::unique_ptr<PairingAttempt> begin_pairing() override {
    if (locked || in_flight + failures >= 5) return nullptr;
    ++in_flight;
    return std::make_unique<Attempt>(*this);
  }

  rt::OneShotReceiver<bool> ask_local_user(std::uint64_t session_id, const proto::Peer& peer,
                                           std::string safety) override {
    rt::OneShot<bool> o;
    {
      std::lock_guard lock(answers_m_);
      answers_.insert_or_assign(session_id, std::move(o.sender));  // an earlier sender closes
    }
    if (status) status->add(host::ControllerEntry{session_id, peer, std::move(safety)});
    return std::move(o.receiver);
  }
  void withdraw_request(std::uint64_t session_id) override {
    std::lock_guard lock(answers_m_);
    answers_.erase(session_id);
    withdrawn_.push_back(session_id);
    if (status) status->withdraw(session_id);
  }
  host::PairingReset reset_for_new_code() override {
    if (on_reset) on_reset();
    paired.clear();
    code = new_code;
    locked = false;
    failures = in_flight = 0;
    ++generation;
    ++resets;
    return host::PairingReset{save_paired, save_code};
  }

  // The local user's answer; false when no request of that session waits.
  bool answer(std::uint64_t session_id, bool allow) {
    std::unique_lock lock(answers_m_);
    auto it = answers_.find(session_id);
    if (it == answers_.end()) return false;
    auto tx = std::move(it->second);
    answers_.erase(it);
    lock.unlock();
    return tx.send(allow);
  }
  bool waiting(std::uint64_t session_id) const {
    std::lock_guard lock(answers_m_);
    return answers_.contains(session_id);
  }
  std::vector<std::uint64_t> withdrawals() const {
    std::lock_guard lock(answers_m_);
    return withdrawn_;
  }

  noise::PublicKey public_key() const {
    Secret32 s;
    std::copy_n(identity_.data(), 32, s.data());
    return crypto::x25519_public(s);
  }

  AccessPolicy policy = AccessPolicy::Open;
  bool consent = false;
  bool locked = false;
  std::string code = "123456";
  std::uint64_t generation = 0;
  std::uint32_t failures = 0, in_flight = 0;
  std::map<noise::PublicKey, std::string> paired;
  // Saves of completed pairings, and what each does first (a test may hold it there).
  std::atomic<int> saves{0};
  std::function<void()> on_save;
  // A new code's reset: the code drawn and what its two savings give.
  std::string new_code = "654321";
  Status save_paired, save_code;
  int resets = 0;
  std::function<void()> on_reset;  // what a reset does first (a test may hold it there)
  // Where a withdrawal also takes the request off the host status.
  struct StatusHook {
    virtual ~StatusHook() = default;
    virtual void withdraw(std::uint64_t session_id) = 0;
    virtual void add(const host::ControllerEntry& entry) = 0;
  };
  StatusHook* status = nullptr;

 private:
  class Attempt : public PairingAttempt {
   public:
    explicit Attempt(FakeGate& g) : g_(g), gen_(g.generation) {
      std::copy_n(g.code.data(), 6, code_.data());
    }
    ~Attempt() override {
      --g_.in_flight;
      if (!done_) g_.count_failure();
    }
    const Secret<6>& code() const override { return code_; }
    bool complete(const noise::PublicKey& k, std::string_view name) override {
      done_ = true;
      if (g_.generation != gen_ || g_.locked) {
        g_.count_failure();
        return false;
      }
      g_.paired[k] = std::string(name);
      g_.failures = 0;
      return true;
    }
    void save() override {
      if (g_.on_save) g_.on_save();
      ++g_.saves;
    }

   private:
    FakeGate& g_;
    std::uint64_t gen_;
    Secret<6> code_;
    bool done_ = false;
  };

  void count_failure() {
    if (++failures >= 5) locked = true;
  }

  Secret<64> identity_;
  mutable std::mutex answers_m_;
  std::map<std::uint64_t, rt::OneShotSender<bool>> answers_;
  std::vector<std::uint64_t> withdrawn_;
};

// The controller's side of the exchange, message by message: the engine's own ControllerHandshake,
// with the trust pattern chosen by the test, and the host's raw replies and verdict kept for it.
class Controller {
 public:
  struct Options {
    TrustState pattern{TrustState::First};
    std::optional<noise::PublicKey> host_key;  // Known
    std::string pairing_code;                  // Pairing
    std::uint32_t control_code = 654321;
    proto::ControllerIntro intro;  // name, os, settings, audio and the version range are offered
    // This controller's static private key; random when not given (a second session of the
    // same controller passes the first one's).
    std::optional<std::array<std::uint8_t, 32>> static_key;
  };

  explicit Controller(Options o) : opt_(std::move(o)) {
    if (opt_.static_key)
      std::memcpy(static_.span().data(), opt_.static_key->data(), 32);
    else
      crypto::random_bytes(static_.span());
    if (opt_.intro.name.empty()) opt_.intro.name = "technician";
    opt_.intro.os = "Linux";
  }

  noise::PublicKey public_key() const { return crypto::x25519_public(static_); }

  proto::Bytes init() {
    ControllerHandshakeInput in;
    in.code = std::to_string(opt_.control_code);
    // The pattern follows from what is given: a pairing code pairs, a saved key is trusted.
    if (opt_.pattern.value == TrustState::Pairing) in.pairing = opt_.pairing_code;
    if (opt_.pattern.value == TrustState::Known && opt_.host_key) in.host_key = fingerprint_hex(*opt_.host_key);
    in.settings = opt_.intro.settings;
    in.audio = opt_.intro.audio;
    in.identity = static_;
    in.name = opt_.intro.name;
    in.os = opt_.intro.os;
    in.min_version = opt_.intro.min;
    in.max_version = opt_.intro.max;
    in.features = opt_.intro.features;
    auto hs = ControllerHandshake::start(in);
    EXPECT_TRUE(hs) << (hs ? std::string() : hs.error().to_string());
    if (!hs) return {};
    EXPECT_EQ(hs->get()->pattern(), opt_.pattern);
    hs_ = std::move(*hs);
    return hs_->init();
  }

  // What reading a reply gave.
  struct Read {
    std::optional<proto::HandshakeFailure> failure;
    std::optional<proto::Bytes> finish;       // a HandshakeFinish frame to send
    std::optional<proto::HostVerdict> verdict;
    std::string error;
  };

  // `frame` is a whole frame (length prefix included), as the host writes it.
  Read on_reply(const proto::Bytes& frame) {
    Read out;
    const auto body = proto::ByteView(frame).subspan(4);
    if (auto reply = proto::decode_handshake_reply(body)) {
      last_reply = *reply;
      out.failure = reply->failure;
    }
    if (!hs_) {
      out.error = "no handshake";
      return out;
    }
    auto step = hs_->on_reply(body);
    switch (step.next) {
      case ControllerHandshake::Step::Next::SendFinish:
        out.finish = std::move(step.finish);
        break;
      case ControllerHandshake::Step::Next::Done:
        out.verdict = hs_->verdict();
        outcome = hs_->outcome();
        keys = outcome->keys;
        break;
      case ControllerHandshake::Step::Next::Failed:
        // A refusal is the host's verdict, for the test to read; anything else stopped it.
        out.verdict = hs_->verdict();
        if (!out.verdict && !out.failure) {
          const auto& p = *step.problem;
          out.error = p.detail().empty() ? p.to_string() : p.detail();
        }
        break;
    }
    return out;
  }

  // The confirmation frame: u32 1, A0, sealed with the control key at counter 0.
  proto::Bytes confirmation() {
    auto f = hs_->confirmation();
    EXPECT_TRUE(f);
    return f ? *f : proto::Bytes{};
  }

  std::optional<ControllerHandshakeOutcome> outcome;
  std::optional<LaneKeys> keys;
  proto::HandshakeReply last_reply;

 private:
  Options opt_;
  Secret32 static_;
  std::unique_ptr<ControllerHandshake> hs_;
};

}  // namespace tessary::link::testing
