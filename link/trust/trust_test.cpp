/*
 * Checks fingerprint parsing against a table of inputs and exact error texts, and the trust store
 * with and without a backend. The backend test uses a local variable in place of a file; the
 * lambdas capture it by reference, so changing it between lookups changes what the backend
 * answers.
 */
#include "link/trust/trust.h"

#include <gtest/gtest.h>

namespace tessary::link {
namespace {

TEST(Fingerprint, ParseTable) {
  const std::string hex64(64, 'a');
  struct Case {
    std::string text;
    bool ok;
    // Looked at only when `ok`: tells a parsed fingerprint from a setting without digits.
    bool present;
    std::string error;
  } cases[] = {
      {"", true, false, ""},
      {" : \t\r\n", true, false, ""},
      {hex64, true, true, ""},
      {"AA:" + std::string(62, 'A'), true, true, ""},
      {std::string(32, 'a') + "\f" + std::string(32, 'a') + "\f", true, true, ""},  // form feed separates
      {std::string(32, 'a') + "\v" + std::string(32, 'a'), false, false,
       "the server certificate fingerprint contains '\\u{b}': expected 64 hex digits"},
      {std::string(63, 'a'), false, false, "the server certificate fingerprint must be 64 hex digits, got 63"},
      {std::string(65, 'a'), false, false, "the server certificate fingerprint must be 64 hex digits, got 65"},
      {"ab-cd", false, false, "the server certificate fingerprint contains '-': expected 64 hex digits"},
      {"ab\xc3\xa9", false, false, "the server certificate fingerprint contains '\xc3\xa9': expected 64 hex digits"},
  };
  for (const auto& c : cases) {
    auto r = parse_fingerprint(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(r.error().to_string(), c.error);
      // `r` holds an error here, so the checks below must not dereference it.
      continue;
    }
    EXPECT_EQ(r->has_value(), c.present) << c.text;
    if (c.present) { EXPECT_EQ(fingerprint_hex(**r), hex64); }
  }
}

TEST(TrustStore, MemoryMatchesEndpointExactly) {
  TrustStore s;
  Fingerprint fp{};
  fp[0] = 1;
  EXPECT_FALSE(s.lookup("relay:443"));
  s.remember("relay:443", fp);
  EXPECT_EQ(s.lookup("relay:443"), fp);
  // The remembered endpoint is a prefix of this one, which must not count as a match.
  EXPECT_FALSE(s.lookup("relay:4433"));
  EXPECT_FALSE(s.lookup(" relay:443"));
}

TEST(TrustStore, BackendFirstThenMemory) {
  std::optional<Fingerprint> file;
  int writes = 0;
  TrustStore s({[&](std::string_view) { return file; },
                [&](std::string_view, const Fingerprint& fp) {
                  ++writes;
                  (void)fp;  // the file write fails: stays in memory only
                }});
  Fingerprint a{}, b{};
  a[0] = 1;
  b[0] = 2;
  s.remember("r", a);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(s.lookup("r"), a);  // backend has nothing: memory answers
  // From here the backend answers, and its `b` must replace `a` in memory; otherwise the last
  // lookup, with the backend empty again, would return `a`.
  file = b;
  EXPECT_EQ(s.lookup("r"), b);  // backend wins and is kept
  file.reset();
  EXPECT_EQ(s.lookup("r"), b);
}

}  // namespace
}  // namespace tessary::link
