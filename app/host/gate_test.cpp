// The access gate on a real config.toml: pairing tries and the lock, stale attempts, the paired
// list's rules, what HostStatus shows, and connection requests with their exact wake-ups.
#include "app/host/gate.h"

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "app/config/lang.h"
#include "app/config/test_support.h"
#include "link/secure/crypto.h"
#include "link/trust/trust.h"

namespace tessary::app::host {
namespace {

using config::testing::LogCapture;

link::noise::PublicKey key_of(std::uint8_t b) {
  link::noise::PublicKey k;
  k.fill(b);
  return k;
}

class Gate : public config::testing::StoreDir {
 protected:
  std::shared_ptr<HostGate> make(std::string_view code = "123456",
                                 link::AccessPolicy access = link::AccessPolicy::Pairing,
                                 std::vector<config::PairedController> paired = {},
                                 std::function<void(std::function<void()>)> run_blocking = {}) {
    GateSetup s;
    s.run_blocking = std::move(run_blocking);
    link::crypto::random_bytes(s.private_key.span());
    s.pairing = pairing_code_of(code);
    s.paired = std::move(paired);
    s.access = access;
    return HostGate::create(std::move(s), shared);
  }
  static std::string code_of(const link::PairingAttempt& a) { return std::string(code_view(a.code())); }
  // A pairing as the handshake makes it: begun, completed, saved.
  static bool pair(HostGate& g, const link::noise::PublicKey& key, std::string_view name) {
    auto a = g.begin_pairing();
    if (!a || !a->complete(key, name)) return false;
    a->save();
    return true;
  }
  static std::vector<std::string> saved_keys() {
    std::vector<std::string> keys;
    for (const auto& p : config::read_host_state().paired) keys.push_back(p.key);
    return keys;
  }
  // Hands out attempts until the gate refuses; returns how many it gave.
  static int tries_left(HostGate& g) {
    std::vector<std::unique_ptr<link::PairingAttempt>> held;
    while (auto a = g.begin_pairing()) held.push_back(std::move(a));
    int n = static_cast<int>(held.size());
    for (auto& a : held) a->complete(key_of(0xee), "drain");  // not counted as failures
    return n;
  }

