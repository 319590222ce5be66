/*
 * Runs an initiator and a responder HandshakeState against each other in one process, handing
 * handshake messages straight from one to the other. The parameterised test pins static and
 * ephemeral keys from a vector file, so that messages, hash and Split keys can be compared byte
 * for byte. The other tests check refusals: flipped bits, low-order points and wrong lengths. In
 * the two-sided loops the initiator writes the even-numbered messages and the responder the odd
 * ones.
 */
#include "link/secure/noise.h"

#include <gtest/gtest.h>

#include <sstream>

#include "link/secure/crypto.h"
#include "link/secure/test_util.h"

namespace tessary::link::noise {
namespace {

using testing::hex;
using testing::unhex;

struct Vector {
  std::string name;
  std::map<std::string, std::string> fields;
  std::vector<std::pair<std::string, std::string>> msgs;  // payload, ciphertext
};

// A "vector" line opens an entry and later lines fill the newest one, so it must come before any
// msg or field line. A field keeps one whitespace-free token; blank lines, "end" and lines
// starting with # are skipped.
std::vector<Vector> load_vectors() {
  std::istringstream in(testing::data_file("cacophony-25519-ChaChaPoly-BLAKE2s.txt"));
  std::vector<Vector> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key;
    ls >> key;
    if (key == "vector") {
      out.emplace_back();
      ls >> out.back().name;
    } else if (key == "msg") {
      std::string p, c;
      ls >> p >> c;
      out.back().msgs.emplace_back(p, c);
    } else if (!key.empty() && key != "end" && key[0] != '#') {
      ls >> out.back().fields[key];
    }
  }
  return out;
}

Secret32 secret(const std::string& h) {
  auto b = unhex(h);
  return Secret32(std::span<const std::uint8_t, 32>(b.data(), 32));
}

class NoiseVectors : public ::testing::TestWithParam<std::pair<std::string, Pattern>> {};

TEST_P(NoiseVectors, ReproducesPublishedMessagesAndHash) {
  auto [name, pattern] = GetParam();
  Vector v;
  for (auto& c : load_vectors())
    if (c.name == name) v = c;
  // When no entry matches, v keeps its empty name and the test stops here instead of running on
  // missing fields.
  ASSERT_EQ(v.name, name);
  auto& f = v.fields;

  Config ic, rc;
  ic.pattern = rc.pattern = pattern;
  ic.initiator = true;
  ic.prologue = unhex(f["init_prologue"]);
  rc.prologue = unhex(f["resp_prologue"]);
  ic.static_private = secret(f["init_static"]);
  rc.static_private = secret(f["resp_static"]);
  ic.fixed_ephemeral = secret(f["init_ephemeral"]);
  rc.fixed_ephemeral = secret(f["resp_ephemeral"]);
  // Tested with count() because operator[] would insert an empty value for an absent field.
  if (f.count("init_remote_static")) {
    PublicKey rs;
    auto b = unhex(f["init_remote_static"]);
    std::copy(b.begin(), b.end(), rs.begin());
    ic.remote_static = rs;
  }
  if (f.count("init_psk")) {
    ic.psk = secret(f["init_psk"]);
    rc.psk = secret(f["resp_psk"]);
  }
  HandshakeState ini(std::move(ic)), resp(std::move(rc));

  std::size_t i = 0;
  // i carries on into the transport loop, where its parity still picks the sender: XX leaves with
  // i = 3, so the responder sends next; IK leaves with i = 2, so the initiator does.
  for (; !ini.is_complete(); ++i) {
    ASSERT_LT(i, v.msgs.size());
    HandshakeState& w = (i % 2 == 0) ? ini : resp;
    HandshakeState& r = (i % 2 == 0) ? resp : ini;
    std::vector<std::uint8_t> msg, payload;
    ASSERT_TRUE(w.write_message(unhex(v.msgs[i].first), msg));
    EXPECT_EQ(hex(msg), v.msgs[i].second) << "message " << i;
    ASSERT_TRUE(r.read_message(msg, payload)) << "message " << i;
    EXPECT_EQ(hex(payload), v.msgs[i].first);
  }
  ASSERT_TRUE(resp.is_complete());
  EXPECT_EQ(hex(ini.handshake_hash()), f["handshake_hash"]);
  EXPECT_EQ(hex(resp.handshake_hash()), f["handshake_hash"]);

  // Transport messages check the Split outputs: the first key carries initiator-to-responder.
  auto [k1, k2] = ini.split();
  auto [r1, r2] = resp.split();
  EXPECT_TRUE(k1 == r1 && k2 == r2);
  CipherState send_i, send_r;
  // Setting a key puts its counter at 0, so each direction has its own state and seals its
  // messages in file order.
  send_i.set_key(k1);
  send_r.set_key(k2);
  for (; i < v.msgs.size(); ++i) {
    CipherState& cs = (i % 2 == 0) ? send_i : send_r;
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(cs.encrypt_with_ad({}, unhex(v.msgs[i].first), out));
    EXPECT_EQ(hex(out), v.msgs[i].second) << "transport message " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, NoiseVectors,
                         ::testing::Values(std::pair{std::string("Noise_IK_25519_ChaChaPoly_BLAKE2s"), Pattern::IK},
                                           std::pair{std::string("Noise_XX_25519_ChaChaPoly_BLAKE2s"), Pattern::XX},
                                           std::pair{std::string("Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s"),
                                                     Pattern::XXpsk3}));

TEST(Noise, TamperedMessagesFailAndEndTheHandshake) {
  auto run = [](Pattern p, std::size_t flip_msg, std::size_t flip_at) {
    Config ic, rc;
    ic.pattern = rc.pattern = p;
    ic.initiator = true;
    crypto::random_bytes(ic.static_private.span());
    crypto::random_bytes(rc.static_private.span());
    // Derived before rc is moved from below; IK's initiator needs this key for its first message.
    ic.remote_static = crypto::x25519_public(rc.static_private);
    HandshakeState ini(std::move(ic)), resp(std::move(rc));
    for (std::size_t i = 0; !ini.is_complete(); ++i) {
      HandshakeState& w = (i % 2 == 0) ? ini : resp;
      HandshakeState& r = (i % 2 == 0) ? resp : ini;
      std::vector<std::uint8_t> msg, payload;
      if (!w.write_message(testing::bytes("hi"), msg)) return false;
      if (i == flip_msg) msg[std::min(flip_at, msg.size() - 1)] ^= 1;
      if (!r.read_message(msg, payload)) {
        std::vector<std::uint8_t> again;
        EXPECT_FALSE(r.read_message(msg, again));  // a failed state stays failed
        return false;
      }
    }
    return true;
  };
  // No handshake reaches message 99, so this run is the untouched control.
  EXPECT_TRUE(run(Pattern::XX, 99, 0));
  // XX's first message is plaintext (the ephemeral and payload): a flip there is caught later.
  EXPECT_FALSE(run(Pattern::XX, 0, 0));
  // The 32-byte ephemeral comes first, then the sealed static key with its 16-byte tag in bytes 32
  // to 79, so byte 40 lies in the sealed key.
  EXPECT_FALSE(run(Pattern::XX, 1, 40));
  EXPECT_FALSE(run(Pattern::XX, 2, 5));
  EXPECT_FALSE(run(Pattern::IK, 0, 33));
  // Byte 0 belongs to the responder's plaintext ephemeral; the initiator then derives a different
  // shared secret and the payload's tag does not match.
  EXPECT_FALSE(run(Pattern::IK, 1, 0));
}

TEST(Noise, LowOrderEphemeralKeysAreRefused) {
  // An all-zero or other low-order point would force a known shared secret.
  const std::string low_order[] = {std::string(64, '0'),
                                   "0100000000000000000000000000000000000000000000000000000000000000",
                                   "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"};
  for (const auto& point : low_order) {
    Config rc;
    rc.pattern = Pattern::XX;
    crypto::random_bytes(rc.static_private.span());
    HandshakeState resp(std::move(rc));
    std::vector<std::uint8_t> payload, reply;
    ASSERT_TRUE(resp.read_message(unhex(point), payload));  // XX's first message has no DH yet
    EXPECT_FALSE(resp.write_message({}, reply)) << point;
    EXPECT_TRUE(reply.empty());
  }
}

TEST(Noise, ShortAndOversizedMessagesAreRefused) {
  Config rc;
  rc.pattern = Pattern::XX;
  HandshakeState resp(std::move(rc));
  std::vector<std::uint8_t> payload;
  EXPECT_FALSE(resp.read_message(std::vector<std::uint8_t>(31), payload));
  Config rc2;
  // A fresh responder, because one that has already failed would refuse the long message for that
  // reason alone.
  HandshakeState resp2(std::move(rc2));
  EXPECT_FALSE(resp2.read_message(std::vector<std::uint8_t>(kMaxMessage + 1), payload));
}

}  // namespace
}  // namespace tessary::link::noise
