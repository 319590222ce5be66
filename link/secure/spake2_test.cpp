/*
 * Checks the pairing exchange against stored compatibility values, against itself and against a
 * Python implementation run as a separate process. The stored values pin both scalars, which makes
 * messages and keys reproducible; the other tests let Exchange draw its own. In each exchange both
 * sides are built first, then each finishes with the other's message, and the keys are compared.
 */
#include "link/secure/spake2.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "link/secure/test_util.h"

namespace tessary::link::spake2 {
namespace {

using testing::bytes;
using testing::hex;
using testing::unhex;

// Reads one name and one value per line; a repeated name keeps the last value. Looking up an
// absent name later gives an empty string.
std::map<std::string, std::string> compat_values() {
  std::istringstream in(testing::data_file("spake2-ed25519-compat.txt"));
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string k, v;
    ls >> k >> v;
    out[k] = v;
  }
  return out;
}

// A decimal integer below 2^256 as 32 bytes little-endian.
Secret32 decimal_scalar(const std::string& dec) {
  Secret32 out;
  // Each digit multiplies the number so far by 10 and adds itself, carrying from byte to byte. For
  // "300", the last step turns 30 into v = 300: byte 0 becomes 44 and the carry of 1 goes into
  // byte 1.
  for (char c : dec) {
    unsigned carry = static_cast<unsigned>(c - '0');
    for (std::size_t i = 0; i < 32; ++i) {
      unsigned v = out.data()[i] * 10u + carry;
      out.data()[i] = static_cast<std::uint8_t>(v);
      carry = v >> 8;
    }
  }
  return out;
}

TEST(Spake2, ReproducesCompatibilityValues) {
  auto v = compat_values();
  auto pw = unhex(v["password"]);
  EXPECT_EQ(hex(password_to_scalar(pw).span()), hex(decimal_scalar(v["password_scalar"]).span()));

  auto id_a = unhex(v["idA"]), id_b = unhex(v["idB"]);
  Exchange a(Side::A, pw, id_a, id_b, decimal_scalar(v["scalar_a"]));
  Exchange b(Side::B, pw, id_a, id_b, decimal_scalar(v["scalar_b"]));
  EXPECT_EQ(hex(a.message()), v["msg_a"]);
  EXPECT_EQ(hex(b.message()), v["msg_b"]);
  auto ka = a.finish(b.message());
  auto kb = b.finish(a.message());
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(hex(ka->span()), v["key"]);
  EXPECT_EQ(hex(kb->span()), v["key"]);

  // These need not be curve points, since transcript_key() only hashes them.
  std::vector<std::uint8_t> x(32, 'X'), y(32, 'Y'), k(32, 'K');
  EXPECT_EQ(hex(transcript_key(bytes("pw"), bytes("idA"), bytes("idB"), std::span<const std::uint8_t, 32>(x),
                               std::span<const std::uint8_t, 32>(y), std::span<const std::uint8_t, 32>(k))
                    .span()),
            v["hashab_expected"]);
}

// finish() succeeds on both sides although the passwords differ by one digit: a mismatch shows
// only when the keys are compared or used.
TEST(Spake2, WrongPasswordGivesDifferentKeys) {
  auto ida = bytes("a"), idb = bytes("b");
  Exchange a(Side::A, bytes("123456"), ida, idb), b(Side::B, bytes("123457"), ida, idb);
  auto ka = a.finish(b.message()), kb = b.finish(a.message());
  ASSERT_TRUE(ka && kb);
  EXPECT_FALSE(*ka == *kb);
}

TEST(Spake2, RefusesMalformedMessages) {
  auto ida = bytes("a"), idb = bytes("b");
  Exchange a(Side::A, bytes("pw"), ida, idb), b(Side::B, bytes("pw"), ida, idb);
  std::vector<std::uint8_t> good(b.message().begin(), b.message().end());
  struct Case {
    const char* what;
    std::vector<std::uint8_t> msg;
  };
  // The cases start from B's valid form or keep its side byte, except the empty one and the one
  // that tests that byte. The identity point is encoded as a 1 followed by 31 zeros.
  std::vector<Case> cases = {
      {"empty", {}},
      {"32 bytes", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
      {"34 bytes", [&] { auto m = good; m.push_back(0); return m; }()},
      {"own side byte", [&] { auto m = good; m[0] = 0x41; return m; }()},
      {"identity point", [&] { std::vector<std::uint8_t> m(33, 0); m[0] = 0x42; m[1] = 1; return m; }()},
      {"not on the curve", [&] { std::vector<std::uint8_t> m(33, 0xff); m[0] = 0x42; return m; }()},
  };
  for (auto& c : cases) {
    auto r = a.finish(c.msg);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), "bad pairing message") << c.what;
  }
  // The unmodified message is still accepted after the refusals, by the same Exchange.
  EXPECT_TRUE(a.finish(good));
}

// The other implementation runs with a fixed entropy source so that it can be asked twice
// (once for its message, once for the key) without a two-way pipe.
std::string python_spake2(const std::string& side, const std::string& peer_hex) {
  // The entropy function returns the bytes 7, 8, 9 and so on in every run, so the second process
  // rebuilds the same scalar and message as the first. The script sits inside double quotes in the
  // shell command, so it may use only single quotes itself.
  std::string script =
      "import sys, spake2\n"
      "ent = lambda n: bytes(range(7, 7 + n))\n"
      "cls = spake2.SPAKE2_A if sys.argv[1] == 'A' else spake2.SPAKE2_B\n"
      "s = cls(b'pairing-secret', idA=b'ctl', idB=b'host', entropy_f=ent)\n"
      "m = s.start()\n"
      "print(s.finish(bytes.fromhex(sys.argv[2])).hex() if len(sys.argv) > 2 else m.hex())\n";
  std::string cmd = "/usr/bin/python3 -c \"" + script + "\" " + side + (peer_hex.empty() ? "" : " " + peer_hex);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  char buf[256] = {};
  std::string out;
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Spake2, InteroperatesWithPythonBothWays) {
  auto pw = bytes("pairing-secret"), ida = bytes("ctl"), idb = bytes("host");
  for (Side ours : {Side::A, Side::B}) {
    std::string theirs_side = ours == Side::A ? "B" : "A";
    Exchange me(ours, pw, ida, idb);
    std::string their_msg = python_spake2(theirs_side, "");
    // 33 bytes print as 66 hex digits; a missing interpreter or module leaves no such output and
    // stops the test here.
    ASSERT_EQ(their_msg.size(), 66u) << "python3-spake2 missing?";
    auto key = me.finish(unhex(their_msg));
    ASSERT_TRUE(key);
    // The second run gets our message and prints its key. The password and identities above must
    // match those written into the script.
    EXPECT_EQ(python_spake2(theirs_side, hex(me.message())), hex(key->span()));
  }
}

}  // namespace
}  // namespace tessary::link::spake2