  state::HostShared shared;
};

TEST_F(Gate, DrawnCodesAreSixDigitsWithLeadingZerosKept) {
  std::set<char> first;
  for (int i = 0; i < 2000; ++i) {
    PairingCode c = draw_pairing_code();
    std::string_view s = code_view(c);
    ASSERT_EQ(s.size(), 6u);
    for (char ch : s) ASSERT_TRUE(ch >= '0' && ch <= '9') << s;
    first.insert(s[0]);
  }
  EXPECT_TRUE(first.count('0'));  // P(no leading zero in 2000 draws) = 0.9^2000

  // 42 is "000042" wherever the code is shown, stored or handed to the handshake.
  auto g = make("000042");
  EXPECT_EQ(shared.snapshot().host.pairing, "000042");
  auto a = g->begin_pairing();
  ASSERT_TRUE(a);
  EXPECT_EQ(code_of(*a), "000042");
  a.reset();
  for (int i = 0; i < 4; ++i) g->begin_pairing().reset();  // the lock saves the code as it is
  EXPECT_EQ(config::read_host_state().pairing, std::optional<std::string>("000042"));
}

TEST_F(Gate, FiveTriesAreSharedByFailuresAndAttemptsInFlight) {
  auto g = make();
  for (int i = 0; i < 3; ++i) g->begin_pairing().reset();  // three failures
  auto a = g->begin_pairing();
  auto b = g->begin_pairing();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(g->begin_pairing());
  EXPECT_TRUE(a->complete(key_of(1), "alice"));
  auto c = g->begin_pairing();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->complete(key_of(2), "bob"));  // a success clears the failures
  b.reset();
  EXPECT_EQ(tries_left(*g), 4);  // one failure (b) since the success
}

TEST_F(Gate, FifthFailureLocksAndSavesTheLock) {
  auto g = make();
  LogCapture log;
  for (int i = 0; i < 4; ++i) g->begin_pairing().reset();
  auto last = g->begin_pairing();
  ASSERT_TRUE(last);
  EXPECT_FALSE(config::read_host_state().pairing_locked);
  last.reset();
  EXPECT_NE(log.text().find("a pairing attempt did not complete failures=5"), std::string::npos) << log.text();
  EXPECT_TRUE(config::read_host_state().pairing_locked);
  EXPECT_TRUE(shared.snapshot().host.pairing_locked);
  EXPECT_FALSE(g->begin_pairing());  // nothing in flight, still refused

  g->new_pairing_code();
  EXPECT_FALSE(config::read_host_state().pairing_locked);
  EXPECT_FALSE(shared.snapshot().host.pairing_locked);
  EXPECT_EQ(tries_left(*g), 5);
}

// A handshake's thread drops the fifth failed attempt: the lock holds at once, and its save goes
// to the gate's runner. However late that save runs, it never writes a lock over a newer code.
TEST_F(Gate, TheLockIsSavedByTheRunnerAndNeverOverANewerCode) {
  std::vector<std::function<void()>> jobs;
  auto g = make("123456", link::AccessPolicy::Pairing, {}, [&](std::function<void()> job) { jobs.push_back(job); });
  for (int i = 0; i < 5; ++i) g->begin_pairing().reset();
  EXPECT_TRUE(shared.snapshot().host.pairing_locked);
  EXPECT_FALSE(g->begin_pairing());
  EXPECT_FALSE(config::read_host_state().pairing_locked);
  ASSERT_EQ(jobs.size(), 1u);
  jobs[0]();
  EXPECT_TRUE(config::read_host_state().pairing_locked);

  g->new_pairing_code();
  for (int i = 0; i < 5; ++i) g->begin_pairing().reset();
  ASSERT_EQ(jobs.size(), 2u);
  g->new_pairing_code();
  jobs[1]();
  const auto saved = config::read_host_state();
  EXPECT_FALSE(saved.pairing_locked);
  EXPECT_EQ(saved.pairing, shared.snapshot().host.pairing);
}

TEST_F(Gate, AttemptsBegunBeforeAReplacementAreStale) {
  struct Case {
    const char* what;
    void (HostGate::*op)();
  };
  for (auto c : {Case{"forget_all_paired", &HostGate::forget_all_paired},
                 Case{"new_pairing_code", &HostGate::new_pairing_code},
                 Case{"reset_pairing", &HostGate::reset_pairing}}) {
    SCOPED_TRACE(c.what);
    auto g = make();
    for (int i = 0; i < 2; ++i) g->begin_pairing().reset();
    auto completes = g->begin_pairing();
    auto dropped = g->begin_pairing();
    ((*g).*c.op)();
    EXPECT_FALSE(completes->complete(key_of(9), "late"));
    EXPECT_FALSE(g->find_paired(key_of(9)));
    dropped.reset();
    EXPECT_EQ(shared.snapshot().host.paired, 0u);
    // The replacement emptied the in-flight count; stale releases add no failure. Only the
    // code-replacing operations clear the two failures from before.
    EXPECT_EQ(tries_left(*g), c.op == &HostGate::forget_all_paired ? 3 : 5);
  }
}

TEST_F(Gate, PairedListKeepsOneEntryPerKeyTheNewestSixtyFourAndShortNames) {
  auto g = make();
  ASSERT_TRUE(pair(*g, key_of(1), "old name"));
  ASSERT_TRUE(pair(*g, key_of(2), "bob"));
  ASSERT_TRUE(pair(*g, key_of(1), "new name"));
  auto list = config::read_host_state().paired;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].key, link::fingerprint_hex(key_of(1)));
  EXPECT_EQ(list[1].name, "new name");
  EXPECT_GE(list[1].since, list[0].since);
  EXPECT_GT(list[1].since, 1'600'000'000'000);

  // 100 characters of two bytes each are cut at a character boundary, after 64 characters.
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "\xc3\xa9";
  for (int i = 3; i <= 65; ++i)
    ASSERT_TRUE(pair(*g, key_of(static_cast<std::uint8_t>(i)), long_name));
  list = config::read_host_state().paired;
  ASSERT_EQ(list.size(), 64u);
  EXPECT_EQ(list.front().key, link::fingerprint_hex(key_of(1)));  // key 2 was the oldest
  EXPECT_FALSE(g->find_paired(key_of(2)));
  EXPECT_TRUE(g->find_paired(key_of(65)));
  EXPECT_EQ(list.back().name, long_name.substr(0, 128));
  EXPECT_EQ(shared.snapshot().host.paired, 64u);
}

TEST_F(Gate, OpenAccessHidesTheCodeButStillPairs) {
  auto g = make("654321", link::AccessPolicy::Open);
  EXPECT_FALSE(shared.snapshot().host.pairing);
  auto a = g->begin_pairing();
  ASSERT_TRUE(a);
  EXPECT_EQ(code_of(*a), "654321");
  EXPECT_TRUE(a->complete(key_of(3), "c"));
  a->save();
  EXPECT_FALSE(shared.snapshot().host.pairing);
  EXPECT_EQ(shared.snapshot().host.paired, 1u);
}

TEST_F(Gate, AFailedSaveKeepsTheNewStateInMemory) {
  auto g = make();
  write("this isn't [ toml\n");
  LogCapture log;
  EXPECT_TRUE(pair(*g, key_of(4), "d"));
  EXPECT_TRUE(g->find_paired(key_of(4)));
  g->new_pairing_code();
  for (int i = 0; i < 5; ++i) g->begin_pairing().reset();
  std::string text = log.text();
  EXPECT_NE(text.find("can't save the paired controllers: "), std::string::npos) << text;
  EXPECT_NE(text.find("can't save the pairing code: "), std::string::npos);
  EXPECT_NE(text.find("can't save the pairing state: "), std::string::npos);
  EXPECT_EQ(read(), "this isn't [ toml\n");
  EXPECT_TRUE(shared.snapshot().host.pairing_locked);
  // The runner's reset hands both failures back and still unlocks with a new code.
  auto reset = g->reset_for_new_code();
  EXPECT_FALSE(reset.paired);
  EXPECT_FALSE(reset.code);
  EXPECT_FALSE(shared.snapshot().host.pairing_locked);
  EXPECT_EQ(shared.snapshot().host.paired, 0u);
}

TEST_F(Gate, RequestsAndAnswersWakeReadersExactlyWhenTheListChanges) {
  auto g = make();
  std::uint64_t last = shared.version();
  auto wakes = [&] {
    std::uint64_t v = shared.version(), d = v - last;
    last = v;
    return d;
  };
  auto peer = proto::Peer{"tech", proto::IpAddr::v4(10, 0, 0, 7)};
  auto requests = [&] { return shared.snapshot().host.requests; };

  g->gate_answer(77, true);
  g->withdraw_request(77);
  EXPECT_EQ(wakes(), 0u);

  auto first = g->ask_local_user(1, peer, "123-456");
  EXPECT_EQ(wakes(), 1u);
  auto again = g->ask_local_user(1, peer, "123-456");
  EXPECT_EQ(wakes(), 1u);
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(first.recv_blocking(std::chrono::seconds(5)), std::nullopt);  // replaced

  auto other = g->ask_local_user(2, peer, "654-321");
  EXPECT_EQ(wakes(), 1u);
  EXPECT_EQ(requests().size(), 2u);

  g->gate_answer(1, true);
  EXPECT_EQ(again.recv_blocking(std::chrono::seconds(5)), std::optional<bool>(true));
  EXPECT_EQ(wakes(), 1u);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].session_id, 2u);
  EXPECT_EQ(requests()[0].safety, "654-321");
  EXPECT_EQ(requests()[0].peer, peer);

  g->gate_answer(1, false);  // answered already
  EXPECT_EQ(wakes(), 0u);

  g->withdraw_request(2);
  EXPECT_EQ(other.recv_blocking(std::chrono::seconds(5)), std::nullopt);
  EXPECT_EQ(wakes(), 1u);
  EXPECT_TRUE(requests().empty());

  auto declined = g->ask_local_user(3, peer, "000-001");
  g->gate_answer(3, false);
  EXPECT_EQ(declined.recv_blocking(std::chrono::seconds(5)), std::optional<bool>(false));
  EXPECT_EQ(wakes(), 2u);
}

TEST_F(Gate, PairingStatusWakesReadersOnlyWhenItsViewChanges) {
  auto g = make();
  auto before = shared.version();
  g->publish_pairing_status();
  g->begin_pairing().reset();  // a failure isn't part of the view
  EXPECT_EQ(shared.version(), before);
  g->forget_all_paired();  // nothing was paired
  EXPECT_EQ(shared.version(), before);
  ASSERT_TRUE(pair(*g, key_of(1), "a"));
  EXPECT_EQ(shared.version(), before + 1);
}

// A completed pairing holds at once; its save, which the handshake runs later on another thread,
// writes the list as it is by then, so a late save never brings back an older list.
TEST_F(Gate, APairingHoldsAtOnceAndItsSaveWritesTheNewestList) {
  auto g = make();
  auto first = g->begin_pairing();
  ASSERT_TRUE(first->complete(key_of(1), "first"));
  EXPECT_TRUE(g->find_paired(key_of(1)));
  EXPECT_TRUE(saved_keys().empty());

  ASSERT_TRUE(pair(*g, key_of(2), "second"));
  first->save();
  const std::vector<std::string> both{link::fingerprint_hex(key_of(1)), link::fingerprint_hex(key_of(2))};
  EXPECT_EQ(saved_keys(), both);

  auto late = g->begin_pairing();
  ASSERT_TRUE(late->complete(key_of(3), "late"));
  g->forget_all_paired();
  late->save();
  EXPECT_TRUE(saved_keys().empty());
  EXPECT_EQ(shared.snapshot().host.paired, 0u);
}

TEST_F(Gate, IdentityIsThePrivateKeyThenItsPublicKey) {
  GateSetup s;
  link::crypto::random_bytes(s.private_key.span());
  link::Secret32 priv = s.private_key;
  auto g = HostGate::create(std::move(s), shared);
  auto id = g->identity();
  EXPECT_TRUE(std::equal(priv.data(), priv.data() + 32, id.data()));
  auto pub = link::crypto::x25519_public(priv);
  EXPECT_TRUE(std::equal(pub.begin(), pub.end(), id.data() + 32));
  EXPECT_TRUE(g->needs_consent());
}

}  // namespace
}  // namespace tessary::app::host
